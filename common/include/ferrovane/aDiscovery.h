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
//  Other types: 0 (not discovered by this build).
// A null callback gives 0.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface);

// The module with that serial number as a new linkSpec the caller frees with
// aLinkSpec_Destroy; null when not found or out of memory.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// The first module with a non-zero serial number, as a new linkSpec the
// caller frees with aLinkSpec_Destroy; null when there is none.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
