/*
 * Installs a new firmware image on a running module. UpdateFirmware checks the serial number, then
 * runs resolveImage (store entry, build choice, image load and serial patch), open (USB then
 * TCPIP, or through a routing module), install (validation, loader, reattach, firmware) and record
 * (history and elapsed time). The steps share one Update record: the request copy, the open store,
 * the module's store item, the loaded image, the start time and the transport actually used. The
 * first Failure stops the chain and is reported, so record runs only after full success. The store
 * item must exist before chooseBuild reads it, and connectEither sets the transport before
 * install's reattach uses it.
 */
#include "UpdateFlow.h"

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "Images.h"
#include "Log.h"
#include "UpdaterStore.h"
#include "UpdateServerRequest.h"
#include "UpdaterDiscovery.h"
#include "UpgradeSteps.h"
#include "ferrovane/Module.h"
#include "ferrovane/aDiscovery.h"
#include "ferrovane/aThread.h"

using Halcyrix::Ferrovane::Module;

namespace {

constexpr auto kInfo = Event::Level::Info;
constexpr size_t kTextSize = 256;
// At most this many network claims are stored; the reported count may exceed it.
constexpr size_t kMaxClaims = 4;

// What the steps learn and hand on.
struct Update {
    UpdateRequest request;
    std::unique_ptr<UpdaterStore> store;
    UpdaterStoreItem item;
    BirdFile bird;
    uint64_t started = 0;
    // Written by connectEither with the link actually used, then read by the reattach after the
    // loader.
    linkType transport = USB;
    // A nonzero router serial number makes the update go through a routing module.
    bool indirect() const { return request.routerSerialNumber != 0; }
};

// The last words of a failure on the module's side.
Failure updateFailed(Failure failure)
{
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(failure.code));
    return failure.Sayf("Firmware update failed [%d, %s]", int(failure.code), aError_GetErrorText(failure.code));
}

// Without -b or -f: the server's latest build if it is stored, else the
// latest download, else the latest transfer.
Failure chooseBuild(const FlowContext& context, Update& u)
{
    unsigned& build = u.request.build;
    std::string latestText;
    std::string versionText;
    // build is 0 on entry here; an empty answer keeps it 0 and an unparsable one resets it to 0,
    // so both fall through to the local builds.
    UpdateServerRequest::QueryBuild(u.request.serialNumber, latestText, versionText, context.serverURL.c_str());
    if (!latestText.empty() && !ReadBuildNumber(latestText, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestText.c_str());
        build = 0;
    }
    if (build != 0) {
        // The server's build is used only if its file is already in the store; a runtime_error
        // from reading it drops the build with a notice.
        try {
            u.item.ReadBirdFile(BuildFileName(build).c_str());
        } catch (const std::runtime_error&) {
            build = 0;
            context.events.Note(kInfo, "New firmware is available.  Updater will proceed if valid firmware is found "
                                       "locally.");
        }
    }
    // Each fallback runs only while build is still 0: first the latest download, then the latest
    // transfer.
    if (build == 0 && (build = LatestDownload(u.item)) != 0) {
        context.events.Note(kInfo, "Updating with the Latest Download");
    }
    if (build == 0 && (build = LatestTransfer(u.item)) != 0) {
        context.events.Note(kInfo, "Updating with the Latest Transfer");
    }
    if (build == 0) {
        return Fail(aErrNotFound, Step::ResolveImage).Say("Could not find valid build for this device.");
    }
    return {};
}

// The image to install, with the module's serial number patched in.
Failure loadImage(const FlowContext& context, Update& u)
{
    Failure failure = LoadImage(context, Step::ResolveImage, "Updating", u.request.birdFile, u.request.serialNumber,
                                u.request.build, false, u.bird);
    if (failure) {
        return failure.Say("Failed to load bird file");
    }
    // Even with -OVERRIDE an image must carry something to install.
    const bool noLoader = u.bird.FindBlocks(BLOCK_LOADER).empty();
    if (noLoader || u.bird.FindBlocks(BLOCK_FIRMWARE).empty()) {
        return Fail(aErrSize, Step::ResolveImage)
            .Say(std::string("The BIRD file has no ") + (noLoader ? "loader" : "firmware") +
                 " blocks; nothing to install");
    }
    if (u.bird.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        // Patching failure is fatal, since the image would carry no serial number of this module.
        if (!u.bird.ReplaceSerialNumber(u.request.serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return Fail(aErrParam, Step::ResolveImage)
                .Say("Could not write the serial number into the firmware image");
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    return {};
}

Failure resolveImage(const FlowContext& context, Update& u)
{
    u.store = context.OpenStore("Update_Firmware");
    if (!u.store) {
        return Fail(aErrIO, Step::None); // its message is out
    }
    // The module's own store item, added when missing (as a download does),
    // so the settings written at the end always belong to its directory.
    Failure failure = OpenModuleEntry(*u.store, u.request.serialNumber, EntryPurpose::Install, u.item);
    if (failure) {
        return failure;
    }
    // The timer starts after the store entry is open, so the reported time covers the build
    // choice, loading, connection and install.
    u.started = aTime_GetMonotonicMS();
    // chooseBuild runs only when neither a file nor a build was given; a given build skips the
    // server query.
    if (u.request.birdFile.empty() && u.request.build == 0 && (failure = chooseBuild(context, u))) {
        return failure;
    }
    return loadImage(context, u);
}

std::string addressText(const linkSpec& spec)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    // ipAddress goes straight into s_addr, so inet_ntop reads it as network byte order; the port
    // is printed as stored.
    address.s_addr = spec.t.ip.ipAddress;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(spec.t.ip.ipPort);
}

// USB first; TCPIP when no USB module has that serial number. Over TCPIP
// the module must be the only one answering for its serial number: two
// addresses claiming it are a conflict (aErrDuplicate, both named in
// *conflict), never a choice.
aErr connectEither(Module& module, unsigned serialNumber, linkType& transport, std::string* conflict)
{
    // Set before each attempt so the caller's error message names the transport of the last
    // attempt.
    transport = USB;
    aErr err = module.connect(USB, serialNumber);
    // Success or any USB error other than not-found ends the search; TCPIP is tried only when no
    // USB module has the serial number.
    if (err != aErrNotFound) {
        return err;
    }
    transport = TCPIP;
    linkSpec claims[kMaxClaims];
    const size_t count = aDiscovery_FindClaims(TCPIP, serialNumber, DISCOVERY_INTERFACE, claims, kMaxClaims);
    if (count > 1) {
        std::string named;
        // Bounded by both count and the stored claims; e.g. two claims give "A and B".
        for (size_t i = 0; i < count && i < kMaxClaims; ++i) {
            named += (i == 0 ? "" : " and ") + addressText(claims[i]);
        }
        char text[512];
        snprintf(text, sizeof text, "Refusing to choose: %zu network modules answer for serial number [%08X]: %s",
                 count, serialNumber, named.c_str());
        *conflict = text;
        return aErrDuplicate;
    }
    // No claim at all: the usual TCPIP search, sharing servers included.
    if (count == 0) {
        // Nobody on the network: the usual search (sharing servers included).
        return module.connect(TCPIP, serialNumber);
    }
    // Exactly one claim: connect straight to that address.
    return module.connectFromSpec(claims[0]);
}

// The module's address on the router's bus, found by a scan when not given.
Failure findOnBus(const FlowContext& context, Update& u, Module& target)
{
    const unsigned serial = u.request.serialNumber;
    std::vector<DeviceInfo> devices = DiscoverBusModules(context.display, u.request.routerSerialNumber, INVALID);
    if (devices.empty()) {
        return Fail(aErrNotFound, Step::Open).Say("Unable to find modules on Network");
    }
    uint32_t address = 0;
    // When several entries share the serial number the last one wins; an address of 0 reads as not
    // found.
    for (const DeviceInfo& device : devices) {
        if (device.spec.serialNumber == serial) {
            address = device.networkModule;
        }
    }
    if (address == 0) {
        return Fail(aErrNotFound, Step::Open)
            .Sayf("Module address required for indirect firmware update, could not find serial number [0x%08X] on "
                  "network",
                  serial);
    }
    target.setModuleAddress(uint8_t(address));
    return {};
}

// Through the routing module: its link, then the target on its bus.
Failure openThroughRouter(const FlowContext& context, Update& u, Module& target)
{
    // A nonzero address (given when the target was built) skips the bus scan.
    if (u.request.moduleAddress == 0) {
        if (Failure failure = findOnBus(context, u, target)) {
            return failure;
        }
    }
    const unsigned routerSerial = u.request.routerSerialNumber;
    Module router(0, uint8_t(0));
    Failure failure = KeepLinkPrivate(router);
    if (failure) {
        context.events.Note(Event::Level::Error, failure.messages.front());
    }
    std::string conflict;
    // A failure to keep the router's link private is only noted above, then its code stands in for
    // the router error and no connection is tried.
    const aErr routerErr = failure ? failure.code : connectEither(router, routerSerial, u.transport, &conflict);
    // Only connectEither's duplicate path fills conflict; a duplicate error from elsewhere gets
    // the generic message below.
    if (routerErr == aErrDuplicate && !conflict.empty()) {
        return Fail(routerErr, Step::Open).Say(conflict);
    }
    if (routerErr != aErrNone) {
        return Fail(routerErr, Step::Open)
            .Over(u.transport == USB ? "USB" : "TCPIP", UpdaterStore::SerialName(routerSerial))
            .Sayf("Failed to connect to link module [%08X]", routerSerial);
    }
    const aErr err = target.connectThroughLinkModule(router);
    if (err != aErrNone) {
        Failure failed = Fail(err, Step::Open);
        DescribeLink(router, failed);
        return updateFailed(failed.Sayf("Failed to connect to module [%08X]", u.request.serialNumber));
    }
    return {};
}

Failure open(const FlowContext& context, Update& u, Module& target)
{
    Failure failure = KeepLinkPrivate(target);
    if (failure) {
        return updateFailed(failure);
    }
    if (u.indirect()) {
        return openThroughRouter(context, u, target);
    }
    std::string conflict;
    const aErr err = connectEither(target, u.request.serialNumber, u.transport, &conflict);
    if (err == aErrDuplicate && !conflict.empty()) {
        return updateFailed(Fail(err, Step::Open).Say(conflict));
    }
    if (err != aErrNone) {
        const char* transport = u.transport == USB ? "USB" : "TCPIP";
        return updateFailed(Fail(err, Step::Open)
                                .Over(transport, UpdaterStore::SerialName(u.request.serialNumber))
                                .Sayf("Failed to connect to module [%08X]", u.request.serialNumber));
    }
    return {};
}

// The module's side, from the connection to the reboot into the new
// firmware. A module that did not come back is still given the firmware
// phase (which then fails on it), but the failure names the reattach.
Failure install(const FlowContext& context, Update& u, Module& target)
{
    // Read before the loader runs, so CheckSameModule can tell whether the module that came back
    // is the same one.
    const ModuleIdentity before = ReadIdentity(target);
    // -OVERRIDE skips only this validation; the block and serial checks in loadImage still apply.
    if (!u.request.override) {
        if (Failure failure = ValidateImage(u.bird, target, u.request.serialNumber)) {
            DescribeLink(target, failure);
            return failure.Say("Birdfile failed validation");
        }
    }
    Failure failure = WriteLoader(target, u.bird, context.events);
    Failure lost;
    if (!failure) {
        // A failed reattach is kept in lost and does not stop the firmware phase.
        lost = ReattachAfterLoader(target, u.transport, u.indirect(), u.request.serialNumber, context.events);
        // The identity check runs only after a clean reattach with a live connection; a different
        // module aborts before any firmware is written.
        if (!lost && target.isConnected()) {
            if (Failure other = CheckSameModule(target, u.request.serialNumber, before)) {
                return updateFailed(other);
            }
        }
        failure = WriteFirmware(target, u.bird, u.indirect(), context.ueiBytes, context.events);
    }
    // When both fail, the reattach message is reported but with the firmware phase's error code.
    if (failure && lost) {
        lost.code = failure.code;
        failure = lost;
    }
    if (failure) {
        DescribeLink(target, failure);
        return updateFailed(failure);
    }
    return failure;
}

void record(const FlowContext& context, Update& u)
{
    // The history records the -f path as given, else the chosen build's file name.
    const std::string birdFile =
        u.request.birdFile.empty() ? BuildFileName(u.request.build) : u.request.birdFile;
    // A failed history save is only noted; the update still counts as done.
    if (!RecordTransfer(u.item, birdFile)) {
        context.events.Note(Event::Level::Error,
                            "Could not save the module's history: " + u.item.settings.LastError());
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    context.events.Notef(kInfo, "Update time: %.4f sec", double(aTime_GetMonotonicMS() - u.started) / 1000.0);
}

} // namespace

bool UpdateFirmware(const FlowContext& context, const UpdateRequest& request)
{
    // Checked before the store is opened; this failure carries a message but no error code.
    if (request.serialNumber == 0) {
        context.Report(Failure{}.Say("Update command must specify the specific device"));
        return false;
    }
    Update u;
    u.request = request;
    Failure failure = resolveImage(context, u);
    if (!failure) {
        // Built with the requested bus address; for an indirect update findOnBus may set it later.
        Module target(request.moduleAddress, uint8_t(0));
        failure = open(context, u, target);
        if (!failure) {
            failure = install(context, u, target);
        }
    }
    if (failure) {
        context.Report(failure);
        return false;
    }
    record(context, u);
    return true;
}
