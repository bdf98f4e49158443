// One run of the tool after the display and log exist: parsing, the banner,
// the store directory, the commands in their fixed order, and the display of
// their results. Every user-visible line goes through the display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "ferrovane/Module.h"
#include "ferrovane/aBuildVersion.h"

constexpr const char* UPDATER_VERSION = FERROVANE_VERSION_STRING;
// Stands in for the serial number while -N reads a fingerprint.
constexpr uint32_t FINGERPRINT_PLACEHOLDER_SERIAL = Halcyrix::Ferrovane::MODULE_DEFAULT_SERIAL_NUMBER;
constexpr unsigned STORE_DIRECTORY_MODE = 0755;
constexpr const char* STORE_PARENT_DIRECTORY = ".halcyrix"; // in the home directory
constexpr const char* STORE_DIRECTORY = "updater";

// Parses argv into parameters (fresh), runs what it asks for and returns the
// exit status: 0 or 1. Never exits the process.
int RunUpdater(UpdaterDisplayInterface& display, int argc, char* const* argv, Parameters& parameters);

// "Updater (Version: 2.12.0 <build date>)".
void _display_app_version(UpdaterDisplayInterface& display);
// The maker's notice; ends with the build year.
void _display_copyright(UpdaterDisplayInterface& display);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
// listType picks the heading and header (1 USB, 2 TCPIP, else Unknown);
// each row's layout follows the entry's own link type.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          unsigned listType);
// Newest version first (UpdateServerRequest::SortBuildsByVersion); both columns cut to 15.
void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serialNumber);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

// Build date as the compiler gives it ("Dec  4 2025") and its year.
const char* UpdaterBuildDate();
std::string UpdaterBuildYear();
