// UDP multicast endpoints for discovery on this host: one socket that either
// only sends to a group or only receives from it.
//
// Every endpoint joins its group on the given interface, sends with
// IP_MULTICAST_IF set to that interface and a TTL of 1 (nothing is routed
// past the first hop; on 127.0.0.1 nothing leaves the host), loops its own
// sends back and gives up a receive after 1 second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct aMulticast;

// A new endpoint for group:port on the interface (IPv4, network byte order;
// 0 means 127.0.0.1). A sender binds nothing; a receiver binds the wildcard
// address at port, with SO_REUSEADDR so that several receivers share it.
// Null on any failure (nothing stays open).
aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t groupAddress, uint16_t port, bool sender);

// A receiver that binds port without SO_REUSEADDR: it fails while any other
// socket holds the port, and while it lives every other bind of the port
// fails. This is how a port is claimed, and how a port is found held.
aMulticast* aMulticast_CreateExclusive(uint32_t networkInterface, uint32_t groupAddress, uint16_t port);

// Bytes sent or received; -1 on a socket error (a receive time-out too),
// -2 for a null endpoint, -3 for the wrong direction.
int aMulticast_Send(aMulticast* endpoint, const uint8_t* buffer, size_t length);
int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t length);
// Receive with a time-out of its own (ms), same results.
int aMulticast_ReceiveWithin(aMulticast* endpoint, uint8_t* buffer, size_t length, uint32_t timeoutMs);

// Closes the endpoint and clears *endpoint; 0, or -2 for a null endpoint.
int aMulticast_Destroy(aMulticast** endpoint);

// Owner of an endpoint: aMulticast_Destroy when it goes.
struct aMulticast_deleter {
    void operator()(aMulticast* endpoint) const { aMulticast_Destroy(&endpoint); }
};
using aMulticast_ptr = std::unique_ptr<aMulticast, aMulticast_deleter>;

// The endpoint's socket, for a poll beside other waits; -1 for null.
int aMulticast_Descriptor(const aMulticast* endpoint);
