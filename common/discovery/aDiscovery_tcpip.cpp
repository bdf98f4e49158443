// Direct-Ethernet discovery: a multicast request on each interface, and the
// modules' 16-byte replies on one listener.
//
// Reply layout (little-endian): byte 1 module address, bytes 2-3 TCP port,
// bytes 4-7 serial number, byte 12 model (0xFF when the reply stops short of
// it). A reply too short to hold the serial number is dropped. Each reply
// buffer starts cleared, so nothing of an earlier reply carries over.
#include "aDiscovery_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "ferrovane/aFile.h"

namespace {

constexpr uint32_t kLoopbackInterface = 0x0100007F; // 127.0.0.1 as stored
constexpr uint32_t kRequestGroup = 0x020202E8;      // 232.2.2.2 as stored
constexpr size_t kDatagramSize = 16;
constexpr uint8_t kRequestTag = 1;
constexpr size_t kReplyAddress = 1;
constexpr size_t kReplyPort = 2;
constexpr size_t kReplySerial = 4;
constexpr size_t kReplyModel = 12;
constexpr size_t kReplyMinimum = kReplySerial + 4;
constexpr uint8_t kModelUnknown = 0xFF;

std::mutex gTimingsLock;
aDiscoveryTimings gTimings;

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One request on one interface (0: the system's choice). True when sent and closed.
bool sendRequest(uint32_t interfaceAddress, uint16_t port)
{
    aFileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        perror("Failed to create listener socket");
        return false;
    }
    const int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        perror("Failed to setup address for re-use");
        return false;
    }
    in_addr local{};
    local.s_addr = interfaceAddress;
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
        perror("Failed to set the local interface for multicast");
        return false;
    }
    uint8_t request[kDatagramSize] = {kRequestTag};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = kRequestGroup;
    group.sin_port = htons(port);
    if (sendto(fd.get(), request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
               sizeof group) != static_cast<ssize_t>(sizeof request)) {
        perror("Failed to multicast discovery package");
        return false;
    }
    if (fd.reset() != 0) {
        perror("Failed to close socket");
        return false;
    }
    return true;
}

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Requests on the interface, or on every IPv4 interface but loopback.
int sendRequests(uint32_t interfaceAddress, uint16_t port)
{
    if (interfaceAddress != 0) {
        return sendRequest(interfaceAddress, port) ? 1 : 0;
    }
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return sendRequest(0, port) ? 1 : 0;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    int sent = 0;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (address == 0 || address == kLoopbackInterface) {
            continue;
        }
        sent += sendRequest(address, port) ? 1 : 0;
    }
    return sent;
}

aFileDescriptor openListener(uint32_t interfaceAddress, uint16_t port, uint32_t timeoutMs)
{
    aFileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        perror("Failed to create listener socket");
        return fd;
    }
    const int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        perror("Failed to setup address for re-use");
        return aFileDescriptor();
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = interfaceAddress;
    local.sin_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        perror("Failed to bind to listener socket");
        return aFileDescriptor();
    }
    timeval timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        perror("Failed to set timeout");
        return aFileDescriptor();
    }
    return fd;
}

} // namespace

aDiscoveryTimings aDiscovery_GetTimings()
{
    std::lock_guard<std::mutex> guard(gTimingsLock);
    return gTimings;
}

void aDiscovery_SetTimings(const aDiscoveryTimings& timings)
{
    std::lock_guard<std::mutex> guard(gTimingsLock);
    gTimings = timings;
}

uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference, uint32_t networkInterface)
{
    const aDiscoveryTimings timings = aDiscovery_GetTimings();
    const uint32_t interfaceAddress = networkInterface == kLoopbackInterface ? 0 : networkInterface;
    aFileDescriptor listener = openListener(interfaceAddress, timings.directReplyPort, timings.directReplyMs);
    const int sent = sendRequests(interfaceAddress, timings.directRequestPort);
    if (!listener || sent == 0) {
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timings.directOverallMs);
    uint8_t count = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{listener.get(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, timings.directReplyMs)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break; // quiet for the reply window: done
        }
        uint8_t reply[kDatagramSize];
        memset(reply, 0, sizeof reply);
        reply[kReplyModel] = kModelUnknown;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(listener.get(), reply, sizeof reply, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            break;
        }
        if (static_cast<size_t>(got) < kReplyMinimum) {
            continue;
        }
        linkSpec spec{};
        spec.type = TCPIP;
        spec.module = reply[kReplyAddress];
        spec.router = reply[kReplyAddress];
        spec.t.ip.ipPort = static_cast<uint32_t>(reply[kReplyPort] | reply[kReplyPort + 1] << 8);
        spec.serialNumber = le32(reply + kReplySerial);
        spec.routerSerialNumber = spec.serialNumber;
        spec.model = static_cast<size_t>(got) > kReplyModel ? reply[kReplyModel] : kModelUnknown;
        spec.t.ip.ipAddress = from.sin_addr.s_addr;
        bool found = false;
        const bool more = callback(&spec, &found, reference);
        count = static_cast<uint8_t>(count + (found ? 1 : 0));
        if (!more) {
            break;
        }
    }
    return count;
}
