// -D -t TCPIP through the real updater binary: virtual modules and their
// discovery responder in one network namespace, the updater in another,
// joined by a veth pair (tools/netns/netns-pair). Nothing reaches the host's
// own networks. Without root or ip the program exits 77 (skip).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "NetnsPair.h"
#include "RunUpdater.h"
#include "TempDir.h"
#include "module_state.h"
#include "vmodule/Transports.h"

namespace {

using vmodule::DiscoveryResponder;
using vmodule::ModuleState;
using vmodule::PackVersion;
using vmodule::TcpModule;
using vmodule::VirtualModule;

using fvtest::NetnsPair;

// The expected rows below show this address as 192.0.2.1.
constexpr const char* kAddressA = NetnsPair::kAddressA;

// The text is split on newlines, the first skip lines are dropped and the rest sorted. A trailing
// newline adds no empty line ("a\nb\n" gives {"a","b"}), and a last piece without one is kept.
std::vector<std::string> SortedLines(const std::string& text, size_t skip)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // std::min keeps the erase in range when there are fewer lines than skip.
    lines.erase(lines.begin(), lines.begin() + long(std::min(skip, lines.size())));
    // Sorting makes the check independent of the order in which discovery replies arrive.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(TcpipListing, ListsThreeNetworkModulesWithTheirAddresses)
{
    NetnsPair pair("fvl");
    if (pair.Unavailable()) {
        GTEST_SKIP() << "needs root and ip for network namespaces";
    }
    ASSERT_TRUE(pair.Ok());
    auto log = std::make_shared<vmodule::PacketLog>();
    std::vector<std::unique_ptr<VirtualModule>> modules;
    // Three modules at addresses 2, 4 and 6 share one packet log. The 2.10.3 module's name must
    // not appear, since names are read only from 2.10.4 on.
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x40F5849A, 19, PackVersion(2, 10, 4), 99528558, "bench one", 2), vmodule::Faults{}, "", log));
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x11112222, 4, PackVersion(2, 10, 3), 5000, "never shown", 4), vmodule::Faults{}, "", log));
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x0A1B2C3D, 5, PackVersion(2, 15, 1), 7, "third", 6), vmodule::Faults{}, "", log));

    // Sockets belong to the namespace they are created in, so side a is entered before starting
    // the modules and the responder, and Home returns afterwards.
    ASSERT_TRUE(pair.Enter('a'));
    std::vector<std::unique_ptr<TcpModule>> tcp;
    std::vector<TcpModule*> reachable;
    std::string error;
    for (auto& module : modules) {
        // Port 0 lets the system pick a free port for each module.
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
    // This runs in the child before the updater starts; exit code 126 marks a failed entry into
    // side b and fails the code check below.
    const fvtest::RunResult run = fvtest::RunUpdater({"-i", store.path(), "-D", "-t", "TCPIP"}, [sideB] {
        if (!NetnsPair::EnterNamed(sideB)) {
            _exit(126);
        }
    });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The time is only printed, and this test asserts no bound on it.
    std::printf("-D -t TCPIP with three modules: %lld ms (discovery waits 2000 ms after the last reply)\n",
                static_cast<long long>(ms.count()));

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.code, 0) << run.err;
    // If there is no newline, find gives npos, and npos + 1 wraps to 0, which keeps the whole
    // output.
    const std::string out = run.out.substr(run.out.find('\n') + 1); // after the banner
    const std::string head =
        "Searching for Ferrovane devices\nDiscovered Devices: (TCPIP)\n"
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    // These rows are in sorted order to match SortedLines. Models 19, 4 and 5 show as product
    // names, builds are right-aligned, and the 2.10.3 row ends with an empty name.
    const std::vector<std::string> expected = {
        "    0A1B2C3D  06       06      FV-USBHub3S    2.15.1 (         7)        [192.0.2.1]        third",
        "    11112222  04       04      FV-USBHub2     2.10.3 (      5000)        [192.0.2.1]        ",
        "    40F5849A  02       02      FV-DAQ3        2.10.4 (  99528558)        [192.0.2.1]        bench one",
    };
    // The three skipped lines are the search line, the Discovered line and the column header.
    EXPECT_EQ(SortedLines(out, 3), expected) << out;
}

// One module served from side a with its discovery responder, and a second
// address (192.0.2.3) on side a for whoever else answers.
struct OneModule {
    explicit OneModule(NetnsPair& pair)
    {
        module = std::make_unique<VirtualModule>(State(0x40F5849A, 19, PackVersion(2, 10, 4), 99528558, "real", 2),
                                                 vmodule::Faults{}, "", log);
        if (system(("ip -n " + pair.Side('a') + " addr add 192.0.2.3/24 dev veth0").c_str()) != 0 ||
            !pair.Enter('a')) {
            return;
        }
        std::string error;
        tcp = std::make_unique<TcpModule>(*module, kAddressA, 0);
        responder = std::make_unique<DiscoveryResponder>(std::vector<TcpModule*>{tcp.get()}, log);
        // ok is true only if both the module's port and its responder started.
        ok = tcp->Start(error) && responder->Start(kAddressA, error);
        pair.Home();
    }
    // The member initializer runs before the constructor body, which hands log to the module and
    // the responder.
    std::shared_ptr<vmodule::PacketLog> log = std::make_shared<vmodule::PacketLog>();
    std::unique_ptr<VirtualModule> module;
    std::unique_ptr<TcpModule> tcp;
    std::unique_ptr<DiscoveryResponder> responder;
    bool ok = false;
};

// Replies sent unasked from 192.0.2.3 in side a to the updater (192.0.2.2),
// cycling through the given ones, 1000 a second, until stopped (at most 30 s).
class Replies {
public:
    Replies(const std::string& ns, std::vector<std::vector<uint8_t>> replies)
    {
        // The thread enters ns itself, so only its socket lives in side a; replies is copied in
        // and stop_ is read through this.
        thread_ = std::thread([=, this] {
            if (!NetnsPair::EnterNamed(ns)) {
                return;
            }
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, "192.0.2.3", &local.sin_addr);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            inet_pton(AF_INET, NetnsPair::kAddressB, &target.sin_addr);
            target.sin_port = htons(9889);
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
                // Ten sends, then a 10 ms sleep, give about 1000 a second, and the 30000-send cap
                // ends the run near 30 s even if it is never stopped.
                for (size_t i = 0; i < 30000 && !stop_; i++) {
                    const auto& reply = replies[i % replies.size()];
                    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
                    if (i % 10 == 9) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
            }
            close(fd);
        });
    }
    // stop_ is atomic because the sender reads it while the destructor sets it; the join waits at
    // most about one sleep.
    ~Replies()
    {
        stop_ = true;
        thread_.join();
    }
    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The port goes little-endian into bytes 2–3 and the serial into 4–7, with 2 at byte 1 and 19 at
// byte 12. For example, port 0x1234 gives b[2]=0x34 and b[3]=0x12.
std::vector<uint8_t> Reply(uint32_t serial, uint16_t port)
{
    std::vector<uint8_t> b(16, 0);
    b[1] = 2;
    b[2] = static_cast<uint8_t>(port);
    b[3] = static_cast<uint8_t>(port >> 8);
    for (int i = 0; i < 4; i++) {
        b[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    }
    b[12] = 19;
    return b;
}

// A port on 192.0.2.3 in side a that accepts connections and never answers.
int SilentPort(const std::string& ns, uint16_t* port)
{
    // A joined thread enters ns, so the socket is created in side a and stays there after the
    // thread ends.
    int fd = -1;
    std::thread([&] {
        if (!NetnsPair::EnterNamed(ns)) {
            return;
        }
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.3", &local.sin_addr);
        socklen_t length = sizeof local;
        // Nothing ever calls accept, so connections finish in the kernel's backlog and then hear
        // nothing; the large backlog keeps a flood from being refused.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 && listen(fd, 1024) == 0) {
            // Port 0 was bound, so getsockname reads back the chosen port. If bind or listen
            // fails, *port keeps the caller's 0, which the tests assert against.
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            *port = ntohs(local.sin_port);
        }
    }).join();
    return fd;
}

// The updater runs in side b, and the whole run's wall time goes into *ms.
fvtest::RunResult List(NetnsPair& pair, const std::string& storePath, long long* ms)
{
    const std::string sideB = pair.Side('b');
    const auto start = std::chrono::steady_clock::now();
    fvtest::RunResult run = fvtest::RunUpdater({"-i", storePath, "-D", "-t", "TCPIP"}, [sideB] {
        if (!NetnsPair::EnterNamed(sideB)) {
            _exit(126);
        }
    });
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// A second address answering for the module's serial number: both rows are
// listed, each marked as a conflict.
TEST(TcpipListing, TwoAddressesClaimingOneSerialAreBothListedAndMarked)
{
    NetnsPair pair("fvlc");
    if (pair.Unavailable()) {
        GTEST_SKIP() << "needs root and ip for network namespaces";
    }
    ASSERT_TRUE(pair.Ok());
    OneModule real(pair);
    ASSERT_TRUE(real.ok);
    uint16_t silent = 0;
    // The silent socket stays open through the listing and is closed only afterwards, so the
    // claimed port keeps accepting.
    const int silentFd = SilentPort(pair.Side('a'), &silent);
    ASSERT_NE(silent, 0);
    Replies claimant(pair.Side('a'), {Reply(0x40F5849A, silent)});
    TempDir store("fvlisting");
    long long ms = 0;
    const fvtest::RunResult run = List(pair, store.path(), &ms);
    close(silentFd);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("[192.0.2.1]        real"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[192.0.2.3]"), std::string::npos) << run.out;
    size_t marks = 0;
    // at++ resumes one character past each match, which counts non-overlapping occurrences.
    for (size_t at = 0; (at = run.out.find("^ CONFLICT: another address also claims 40F5849A", at)) != std::string::npos;
         at++) {
        marks++;
    }
    // One mark is expected for each of the two addresses claiming 40F5849A.
    EXPECT_EQ(marks, 2u) << run.out;
}

// A thousand different replies (ports that accept and stay silent, closed
// ports, the real module's serial number again) cost one connection per
// distinct module, at most LISTING_MAX_MODULES of them, all at once: the
// listing ends within its documented bound (discovery 5 s + 6 s module
// budget + one 1 s reply time-out), saying that more answered.
TEST(TcpipListing, AThousandRepliesEndWithinTheListingBound)
{
    NetnsPair pair("fvlf");
    if (pair.Unavailable()) {
        GTEST_SKIP() << "needs root and ip for network namespaces";
    }
    ASSERT_TRUE(pair.Ok());
    OneModule real(pair);
    ASSERT_TRUE(real.ok);
    uint16_t silent = 0;
    const int silentFd = SilentPort(pair.Side('a'), &silent);
    ASSERT_NE(silent, 0);
    std::vector<std::vector<uint8_t>> replies;
    // i % 3 gives 334 silent-port serials, 333 closed-port serials and 333 duplicates of the real
    // serial.
    for (uint32_t i = 0; i < 1000; i++) {
        switch (i % 3) {
        case 0: replies.push_back(Reply(0xF0000000u + i, silent)); break;       // accepts, says nothing
        case 1: replies.push_back(Reply(0xF1000000u + i, 1)); break;            // closed
        default: replies.push_back(Reply(0x40F5849A, silent)); break;           // a duplicate claim
        }
    }
    Replies flood(pair.Side('a'), replies);
    TempDir store("fvlisting");
    long long ms = 0;
    const fvtest::RunResult run = List(pair, store.path(), &ms);
    close(silentFd);
    std::printf("-D -t TCPIP under a flood of 1000 different replies: %lld ms\n", ms);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.code, 0) << run.err;
    // The 12000 ms bound plus 3000 ms of slack comes to 15000 ms.
    EXPECT_LT(ms, 5000 + 6000 + 1000 + 3000) << "the documented bound, with room for a loaded machine";
    // stdout and stderr are searched together, so the test passes whichever stream carries the
    // notice.
    EXPECT_NE((run.out + run.err).find("More than 32 modules answered; listing the first 32 only"), std::string::npos)
        << run.out << run.err;
}

} // namespace
