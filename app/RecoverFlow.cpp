/*
 * Brings back a module whose firmware no longer starts, through its processor's boot ROM.
 * ProbeModule packs the port, rates, serial number and an image callback into RecoveryOptions and
 * lets ProbeRecoverer pick a Recoverer, which carries the fingerprint. fetch turns that
 * fingerprint into a serial number, a build and a loaded BIRD file, and the Recoverer then writes
 * the file. The callback captures context and birdFile by reference, so both must outlive every
 * use of options.image.
 */
#include "RecoverFlow.h"

#include <exception>

#include "DownloadFlow.h"
#include "ConsoleEvents.h"
#include "Images.h"
#include "Log.h"
#include "LpcRecovery.h"
#include "UpdateServerRequest.h"
#include "ferrovane/aThread.h"

namespace {

// The i.MX recovery image for serial: the -f file (only for a module the
// store knows), else the module's latest download, else the latest build
// downloaded now (quietly).
Failure recoveryImage(const FlowContext& context, const std::string& birdPath, unsigned serial, BirdFile& image)
{
    std::unique_ptr<UpdaterStore> store = context.OpenStore("_get_fingerprint_imx");
    if (!store) {
        return Fail(aErrIO, Step::Probe);
    }
    UpdaterStoreItem item;
    // A matching entry counts as known only when it is a directory, so any other kind of entry
    // makes a -f file refused and starts a download.
    const bool known = store->FindDevice(serial, &item) && item.itemKind == STORE_ITEM_DIRECTORY;
    try {
        if (!birdPath.empty()) {
            if (!known) {
                return Fail(aErrParam, Step::Probe)
                    .Say("Add serial number or remove the bird filename to use a default recovery image.");
            }
            image = BirdFile(birdPath.c_str());
            return {};
        }
        std::string name;
        if (known) {
            name = LatestDownloadFile(item);
        } else {
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            MutedEvents muted(context.events);
            // Same server, store, display and option as the caller, but with muted events, so the
            // download's progress stays off the console during a probe.
            const FlowContext quiet{context.serverURL, context.storePath, context.display, muted, context.ueiBytes};
            const unsigned build = DownloadFirmware(quiet, serial, "", false, false);
            // The entry is looked up again because the download may only now have created it, and
            // item must hold it before ReadBirdFile reads from it.
            if (build != 0 && store->FindDevice(serial, &item)) {
                name = BuildFileName(build);
            }
        }
        image = item.ReadBirdFile(name.c_str());
        return {};
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return Fail(aErrNotFound, Step::Probe).Because(e.what());
    }
}

// What the server assigns to the fingerprint (without a file), and the file.
Failure fetch(const FlowContext& context, RecoverRequest& request, const Fingerprint& fingerprint, BirdFile& file)
{
    if (request.birdFile.empty()) {
        unsigned serverBuild = 0;
        uint32_t words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]};
        // request.serialNumber is passed by address for the server's answer to fill in, which is
        // why request is a writable copy.
        if (!UpdateServerRequest::GetRecoveryInfo(words, &request.serialNumber, &serverBuild,
                                                  context.serverURL.c_str())) {
            return Fail(aErrNotFound, Step::Fetch)
                .Over("HTTP", context.serverURL)
                .Say("Failed to retrieve recovery information from Halcyrix server");
        }
        // A build given by the caller wins; e.g. build 0 with a server build of 512 loads 512.
        if (request.build == 0) {
            request.build = serverBuild;
        }
    }
    Failure failure = LoadImage(context, Step::Fetch, "Recovering", request.birdFile, request.serialNumber,
                                request.build, true, file);
    if (failure) {
        Log::log(DEBUG_Updater, "%s\n", failure.reason.c_str());
        return failure.Say("Failed to load bird file");
    }
    // An image with serial offsets would need the unit's serial number patched in, which this path
    // does not do, so it is refused.
    if (file.HasSerialOffsets()) {
        return Fail(aErrParam, Step::Fetch).Say("Updater does not support offline recovery");
    }
    return {};
}

} // namespace

Failure ProbeModule(const FlowContext& context, const std::string& port, unsigned serialNumber,
                    const std::string& birdFile, int rate, bool reset, std::unique_ptr<Recoverer>& out,
                    int writeRate)
{
    RecoveryOptions options;
    options.port = port;
    // Zero or negative rates fall back: the probe to LPC_FINGERPRINT_RATE, the write rate to 0
    // (none given).
    options.probeRate = rate > 0 ? static_cast<uint32_t>(rate) : LPC_FINGERPRINT_RATE;
    options.writeRate = writeRate > 0 ? static_cast<uint32_t>(writeRate) : 0;
    options.serialNumber = serialNumber;
    options.reset = reset;
    options.ueiBytes = context.ueiBytes;
    options.image = [&context, &birdFile](unsigned serial, BirdFile& image) {
        return recoveryImage(context, birdFile, serial, image);
    };
    return ProbeRecoverer(options, context.events, out);
}

bool RecoverFirmware(const FlowContext& context, const RecoverRequest& requested)
{
    // The copy lets fetch fill in the serial number and build without touching the caller's
    // request.
    RecoverRequest request = requested;
    const uint64_t started = aTime_GetMonotonicMS();
    std::unique_ptr<Recoverer> recoverer;
    // The probe always runs at LPC_FINGERPRINT_RATE; the requested baud rate only reaches the
    // later write.
    Failure failure = ProbeModule(context, request.port, request.serialNumber, request.birdFile,
                                  static_cast<int>(LPC_FINGERPRINT_RATE), false, recoverer, request.baudRate);
    if (failure) {
        context.Report(failure.Say("Could not get Device Identifier"));
        return false;
    }
    BirdFile file;
    failure = fetch(context, request, recoverer->fingerprint(), file);
    if (failure) {
        context.Report(failure);
        return false;
    }
    failure = recoverer->Write(file, context.events);
    if (failure) {
        context.Report(failure);
    }
    // Reached only after probe and fetch succeed; the time is printed whether or not the write
    // succeeded.
    context.events.Notef(Event::Level::Info, "Update time: %.4f sec",
                         static_cast<double>(aTime_GetMonotonicMS() - started) / 1000.0);
    return !failure;
}
