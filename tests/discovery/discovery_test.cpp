// Discovery against scripted peers written apart from the library (plain
// sockets): modules that answer the direct-Ethernet request inside a pair of
// network namespaces, and sharing servers that answer the loopback probe on
// 127.0.0.1. Also the beacon-interface lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "aDiscovery_internal.h"
#include "ferrovane/aDiscovery.h"
#include "ferrovane/aMulticast.h"
#include "NetnsPair.h"

using fvtest::NetnsPair;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Result is in network byte order; for text inet_pton cannot parse, the zeroed in_addr is
// returned, giving 0.
uint32_t Address(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A module's Ethernet port: waits for the discovery request on 232.2.2.2:9888
// and answers each reply in turn to the requester's port 9889, pause apart.
// With flood set it keeps answering until stopped.
class ScriptedModules {
public:
    // The lambda copies ns and replies, so the references run takes stay valid for the thread's
    // life. The constructor waits up to 3 s for listening_ so that a request sent right after
    // construction finds the group joined. listening_ is set even when entering the namespace
    // failed, so the wait never runs its full length.
    ScriptedModules(std::string ns, std::vector<Bytes> replies, int pauseMs = 0, bool flood = false)
    {
        thread_ = std::thread([=, this] { run(ns, replies, pauseMs, flood); });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(3), [this] { return listening_; });
    }
    // stop_ is checked only between replies; before a request arrives the thread waits up to 5 s
    // in poll regardless, so destruction can take that long when no request comes.
    ~ScriptedModules()
    {
        stop_ = true;
        thread_.join();
    }
    ScriptedModules(const ScriptedModules&) = delete;
    ScriptedModules& operator=(const ScriptedModules&) = delete;
    // Time of the most recent sendto; the clock's epoch if nothing was sent.
    Clock::time_point LastSent() const { return lastSent_; }

private:
    void run(const std::string& ns, const std::vector<Bytes>& replies, int pauseMs, bool flood)
    {
        int fd = -1;
        if (NetnsPair::EnterNamed(ns)) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(9888);
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
            ip_mreq m{};
            m.imr_multiaddr.s_addr = Address("232.2.2.2");
            m.imr_interface.s_addr = Address(NetnsPair::kAddressB);
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            listening_ = true;
        }
        cv_.notify_all();
        pollfd p{fd, POLLIN, 0};
        // fd stays -1 when entering the namespace failed; either that or no request within 5 s
        // ends the thread without replying.
        if (fd < 0 || poll(&p, 1, 5000) != 1) {
            close(fd);
            return;
        }
        uint8_t request[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Only a 16-byte request whose first byte is 1 is answered. Replies go to the requester's
        // address but on port 9889, not its source port.
        if (n == 16 && request[0] == 1) {
            from.sin_port = htons(9889);
            // Even a flood that is never stopped ends 10 s after the request.
            const auto limit = Clock::now() + std::chrono::seconds(10);
            do {
                for (const Bytes& reply : replies) {
                    // The break leaves only the inner loop; the do-while condition then sees stop_
                    // and ends the outer one.
                    if (stop_) {
                        break;
                    }
                    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                    lastSent_ = Clock::now();
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                }
            } while (flood && !stop_ && Clock::now() < limit);
        }
        close(fd);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::time_point> lastSent_{};
};

// Builds a 16-byte reply: module at byte 1, port little-endian at bytes 2 to 3, serial
// little-endian at bytes 4 to 7, and model at byte 12. For example, port 0x1F90 becomes bytes
// 0x90, 0x1F, which decode as 8080. A smaller length cuts the tail: 10 keeps the serial but drops
// the model, and 6 keeps only half the serial.
Bytes Reply(uint8_t module, uint16_t port, uint32_t serial, uint8_t model, size_t length = 16)
{
    Bytes b(16, 0);
    b[1] = module;
    b[2] = static_cast<uint8_t>(port);
    b[3] = static_cast<uint8_t>(port >> 8);
    for (int i = 0; i < 4; i++) {
        b[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    }
    b[12] = model;
    b.resize(length);
    return b;
}

// A global, because Collect ignores its context pointer; each test clears it before discovering,
// since Collect only appends.
std::vector<linkSpec> gFound;
bool Collect(const linkSpec* spec, bool* found, void*)
{
    gFound.push_back(*spec);
    *found = true;
    return true;
}

class DirectEthernet : public ::testing::Test {
protected:
    // Skips when the namespace pair could not be built. Shortens the reply window to 300 ms and
    // the overall deadline to 1500 ms so the tests finish quickly; other timing fields keep their
    // default-constructed values.
    void SetUp() override
    {
        if (!pair_.Ok()) {
            GTEST_SKIP() << "needs root and ip for network namespaces";
        }
        aDiscoveryTimings t;
        t.directReplyMs = 300;
        t.directOverallMs = 1500;
        aDiscovery_SetTimings(t);
        gFound.clear();
    }
    // Resets the timings with a default-constructed struct, so later tests do not inherit the
    // short windows.
    void TearDown() override { aDiscovery_SetTimings(aDiscoveryTimings{}); }

    // Enumerates from side A; the count, and how long it took.
    uint8_t Discover(uint32_t networkInterface, Clock::time_point* ended = nullptr)
    {
        uint8_t count = 0;
        std::thread([&] {
            if (NetnsPair::EnterNamed(pair_.a())) {
                count = aDiscovery_EnumerateModules(TCPIP, Collect, nullptr, networkInterface);
            }
            if (ended != nullptr) {
                *ended = Clock::now();
            }
        }).join();
        return count;
    }

    NetnsPair pair_;
};

TEST_F(DirectEthernet, EveryModuleAnswersOnceAndDecodesAsSent)
{
    // Three replies 20 ms apart, from modules 3, 4 and 6.
    ScriptedModules modules(pair_.b(), {Reply(3, 0x1F90, 0x12345678, 9), Reply(4, 8081, 0xCAFE0002, 12),
                                        Reply(6, 8082, 0xCAFE0003, 27)},
                            20);
    Clock::time_point ended;
    EXPECT_EQ(Discover(Address("127.0.0.1"), &ended), 3);
    ASSERT_EQ(gFound.size(), 3u);
    const linkSpec& s = gFound[0];
    EXPECT_EQ(s.type, static_cast<uint32_t>(TCPIP));
    EXPECT_EQ(s.module, 3u);
    EXPECT_EQ(s.router, 3u);
    // Sent as 0x1F90 in Reply, read back as 8080.
    EXPECT_EQ(s.t.ip.ipPort, 8080u);
    EXPECT_EQ(s.serialNumber, 0x12345678u);
    EXPECT_EQ(s.routerSerialNumber, 0x12345678u);
    EXPECT_EQ(s.model, 9u);
    // The address is not in the reply bytes; it must come from the datagram's source on side B.
    EXPECT_EQ(s.t.ip.ipAddress, Address(NetnsPair::kAddressB));
    EXPECT_EQ(gFound[2].serialNumber, 0xCAFE0003u);
    EXPECT_EQ(gFound[2].model, 27u);
    // Ends one reply window after the last reply.
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(ended - modules.LastSent()).count();
    EXPECT_GE(after, 250);
    EXPECT_LT(after, 1000);
}

TEST_F(DirectEthernet, ShortRepliesCarryNothingOfTheOneBefore)
{
    // A full reply, one that stops before the model, one too short to hold a
    // serial number (dropped), and one through the given interface.
    ScriptedModules modules(pair_.b(), {Reply(3, 8080, 0x11111111, 9), Reply(5, 0, 0x22222222, 0, 10),
                                        Reply(7, 8090, 0x33333333, 0, 6)});
    // Replies of 16, 10 and 6 bytes; the 6-byte one is expected to be dropped, leaving 2.
    EXPECT_EQ(Discover(Address(NetnsPair::kAddressA)), 2);
    ASSERT_EQ(gFound.size(), 2u);
    EXPECT_EQ(gFound[1].serialNumber, 0x22222222u);
    // The 10-byte reply has no byte 12, so the expected 0xFF rather than the first reply's 9 shows
    // that no leftover model carried over.
    EXPECT_EQ(gFound[1].model, 0xFFu);
    EXPECT_EQ(gFound[1].t.ip.ipPort, 0u);
    EXPECT_EQ(gFound[1].module, 5u);
}

TEST_F(DirectEthernet, AFloodOfRepliesDoesNotKeepDiscoveryOpen)
{
    // Cycles a valid reply, a 40-byte block and a 3-byte datagram every 5 ms for up to 10 s, far
    // inside the 300 ms reply window, so only the overall deadline can end the discovery.
    ScriptedModules flood(pair_.b(), {Reply(3, 8080, 0x1, 9), Bytes(40, 0xEE), Bytes(3, 1)}, 5, true);
    const auto start = Clock::now();
    Clock::time_point ended;
    Discover(Address("127.0.0.1"), &ended);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count();
    EXPECT_LT(took, 3000); // the overall deadline (1.5 s here), not the flood, ends it
    EXPECT_GT(gFound.size(), 1u);
}

// Replies sent unasked from one address of a namespace, every 20 ms for
// 3 s (or until stopped), to the requester's port 9889.
class Claimant {
public:
    // Binding to the address from fixes the datagrams' source address, with an ephemeral port. 150
    // sends 20 ms apart make 3 s. If bind fails, for example because the address is absent in ns,
    // nothing is sent.
    Claimant(const std::string& ns, const char* from, const char* to, Bytes reply)
    {
        thread_ = std::thread([=, this] {
            if (!NetnsPair::EnterNamed(ns)) {
                return;
            }
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = Address(from);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = Address(to);
            target.sin_port = htons(9889);
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
                for (int i = 0; i < 150 && !stop_; i++) {
                    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            close(fd);
        });
    }
    ~Claimant()
    {
        stop_ = true;
        thread_.join();
    }
    Claimant(const Claimant&) = delete;
    Claimant& operator=(const Claimant&) = delete;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Writes each byte as a \xNN escape, so the bash printf in the shell command below reproduces the
// raw reply bytes. Each piece needs 5 bytes, which fits in 8.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    char piece[8];
    for (uint8_t b : bytes) {
        snprintf(piece, sizeof piece, "\\x%02x", b);
        text += piece;
    }
    return text;
}

// Another user on the requesting host (nobody) answers for a module, to
// loopback and to the host's own address, all through the discovery window;
// a host off the interface's subnet answers too. Only the real module, on
// the subnet the request left by, is taken.
TEST_F(DirectEthernet, RepliesFromThisHostOrOffTheSubnetAreIgnored)
{
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv to act as another user";
    }
    // Gives side B a second address on a subnet other than side A's, for the off-subnet sender.
    ASSERT_EQ(system(("ip -n " + pair_.b() + " addr add 198.51.100.7/24 dev veth1").c_str()), 0);
    ScriptedModules modules(pair_.b(), {Reply(2, 8080, 0x12345678, 9)}, 400);
    // Ports 4444 and 5555 in the other replies leave 8080 to identify the real module's reply.
    const std::string forged = Hex(Reply(2, 4444, 0x12345678, 9));
    // 30 rounds 50 ms apart last about 1.5 s, the whole discovery window. Each round sends to
    // loopback and to side A's own address, as user nobody.
    const std::string forger = "setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c 'for i in $(seq 30); do "
                               "printf \"" + forged + "\" > /dev/udp/127.0.0.1/9889; printf \"" + forged +
                               "\" > /dev/udp/" + NetnsPair::kAddressA + "/9889; sleep 0.05; done' 2>/dev/null";
    Claimant offSubnet(pair_.b(), "198.51.100.7", NetnsPair::kAddressA, Reply(2, 5555, 0x12345678, 9));
    // Runs inside namespace A, so the /dev/udp targets are the requesting host's own addresses.
    std::thread forging([&] {
        if (NetnsPair::EnterNamed(pair_.a())) {
            EXPECT_EQ(system(forger.c_str()), 0);
        }
    });
    EXPECT_EQ(Discover(Address("127.0.0.1")), 1);
    forging.join();
    ASSERT_EQ(gFound.size(), 1u);
    EXPECT_EQ(gFound[0].t.ip.ipAddress, Address(NetnsPair::kAddressB));
    EXPECT_EQ(gFound[0].t.ip.ipPort, 8080u);
}

// Two addresses answer for one serial number: the finder names both and
// picks neither; one module alone is found without sitting out the window.
TEST_F(DirectEthernet, TwoAddressesClaimingOneSerialAreAConflict)
{
    ASSERT_EQ(system(("ip -n " + pair_.b() + " addr add 192.0.2.3/24 dev veth1").c_str()), 0);
    aDiscoveryTimings t;
    // A 2000 ms reply window makes an early finish measurable: the 1500 ms bound below holds only
    // if FindClaims stops before the full window.
    t.directReplyMs = 2000;
    aDiscovery_SetTimings(t);
    auto find = [&](linkSpec* claims, size_t capacity, long* tookMs) {
        size_t count = 0;
        std::thread([&] {
            if (NetnsPair::EnterNamed(pair_.a())) {
                const auto start = Clock::now();
                count = aDiscovery_FindClaims(TCPIP, 0x12345678, htonl(INADDR_LOOPBACK), claims, capacity);
                *tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            }
        }).join();
        return count;
    };
    {
        // The same reply twice from the same address.
        ScriptedModules alone(pair_.b(), {Reply(2, 8080, 0x12345678, 9), Reply(2, 8080, 0x12345678, 9)});
        linkSpec claims[4];
        long took = 0;
        EXPECT_EQ(find(claims, 4, &took), 1u); // the same address twice is one claim
        std::printf("one module found by serial number in %ld ms (reply window 2000 ms)\n", took);
        EXPECT_LT(took, 1500);
    }
    // The real module floods every 50 ms and the claimant sends every 20 ms, so both claims arrive
    // within the window.
    ScriptedModules real(pair_.b(), {Reply(2, 8080, 0x12345678, 9)}, 50, true);
    Claimant second(pair_.b(), "192.0.2.3", NetnsPair::kAddressA, Reply(2, 8080, 0x12345678, 9));
    linkSpec claims[4];
    long took = 0;
    ASSERT_EQ(find(claims, 4, &took), 2u);
    // A set, so the comparison ignores the order of the claims.
    std::set<uint32_t> addresses = {claims[0].t.ip.ipAddress, claims[1].t.ip.ipAddress};
    EXPECT_EQ(addresses, (std::set<uint32_t>{Address(NetnsPair::kAddressB), Address("192.0.2.3")}));
    linkSpec* chosen = nullptr;
    std::thread([&] {
        if (NetnsPair::EnterNamed(pair_.a())) {
            // With two claims for one serial number, FindModule is expected to return no module.
            chosen = aDiscovery_FindModule(TCPIP, 0x12345678, htonl(INADDR_LOOPBACK));
        }
    }).join();
    EXPECT_EQ(chosen, nullptr);
    aLinkSpec_Destroy(&chosen);
}

// Figures, not assertions: how long a discovery with N modules answering
// takes to hand over every module, and in all (the last reply window included).
TEST_F(DirectEthernet, PrintsDiscoveryTimes)
{
    // Replies are sent back to back with no pause and carry distinct serial numbers starting at
    // 0xB0000000.
    for (int n : {1, 16, 64}) {
        std::vector<Bytes> replies;
        for (int i = 0; i < n; i++) {
            replies.push_back(Reply(2, 8000, 0xB0000000u + static_cast<uint32_t>(i), 9));
        }
        ScriptedModules modules(pair_.b(), replies);
        gFound.clear();
        const auto start = Clock::now();
        Clock::time_point ended;
        const int found = Discover(Address("127.0.0.1"), &ended);
        const auto lastReply = modules.LastSent();
        std::printf("direct-Ethernet discovery, %d modules answering: %d found, all replies in %.1f ms, "
                    "done after %.1f ms (reply window %u ms)\n",
                    n, found, std::chrono::duration<double, std::milli>(lastReply - start).count(),
                    std::chrono::duration<double, std::milli>(ended - start).count(),
                    aDiscovery_GetTimings().directReplyMs);
        // All n must be found, so even 64 back-to-back datagrams must not be lost.
        EXPECT_EQ(found, n);
    }
}

// ---- Loopback probe ----------------------------------------------------------------------

// A sharing server as seen from the wire: holds probe port 9850 + k and
// answers each probe with the given record to 224.0.0.7:9950 + k.
class ScriptedServer {
public:
    ScriptedServer(int k, Bytes record) : record_(std::move(record))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(9850 + k));
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = Address("224.0.0.7");
        m.imr_interface.s_addr = Address("127.0.0.1");
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface) == 0;
        reply_.sin_family = AF_INET;
        reply_.sin_addr.s_addr = Address("224.0.0.7");
        reply_.sin_port = htons(static_cast<uint16_t>(9950 + k));
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before close, so it never polls a closed descriptor.
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    bool ok() const { return ok_; }

private:
    void run()
    {
        // The 50 ms poll bounds how long stop_ goes unnoticed.
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) {
                continue;
            }
            uint8_t probe[16];
            // Only a 4-byte datagram with these first and last bytes is answered; a longer one
            // reads as more than 4 bytes and is ignored.
            if (recv(fd_, probe, sizeof probe, 0) == 4 && probe[0] == 0xBA && probe[3] == 0xAB) {
                sendto(fd_, record_.data(), record_.size(), 0, reinterpret_cast<sockaddr*>(&reply_), sizeof reply_);
            }
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    Bytes record_;
    sockaddr_in reply_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Fills both the linkSpec and the buffer with fill, sets type, serial, address and port 40000,
// then copies the smaller of length and sizeof(linkSpec) bytes; the rest of a longer buffer stays
// fill.
Bytes Record(uint32_t type, uint32_t serial, const char* ip, size_t length = 128, uint8_t fill = 0)
{
    Bytes b(length, fill);
    linkSpec s{};
    memset(&s, fill, sizeof s);
    s.type = type;
    s.serialNumber = serial;
    s.t.ip.ipAddress = Address(ip);
    s.t.ip.ipPort = 40000;
    memcpy(b.data(), &s, std::min(length, sizeof s));
    return b;
}

TEST(LoopbackProbe, TakesOnlyWellFormedSharingServerRecords)
{
    aDiscoveryTimings t;
    // A 200 ms reply window for the probe keeps the six cases short.
    t.probeReplyMs = 200;
    aDiscovery_SetTimings(t);
    struct Case {
        const char* what;
        Bytes record;
        bool localOnly;
        bool found;
    };
    const std::vector<Case> cases = {
        {"a sharing server on this host", Record(CLIENT_USB, 0x10, "127.0.0.1", 128, 0x41), true, true},
        {"a serial-port record with a path of the sender's choosing", Record(SERIAL, 0x11, "127.0.0.1", 128, 0x41),
         true, false},
        {"a USB record", Record(USB, 0x12, "127.0.0.1"), false, false},
        {"another host's server when local-only", Record(CLIENT_SERIAL, 0x13, "192.168.1.20"), true, false},
        {"another host's server otherwise", Record(CLIENT_SERIAL, 0x14, "192.168.1.20"), false, true},
        {"a record of the wrong length", Record(CLIENT, 0x15, "127.0.0.1", 100), false, false},
    };
    for (const Case& c : cases) {
        // The first probe port that no other server on this host holds.
        std::unique_ptr<ScriptedServer> server;
        // Tries k upward, up to 50, until an instance both binds and joins; each failed one is
        // destroyed when the pointer is reassigned.
        for (int k = 0; k < 50 && !(server && server->ok()); k++) {
            server = std::make_unique<ScriptedServer>(k, c.record);
        }
        ASSERT_TRUE(server && server->ok());
        gFound.clear();
        aDiscovery_ProbeLoopback(c.localOnly, Collect, nullptr);
        uint32_t serial = 0;
        // Takes the serial from bytes 4 to 7 of the record, so the count below looks only at this
        // case's record, not at records from other servers on the host.
        memcpy(&serial, c.record.data() + 4, sizeof serial);
        const auto mine = std::count_if(gFound.begin(), gFound.end(),
                                        [&](const linkSpec& s) { return s.serialNumber == serial; });
        EXPECT_EQ(mine, c.found ? 1 : 0) << c.what;
        for (const linkSpec& s : gFound) {
            // Any sharing server on the host could add entries, and each of them must be
            // terminated too.
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(&s)[127], 0) << "every record is terminated";
        }
    }
    aDiscovery_SetTimings(aDiscoveryTimings{});
}

TEST(LoopbackProbe, EmptyHostCostsOnlyTheBinds)
{
    const auto start = Clock::now();
    gFound.clear();
    // Only the return value matching the number of reports is asserted; the time is printed, and
    // real servers on the host may add to both.
    EXPECT_EQ(aDiscovery_Enumerate_aRelayModules(Collect, nullptr, Address("127.0.0.1")), gFound.size());
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000.0;
    std::printf("loopback probe with %zu servers: %.2f ms\n", gFound.size(), ms);
}

// The probe's packets stay on this host: sent through 127.0.0.1 with a TTL of 1.
TEST(LoopbackProbe, EndpointsSendOnlyThroughLoopback)
{
    aMulticast* sender = aMulticast_Create(0, Address("224.0.0.7"), 9850, true);
    ASSERT_NE(sender, nullptr);
    in_addr via{};
    socklen_t length = sizeof via;
    // Reads the options back from the endpoint's descriptor to check the outgoing interface and
    // the TTL.
    ASSERT_EQ(getsockopt(aMulticast_Descriptor(sender), IPPROTO_IP, IP_MULTICAST_IF, &via, &length), 0);
    EXPECT_EQ(via.s_addr, Address("127.0.0.1"));
    unsigned char ttl = 0;
    length = sizeof ttl;
    ASSERT_EQ(getsockopt(aMulticast_Descriptor(sender), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length), 0);
    EXPECT_EQ(ttl, 1);
    uint8_t byte = 0;
    // The test expects -3 from receiving on this endpoint, and -2 from a second Destroy on the
    // same pointer variable after the first.
    EXPECT_EQ(aMulticast_Receive(sender, &byte, 1), -3);
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(aMulticast_Destroy(&sender), -2);
}

// ---- Beacon interface -------------------------------------------------------------------

TEST(BeaconInterface, RefusedTextsLockNothingAndUnlockReleasesOnlyWhatWasLocked)
{
    // Both an interface name and null are refused.
    EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    // Refused: nothing held, so an unlock must not release another thread's lock.
    zBeaconInterface_unlock();
    std::atomic<bool> otherHolds{false}, release{false};
    std::thread other([&] {
        // This thread holds the lock for up to 3 s, until release is set.
        ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.168.1.10"));
        otherHolds = true;
        for (int i = 0; i < 3000 && !release; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_STREQ(zBeaconInterface_get(), "192.168.1.10");
        zBeaconInterface_restoreAndUnlock();
    });
    // Waits up to 3 s for the other thread to hold the lock, so that the unlock below comes from a
    // thread that does not hold it.
    for (int i = 0; i < 3000 && !otherHolds; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zBeaconInterface_unlock(); // not ours: no effect
    // The other thread still holds it: a third one has to wait.
    std::atomic<bool> thirdGotIt{false};
    std::thread third([&] {
        // setAndLock blocks while another thread holds the lock rather than failing, so thirdGotIt
        // stays false until release.
        if (zBeaconInterface_setAndLock("*")) {
            thirdGotIt = true;
            zBeaconInterface_unlock();
        }
    });
    // 50 ms in which the third thread would have taken the lock if the foreign unlock had released
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(thirdGotIt.load());
    release = true;
    other.join();
    third.join();
    EXPECT_TRUE(thirdGotIt.load());
    // Each accepted text is paired with restoreAndUnlock, so the lock is free for the next one.
    for (const char* ok : {"", "*", "192.168.1.10"}) {
        EXPECT_TRUE(zBeaconInterface_backupSetAndLock(ok)) << ok;
        zBeaconInterface_restoreAndUnlock();
    }
}

} // namespace
