// -D -t TCPIP through the real updater binary: virtual modules and their
// discovery responder in one network namespace, the updater in another,
// joined by a veth pair (tools/netns/netns-pair). Nothing reaches the host's
// own networks. Without root or ip the program exits 77 (skip).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RunUpdater.h"
#include "TempDir.h"
#include "vmodule/Transports.h"

namespace {

using vmodule::DiscoveryResponder;
using vmodule::ModuleState;
using vmodule::PackVersion;
using vmodule::TcpModule;
using vmodule::VirtualModule;

constexpr const char* kAddressA = "192.0.2.1";
constexpr int kSkip = 77;

int Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EnterNamespace(const std::string& name)
{
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return entered;
}

// The namespace pair for the length of a test; the test thread steps into
// side a to start the modules (sockets stay where they were made) and back.
class NetnsPair {
public:
    NetnsPair() : name_("fvl" + std::to_string(getpid()))
    {
        const int up = Shell(std::string(NETNS_PAIR) + " up " + name_ + " >/dev/null 2>&1");
        if (up == kSkip) {
            std::fprintf(stderr, "no root or no ip: skipping\n");
            std::exit(kSkip);
        }
        ok_ = up == 0;
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    ~NetnsPair()
    {
        Home();
        ::close(home_);
        Shell(std::string(NETNS_PAIR) + " down " + name_ + " >/dev/null 2>&1");
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool Ok() const { return ok_; }
    std::string Side(char side) const { return name_ + "-" + side; }
    bool Enter(char side) { return EnterNamespace(Side(side)); }
    void Home() { ::setns(home_, CLONE_NEWNET); }

private:
    std::string name_;
    bool ok_ = false;
    int home_ = -1;
};

ModuleState State(uint32_t serial, uint8_t model, uint32_t version, uint32_t build, const std::string& name,
                  uint8_t address)
{
    ModuleState state;
    state.serial = serial;
    state.model = model;
    state.version = version;
    state.build = build;
    state.name = name;
    state.address = address;
    state.router = address;
    return state;
}

std::vector<std::string> SortedLines(const std::string& text, size_t skip)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    lines.erase(lines.begin(), lines.begin() + long(std::min(skip, lines.size())));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(TcpipListing, ListsThreeNetworkModulesWithTheirAddresses)
{
    NetnsPair pair;
    ASSERT_TRUE(pair.Ok());
    auto log = std::make_shared<vmodule::PacketLog>();
    std::vector<std::unique_ptr<VirtualModule>> modules;
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x40F5849A, 19, PackVersion(2, 10, 4), 99528558, "bench one", 2), vmodule::Faults{}, "", log));
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x11112222, 4, PackVersion(2, 10, 3), 5000, "never shown", 4), vmodule::Faults{}, "", log));
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x0A1B2C3D, 5, PackVersion(2, 15, 1), 7, "third", 6), vmodule::Faults{}, "", log));

    ASSERT_TRUE(pair.Enter('a'));
    std::vector<std::unique_ptr<TcpModule>> tcp;
    std::vector<TcpModule*> reachable;
    std::string error;
    for (auto& module : modules) {
        tcp.push_back(std::make_unique<TcpModule>(*module, kAddressA, 0));
        ASSERT_TRUE(tcp.back()->Start(error)) << error;
        reachable.push_back(tcp.back().get());
    }
    DiscoveryResponder responder(reachable, log);
    ASSERT_TRUE(responder.Start(kAddressA, error)) << error;
    pair.Home();

    TempDir store("fvlisting");
    const std::string sideB = pair.Side('b');
    const auto start = std::chrono::steady_clock::now();
    const fvtest::RunResult run = fvtest::RunUpdater({"-i", store.path(), "-D", "-t", "TCPIP"}, [sideB] {
        if (!EnterNamespace(sideB)) {
            _exit(126);
        }
    });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("-D -t TCPIP with three modules: %lld ms (discovery waits 2000 ms after the last reply)\n",
                static_cast<long long>(ms.count()));

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string out = run.out.substr(run.out.find('\n') + 1); // after the banner
    const std::string head =
        "Searching for Ferrovane devices\nDiscovered Devices: (TCPIP)\n"
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    const std::vector<std::string> expected = {
        "    0A1B2C3D  06       06      FV-USBHub3     2.15.1 (         7)        [192.0.2.1]        third",
        "    11112222  04       04      FV-USBHub2     2.10.3 (      5000)        [192.0.2.1]        ",
        "    40F5849A  02       02      FV-DAQ3        2.10.4 (  99528558)        [192.0.2.1]        bench one",
    };
    EXPECT_EQ(SortedLines(out, 3), expected) << out;
}

} // namespace
