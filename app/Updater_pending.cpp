// Operations whose transports are not part of this build yet. Each reports
// that plainly and fails, so dispatch and exit statuses already hold.
#include "Updater.h"

namespace {
constexpr const char* kUnavailable = "%s is not available in this build";
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType)
{
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, kUnavailable, "Querying modules");
    return {};
}

std::vector<DeviceInfo> Updater::Discover_FVNetwork_Devices(unsigned, linkType)
{
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, kUnavailable, "Querying modules behind a router");
    return {};
}
