/*
 * Carries out one run of the tool. RunUpdater parses the arguments and prints the banner, then
 * either shows usage or prepares the store directory, builds an Updater for the server and store,
 * and hands it to runCommands. runCommands performs -N and -G first, each leaving a pending exit
 * status. It then runs the first exclusive command set, in a fixed priority order, and only when
 * none is set runs -I and -C with the pending status. The _display_ helpers format device lists,
 * builds, tokens and fingerprints as lines sent through the display's message call.
 */
#include "Commands.h"

#include <cstdlib>
#include <cstring>

#include "ConsoleEvents.h"
#include "UpdateServerRequest.h"
#include "BuildPath.h"
#include "Log.h"
#include "UpdaterStore.h"
#include "ferrovane/aDefs.h"
#include "ferrovane/aFile.h"

namespace {

constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr size_t kHomeDirectorySize = 2048;
constexpr size_t kIpTextSize = 20;
constexpr size_t kYearDigits = 4;
constexpr const char* kNoticeFirstYear = "2009";

// The five commands of which only the first given runs.
constexpr uint32_t kExclusiveCommands = CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS |
                                        CMD_GET_JWT;

// The store path for this run: home/.halcyrix or the -i directory, then
// "updater", created if missing. False after printing/logging the failure.
bool prepareStoreDirectory(UpdaterDisplayInterface& display, Parameters& parameters)
{
    if (parameters.storeDirectory.empty()) {
        char home[kHomeDirectorySize] = "";
        aErr result = aDirectory_GetHomeDirectory(home, sizeof home);
        // home starts out as an empty string, so length is 0 when the call writes nothing into it.
        const size_t length = strlen(home);
        // An unknown home must not turn into "/.halcyrix"; a home that filled
        // the buffer may have been cut and would name the wrong directory.
        if (result == aErrNone && length == 0) {
            result = aErrNotFound;
        } else if (result == aErrNone && length + 1 >= sizeof home) {
            result = aErrOverrun;
        }
        if (result != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", int(result));
            return false;
        }
        // The parent directory is added only when no -i directory was given. The updater
        // subdirectory is appended on the next line in both cases.
        parameters.storeDirectory = BuildPath(home, STORE_PARENT_DIRECTORY);
    }
    parameters.storeDirectory = BuildPath(parameters.storeDirectory.c_str(), STORE_DIRECTORY);
    // This is checked before anything is created on disk, so an overlong path leaves no
    // directories behind.
    if (parameters.storeDirectory.size() > UpdaterStore::MAX_BASE_PATH_LENGTH) {
        // The path goes last: a message longer than the display's buffer cuts only it.
        display.message(kError, "Store path too long (%zu characters, at most %zu; choose a shorter -i directory): %s",
                        parameters.storeDirectory.size(), UpdaterStore::MAX_BASE_PATH_LENGTH,
                        parameters.storeDirectory.c_str());
        return false;
    }
    if (aDirectory_Ensure(parameters.storeDirectory.c_str(), STORE_DIRECTORY_MODE) != aErrNone) {
        display.message(kError, "Could not find updater directory at %s", parameters.storeDirectory.c_str());
        return false;
    }
    return true;
}

bool requireSerial(UpdaterDisplayInterface& display, const Parameters& parameters, const char* message)
{
    if (parameters.serialNumber != 0) {
        return true;
    }
    display.message(kError, "%s", message);
    // Returns true at once when a nonzero serial number was given. Otherwise it prints the given
    // message, then the usage with both of its flags false, and returns false.
    _display_usage(false, false);
    return false;
}

int discover(UpdaterDisplayInterface& display, Updater& updater, const Parameters& parameters)
{
    unsigned listType = 0;
    // LINKTYPE_RECOVER is a transport for -U only. For discovery it counts as no transport and
    // leaves listType at 0.
    if (parameters.transportGiven && parameters.transport != LINKTYPE_RECOVER) {
        listType = parameters.transport;
    }
    // A router search with no transport given passes 0 to Discover_FVNetwork_Devices. The list is
    // then printed under the "Unknown" heading with the TCPIP column header, since
    // _display_device_list treats any non-USB type that way.
    if (parameters.routerSerialNumber != 0) {
        display.message(kInfo, "Searching for Ferrovane Network devices connected to %08X",
                        parameters.routerSerialNumber);
        std::vector<DeviceInfo> devices =
            updater.Discover_FVNetwork_Devices(parameters.routerSerialNumber, static_cast<linkType>(listType));
        _display_device_list(display, devices, listType);
        return kExitSuccess;
    }
    display.message(kInfo, "Searching for Ferrovane devices");
    // A local search always uses a concrete link type, so 0 becomes USB.
    if (listType == 0) {
        listType = USB;
    }
    std::vector<DeviceInfo> devices = updater.Discover_Devices(static_cast<linkType>(listType));
    _display_device_list(display, devices, listType);
    return kExitSuccess;
}

int update(UpdaterDisplayInterface& display, Updater& updater, const Parameters& parameters)
{
    // Empty, non-numeric or too large: 0, the latest build.
    unsigned build = 0;
    ReadBuildNumber(parameters.build, build);
    updater.Set_UEIBytes_Load(parameters.ueiBytesLoad);
    bool done = false;
    // Recovery goes over the serial port and passes the serial number as given, even 0. Every
    // other transport first needs a nonzero serial number.
    if (parameters.transport == LINKTYPE_RECOVER) {
        done = updater.Recover_Firmware(parameters.serialPort, build, parameters.baudRate, parameters.serialNumber,
                                        parameters.birdFile, parameters.override);
    } else if (parameters.serialNumber == 0) {
        display.message(kError, "Must specify the specific device to be updated");
        return kExitFailure;
    } else {
        done = updater.Update_Firmware(parameters.serialNumber, build, parameters.birdFile, parameters.moduleAddress,
                                       parameters.routerSerialNumber, parameters.override);
    }
    return done ? kExitSuccess : kExitFailure;
}

// -I and -C, run when none of the five exclusive commands was given. A
// failure makes the run fail; a success leaves the earlier outcome standing.
int viewAndCheck(UpdaterDisplayInterface& display, Updater& updater, const Parameters& parameters, int status)
{
    // Both checks can run in one call. A missing -d or -f returns failure at once, and the check
    // after it is skipped.
    if (parameters.commands.IsSet(CMD_VIEW_INFO)) {
        if (parameters.serialNumber == 0) {
            display.message(kError, "-I must specify a specific device via -d");
            display.message(kError, "--help for usage information");
            return kExitFailure;
        }
        if (!updater.View_DeviceInfo(parameters.serialNumber)) {
            status = kExitFailure;
        }
    }
    if (parameters.commands.IsSet(CMD_CHECK_BIRD)) {
        if (parameters.birdFile.empty()) {
            display.message(kError, "-C must specify a BIRD file via -f");
            display.message(kError, "--help for usage information");
            return kExitFailure;
        }
        if (!updater.Check_BirdFile(parameters.birdFile)) {
            status = kExitFailure;
        }
    }
    return status;
}

// -N: the fingerprint, or why there is none. The run goes on either way;
// the result is the exit status it leaves pending.
int fingerprint(UpdaterDisplayInterface& display, Updater& updater, const Parameters& parameters)
{
    Fingerprint fingerprint;
    Failure failure;
    if (updater.Get_Fingerprint(fingerprint, parameters.serialPort, FINGERPRINT_PLACEHOLDER_SERIAL,
                                parameters.birdFile, parameters.baudRate, true, &failure)) {
        _display_fingerprint(display, fingerprint);
        return kExitSuccess;
    }
    // The failure is printed through a ConsoleEvents sink, so its messages and the "  at: "
    // context line follow the console's failure layout.
    ConsoleEvents(display).Failed(failure.Say("Got no response from chip"));
    return kExitFailure;
}

// -G with -d: the download; a following -U installs exactly the stored
// build. The result is the exit status it leaves pending.
int download(UpdaterDisplayInterface& display, Updater& updater, Parameters& parameters)
{
    display.message(kInfo, "Retrieving firmware for device with serial number %08X", parameters.serialNumber);
    if (parameters.build.empty()) {
        display.message(kInfo, "No build specified");
        display.message(kInfo, "Using Latest build");
    } else {
        display.message(kInfo, "Retrieving firmware build %s", parameters.build.c_str());
    }
    unsigned stored = updater.Download_Firmware(parameters.serialNumber, parameters.build, parameters.override, false);
    if (stored == 0) {
        return kExitFailure;
    }
    // The stored build's number, as decimal text, replaces whatever -b gave. For example, an empty
    // build that resolved to 1234 becomes "1234", and update() then reads exactly that build
    // through ReadBuildNumber when -U is also set.
    parameters.build = std::to_string(stored);
    return kExitSuccess;
}

int runCommands(UpdaterDisplayInterface& display, Updater& updater, Parameters& parameters)
{
    int pendingStatus = kExitSuccess;

    // -N runs first. A missing serial port ends the whole run before -G or any other command is
    // looked at.
    if (parameters.commands.IsSet(CMD_FINGERPRINT)) {
        if (parameters.serialPort.empty()) {
            display.message(kError, "Must specify the serial port used for connecting");
            return kExitFailure;
        }
        pendingStatus = fingerprint(display, updater, parameters);
    }

    if (parameters.commands.IsSet(CMD_GET)) {
        if (parameters.serialNumber == 0) {
            display.message(kError, "-G must specify a specific device via -d");
            display.message(kError, "--help for usage information");
            return kExitFailure;
        }
        // A failed download does not end the run. Its status is only left pending, and the
        // commands below still run.
        pendingStatus = download(display, updater, parameters);
    }

    // From here the first exclusive command found returns its own status and discards
    // pendingStatus. Only the -I/-C path at the end carries pendingStatus forward.
    if (parameters.commands.IsSet(CMD_DISCOVER)) {
        return discover(display, updater, parameters);
    }
    if (parameters.commands.IsSet(CMD_UPDATE)) {
        return update(display, updater, parameters);
    }
    if (parameters.commands.IsSet(CMD_LIST_BUILDS)) {
        if (!requireSerial(display, parameters, "Error must supply a serial number for the List Builds command")) {
            return kExitFailure;
        }
        BuildList builds;
        if (!updater.Get_BuildList(parameters.serialNumber, builds)) {
            return kExitFailure; // an unreachable server is no empty list
        }
        _display_builds(display, builds, parameters.serialNumber);
        return kExitSuccess;
    }
    if (parameters.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        if (!requireSerial(display, parameters,
                           "Error must supply a serial number for the List Local Builds command")) {
            return kExitFailure;
        }
        BuildList builds;
        if (!updater.Get_BuildListLocal(parameters.serialNumber, builds)) {
            return kExitFailure; // an unreadable store is no empty one
        }
        _display_builds(display, builds, parameters.serialNumber);
        return kExitSuccess;
    }
    if (parameters.commands.IsSet(CMD_GET_JWT)) {
        if (!requireSerial(display, parameters, "Error must supply a serial number for the Get JWT command")) {
            return kExitFailure;
        }
        std::string token;
        if (!updater.Get_JWT(parameters.serialNumber, token)) {
            return kExitFailure;
        }
        _display_jwt(display, token);
        return kExitSuccess;
    }
    static_assert((kExclusiveCommands & (CMD_VIEW_INFO | CMD_CHECK_BIRD)) == 0, "-I and -C are not exclusive");
    return viewAndCheck(display, updater, parameters, pendingStatus);
}

} // namespace

const char* UpdaterBuildDate()
{
    return __DATE__;
}

std::string UpdaterBuildYear()
{
    const std::string date = UpdaterBuildDate();
    // __DATE__ has the form "Mmm dd yyyy", so its last four characters are the year. A text
    // shorter than four characters is returned whole.
    return date.size() >= kYearDigits ? date.substr(date.size() - kYearDigits) : date;
}

void _display_app_version(UpdaterDisplayInterface& display)
{
    const std::string version = std::string("Version: ") + UPDATER_VERSION + " " + UpdaterBuildDate();
    display.message(kInfo, "%s (%s)", UPDATER_APP_NAME, version.c_str());
}

void _display_copyright(UpdaterDisplayInterface& display)
{
    display.message(kInfo, "Copyright (c) Halcyrix, %s-%s", kNoticeFirstYear, UpdaterBuildYear().c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint)
{
    display.message(kInfo, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
                    fingerprint.words[2], fingerprint.words[3]);
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          unsigned listType)
{
    const char* typeName = listType == USB ? "USB" : listType == TCPIP ? "TCPIP" : "Unknown";
    display.message(kInfo, "Discovered Devices: (%s)", typeName);
    if (devices.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    if (listType == USB) {
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        display.message(kInfo,
                        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
    }
    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        const char* model = aDefs_GetModelName(spec.model);
        if (spec.type == TCPIP) {
            // ipAddress is in network order: its bytes in memory order are the dotted quad.
            const auto* octet = reinterpret_cast<const unsigned char*>(&spec.t.ip.ipAddress);
            char ip[kIpTextSize];
            snprintf(ip, sizeof ip, "[%d.%d.%d.%d]", octet[0], octet[1], octet[2], octet[3]);
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.module, spec.router, model, device.major, device.minor,
                            device.patch, device.buildNumber, ip, device.name.c_str());
            if (device.conflict) {
                display.message(kInfo, "      ^ CONFLICT: another address also claims %08X; -U refuses it",
                                spec.serialNumber);
            }
        } else if (device.error != aErrNone) {
            display.message(kInfo, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, int(device.error));
        } else {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.module, spec.router, model, device.major, device.minor,
                            device.patch, device.buildNumber, device.name.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serialNumber)
{
    if (builds.empty()) {
        display.message(kInfo, "No builds found for device [%08X]", serialNumber);
        return;
    }
    display.message(kInfo, "Build List for device [%08X]:\n", serialNumber);
    display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
        display.message(kInfo, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
    }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token)
{
    display.message(kInfo, "%s", token.c_str());
}

int RunUpdater(UpdaterDisplayInterface& display, int argc, char* const* argv, Parameters& parameters)
{
    if (_get_params(display, argc, argv, parameters) != 0) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        _release_params(parameters);
        return kExitFailure;
    }
    _display_app_version(display);
    if (parameters.commands.IsSet(CMD_HELP) || !parameters.commands.IsSet(CMD_ANY_COMMAND)) {
        _display_copyright(display);
        _display_usage(parameters.debugMaskGiven, parameters.helpRequested);
        _release_params(parameters);
        return kExitSuccess;
    }
    // The store directory is resolved and created before the Updater is constructed, since the
    // Updater is handed its path.
    if (!prepareStoreDirectory(display, parameters)) {
        _release_params(parameters);
        return kExitFailure;
    }
    int status = kExitFailure;
    {
        Updater updater(parameters.updateServer.c_str(), parameters.storeDirectory.c_str(), display);
        status = runCommands(display, updater, parameters);
    }
    _release_params(parameters);
    return status;
}
