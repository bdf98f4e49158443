// The Updater's operations: each runs one flow with the console as its
// event sink.
#include "Updater.h"

#include <cerrno>
#include <cstdlib>

#include "ConsoleEvents.h"
#include "DownloadFlow.h"
#include "FlowContext.h"
#include "RecoverFlow.h"
#include "UpdateFlow.h"
#include "UpdaterDiscovery.h"

// A null URL or store path becomes an empty string, so every FlowContext built below always gets a
// string. The display is held by reference and must outlive the Updater.
Updater::Updater(const char* updateServerURL, const char* storePath, UpdaterDisplayInterface& userDisplay)
    : updateServerURL_(updateServerURL != nullptr ? updateServerURL : ""),
      storePath_(storePath != nullptr ? storePath : ""), display(userDisplay)
{
}

// Takes only non-empty, all-digit text. For example, "4294967295" gives 0xFFFFFFFF, while
// "4294967296" is above kMax. Text such as " 5", "+5" or "-1" fails the digit check and leaves
// value untouched.
bool ReadBuildNumber(const std::string& text, unsigned& value)
{
    constexpr unsigned long long kMax = 0xFFFFFFFFull;
    // The digit check comes first because strtoull alone would skip leading spaces and accept a
    // sign.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // errno is cleared so that a stale ERANGE from an earlier call is not taken for an overflow
    // here. strtoull sets ERANGE when the text is past unsigned long long, for example twenty
    // nines.
    errno = 0;
    const unsigned long long number = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number > kMax) {
        return false;
    }
    value = unsigned(number);
    return true;
}

// The context is built on the spot with an empty server URL and this call's ConsoleEvents as its
// sink. OpenStore does the opening and reports a failure under callerName.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storePath,
                                                  const char* callerName)
{
    ConsoleEvents events(display);
    const std::string noServer;
    return FlowContext{noServer, storePath, display, events}.OpenStore(callerName);
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type)
{
    return DiscoverModules(display, type);
}

std::vector<DeviceInfo> Updater::Discover_FVNetwork_Devices(unsigned routerSerialNumber, linkType type)
{
    return DiscoverBusModules(display, routerSerialNumber, type);
}

// Each operation builds a fresh ConsoleEvents and FlowContext from the stored settings and the
// current ueiBytesLoad. A Set_UEIBytes_Load call therefore affects only operations started after
// it.
unsigned Updater::Download_Firmware(unsigned serialNumber, std::string build, bool override, bool noCal)
{
    ConsoleEvents events(display);
    return DownloadFirmware({updateServerURL_, storePath_, display, events, ueiBytesLoad}, serialNumber, build,
                            override, noCal);
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string build, bool override)
{
    ConsoleEvents events(display);
    return DownloadRecoveryFirmware({updateServerURL_, storePath_, display, events, ueiBytesLoad}, fingerprint,
                                    build, override);
}

// The zero and empty values of the arguments keep the meanings UpdateRequest gives them, so they
// are copied field for field.
bool Updater::Update_Firmware(unsigned serialNumber, unsigned build, const std::string& birdFile,
                              uint8_t moduleAddress, unsigned routerSerialNumber, bool override)
{
    ConsoleEvents events(display);
    UpdateRequest request;
    request.serialNumber = serialNumber;
    request.build = build;
    request.birdFile = birdFile;
    request.moduleAddress = moduleAddress;
    request.routerSerialNumber = routerSerialNumber;
    request.override = override;
    return UpdateFirmware({updateServerURL_, storePath_, display, events, ueiBytesLoad}, request);
}

bool Updater::Recover_Firmware(const std::string& serialPort, unsigned buildNumber, int baudRate,
                               unsigned serialNumber, const std::string& birdFile, bool override)
{
    (void)override; // a recovery has nothing to validate against
    ConsoleEvents events(display);
    RecoverRequest request;
    request.port = serialPort;
    request.build = buildNumber;
    request.baudRate = baudRate;
    request.serialNumber = serialNumber;
    request.birdFile = birdFile;
    return RecoverFirmware({updateServerURL_, storePath_, display, events, ueiBytesLoad}, request);
}

// The context is a local, so a failure that is not handed back is reported through this call's own
// sink.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                              const std::string& birdFile, int baudRate, bool reset, Failure* failure)
{
    ConsoleEvents events(display);
    const FlowContext context{updateServerURL_, storePath_, display, events, ueiBytesLoad};
    std::unique_ptr<Recoverer> recoverer;
    Failure probed = ProbeModule(context, serialPort, serialNumber, birdFile, baudRate, reset, recoverer);
    // A failure goes to exactly one place: into *failure when the caller gave one, otherwise
    // printed by Report.
    if (probed) {
        if (failure != nullptr) {
            *failure = probed;
        } else {
            context.Report(probed);
        }
        return false;
    }
    // The recoverer is used only after ProbeModule returned no failure; a successful probe is
    // relied on to have set it.
    fingerprint = recoverer->fingerprint();
    return true;
}
