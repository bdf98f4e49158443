// Dispatch of module enumeration by link type, and the two finders.
#include "ferrovane/aDiscovery.h"

#include "aDiscovery_internal.h"

#include <cstring>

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

// Keeps the record whose serial number matches the one preset in target.
bool cbSNCallback(const linkSpec* spec, bool* found, void* reference)
{
    auto* target = static_cast<linkSpec*>(reference);
    if (spec->serialNumber != target->serialNumber) {
        return true;
    }
    memcpy(target, spec, sizeof *target);
    *found = true;
    return false;
}

// Keeps the first record with a serial number.
bool cbFirstCallback(const linkSpec* spec, bool* found, void* reference)
{
    if (spec->serialNumber == 0) {
        return true;
    }
    memcpy(reference, spec, sizeof(linkSpec));
    *found = true;
    return false;
}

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

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    return find(type, serialNumber, cbSNCallback, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    return find(type, 0, cbFirstCallback, networkInterface);
}
