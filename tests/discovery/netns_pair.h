// Two network namespaces joined by a veth pair, made for one test and
// removed when it ends (also on failure). Side A is 10.77.0.1/24, side B
// 10.77.0.2/24; each has lo up and a multicast route on its veth end.
// Threads enter a side with Enter(): sockets they make afterwards live there.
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
    static constexpr const char* kAddressA = "10.77.0.1";
    static constexpr const char* kAddressB = "10.77.0.2";

    NetnsPair()
    {
        const std::string id = std::to_string(getpid());
        a_ = "fvdisc-a-" + id;
        b_ = "fvdisc-b-" + id;
        if (geteuid() != 0 || !Run("command -v ip")) {
            return;
        }
        ok_ = Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
              Run("ip link add fva" + id + " netns " + a_ + " type veth peer name fvb" + id + " netns " + b_) &&
              Side(a_, "fva" + id, kAddressA) && Side(b_, "fvb" + id, kAddressB);
    }
    ~NetnsPair()
    {
        Run("ip netns del " + a_);
        Run("ip netns del " + b_);
    }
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
    static bool Side(const std::string& ns, const std::string& dev, const char* address)
    {
        const std::string in = "ip -n " + ns + " ";
        return Run(in + "link set lo up") && Run(in + "addr add " + address + "/24 dev " + dev) &&
               Run(in + "link set " + dev + " up") && Run(in + "route add 224.0.0.0/4 dev " + dev);
    }

    std::string a_, b_;
    bool ok_ = false;
};

} // namespace nstest
