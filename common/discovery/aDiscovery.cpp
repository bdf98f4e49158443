// Dispatch of module enumeration by link type, and the two finders.
#include "ferrovane/aDiscovery.h"

#include "aDiscovery_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Returns the count the chosen method reports, and 0 without a callback. SERIAL and INVALID links
// have no discovery here. All four client kinds go to the same sharing-server search, which does
// not receive the link type.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface)
{
    if (callback == nullptr) {
        return 0;
    }
    switch (type) {
    case USB:
        return aDiscovery_EnumerateUSB(callback, reference);
    case TCPIP:
        return aDiscovery_EnumerateTCPIP(callback, reference, networkInterface);
    case CLIENT:
    case CLIENT_USB:
    case CLIENT_TCPIP:
    case CLIENT_SERIAL:
        return aDiscovery_Enumerate_aRelayModules(callback, reference, networkInterface);
    case INVALID:
    case SERIAL:
        return 0;
    }
    return 0;
}

namespace {

// Keeps the first record with a serial number.
bool cbFirstCallback(const linkSpec* spec, bool* found, void* reference)
{
    // A record without a serial number is skipped; returning true lets the enumeration go on to
    // the next one.
    if (spec->serialNumber == 0) {
        return true;
    }
    // reference must point to a whole linkSpec: the record is copied over it, and returning false
    // ends the enumeration after this first hit.
    memcpy(reference, spec, sizeof(linkSpec));
    *found = true;
    return false;
}

// The created spec is the callback's reference, so a hit overwrites it whole, serial number
// included. A zero count from the enumeration means no hit, so the spec is freed and null
// returned; otherwise the caller owns it.
linkSpec* find(linkType type, uint32_t serialNumber, aDiscoveryModuleFoundProc callback, uint32_t networkInterface)
{
    aLinkSpec_ptr spec(aLinkSpec_Create(type));
    if (!spec) {
        return nullptr;
    }
    spec->serialNumber = serialNumber;
    if (aDiscovery_EnumerateModules(type, callback, spec.get(), networkInterface) == 0) {
        return nullptr;
    }
    return spec.release();
}

} // namespace

namespace {

struct Claims {
    uint32_t serialNumber;
    std::vector<linkSpec> found;
};

// Gathers every record naming the serial number, each address once.
bool cbClaimCallback(const linkSpec* spec, bool* found, void* reference)
{
    auto* claims = static_cast<Claims*>(reference);
    if (spec->serialNumber != claims->serialNumber) {
        return true;
    }
    // Records are told apart by type, address and port, so one module heard twice at the same
    // address is kept once.
    const bool seen = std::any_of(claims->found.begin(), claims->found.end(), [&](const linkSpec& s) {
        return s.type == spec->type && s.t.ip.ipAddress == spec->t.ip.ipAddress && s.t.ip.ipPort == spec->t.ip.ipPort;
    });
    if (!seen) {
        claims->found.push_back(*spec);
        *found = true;
    }
    // Always true, because every claim must be heard and not only the first.
    return true;
}

} // namespace

// Returns how many distinct claims were heard, which can exceed capacity. Only the first capacity
// are copied, and a null claims array just counts. Direct Ethernet is collected separately so it
// can stop claimGraceMs after the first reply naming the serial.
size_t aDiscovery_FindClaims(linkType type, uint32_t serialNumber, uint32_t networkInterface, linkSpec* claims,
                             size_t capacity)
{
    Claims gathered{serialNumber, {}};
    if (type == TCPIP) {
        for (const linkSpec& spec : aDiscovery_CollectTCPIP(networkInterface, serialNumber)) {
            bool found = false;
            cbClaimCallback(&spec, &found, &gathered);
        }
    } else {
        aDiscovery_EnumerateModules(type, cbClaimCallback, &gathered, networkInterface);
    }
    for (size_t i = 0; i < gathered.found.size() && i < capacity && claims != nullptr; i++) {
        claims[i] = gathered.found[i];
    }
    return gathered.found.size();
}

// Two slots suffice because the only question is whether there is exactly one claim. For example,
// two modules at different addresses both claiming serial 1234 give count 2 and null.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    linkSpec claims[2];
    const size_t count = aDiscovery_FindClaims(type, serialNumber, networkInterface, claims, 2);
    if (count != 1) {
        return nullptr; // nobody, or two modules answering for one number
    }
    return aLinkSpec_Copy(claims[0]);
}

// The 0 that find stores is overwritten by the first record with a non-zero serial number, which
// cbFirstCallback copies.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    return find(type, 0, cbFirstCallback, networkInterface);
}
