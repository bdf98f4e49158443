// Direct-Ethernet discovery: a multicast request on each interface, and the
// modules' 16-byte replies on one listener per interface the request left by.
//
// Reply layout (little-endian): byte 1 module address, bytes 2-3 TCP port,
// bytes 4-7 serial number, byte 12 model (0xFF when the reply stops short of
// it). A reply too short to hold the serial number is dropped. Each reply
// buffer starts cleared, so nothing of an earlier reply carries over.
//
// Whom a reply is taken from: a module answers to the requester's address,
// so each listener is bound to the address of the interface its request
// left by, not to every address, and takes a reply only when its sender is
// on that interface's subnet and is not this host (another user on this host
// could otherwise answer for a module). A reply from loopback counts only
// when the request went to loopback. Replies are gathered for the whole
// window, each serial number and address (with its port) once, and at most
// aDISCOVERY_MAX_REPLIES of them.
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
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

aFileDescriptor openListener(uint32_t interfaceAddress, uint16_t port)
{
    aFileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    return fd;
}

// One interface a request leaves by, and what may answer on it.
struct Outlet {
    uint32_t address = 0; // 0: the system's choice (no interface list)
    uint32_t netmask = 0;
    aFileDescriptor listener;
};

bool isLoopback(uint32_t address)
{
    return (ntohl(address) >> 24) == 127;
}

// The host's IPv4 interfaces (address, netmask); false when they can't be read.
bool hostInterfaces(std::vector<std::pair<uint32_t, uint32_t>>* out)
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        const uint32_t mask = entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET
                                  ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
                                  : 0xFFFFFFFF;
        out->emplace_back(address, mask);
    }
    return true;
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

bool aDiscovery_ParseReply(const uint8_t* bytes, size_t length, uint32_t fromAddress, linkSpec* spec)
{
    if (bytes == nullptr || spec == nullptr || length < kReplyMinimum || length > kDatagramSize) {
        return false;
    }
    *spec = linkSpec{};
    spec->type = TCPIP;
    spec->module = bytes[kReplyAddress];
    spec->router = bytes[kReplyAddress];
    spec->t.ip.ipPort = static_cast<uint32_t>(bytes[kReplyPort] | bytes[kReplyPort + 1] << 8);
    spec->serialNumber = le32(bytes + kReplySerial);
    spec->routerSerialNumber = spec->serialNumber;
    spec->model = length > kReplyModel ? bytes[kReplyModel] : kModelUnknown;
    spec->t.ip.ipAddress = fromAddress;
    return true;
}

std::vector<linkSpec> aDiscovery_CollectTCPIP(uint32_t networkInterface, uint32_t serialNumber)
{
    const aDiscoveryTimings timings = aDiscovery_GetTimings();
    std::vector<std::pair<uint32_t, uint32_t>> host;
    const bool listed = hostInterfaces(&host);
    std::vector<Outlet> outlets;
    if (!listed) {
        outlets.push_back(Outlet{0, 0, {}});
    } else {
        for (const auto& [address, mask] : host) {
            const bool chosen = networkInterface == kLoopbackInterface || networkInterface == 0
                                    ? address != 0 && !isLoopback(address)
                                    : address == networkInterface;
            if (chosen) {
                outlets.push_back(Outlet{address, mask, {}});
            }
        }
    }
    bool anySent = false;
    for (Outlet& outlet : outlets) {
        outlet.listener = openListener(outlet.address, timings.directReplyPort);
        const bool sent = sendRequest(outlet.address, timings.directRequestPort);
        anySent = anySent || sent;
        if (!sent) {
            outlet.listener.reset();
        }
    }
    std::vector<pollfd> waits;
    std::vector<const Outlet*> owners;
    for (const Outlet& outlet : outlets) {
        if (outlet.listener) {
            waits.push_back(pollfd{outlet.listener.get(), POLLIN, 0});
            owners.push_back(&outlet);
        }
    }
    std::vector<linkSpec> replies;
    if (!anySent || waits.empty()) {
        return replies;
    }
    const auto ownAddress = [&](uint32_t address) {
        return std::any_of(host.begin(), host.end(), [&](const auto& entry) { return entry.first == address; });
    };
    // Whether this outlet may hear from that sender.
    const auto trusted = [&](const Outlet& outlet, uint32_t from) {
        if (outlet.address == 0) {
            return !isLoopback(from) && !ownAddress(from); // no interface list: anything but this host
        }
        if (isLoopback(outlet.address)) {
            return isLoopback(from);
        }
        return !isLoopback(from) && !ownAddress(from) && (from & outlet.netmask) == (outlet.address & outlet.netmask);
    };
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timings.directOverallMs);
    bool claimed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        const int ready = poll(waits.data(), waits.size(), static_cast<int>(std::min<int64_t>(left, timings.directReplyMs)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break; // quiet for the reply window: done
        }
        for (size_t i = 0; i < waits.size(); i++) {
            if ((waits[i].revents & POLLIN) == 0) {
                continue;
            }
            uint8_t reply[kDatagramSize];
            memset(reply, 0, sizeof reply);
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(waits[i].fd, reply, sizeof reply, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            linkSpec spec{};
            if (got < 0 || !trusted(*owners[i], from.sin_addr.s_addr) ||
                !aDiscovery_ParseReply(reply, static_cast<size_t>(got), from.sin_addr.s_addr, &spec)) {
                continue;
            }
            const bool seen = std::any_of(replies.begin(), replies.end(), [&](const linkSpec& r) {
                return r.serialNumber == spec.serialNumber && r.t.ip.ipAddress == spec.t.ip.ipAddress &&
                       r.t.ip.ipPort == spec.t.ip.ipPort;
            });
            if (seen || replies.size() >= aDISCOVERY_MAX_REPLIES) {
                continue;
            }
            replies.push_back(spec);
            if (serialNumber != 0 && spec.serialNumber == serialNumber && !claimed) {
                // Long enough for a second claimant on the same link to be heard.
                claimed = true;
                deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(timings.claimGraceMs));
            }
        }
    }
    return replies;
}

uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference, uint32_t networkInterface)
{
    uint8_t count = 0;
    for (const linkSpec& spec : aDiscovery_CollectTCPIP(networkInterface, 0)) {
        linkSpec copy = spec;
        bool found = false;
        const bool more = callback(&copy, &found, reference);
        count = static_cast<uint8_t>(count + (found ? 1 : 0));
        if (!more) {
            break;
        }
    }
    return count;
}
