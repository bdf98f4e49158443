// Fingerprint and recovery through a module's boot ROM. LPC modules are
// rebuilt by their boot ROM directly; i.MX modules need the module link to
// reach their recovery loader, which this build does not have yet.
#include <chrono>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "Log.h"
#include "LpcRecovery.h"
#include "Updater.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"

namespace {

constexpr uint8_t kChipImx = 1;
constexpr uint8_t kChipLpc = 2;
constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr const char* kImxUnavailable = "Recovery of i.MX modules is not available in this build";

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// The image to recover with: the given file, or the build from the store,
// downloaded when it is not stored yet. Throws std::runtime_error when no
// image can be had.
static BirdFile _load_recovery_bird(Updater& updater, UpdaterDisplayInterface& display, const std::string& birdFile,
                                    unsigned serialNumber, unsigned build)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storePath(), "load_bird");
    if (!store) {
        throw std::runtime_error("Failed to Create UpdaterStore");
    }
    if (!birdFile.empty()) {
        display.message(kInfo, "%s from Birdfile: %s", "Recovering", birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    UpdaterStoreItem item = store->AddDevice(serialNumber);
    display.message(kInfo, "%s firmware with build: %u", "Recovering", build);
    const std::string name = std::to_string(build) + ".bird";
    try {
        return item.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        display.message(kInfo, "Downloading firmware build %u", build);
        updater.Download_Firmware(serialNumber, std::to_string(build), false, false);
        return item.ReadBirdFile(name.c_str());
    }
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                              const std::string& birdFile, int baudRate, bool reset)
{
    (void)serialNumber;
    (void)birdFile;
    (void)reset;
    const uint32_t rate = baudRate > 0 ? static_cast<uint32_t>(baudRate) : LPC_FINGERPRINT_RATE;
    uint32_t words[4] = {0, 0, 0, 0};
    if (_get_fingerprint_lpc(serialPort, rate, words)) {
        recoveryChip = kChipLpc;
        recoveryRate = rate;
        std::copy(words, words + 4, fingerprint.words);
        return true;
    }
    recoveryChip = kChipImx;
    // The i.MX path ends with the started recovery loader reached as a USB
    // module, which needs the module link.
    Log::log(DEBUG_APP, "No LPC boot ROM on [%s]; i.MX boot ROM not tried\n", serialPort.c_str());
    display.message(kError, "%s", kImxUnavailable);
    return false;
}

bool Updater::Recover_Firmware(const std::string& serialPort, unsigned buildNumber, int baudRate,
                               unsigned serialNumber, const std::string& birdFile, bool override)
{
    (void)override;
    const uint64_t started = NowMs();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, static_cast<int>(LPC_FINGERPRINT_RATE),
                         false)) {
        display.message(kError, "Could not get Device Identifier");
        return false;
    }
    unsigned build = buildNumber;
    if (birdFile.empty()) {
        unsigned serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serialNumber, &serverBuild,
                                                  updateServerURL_.c_str())) {
            display.message(kError, "Failed to retrieve recovery information from Halcyrix server");
            return false;
        }
        if (buildNumber == 0) {
            build = serverBuild;
        }
    }
    BirdFile file;
    try {
        file = _load_recovery_bird(*this, display, birdFile, serialNumber, build);
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(kError, "Failed to load bird file");
        return false;
    }
    if (file.HasSerialOffsets()) {
        display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    bool done = false;
    switch (recoveryChip) {
    case kChipLpc:
        file.DecodeFirmwareBlocks(fingerprint.words);
        done = _recover_firmware_lpc(display, file, serialPort, baudRate > 0 ? static_cast<uint32_t>(baudRate) : 0,
                                     recoveryRate, fingerprint.words);
        break;
    case kChipImx:
        display.message(kError, "%s", kImxUnavailable);
        break;
    default:
        display.message(kError, "Unknown device");
        break;
    }
    display.message(kInfo, "Update time: %.4f sec", static_cast<double>(NowMs() - started) / 1000.0);
    return done;
}
