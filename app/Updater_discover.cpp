// Device discovery and listing: the modules reached directly (USB, network)
// and the modules on the I2C bus behind one routing module.
#include "UpdaterDiscovery.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "Log.h"
#include "UpgradeSteps.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/aDefs.h"
#include "ferrovane/aDiscovery.h"
#include "ferrovane/aThread.h"
#include "ferrovane/aVersion.h"

using Halcyrix::Ferrovane::I2CClass;
using Halcyrix::Ferrovane::Module;
using Halcyrix::Ferrovane::SystemClass;

namespace {

// kError is shorthand for every error message printed in this file.
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Modules are made at address 2 with any model; a direct connection learns
// the real address from the module.
constexpr uint8_t kInitialAddress = 2;
constexpr uint8_t kAnyModel = 0;
// kEntityIndex is the index passed to every SystemClass and I2CClass init in this file.
constexpr uint8_t kEntityIndex = 0;
// The probe written to each I2C address: nobody there, no acknowledge.
constexpr uint8_t kProbeLength = 2;
constexpr uint8_t kProbe[kProbeLength] = {0x00, 0x00};
// A router that lets this many probes in a row go unanswered (or whose link
// drops) ends the scan: the rest would cost a time-out each, two minutes.
constexpr unsigned kMaxSilentProbes = 2;

// A failure after which the module will not answer the next query either.
bool linkLost(aErr result)
{
    // Only these two codes count as a lost link; any other failure lets the next query still be
    // tried.
    return result == aErrTimeout || result == aErrConnection;
}

// Recording a module must not end the listing: out of memory leaves it out.
void append(std::vector<DeviceInfo>& list, const DeviceInfo& info)
{
    // push_back may throw, for example bad_alloc. Catching it lets the enumeration callback and
    // the listing carry on without that one record.
    try {
        list.push_back(info);
    } catch (const std::exception&) {
    }
}

} // namespace

// Always returns true, so enumeration runs over every module. A null spec or list is skipped
// without setting *found.
bool _discovered_device(const linkSpec* spec, bool* found, void* list)
{
    if (spec == nullptr || list == nullptr) {
        return true;
    }
    DeviceInfo info;
    info.spec = *spec;
    append(*static_cast<std::vector<DeviceInfo>*>(list), info);
    if (found != nullptr) {
        *found = true;
    }
    return true;
}

// *found is set for every reported spec, matching or not. Returning false at the match stops the
// enumeration there.
bool _discovered_link(const linkSpec* spec, bool* found, void* context)
{
    if (found != nullptr) {
        *found = true;
    }
    auto* search = static_cast<LinkTypeSearch*>(context);
    if (spec == nullptr || search == nullptr || spec->serialNumber != search->serialNumber) {
        return true;
    }
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             int(spec->type));
    search->type = static_cast<linkType>(spec->type);
    return false;
}

// USB is enumerated first; TCPIP is tried only when USB did not find the serial number. When
// neither finds it, search.type is still its initial INVALID.
linkType _discover_link_type(unsigned serialNumber)
{
    LinkTypeSearch search;
    search.serialNumber = serialNumber;
    for (linkType type : {USB, TCPIP}) {
        aDiscovery_EnumerateModules(type, _discovered_link, &search, DISCOVERY_INTERFACE);
        if (search.type != INVALID) {
            break;
        }
    }
    return search.type;
}

uint32_t _get_build_number(Module& module)
{
    uint32_t build = 0;
    // A failed getBuild gives 0 whatever build holds.
    return module.getBuild(&build) == aErrNone ? build : 0;
}

// first keeps the earliest failure. Example: getVersion gives aErrTimeout, so the function returns
// at once and the addresses are left untouched. If getVersion fails with some other code e, both
// address queries still run and e is returned.
aErr _get_version(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, kEntityIndex);

    uint32_t version = 0;
    aErr first = system.getVersion(&version);
    if (first == aErrNone) {
        info.major = aVersion_ParseMajor(version);
        info.minor = aVersion_ParseMinor(version);
        info.patch = int32_t(aVersion_ParsePatch(version));
    } else if (linkLost(first)) {
        return first;
    }

    uint8_t address = 0;
    aErr result = system.getModule(&address);
    if (result == aErrNone) {
        info.spec.module = address;
    } else {
        first = first != aErrNone ? first : result;
        if (linkLost(result)) {
            return first;
        }
    }

    uint8_t router = 0;
    result = system.getRouter(&router);
    if (result == aErrNone) {
        info.spec.router = router;
    } else if (first == aErrNone) {
        first = result;
    }
    return first;
}

aErr _get_device_name(Module& module, DeviceInfo& info)
{
    // The check relies on _get_version having filled major, minor and patch. If that query failed,
    // they stay 0, so no name is asked for and info.name is left as it was.
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, uint32_t(info.patch), NAME_MIN_MAJOR, NAME_MIN_MINOR,
                                   NAME_MIN_PATCH)) {
        return aErrNone;
    }
    SystemClass system;
    system.init(&module, kEntityIndex);
    uint8_t name[DEVICE_NAME_CAPACITY] = {};
    size_t length = 0;
    const aErr result = system.getName(name, sizeof name, &length);
    if (result == aErrNone) {
        // min caps a reported length above the buffer. For example, a length of 40 takes only the
        // 32 bytes received.
        info.name.assign(reinterpret_cast<const char*>(name), std::min(length, sizeof name));
    }
    return result;
}

aErr _disableEther(Module& module, UpdaterDisplayInterface& display)
{
    // Each message from KeepLinkPrivate is printed as an error, and its code is returned
    // unchanged.
    const Failure failure = KeepLinkPrivate(module);
    for (const std::string& text : failure.messages) {
        display.message(kError, "%s", text.c_str());
    }
    return failure.code;
}

// The work runs in this order: enumerate, drop duplicates, cap the count, mark conflicts, then
// query every module in parallel.
std::vector<DeviceInfo> DiscoverModules(UpdaterDisplayInterface& display, linkType type)
{
    std::vector<DeviceInfo> list;
    std::vector<linkType> types;
    if (type == INVALID) {
        types = {USB, TCPIP};
    } else {
        types = {type};
    }
    for (linkType each : types) {
        aDiscovery_EnumerateModules(each, _discovered_device, &list, DISCOVERY_INTERFACE);
    }
    // One entry per distinct module: the same record twice is one module.
    std::vector<DeviceInfo> distinct;
    // Two records are the same module only when type, serial number and the transport bytes t all
    // match. A module seen over both USB and TCPIP has two entries.
    for (const DeviceInfo& info : list) {
        const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const DeviceInfo& d) {
            return d.spec.type == info.spec.type && d.spec.serialNumber == info.spec.serialNumber &&
                   memcmp(&d.spec.t, &info.spec.t, sizeof d.spec.t) == 0;
        });
        if (!seen) {
            append(distinct, info);
        }
    }
    // The cap is applied after duplicates are dropped and before any query, so at most 32
    // connections and threads are opened. For example, with 40 distinct modules a message is
    // printed and the first 32 in enumeration order are kept.
    if (distinct.size() > LISTING_MAX_MODULES) {
        display.message(kError, "More than %zu modules answered; listing the first %zu only", LISTING_MAX_MODULES,
                        LISTING_MAX_MODULES);
        distinct.resize(LISTING_MAX_MODULES);
    }
    // Two places answering for one serial number: both are listed, marked.
    for (DeviceInfo& info : distinct) {
        // Conflicts are counted by serial number alone, over the capped list. The count includes
        // the entry itself, hence > 1. So a module listed over both USB and TCPIP has conflict set
        // on both of its entries.
        info.conflict = std::count_if(distinct.begin(), distinct.end(), [&](const DeviceInfo& d) {
                            return d.spec.serialNumber == info.spec.serialNumber;
                        }) > 1;
    }
    // Every module on its own connection, all at once, each within its budget.
    std::vector<std::thread> workers;
    // Each thread writes only to its own element through a reference. distinct is not resized
    // while the threads run, so the references stay valid until the joins below.
    for (DeviceInfo& info : distinct) {
        try {
            workers.emplace_back([&info] { _query_listed_device(info, LISTING_MODULE_BUDGET_MS); });
        } catch (const std::exception&) {
            _query_listed_device(info, LISTING_MODULE_BUDGET_MS); // no thread to be had: here, then
        }
    }
    // Every thread must be joined before distinct is returned, since each one holds a reference
    // into it.
    for (std::thread& worker : workers) {
        worker.join();
    }
    return distinct;
}

void _query_listed_device(DeviceInfo& info, uint32_t budgetMs)
{
    // The deadline counts from the start of this module's queries. The budget is checked before
    // each query, so one already begun can overrun by a reply time-out.
    const uint64_t deadline = aTime_GetMSTicks() + budgetMs;
    const auto spent = [deadline] { return aTime_GetMSTicks() >= deadline; };
    info.modelName = aDefs_GetModelName(info.spec.model);
    Module module(kInitialAddress, kAnyModel);
    // Sharing is switched off before connecting, with the same values _disableEther uses (enabled
    // 0, fallback 0, local only 1).
    aRelayConfig config = aRelayConfig_Default();
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    info.error = module.setConfig(config);
    if (info.error == aErrNone) {
        info.error = module.connectFromSpec(info.spec);
    }
    if (info.error != aErrNone) {
        return; // held by another program, or gone since it was enumerated
    }
    if (!spent()) {
        // A failed build query leaves buildNumber at 0 and does not touch info.error.
        info.buildNumber = _get_build_number(module);
    }
    // A spent budget overwrites the result with aErrTimeout. The name is asked for only when the
    // version queries all succeeded.
    info.error = spent() ? aErrTimeout : _get_version(module, info);
    if (info.error == aErrNone) {
        info.error = spent() ? aErrTimeout : _get_device_name(module, info);
    }
    // Reached on every path after a successful connect; the earlier return had no connection to
    // close.
    module.disconnect();
}

std::vector<DeviceInfo> _scan_router_bus(Module& router, const linkSpec& routerSpec, unsigned routerSerialNumber,
                                         linkType type, UpdaterDisplayInterface& display)
{
    std::vector<DeviceInfo> list;
    // The router's own address is skipped below, since the router is not one of the modules on its
    // bus.
    const uint8_t routerAddress = router.getModuleAddress();
    I2CClass bus;
    bus.init(&router, kEntityIndex);
    bus.setSpeed(ROUTER_SCAN_SPEED);
    unsigned silentProbes = 0;
    const uint64_t deadline = aTime_GetMSTicks() + ROUTER_SCAN_BUDGET_MS;

    // The loop covers addresses 2, 4, ..., 252, which is 126 candidates less the router's own
    // address.
    for (unsigned address = ROUTER_SCAN_FIRST; address <= ROUTER_SCAN_LAST; address += 2) {
        if (address == routerAddress) {
            continue;
        }
        // The budget is checked before each probe. With 20000 ms, the message reads "its 20 s are
        // spent".
        if (aTime_GetMSTicks() >= deadline) {
            display.message(kError, "Router scan stopped at address 0x%02x: its %u s are spent", address,
                            ROUTER_SCAN_BUDGET_MS / 1000);
            break;
        }
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const aErr probe = bus.write(uint8_t(address), kProbeLength, kProbe);
        // The counter counts consecutive time-outs, and any other result resets it. For example,
        // time-outs at 0x10 and then 0x12 end the scan, with the message naming 0x12.
        silentProbes = probe == aErrTimeout ? silentProbes + 1 : 0;
        if (probe == aErrConnection || silentProbes >= kMaxSilentProbes) {
            // Each further probe would wait a whole time-out for nothing.
            display.message(kError, "Routing module stopped answering at address 0x%02x", address);
            break;
        }
        // Any other failed write skips the address without adding to the counter.
        if (probe != aErrNone) {
            continue; // nobody acknowledged
        }
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module module(uint8_t(address), false, kAnyModel);
        // Sharing is switched off before connecting through the router; a refusal or a failed
        // connect skips this address with no record.
        if (_disableEther(module, display) != aErrNone || module.connectThroughLinkModule(router) != aErrNone) {
            continue;
        }
        SystemClass system;
        system.init(&module, kEntityIndex);
        uint32_t serialNumber = 0;
        // Without a serial number the module cannot be named, so nothing is recorded for this
        // address.
        if (system.getSerialNumber(&serialNumber) != aErrNone) {
            module.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serialNumber);

        DeviceInfo info;
        // The record reuses the router's transport, so the module is reached again through the
        // same router. spec.module may be replaced by the address the module reports in
        // _get_version.
        info.spec.t = routerSpec.t;
        info.spec.type = type;
        info.spec.serialNumber = serialNumber;
        info.spec.module = address; // until the module names its own
        info.spec.router = routerAddress;
        info.spec.routerSerialNumber = routerSerialNumber;
        // networkModule keeps the scanned address even when _get_version rewrites spec.module.
        info.networkModule = address;
        info.buildNumber = _get_build_number(module);
        info.error = _get_version(module, info);
        // A query left unanswered ends this address: the next would only
        // wait as long again.
        uint8_t model = 0;
        // After a lost link the model query is skipped. modelName then comes from spec.model as
        // the zero-initialised record left it.
        const aErr modelResult = linkLost(info.error) ? info.error : system.getModel(&model);
        if (modelResult == aErrNone) {
            info.spec.model = model;
            info.modelName = aDefs_GetModelName(model);
        } else {
            info.error = modelResult;
            info.modelName = aDefs_GetModelName(info.spec.model);
        }
        module.disconnect();
        append(list, info);
    }
    return list;
}

std::vector<DeviceInfo> DiscoverBusModules(UpdaterDisplayInterface& display, unsigned routerSerialNumber,
                                           linkType type)
{
    // With INVALID, the link type on which the router is seen is used instead.
    if (type == INVALID) {
        type = _discover_link_type(routerSerialNumber);
    }
    aLinkSpec_ptr routerSpec(aDiscovery_FindModule(type, routerSerialNumber, DISCOVERY_INTERFACE));
    // The router was not found on that link: an empty list is returned with no message.
    if (!routerSpec) {
        return {};
    }
    Log::log(DEBUG_Updater, "Found Link Module\n");

    Module router(kInitialAddress, kAnyModel);
    // Sharing is switched off before the connect, as for every other module.
    aErr result = _disableEther(router, display);
    if (result == aErrNone) {
        result = router.connectFromSpec(*routerSpec);
    }
    if (result != aErrNone) {
        display.message(kError, "Error %d on connectFromSpec", int(result));
        return {};
    }

    std::vector<DeviceInfo> list;
    SystemClass system;
    system.init(&router, kEntityIndex);
    // Replies must be routed to the host for the whole scan. Routing is switched off again only
    // when switching it on succeeded.
    result = system.routeToMe(1);
    if (result != aErrNone) {
        display.message(kError, "Error %d on route to me", int(result));
    } else {
        list = _scan_router_bus(router, *routerSpec, routerSerialNumber, type, display);
        system.routeToMe(0);
    }
    // Reached on both paths after a successful connect.
    router.disconnect();
    return list;
}
