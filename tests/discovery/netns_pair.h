// Two network namespaces joined by a veth pair (tools/netns/netns-pair, path
// in NETNS_PAIR), made for one test and removed when it ends (also on
// failure). Side A is 192.0.2.1/24, side B 192.0.2.2/24; each has lo up and a
// multicast route on its veth end. Threads enter a side with Enter():
// sockets they make afterwards live there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nstest {

inline bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class NetnsPair {
public:
    static constexpr const char* kAddressA = "192.0.2.1";
    static constexpr const char* kAddressB = "192.0.2.2";

    NetnsPair()
    {
        name_ = "fvdisc" + std::to_string(getpid());
        a_ = name_ + "-a";
        b_ = name_ + "-b";
        ok_ = Run(std::string(NETNS_PAIR) + " up " + name_);
    }
    ~NetnsPair() { Run(std::string(NETNS_PAIR) + " down " + name_); }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // Moves the calling thread into namespace name.
    static bool Enter(const std::string& name)
    {
        const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

private:
    std::string name_;
    std::string a_, b_;
    bool ok_ = false;
};

} // namespace nstest
