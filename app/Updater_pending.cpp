// Operations whose transports are not part of this build yet. Each reports
// that plainly and fails, so dispatch and exit statuses already hold.
#include "Updater.h"

namespace {
constexpr const char* kUnavailable = "%s is not available in this build";
}

bool Updater::Update_Firmware(unsigned, unsigned, const std::string&, uint8_t, unsigned, bool)
{
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, kUnavailable, "Updating firmware");
    return false;
}
