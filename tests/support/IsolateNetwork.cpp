// Every test program runs in a network namespace of its own in which only
// the loopback interface is up, whoever starts it (ctest, a shell, gdb):
// nothing a test or a program it starts sends, discovery multicasts among
// them, can reach a real network. Tests that need two hosts build their own
// namespace pairs inside it. Without the right to make a namespace (not
// root) the program runs as it was started; ./scripts/test is the way to run
// the suite then.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

void bringUpLoopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
}

[[gnu::constructor]] void isolateNetwork()
{
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
        bringUpLoopback();
    }
}

} // namespace
