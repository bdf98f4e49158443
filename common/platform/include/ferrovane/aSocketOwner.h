// Who holds a TCP socket on this host: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) name the user that owns each socket, also
// sockets of other processes. The sharing server uses it to tell which user
// connects to it, a sharing client to tell which user runs the server it is
// about to talk to.
#pragma once

#include <cstdint>
#include <vector>

// One TCP socket as the kernel lists it (addresses in network byte order).
struct aSocketOwner {
    uint32_t uid = 0;
    uint64_t inode = 0;       // tells sockets apart
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    uint32_t remoteAddress = 0;
    uint16_t remotePort = 0;
};

// The connecting ends of the established IPv4 TCP connections to
// address:port in this network namespace; false when the kernel can't be
// asked (the list is then incomplete).
bool aSocketOwner_ConnectionsTo(uint32_t address, uint16_t port, std::vector<aSocketOwner>* sockets);
// The user of the socket listening on address:port (or on the wildcard
// address at that port); false when none is found or the kernel can't be
// asked.
bool aSocketOwner_Listener(uint32_t address, uint16_t port, uint32_t* uid);
// Whether uid may use what this process holds: the same effective user, or
// root.
bool aSocketOwner_IsTrustedUser(uint32_t uid);
// Whether address is this host's: loopback or one of its interface
// addresses (when those can't be read: true, the stricter answer).
bool aSocketOwner_IsHostAddress(uint32_t address);
