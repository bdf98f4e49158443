// Discovery methods behind aDiscovery_EnumerateModules.
#pragma once

#include <vector>

#include "ferrovane/aDiscovery.h"

// USB enumeration through the process-wide libusb context.
uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference);

// Direct-Ethernet discovery by multicast request.
uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference, uint32_t networkInterface);
// Its records, in arrival order; with a serialNumber other than 0 the
// collection ends claimGraceMs after the first reply naming it.
std::vector<linkSpec> aDiscovery_CollectTCPIP(uint32_t networkInterface, uint32_t serialNumber);
// Loopback probe of this host's sharing servers; beacon probe on the current
// beacon interface.
uint8_t aDiscovery_ProbeLoopback(bool localOnly, aDiscoveryModuleFoundProc callback, void* reference);
uint8_t aDiscovery_ProbeBeacon(bool localOnly, aDiscoveryModuleFoundProc callback, void* reference);

// How long discovery waits. The defaults are the production values; tests
// shorten them (aDiscovery_SetTimings) to stay fast. Set before enumerating.
struct aDiscoveryTimings {
    uint32_t directReplyMs = 2000;    // direct Ethernet: quiet time after the last reply
    uint32_t directOverallMs = 5000;  // direct Ethernet: whole enumeration, however busy
    uint32_t claimGraceMs = 250;      // finding one serial: wait after its first reply
    uint32_t probeReplyMs = 1000;     // loopback probe: wait for a server's answer
    int beaconPasses = 22;            // beacon probe: passes of beaconPassMs
    uint32_t beaconPassMs = 100;
    uint16_t directRequestPort = 9888;
    uint16_t directReplyPort = 9889;
};
aDiscoveryTimings aDiscovery_GetTimings();
void aDiscovery_SetTimings(const aDiscoveryTimings& timings);
