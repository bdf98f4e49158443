// Discovery helpers of the Updater: the discovery callbacks, the module
// queries run on every listed module, and the router bus scan. Shared with
// the update sequence, which finds a module's link type and quiets its
// sharing the same way.
#pragma once

#include <cstdint>
#include <vector>

#include "UpdaterTypes.h"
#include "UpdaterDisplayInterface.h"
#include "ferrovane/Module.h"
#include "ferrovane/aError.h"
#include "ferrovane/aLinkSpec.h"

// 127.0.0.1 as stored in memory: discovery reads it as "every interface"
// (network modules) or "this host" (sharing servers).
constexpr uint32_t DISCOVERY_INTERFACE = 0x0100007F;

// Firmware from this version on has a name.
constexpr uint8_t NAME_MIN_MAJOR = 2;
constexpr uint8_t NAME_MIN_MINOR = 10;
constexpr uint8_t NAME_MIN_PATCH = 4;
constexpr size_t DEVICE_NAME_CAPACITY = 32;

// The router scan: even I2C addresses from first to last, at this bus speed.
constexpr uint8_t ROUTER_SCAN_FIRST = 2;
constexpr uint8_t ROUTER_SCAN_LAST = 252;
constexpr uint8_t ROUTER_SCAN_SPEED = 3;
// The whole router scan stops once this much time is spent (a router that
// acknowledges every address would otherwise cost a wait at each of them);
// an address whose module leaves a query unanswered is not asked again.
constexpr uint32_t ROUTER_SCAN_BUDGET_MS = 20000;

// Listing bounds: at most LISTING_MAX_MODULES modules per listing (a
// message says when more answered), each queried on a connection of its
// own, all at once, none for longer than LISTING_MODULE_BUDGET_MS after its
// queries began (a query already under way may end up to one reply time-out
// later). So a TCPIP listing ends within discovery's 5 s, the budget and
// that one time-out, however many replies arrive.
constexpr size_t LISTING_MAX_MODULES = 32;
constexpr uint32_t LISTING_MODULE_BUDGET_MS = 6000;

// Discovery callback: appends a DeviceInfo holding a copy of *spec to the
// std::vector<DeviceInfo> behind list, sets *found, and goes on.
bool _discovered_device(const linkSpec* spec, bool* found, void* list);

// What _discovered_link looks for and what it found.
struct LinkTypeSearch {
    uint32_t serialNumber = 0;
    linkType type = INVALID;
};
// Discovery callback over a LinkTypeSearch: sets *found; stops (false) and
// records the link type when the serial number is the one sought.
bool _discovered_link(const linkSpec* spec, bool* found, void* context);
// The link type on which the module is seen: USB first, then TCPIP; 0 when
// neither finds it.
linkType _discover_link_type(unsigned serialNumber);

// The queries of one listed module (build, version, name) on a connection of
// its own, none begun after budgetMs; a budget spent leaves aErrTimeout in
// info.error. Safe to run for several modules at once.
void _query_listed_device(DeviceInfo& info, uint32_t budgetMs);

// The firmware build number (Module::getBuild); 0 when the query fails or
// the reply is not six bytes long.
uint32_t _get_build_number(Halcyrix::Ferrovane::Module& module);
// Version (major, minor, patch), module address and router address into
// info. Each value is written only when its query succeeded. Returns the
// first failing code; stops at a query that timed out or found the link
// gone, since the later ones would only wait as long again.
aErr _get_version(Halcyrix::Ferrovane::Module& module, DeviceInfo& info);
// The module's name, only for firmware from 2.10.4 on (aErrNone without a
// query before that). The name is taken by its returned length: modules
// send no terminating zero.
aErr _get_device_name(Halcyrix::Ferrovane::Module& module, DeviceInfo& info);
// Switches link sharing off for a module about to connect (enabled 0,
// fallback 0, local only 1). A refusal prints "Failed to SET network
// configuration" and is returned.
aErr _disableEther(Halcyrix::Ferrovane::Module& module, UpdaterDisplayInterface& display);

// Probes every even address of a connected router's I2C bus (its own
// address excepted) and queries each module that answers. routerSpec is the
// spec the router was connected from; each record gets its transport part,
// type as link type and routerSerialNumber. The router must route replies to
// the host (routeToMe) for the whole scan. A router that leaves two probes
// in a row unanswered, or whose link drops, ends the scan with "Routing
// module stopped answering at address 0x%02x"; the modules found so far are
// returned.
std::vector<DeviceInfo> _scan_router_bus(Halcyrix::Ferrovane::Module& router, const linkSpec& routerSpec,
                                         unsigned routerSerialNumber, linkType type,
                                         UpdaterDisplayInterface& display);

// The modules reached directly over type (INVALID: USB and TCPIP), each
// queried for its build, version, addresses and name.
std::vector<DeviceInfo> DiscoverModules(UpdaterDisplayInterface& display, linkType type);
// The modules on the I2C bus behind the routing module routerSerialNumber,
// reached over type (INVALID: the link type it is seen on).
std::vector<DeviceInfo> DiscoverBusModules(UpdaterDisplayInterface& display, unsigned routerSerialNumber,
                                           linkType type);
