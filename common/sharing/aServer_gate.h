// Who may use a sharing server: the ZeroMQ authentication (ZAP) handler of
// this process and the policies of its servers.
//
// Every frontend gets a ZAP domain of its own; ZeroMQ then lets no message of
// a new connection through before the handler has said yes. The handler
// admits:
//   - a connection from this host (loopback or one of the host's addresses)
//     only when the process at its other end runs as the same user as this
//     process, or as root. The user is read from the kernel's socket
//     diagnostics (NETLINK_SOCK_DIAG, inet_diag), which name the owner of
//     the connecting socket. ZAP gives the peer's address but not its port,
//     so all connections to the frontend that are not yet admitted are
//     looked at together: when any of them belongs to another user, the
//     request is refused (the owner's own client simply connects again);
//   - a connection from another host only on a frontend shared on a network
//     interface, and only from an address in that server's allow-list.
// Everything else is refused, counted and reported on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrovane::sharing {

struct GatePolicy {
    uint32_t boundAddress = 0;           // the frontend's address (network order)
    bool loopbackOnly = true;            // no client from another host
    std::vector<uint32_t> allowed;       // other hosts that may connect
};

// Registers a server's policy (starting the handler with the first one);
// returns the ZAP domain to set on its frontend, "" when no handler can run.
std::string GateRegister(const GatePolicy& policy);
// The frontend's port, once bound.
void GateSetPort(const std::string& domain, uint16_t port);
// Forgets the policy (the handler stops with the last one).
void GateUnregister(const std::string& domain);
// Connections refused so far for that domain.
uint64_t GateRefused(const std::string& domain);

} // namespace ferrovane::sharing
