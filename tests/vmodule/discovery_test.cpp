// Direct-Ethernet discovery on a real interface: the module's responder in
// one network namespace, a hand-written requester in another, joined by a
// veth pair (tools/netns/netns-pair). Nothing reaches the host's networks.
// Without root or ip the test exits 77 (skip).
#include "ByteHost.h"
#include "NetnsPair.h"
#include "ModuleHost.h"

#include "vmodule/Transports.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vmtest {
namespace {

using namespace std::chrono_literals;
using vmodule::DiscoveryResponder;
using vmodule::ModuleState;
using vmodule::TcpModule;
using vmodule::VirtualModule;

using fvtest::NetnsPair;

// Runs the discovery responder and a TCP module in namespace a of a veth pair, and a multicast
// Requester in namespace b. It then checks that malformed requests get no reply, that a 16-byte
// request starting with 1 gets one reply from address A carrying the module's TCP port, address,
// serial and model, and that this port reaches the module. The thread switches namespaces with
// Enter, and each socket belongs to the namespace it was created in.
constexpr const char* kAddressA = NetnsPair::kAddressA;
constexpr const char* kAddressB = NetnsPair::kAddressB;

// Sends the discovery request from the given interface and collects the
// replies that arrive on port 9889 within the wait.
struct Requester {
    int receiver = -1;
    int sender = -1;

    explicit Requester(const char* interface)
    {
        // Listens on the fixed reply port on every local address of the namespace current at
        // construction.
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(receiver, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(DiscoveryResponder::kReplyPort);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&where), sizeof where);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr from{};
        inet_pton(AF_INET, interface, &from);
        // IP_MULTICAST_IF sends the group datagrams out of the interface with this address instead
        // of by the default route.
        setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    }
    ~Requester()
    {
        ::close(receiver);
        ::close(sender);
    }
    bool Send(const Bytes& request)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(DiscoveryResponder::kRequestPort);
        inet_pton(AF_INET, DiscoveryResponder::kGroup, &group.sin_addr);
        return ::sendto(sender, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
               static_cast<ssize_t>(request.size());
    }
    std::vector<std::pair<Bytes, std::string>> Replies(std::chrono::milliseconds wait)
    {
        std::vector<std::pair<Bytes, std::string>> replies;
        const auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            pollfd p{receiver, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            // Stops at the deadline or on a poll error; left is clamped at zero because a negative
            // timeout would make poll wait without end.
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
                break;
            }
            uint8_t buffer[64];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                break;
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            // Each reply keeps its payload, cut to at most 64 bytes, and the sender's address as
            // text.
            replies.emplace_back(Bytes(buffer, buffer + n), text);
        }
        return replies;
    }
};

TEST(VmoduleDiscovery, AnswersTheMulticastRequestAcrossANamespacePair)
{
    NetnsPair pair("vmt");
    if (pair.Unavailable()) {
        GTEST_SKIP() << "needs root and ip for network namespaces";
    }
    ASSERT_TRUE(pair.Ok());
    CapturedLog log;
    ModuleState state;
    state.serial = 0x12345678;
    state.model = 9;
    state.address = 4;
    VirtualModule module(state, {}, "", log.log);
    module.SetHeartbeatInterval(0ms);
    TcpModule tcp(module, kAddressA, 0);
    DiscoveryResponder responder({&tcp}, log.log);
    std::string error;
    // Started after Enter('a'), so the module's sockets are opened in namespace a.
    ASSERT_TRUE(pair.Enter('a'));
    ASSERT_TRUE(tcp.Start(error)) << error;
    ASSERT_TRUE(responder.Start(kAddressA, error)) << error;

    ASSERT_TRUE(pair.Enter('b'));
    Requester requester(kAddressB);
    // The first request has the wrong first byte at full length, the second the right first byte
    // at only 3 bytes.
    ASSERT_TRUE(requester.Send({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(requester.Send({0x01, 0, 0}));
    EXPECT_TRUE(requester.Replies(300ms).empty()) << "only the 16-byte request with byte 0 = 1 is answered";

    ASSERT_TRUE(requester.Send({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const auto replies = requester.Replies(1000ms);
    ASSERT_EQ(replies.size(), 1U);
    const uint16_t port = tcp.Port();
    // Byte 1 is the module address 4. The port follows low byte first, then serial 0x12345678 low
    // byte first, four zero bytes, and model 9 as a 32-bit value low byte first.
    const Bytes expected{0x00, 0x04, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0x78, 0x56, 0x34,
                         0x12, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
    EXPECT_EQ(replies[0].first, expected);
    EXPECT_EQ(replies[0].second, kAddressA);

    // The TCP port in the reply leads to the module.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, kAddressA, &where.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    // A socket keeps the namespace it was created in, so it still works after Home.
    pair.Home();
    ByteHost host(fd);
    host.Send({0xAD, 0x00});
    // A sync request is answered with the module's address and a zero size.
    EXPECT_EQ(host.Receive(2), (Bytes{0x04, 0x00}));
    EXPECT_TRUE(log.Contains("discovery datagram of 3 bytes"));
}

} // namespace
} // namespace vmtest
