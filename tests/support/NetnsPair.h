// Two network namespaces joined by a veth pair (tools/netns/netns-pair, path
// in NETNS_PAIR), made for one test and removed when it ends (also on
// failure). Side a is 192.0.2.1/24, side b 192.0.2.2/24; each has lo up and a
// multicast route on its veth end. A thread steps into a side with Enter()
// and back with Home(): sockets stay in the namespace they were made in.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fvtest {

class NetnsPair {
public:
    static constexpr const char* kAddressA = "192.0.2.1";
    static constexpr const char* kAddressB = "192.0.2.2";

    explicit NetnsPair(const std::string& prefix = "fvns") : name_(prefix + std::to_string(getpid()))
    {
        up_ = Shell(std::string(NETNS_PAIR) + " up " + name_);
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    ~NetnsPair()
    {
        Home();
        if (home_ >= 0) {
            close(home_);
        }
        Shell(std::string(NETNS_PAIR) + " down " + name_);
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool Ok() const { return up_ == 0; }
    // No root or no ip: the test is skipped, not failed.
    bool Unavailable() const { return up_ == kUnavailable; }
    std::string Side(char side) const { return name_ + "-" + side; }
    std::string a() const { return Side('a'); }
    std::string b() const { return Side('b'); }

    bool Enter(char side) const { return EnterNamed(Side(side)); }
    // Moves the calling thread into the namespace called name.
    static bool EnterNamed(const std::string& name)
    {
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }
    // Back to the namespace the pair was made from.
    void Home() const
    {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
        }
    }

private:
    static constexpr int kUnavailable = 77;

    static int Shell(const std::string& command)
    {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string name_;
    int up_ = -1;
    int home_ = -1;
};

} // namespace fvtest
