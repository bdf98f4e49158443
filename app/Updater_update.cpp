// -U for a module that runs its firmware: choose the build, load and patch
// the image, connect (directly or through a routing module), check the
// image against the module, move the loader and then the firmware across
// with the upgrade protocol, and record the transfer in the module's
// settings.
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "Log.h"
#include "RegularFile.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "ferrovane/aDefs.h"
#include "ferrovane/aThread.h"
#include "ferrovane/fvusb.h"

using namespace Halcyrix::Ferrovane;

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr const char* kBirdExtension = ".bird";
// With 15 attempts and a 1000 ms pause after each failed attempt, reconnecting gives up after
// roughly 15 seconds. On a direct USB link the libusb context is refreshed on every third attempt.
constexpr unsigned kReconnectAttempts = 15;
constexpr unsigned kReconnectDelayMs = 1000;
constexpr unsigned kUsbResetEvery = 3;
// The wait for the link to drop after the loader starts is 2000 ms, polled every 20 ms, so there
// are at most 100 polls.
constexpr unsigned kLoaderDropWaitMs = 2000;
constexpr unsigned kLoaderDropPollMs = 20;
// Each firmware block gets at most this many transfer attempts.
constexpr unsigned kFirmwareAttempts = 5;

// USB first; TCPIP when no USB module has that serial number. transport
// gets the one that was tried last.
aErr connectEither(Module& module, unsigned serialNumber, linkType& transport)
{
    // transport is set before each try so the caller knows which link was used. Only aErrNotFound
    // triggers the TCPIP fallback; any other USB error is returned with transport left as USB.
    transport = USB;
    aErr err = module.connect(USB, serialNumber);
    if (err == aErrNotFound) {
        transport = TCPIP;
        err = module.connect(TCPIP, serialNumber);
    }
    return err;
}

std::string timeText()
{
    // localtime_r and asctime_r write into caller-owned storage. The 64-byte buffer is larger than
    // the 26 bytes asctime_r writes.
    const time_t now = time(nullptr);
    char buffer[64] = {};
    struct tm local {};
    localtime_r(&now, &local);
    if (asctime_r(&local, buffer) == nullptr) {
        return {};
    }
    std::string text(buffer);
    // asctime text ends in a newline, which is stripped so the date is stored as a single settings
    // value.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module, unsigned serialNumber)
{
    // An image with no blocks fails without a message of its own. The caller then prints the
    // generic validation failure.
    if (bird.BlockCount() == 0) {
        return false;
    }
    // Without serial offsets the image cannot be patched, so it must already carry this module's
    // serial number.
    if (!bird.HasSerialOffsets() && !bird.ValidateSerialNumber(serialNumber)) {
        return false;
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    const aErr serialErr = system.getSerialNumber(&serial);
    // The serial number read from the live module must equal the requested one, so a different
    // module answering on this link is refused.
    if (serialErr != aErrNone || serial != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", int(serialErr));
        return false;
    }
    uint8_t model = 0;
    const aErr modelErr = system.getModel(&model);
    // The model name is looked up only when getModel succeeded. Otherwise the empty name fails
    // ValidateModel and the message shows the error code.
    const char* name = modelErr == aErrNone ? aDefs_GetModelName(model) : "";
    if (modelErr != aErrNone || !bird.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)", name,
                        int(modelErr));
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird)
{
    UpdaterEntity entity;
    // The fourth argument, which _transfer_firmware sets from indirect, is always false for the
    // loader phase.
    entity.init(&module, 0, true, false);
    // Returning here happens before the progress display is switched on, so nothing is left to
    // switch off.
    aErr status = entity.LoaderInit();
    if (status != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(status), aError_GetErrorText(status));
        return status;
    }
    display.message(kInfo, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_LOADER);
    // Progress is switched on for the block loop and switched off after it, whether the loop
    // finished or broke early.
    display.display_progress(true);
    unsigned transferred = 0;
    unsigned total = 0;
    int number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", number, int(blocks.size()),
                        int(block.length));
        unsigned short blockSize = 0;
        status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A timeout from TransferPrepare is tolerated and the block transfer still runs. Any other
        // error stops the loop with that status.
        if (status != aErrNone && status != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(status), aError_GetErrorText(status));
            break;
        }
        // This overwrites status, so a tolerated prepare timeout never reaches LoaderStart.
        status = entity.LoaderTransfer(block.data, block.length);
        if (status != aErrNone) {
            // An incomplete loader must never be started.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(status), aError_GetErrorText(status));
            break;
        }
        // Only blocks that went across completely are counted, so the summary shows how far a
        // failed transfer got.
        total += block.length;
        ++transferred;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", int(transferred), int(total));
    display.display_progress(false);
    // LoaderStart runs only when every loader block went across.
    if (status == aErrNone) {
        display.message(kInfo, "Starting Load on Device");
        status = entity.LoaderStart();
        // A timeout from LoaderStart is treated as success, as the log line describes.
        if (status == aErrTimeout) {
            Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            status = aErrNone;
        } else if (status != aErrNone) {
            display.message(kError, "Error starting loader [%d, %s]", int(status), aError_GetErrorText(status));
        }
    }
    return status;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird, bool indirect,
                        bool ueiBytes)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    // Pooled-packet support is probed only when UEI data was requested and the module reports
    // support for it.
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) {
        entity.CheckPooledPacketsSupport();
    }
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.Path().c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_FIRMWARE);
    aErr status = aErrNone;
    unsigned transferred = 0;
    unsigned total = 0;
    unsigned number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        // Reset for each block so a failure on a previous block cannot carry over.
        status = aErrNone;
        // A failing FirmwareTransfer is retried, but a failing TransferPrepare ends the attempts
        // for that block at once. For example, two failed transfers followed by a success print
        // "Retry 1" and "Retry 2", and the block is counted.
        for (unsigned attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", number, unsigned(blocks.size()),
                            int(block.length));
            if (attempt > 0) {
                display.message(kInfo, "  Retry %d", int(attempt));
            }
            unsigned short blockSize = 0;
            status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (status != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(status),
                         aError_GetErrorText(status));
                break;
            }
            status = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (status == aErrNone) {
                break;
            }
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(status), aError_GetErrorText(status));
        }
        // A block still failing after its attempts stops all later blocks.
        if (status != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++transferred;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", int(transferred), int(total));
    // LoaderReboot runs only after every firmware block succeeded, and its status becomes the
    // result.
    if (status == aErrNone) {
        status = entity.LoaderReboot(display);
    }
    return status;
}

void _reconnect_after_loader(Module& target, linkType transport, bool indirect, unsigned serialNumber)
{
    // The LOAD reply comes before the module restarts: give the link time to
    // drop, so the firmware phase never starts on the dying connection. A
    // module whose link stays up (its loader answered on it) is used as is.
    for (unsigned waited = 0; target.isConnected() && waited < kLoaderDropWaitMs; waited += kLoaderDropPollMs) {
        aTime_MSSleep(kLoaderDropPollMs);
    }
    if (target.isConnected()) {
        return;
    }
    // The disconnect is reached only after the link has dropped, and it comes before any reconnect
    // attempt.
    target.disconnect();
    for (unsigned attempt = 0; attempt < kReconnectAttempts && !target.isConnected(); ++attempt) {
        // attempt % 3 == 2 selects the 0-based attempts 2, 5, 8, 11 and 14. This applies only to a
        // direct USB link.
        if (!indirect && transport == USB && attempt % kUsbResetEvery == kUsbResetEvery - 1) {
            // Safe: the target's link is down and no other USB link is ours.
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Ferrovane_libusb_exit();
        }
        // The same link specification first (the same address and port, or
        // the same router); then a search on the same transport, under the
        // module's serial number and under the loader's default one.
        if (target.reconnect() != aErrNone && !indirect &&
            target.discoverAndConnect(transport, serialNumber) != aErrNone) {
            target.discoverAndConnect(transport, UpdaterEntity::DEFAULT_SERIAL_NUMBER);
        }
        // The pause comes only after a failed attempt, so a successful attempt ends the loop
        // without waiting.
        if (!target.isConnected()) {
            aTime_MSSleep(kReconnectDelayMs);
        }
    }
}

BirdFile Updater::load_bird(const char* verb, std::string birdFile, unsigned serialNumber, unsigned build,
                            bool download)
{
    // If the store cannot be created, an empty BirdFile is returned. Update_Firmware then finds no
    // loader blocks and stops.
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storePath_, "load_bird");
    if (!store) {
        return BirdFile();
    }
    // An explicit file bypasses the store. If the BirdFile constructor throws, the exception
    // reaches the caller.
    if (!birdFile.empty()) {
        display.message(kInfo, "%s from Birdfile: %s", verb, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    // AddDevice yields this module's store item, and the build file is read from it.
    UpdaterStoreItem item = store->AddDevice(serialNumber);
    display.message(kInfo, "%s firmware with build: %u", verb, build);
    // For example, build 1234 is read as "1234.bird".
    const std::string name = std::to_string(build) + kBirdExtension;
    try {
        return item.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        // Without download, any read failure becomes this generic error. With download, control
        // falls through to fetch the build.
        if (!download) {
            throw std::runtime_error("Error reading birdfile");
        }
    }
    display.message(kInfo, "Downloading firmware build %u", build);
    // The download's result is not checked. If the file is still missing, the second read throws
    // to the caller.
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return item.ReadBirdFile(name.c_str());
}

bool Updater::Update_Firmware(unsigned serialNumber, unsigned build, const std::string& birdFileIn,
                              uint8_t moduleAddress, unsigned routerSerialNumber, bool override)
{
    std::string birdFile = birdFileIn;
    // A serial number of 0 means no device was named, and an update needs exactly one.
    if (serialNumber == 0) {
        display.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storePath_, "Update_Firmware");
    if (!store) {
        return false;
    }
    // The module's own store item, added when missing (as a download does),
    // so the settings written at the end always belong to its directory.
    UpdaterStoreItem item;
    if (!store->FindDevice(serialNumber, &item)) {
        if (!store->LastError().empty()) {
            display.message(kError, "Could not read the store: %s", store->LastError().c_str());
            return false;
        }
        try {
            item = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            display.message(kError, "%s", e.what());
            return false;
        }
    }
    if (item.itemKind != STORE_ITEM_DIRECTORY) {
        display.message(kError, "Refusing to use %s: it is %s, not a module directory; remove it and retry",
                        item.Path().c_str(), EntryKindNoun(item.Path().c_str()));
        return false;
    }
    // An unreadable history file is refused here because the transfer record is written to it at
    // the end.
    if (!item.settings.LastError().empty()) {
        display.message(kError, "Refusing to use the module's history file %s; remove it and retry",
                        item.settings.LastError().c_str());
        return false;
    }
    // Tick count at the start, used for the update time printed at the end.
    const uint64_t started = aTime_GetMSTicks();

    // The build is chosen automatically only when neither a file nor a build was given. The order
    // is the server's latest build if already stored, then LATEST_DOWNLOAD, then LATEST_TRANSFER.
    if (birdFile.empty() && build == 0) {
        std::string latestText;
        std::string versionText;
        // QueryBuild's result is not checked. An empty latestText leaves build at 0, and the
        // stored settings are used.
        UpdateServerRequest::QueryBuild(serialNumber, latestText, versionText, updateServerURL_.c_str());
        // Text that ReadBuildNumber cannot parse resets build to 0 so the fallbacks below run.
        if (!latestText.empty() && !ReadBuildNumber(latestText, build)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestText.c_str());
            build = 0;
        }
        if (build != 0) {
            const std::string name = std::to_string(build) + kBirdExtension;
            try {
                // The read only tests that the file is already in the store, and its result is
                // discarded. For example, if the server reports 1234 but "1234.bird" is absent,
                // the build falls back to the stored settings.
                item.ReadBirdFile(name.c_str());
            } catch (const std::runtime_error&) {
                build = 0;
                display.message(kInfo, "New firmware is available.  Updater will proceed if valid firmware is found "
                                       "locally.");
            }
        }
        if (build == 0) {
            // GetInt returns 0 when the key is absent, and only positive values are taken as a
            // build.
            const int latest = item.settings.GetInt("LATEST_DOWNLOAD", 0);
            if (latest > 0) {
                build = unsigned(latest);
                display.message(kInfo, "Updating with the Latest Download");
            }
        }
        if (build == 0) {
            const int latest = item.settings.GetInt("LATEST_TRANSFER", 0);
            if (latest > 0) {
                build = unsigned(latest);
                display.message(kInfo, "Updating with the Latest Transfer");
            }
        }
        if (build == 0) {
            display.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        // download is false, so a build missing from the store is an error here rather than a
        // download.
        bird = load_bird("Updating", birdFile, serialNumber, build, false);
    } catch (const std::runtime_error&) {
        display.message(kError, "Failed to load bird file");
        return false;
    }
    // Even with -OVERRIDE an image must carry something to install.
    if (bird.FindBlocks(BLOCK_LOADER).empty() || bird.FindBlocks(BLOCK_FIRMWARE).empty()) {
        display.message(kError, "The BIRD file has no %s blocks; nothing to install",
                        bird.FindBlocks(BLOCK_LOADER).empty() ? "loader" : "firmware");
        return false;
    }
    // The serial number is patched into the loaded image before any connection, so a patch failure
    // stops the update before the module is touched.
    if (bird.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.message(kError, "Could not write the serial number into the firmware image");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module target(moduleAddress, uint8_t(0));
    // _disableEther runs before any connection. If it fails, every connect and transfer step is
    // skipped and the single failure message at the end reports the error.
    aErr err = _disableEther(target, display);
    const bool indirect = routerSerialNumber != 0;
    linkType transport = USB;
    if (err == aErrNone) {
        if (indirect) {
            // With a router and no address given, the modules behind the router are discovered and
            // the target is picked by serial number.
            if (moduleAddress == 0) {
                std::vector<DeviceInfo> devices = Discover_FVNetwork_Devices(routerSerialNumber, linkType(0));
                if (devices.empty()) {
                    display.message(kError, "Unable to find modules on Network");
                    return false;
                }
                uint32_t address = 0;
                // If the serial number appears more than once, the last match wins.
                for (const DeviceInfo& device : devices) {
                    if (device.spec.serialNumber == serialNumber) {
                        address = device.networkModule;
                    }
                }
                if (address == 0) {
                    display.message(kError,
                                    "Module address required for indirect firmware update, could not find serial "
                                    "number [0x%08X] on network",
                                    serialNumber);
                    return false;
                }
                // The discovered address is narrowed to 8 bits for the module address.
                target.setModuleAddress(uint8_t(address));
            }
            Module router(0, uint8_t(0));
            aErr routerErr = _disableEther(router, display);
            if (routerErr == aErrNone) {
                // connectEither records the router's link in transport, which
                // _reconnect_after_loader later uses.
                routerErr = connectEither(router, routerSerialNumber, transport);
            }
            if (routerErr != aErrNone) {
                display.message(kError, "Failed to connect to link module [%08X]", routerSerialNumber);
                return false;
            }
            err = target.connectThroughLinkModule(router);
            if (err != aErrNone) {
                display.message(kError, "Failed to connect to module [%08X]", serialNumber);
            }
        } else {
            err = connectEither(target, serialNumber, transport);
            if (err != aErrNone) {
                display.message(kError, "Failed to connect to module [%08X]", serialNumber);
            }
        }
    }
    // Validation runs only on a live connection and can be skipped with override. The image checks
    // above still apply either way.
    if (err == aErrNone && !override && !_validate_birdfile(display, bird, target, serialNumber)) {
        display.message(kError, "Birdfile failed validation");
        return false;
    }
    // Each phase runs only if every earlier one succeeded, so the first error is the one reported
    // below.
    if (err == aErrNone) {
        err = _transfer_loader(display, target, bird);
    }
    if (err == aErrNone) {
        // The reconnect has no result. If the link is still down, the firmware phase fails and
        // that error is reported.
        _reconnect_after_loader(target, transport, indirect, serialNumber);
    }
    if (err == aErrNone) {
        err = _transfer_firmware(display, target, bird, indirect, ueiBytesLoad);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
        display.message(kError, "Firmware update failed [%d, %s]", int(err), aError_GetErrorText(err));
        return false;
    }
    // The record stores the explicit path, or the build's file name such as "1234.bird".
    if (birdFile.empty()) {
        birdFile = std::to_string(build) + kBirdExtension;
    }
    item.settings.Add("LATEST_TRANSFER", birdFile);
    item.settings.Add("LAST_TRANSFER_DATE", timeText());
    // A failed save is reported, but the update still returns true because the firmware is already
    // installed.
    if (!item.settings.Save(nullptr)) {
        display.message(kError, "Could not save the module's history: %s", item.settings.LastError().c_str());
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    // Ticks are in milliseconds, so 12345 prints as 12.3450 sec.
    display.message(kInfo, "Update time: %.4f sec", double(aTime_GetMSTicks() - started) / 1000.0);
    return true;
}
