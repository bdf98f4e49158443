// UDP multicast endpoints (see aMulticast.h).
#include "ferrovane/aMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "ferrovane/aFile.h"

namespace {

constexpr uint32_t kLoopbackInterface = 0x0100007F; // 127.0.0.1 as stored
constexpr int kMulticastTtl = 1;
constexpr int kReceiveTimeoutMs = 1000;

// Sender never binds and only sends. Receiver binds the group port with SO_REUSEADDR so several
// sockets can share it. Exclusive binds without SO_REUSEADDR, so its bind can fail while another
// socket holds the port.
enum class Kind { Sender, Receiver, Exclusive };

} // namespace

struct aMulticast {
    aFileDescriptor fd;
    sockaddr_in group{};
    // True only for Kind::Sender. Send requires it and both receive calls refuse it, so an
    // Exclusive endpoint behaves as a receiver.
    bool sender = false;
};

namespace {

aMulticast* create(uint32_t networkInterface, uint32_t groupAddress, uint16_t port, Kind kind)
{
    // An interface of 0 selects kLoopbackInterface for both the membership and the outgoing
    // interface.
    if (networkInterface == 0) {
        networkInterface = kLoopbackInterface;
    }
    auto* endpoint = new (std::nothrow) aMulticast;
    if (endpoint == nullptr) {
        return nullptr;
    }
    endpoint->sender = kind == Kind::Sender;
    endpoint->group.sin_family = AF_INET;
    endpoint->group.sin_addr.s_addr = groupAddress;
    endpoint->group.sin_port = htons(port);
    // A failed socket call leaves a negative descriptor, which makes ok false below; the owner
    // then holds nothing, so deleting the endpoint closes nothing.
    endpoint->fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = endpoint->fd.get();
    const int one = 1;
    in_addr interfaceAddress{};
    interfaceAddress.s_addr = networkInterface;
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = groupAddress;
    membership.imr_interface = interfaceAddress;
    const unsigned char ttl = kMulticastTtl;
    const unsigned char loop = 1;
    // Split into whole seconds and leftover microseconds for timeval: 1000 ms gives {1, 0}.
    timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    bool ok = fd >= 0;
    if (ok && kind == Kind::Receiver) {
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    }
    if (ok && kind != Kind::Sender) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Any local address on the group port, so datagrams sent to the group on that port are
        // delivered to this socket.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(port);
        ok = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    // Every kind joins the group, senders included. Each later option is set only while every
    // earlier step has succeeded, so the first failure skips the rest.
    ok = ok && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    ok = ok && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) == 0;
    ok = ok && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    // Makes aMulticast_Receive return -1 after about a second with no datagram instead of blocking
    // indefinitely.
    ok = ok && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
    // Loopback on, so receivers on this host also get the datagrams this host sends to the group.
    ok = ok && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    if (!ok) {
        // Deleting the endpoint closes its socket through the aFileDescriptor destructor.
        delete endpoint;
        return nullptr;
    }
    return endpoint;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t groupAddress, uint16_t port, bool sender)
{
    return create(networkInterface, groupAddress, port, sender ? Kind::Sender : Kind::Receiver);
}

aMulticast* aMulticast_CreateExclusive(uint32_t networkInterface, uint32_t groupAddress, uint16_t port)
{
    return create(networkInterface, groupAddress, port, Kind::Exclusive);
}

int aMulticast_Send(aMulticast* endpoint, const uint8_t* buffer, size_t length)
{
    if (endpoint == nullptr) {
        // Codes shared by Send and both receive calls: -2 null endpoint, -3 wrong direction, -1
        // failed system call, otherwise the byte count.
        return -2;
    }
    if (!endpoint->sender) {
        return -3;
    }
    // Every datagram goes to the group address and port stored at creation.
    const ssize_t sent = sendto(endpoint->fd.get(), buffer, length, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&endpoint->group), sizeof endpoint->group);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t length)
{
    if (endpoint == nullptr) {
        return -2;
    }
    if (endpoint->sender) {
        return -3;
    }
    // Waits at most the SO_RCVTIMEO second; a timeout returns -1, the same as an error. Source
    // address is not reported.
    const ssize_t got = recvfrom(endpoint->fd.get(), buffer, length, 0, nullptr, nullptr);
    return got < 0 ? -1 : static_cast<int>(got);
}

int aMulticast_ReceiveWithin(aMulticast* endpoint, uint8_t* buffer, size_t length, uint32_t timeoutMs)
{
    if (endpoint == nullptr) {
        return -2;
    }
    if (endpoint->sender) {
        return -3;
    }
    pollfd p{endpoint->fd.get(), POLLIN, 0};
    int ready;
    do {
        // An interrupted poll is retried with the full timeout, so signals can make the total wait
        // longer than timeoutMs.
        ready = poll(&p, 1, static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    // 0 means the timeout passed with nothing to read; both that and a poll error give -1.
    if (ready <= 0) {
        return -1;
    }
    // MSG_DONTWAIT: poll already reported data, and if it has gone the call returns -1 instead of
    // blocking.
    const ssize_t got = recvfrom(endpoint->fd.get(), buffer, length, MSG_DONTWAIT, nullptr, nullptr);
    return got < 0 ? -1 : static_cast<int>(got);
}

int aMulticast_Destroy(aMulticast** endpoint)
{
    if (endpoint == nullptr || *endpoint == nullptr) {
        return -2;
    }
    delete *endpoint;
    *endpoint = nullptr;
    return 0;
}

int aMulticast_Descriptor(const aMulticast* endpoint)
{
    // The descriptor stays owned by the endpoint; it is valid only until aMulticast_Destroy closes
    // it.
    return endpoint != nullptr ? endpoint->fd.get() : -1;
}
