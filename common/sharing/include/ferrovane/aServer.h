// Device sharing: a server that lets other processes use a module this process
// holds. The ZeroMQ client stream that reaches it is a stream kind
// (aStream_CreateClient in aStream.h); relay discovery finds servers by the
// probe and beacon ports in aDiscovery.h.
//
// The server accepts packets from any number of clients on a ZeroMQ ROUTER
// socket (frames: one packet in wire form, address, data size, data), hands
// them to the module one request at a time, routes each reply back to the
// client that asked and fans streamed samples out to the clients that
// subscribed (command 93, option 0x81, data size 7). It announces the module
// as a 128-byte linkSpec image: to multicast probes on 127.0.0.1 (ports
// 9850-9899, replies to 9950-9999) when serving this host only, else to UDP
// beacons (port 8585).
//
// Who may connect (see also docs/USING.md, "What the tool trusts"):
//  - on this host, only processes of the same user as this process, or of
//    root: the user is read from the kernel for each connection, and every
//    other connection is refused, counted and reported on standard error.
//    The server's own inner channels are in-process and reach nobody else.
//  - from another host, nobody, unless the server was created with
//    localOnly false (shared on a network interface) AND the client's
//    address is in the allow-list (aServer_AllowClients). Anyone allowed
//    can drive the module fully, firmware updates included.
// What a client can make the server hold is bounded (queued requests,
// gathered byte arrays, subscriptions: see aServer_internal.h).
//
// Threads: a server is driven by one thread (create, start, the setters,
// destroy); its workers are its own. Destroy leaves no thread or socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/aDiscovery.h"
#include "ferrovane/aError.h"
#include "ferrovane/aLink.h"
#include "ferrovane/aStream.h"

struct aServer;

// A new server for the registered real link linkId (USB, TCPIP or serial);
// null otherwise. networkInterface 0 means 127.0.0.1.
aServer* aServer_Create(aLinkRef linkId, uint32_t networkInterface, bool localOnly);
// Binds the sockets and starts the workers. aErrParam for null; aErrResource
// when a socket, port, worker or the discovery responder can't be had (the
// server stays destroyable).
aErr aServer_Start(aServer* server);
// Stops everything and frees *server; clears the pointer. aErrParam for null.
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface);
// The loopback probe port the server answers on (0: none, beacons instead).
aErr aServer_GetProbePort(aServer* server, uint16_t* port);
// The announced values; the server answers discovery only once the model is
// known (non-zero).
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every client waiting for a reply.
aErr aServer_FlushFIFO(aServer* server);
// Connections refused so far.
aErr aServer_GetRefusedClients(aServer* server, uint64_t* count);
// The addresses (IPv4, network byte order) of other hosts that servers
// started from now on, when shared on a network interface, admit; replaces
// the list (count 0: none, the default). aErrParam for a null array with a
// count.
aErr aServer_AllowClients(const uint32_t* addresses, size_t count);
