// Module discovery: enumerate the modules reachable over one kind of link and
// find one by serial number.
//
// Enumeration runs on the caller's thread, blocks at most for its transport's
// time-outs, never fails loudly (nothing found is a count of 0) and never
// aborts: a machine without USB, a device that vanishes or answers with
// unreadable descriptors is simply not listed.
#pragma once

#include <cstdint>

#include "ferrovane/aLinkSpec.h"

// How sharing servers are found. Port ranges of the loopback probe: a server
// listens on aSERVER_PROBE_PORT_BASE + k and answers to
// aSERVER_REPLY_PORT_BASE + k, k below aSERVER_PROBE_PORTS.
constexpr uint16_t aSERVER_PROBE_PORT_BASE = 9850;
constexpr uint16_t aSERVER_REPLY_PORT_BASE = 9950;
constexpr int aSERVER_PROBE_PORTS = 50;
constexpr uint32_t aSERVER_PROBE_MAGIC = 0xABCDDCBA; // little-endian on the wire
constexpr uint32_t aSERVER_PROBE_GROUP = 0x070000E0;  // 224.0.0.7 as stored
constexpr uint16_t aSERVER_BEACON_PORT = 8585;

// Called once per discovered module. spec is read-only and valid only during
// the call (copy it to keep it). *found is false before each call; set it to
// true to count this module. Return true to go on, false to stop enumerating.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* reference);

// Enumerates the modules reachable over type and hands each to callback.
// Returns how many calls set *found (wraps at 256). networkInterface is an
// IPv4 address as stored in memory (network byte order); USB ignores it.
//  USB: every attached module whose device descriptor passes the module
//       identity test, that can be opened and whose serial-number string is
//       exactly eight hexadecimal digits; spec has type USB, serialNumber and
//       usb.usbId the parsed number, model the low byte of the product id.
//  TCPIP: modules with their own Ethernet port, found by a multicast request
//       (group 232.2.2.2 port 9888, replies to port 9889); networkInterface
//       127.0.0.1 means every interface but loopback. Only replies to this
//       request count: each is heard on the interface its request left by
//       and must come from that interface's subnet, never from this host
//       itself (nor from loopback unless the request went there). Each
//       serial number and address is handed out once, at most
//       aDISCOVERY_MAX_REPLIES records. Ends 2 s after the last reply, and
//       at the latest 5 s after the request, however many replies arrive.
//  CLIENT kinds: sharing servers (aDiscovery_Enumerate_aRelayModules).
//  Other types: 0.
// A null callback gives 0.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface);

// Most records one direct-Ethernet discovery hands out; more replies are
// dropped.
constexpr size_t aDISCOVERY_MAX_REPLIES = 64;

// The module with that serial number as a new linkSpec the caller frees with
// aLinkSpec_Destroy; null when not found, when two addresses claim it (see
// aDiscovery_FindClaims) or out of memory.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// Every record that claims serialNumber, each address once, up to capacity
// stored in claims; returns how many were found (may exceed capacity). Over
// TCPIP the search ends 250 ms after the first claim, long enough to hear a
// second module answering for the same number on the same link; other link
// types enumerate as usual. Two claims from different addresses are a
// conflict: a caller must not pick one of them.
size_t aDiscovery_FindClaims(linkType type, uint32_t serialNumber, uint32_t networkInterface, linkSpec* claims,
                             size_t capacity);

// How one direct-Ethernet reply reads (16 bytes, or fewer down to the serial
// number) as a TCPIP record from fromAddress; false when it is too short or
// too long. spec is cleared first.
bool aDiscovery_ParseReply(const uint8_t* bytes, size_t length, uint32_t fromAddress, linkSpec* spec);
// A sharing server's announcement (exactly 128 bytes of a client-kind
// record) as a record; false for anything else.
bool aDiscovery_ParseAnnouncement(const uint8_t* bytes, size_t length, linkSpec* spec);

// The first module with a non-zero serial number, as a new linkSpec the
// caller frees with aLinkSpec_Destroy; null when there is none.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Sharing servers: networkInterface 127.0.0.1 or 0 (or a host without IPv4
// interfaces) probes this host by loopback multicast (records naming another
// host are ignored); any other address listens for beacons on that
// interface. Only records of the client kinds are handed out, each once.
uint8_t aDiscovery_Enumerate_aRelayModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);
// Beacon probe on the interface given as dotted text (or "" / "*").
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryModuleFoundProc callback,
                                    void* reference);

// Stores up to capacity IPv4 interface addresses (network byte order) in
// list order; returns how many. Null array: 0.
int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity);
// Dotted text of address into buffer (at least 16 bytes, zero-filled first):
// the text length, 0 on failure.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int bufferLength);

// The czmq beacon interface, process-wide, behind one mutex that is not
// recursive. The set forms accept a dotted IPv4 address, "" or "*" and then
// hold the mutex (true); any other text is refused without locking (false).
// backupSetAndLock saves the current setting first; restoreAndUnlock puts it
// back. unlock releases the mutex only when this thread holds it.
bool zBeaconInterface_setAndLock(const char* interfaceText);
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
void zBeaconInterface_unlock();
void zBeaconInterface_restoreAndUnlock();
// Copies of the current or saved setting (the AndLock forms then hold the
// mutex).
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
