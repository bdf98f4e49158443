// Socket owners from the kernel's socket diagnostics (see aSocketOwner.h).
#include "ferrovane/aSocketOwner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ferrovane/aFile.h"

namespace {

// Each recv from the kernel waits at most this long; a timeout makes dump return false.
constexpr int kDiagTimeoutMs = 1000;
constexpr size_t kDiagMaxSockets = 65536; // more is not a host we can judge

// Every IPv4 TCP socket in one of the states (a bit mask), to visit; false
// when the kernel can't be asked or the answer is cut short.
template <typename Visit>
bool dump(uint32_t states, Visit visit)
{
    aFileDescriptor fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) {
        return false;
    }
    timeval timeout{kDiagTimeoutMs / 1000, (kDiagTimeoutMs % 1000) * 1000};
    // The return value is unchecked: if the option can't be set, the dump still runs, only without
    // the receive timeout.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // The length covers the netlink header and the request together, as the kernel reads both from
    // one message.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every matching socket; the kernel answers over several messages and ends
    // with NLMSG_DONE.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // A bit per TCP state, 1u << state: 1u << TCP_LISTEN selects only listening sockets.
    message.request.idiag_states = states;
    // A zeroed sockaddr_nl apart from its family, nl_pid 0, addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return false;
    }
    // One recv can carry several netlink messages; NLMSG_OK and NLMSG_NEXT walk them while left
    // shrinks by each message's length.
    alignas(nlmsghdr) uint8_t buffer[32768];
    size_t seen = 0;
    for (;;) {
        const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
        // Zero, an error or a timeout before NLMSG_DONE fails the dump, even though visit may
        // already have run for some sockets.
        if (got <= 0) {
            return false;
        }
        size_t left = static_cast<size_t>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            // An error reply, a message too short for inet_diag_msg, or socket number 65537 ends
            // the dump with false.
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
                ++seen > kDiagMaxSockets) {
                return false;
            }
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            aSocketOwner owner;
            owner.uid = entry->idiag_uid;
            owner.inode = entry->idiag_inode;
            // Only the first word of each address array is read: the IPv4 address in network byte
            // order. Ports are converted to host order.
            owner.localAddress = entry->id.idiag_src[0];
            owner.localPort = ntohs(entry->id.idiag_sport);
            owner.remoteAddress = entry->id.idiag_dst[0];
            owner.remotePort = ntohs(entry->id.idiag_dport);
            visit(owner);
        }
    }
}

} // namespace

bool aSocketOwner_ConnectionsTo(uint32_t address, uint16_t port, std::vector<aSocketOwner>* sockets)
{
    return dump(1u << TCP_ESTABLISHED, [&](const aSocketOwner& s) {
        if (s.remotePort == port && s.remoteAddress == address) {
            // Matches are appended to what the vector already holds; on a false return it may hold
            // a partial list.
            sockets->push_back(s);
        }
    });
}

bool aSocketOwner_Listener(uint32_t address, uint16_t port, uint32_t* uid)
{
    bool found = false;
    const bool asked = dump(1u << TCP_LISTEN, [&](const aSocketOwner& s) {
        // A local address of 0 is a wildcard listener and matches any address; only the first
        // matching listener sets *uid.
        if (!found && s.localPort == port && (s.localAddress == address || s.localAddress == 0)) {
            *uid = s.uid;
            found = true;
        }
    });
    return asked && found;
}

bool aSocketOwner_IsTrustedUser(uint32_t uid)
{
    // True for uid 0 and for the effective uid of this process.
    return uid == 0 || uid == geteuid();
}

bool aSocketOwner_IsHostAddress(uint32_t address)
{
    if ((ntohl(address) >> 24) == 127) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return true;
    }
    bool own = false;
    // Stops at the first IPv4 interface address equal to address; entries without an address or of
    // another family are skipped.
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        own = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
              reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return own;
}
