// Fingerprint and recovery through a module's boot ROM. LPC modules are
// rebuilt by their boot ROM directly; i.MX boot ROMs only start a recovery
// loader, which then enumerates as a USB module under the default serial
// number and takes the firmware through the upgrade protocol.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "ImxRecovery.h"
#include "Log.h"
#include "LpcRecovery.h"
#include "Updater.h"
#include "UpdateServerRequest.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "ferrovane/aThread.h"
#include "ferrovane/fvusb.h"

using namespace Halcyrix::Ferrovane;

namespace {

// The chip code that Get_Fingerprint stores in recoveryChip and Recover_Firmware switches on.
constexpr uint8_t kChipImx = 1;
constexpr uint8_t kChipLpc = 2;
constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr unsigned kDefaultSerial = UpdaterEntity::DEFAULT_SERIAL_NUMBER;
// Connect loops make up to 15 attempts 1 s apart, so about 15 s of sleeping before giving up.
constexpr unsigned kConnectAttempts = 15;
constexpr unsigned kConnectDelayMs = 1000;
constexpr uint8_t kIdentifierOption = 39; // system entity: the processor identifier, one word per subindex
constexpr uint8_t kSystemIndex = 0;
constexpr const char* kBirdExtension = ".bird";

// The steady clock keeps elapsed times correct across wall-clock changes.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Option 39 of the loader's system entity: subindex j is word 3 - j.
bool ReadIdentifier(Module& module, uint32_t (&words)[4])
{
    SystemClass system;
    system.init(&module, kSystemIndex);
    // Subindex j lands in words[3 - j]: j=0 fills words[3] and j=3 fills words[0]. A failure
    // partway leaves words partly written, so callers read into a local buffer first.
    for (uint8_t j = 0; j < 4; ++j) {
        uint32_t value = 0;
        if (system.getUEI32(kIdentifierOption, j, &value) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(j));
            return false;
        }
        words[3 - j] = value;
    }
    return true;
}

// The boot ROM's 64-bit unique identifier is the low half of the loader's
// identifier: word 3 its low 32 bits, word 2 its high 32 bits.
bool IdentifierMatchesBootRom(const uint32_t (&words)[4], uint64_t bootRomId)
{
    // Example: bootRomId 0x1122334455667788 must give words[3] = 0x55667788 and words[2] =
    // 0x11223344.
    return words[3] == static_cast<uint32_t>(bootRomId) && words[2] == static_cast<uint32_t>(bootRomId >> 32);
}

} // namespace

// Moves the recovery loader into an i.MX part through its boot ROM, reaches
// the started loader over USB and reads its identifier. The module that
// answers must carry the identity the boot ROM gave: any other module that
// happens to answer under the default serial number is refused.
static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                                 unsigned serial, const std::string& birdPath, uint32_t (&words)[4], bool reset)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storePath(), "_get_fingerprint_imx");
    // _createUpdaterStore has already printed why the store could not be opened.
    if (!store) {
        return false;
    }
    if (serial == 0) {
        serial = kDefaultSerial;
    }
    UpdaterStoreItem item;
    // The serial number is known only when the store holds a directory for it.
    const bool known = store->FindDevice(serial, &item) && item.itemKind == STORE_ITEM_DIRECTORY;
    BirdFile file;
    try {
        if (!birdPath.empty()) {
            if (!known) {
                display.message(kError, "Add serial number or remove the bird filename to use a default recovery "
                                        "image.");
                return false;
            }
            file = BirdFile(birdPath.c_str());
        } else {
            std::string name;
            if (known) {
                name = item.settings.GetString("LATEST_DOWNLOAD", "");
            } else {
                // Messages are muted for the download and unmuted right after, so only its result
                // is used.
                display.mute_messages(true);
                Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                const unsigned build = updater.Download_Firmware(serial, "", false, false);
                display.mute_messages(false);
                // The store is searched again so that item refers to the directory the download
                // just filled.
                if (build != 0 && store->FindDevice(serial, &item)) {
                    name = std::to_string(build);
                }
            }
            // The setting holds a build number; the file is that number with ".bird".
            if (!name.empty() && name.find('.') == std::string::npos) {
                name += kBirdExtension;
            }
            file = item.ReadBirdFile(name.c_str());
        }
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    uint64_t bootRomId = 0;
    // The transfer fills bootRomId, which the identity check below compares against.
    if (_transfer_recovery_loader(display, file, port, DefaultSDPTransport, &bootRomId) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, uint8_t(0));
    if (_disableEther(module, display) != aErrNone) {
        return false;
    }
    for (unsigned attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // Attempts 2, 5, 8, 11 and 14 reset the libusb context before trying to discover the
        // module again.
        if (attempt % 3 == 2) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Ferrovane_libusb_exit();
        }
        if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected()) {
            break;
        }
        aTime_MSSleep(kConnectDelayMs);
    }
    if (!module.isConnected()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    uint32_t read[4] = {0, 0, 0, 0};
    if (!ReadIdentifier(module, read)) {
        return false;
    }
    if (!IdentifierMatchesBootRom(read, bootRomId)) {
        display.message(kError, "The module that answered is not the one being recovered");
        Log::log(DEBUG_APP, "Boot ROM identifier %016llX, module identifier [ %08X %08X %08X %08X ]\n",
                 static_cast<unsigned long long>(bootRomId), read[0], read[1], read[2], read[3]);
        return false;
    }
    // words is written only after the identity is confirmed, so on failure the caller's words stay
    // as they were.
    std::copy(read, read + 4, words);
    // A reset is optional, and its result is not checked.
    if (reset) {
        SystemClass system;
        system.init(&module, kSystemIndex);
        system.reset();
    }
    return true;
}

// The recovery loader started by the fingerprint query takes the firmware
// through the upgrade protocol. It must still be the module with that
// fingerprint.
static bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file, unsigned serial,
                                  bool ueiBytes, const uint32_t (&fingerprint)[4])
{
    // A file without firmware blocks fails before any connection is made.
    if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
        display.message(kError, "The BIRD file has no firmware blocks; nothing to install");
        return false;
    }
    Module module(0, uint8_t(0));
    if (_disableEther(module, display) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    // Each attempt tries the default serial number first, then the given one, so the loader is
    // found under either.
    for (unsigned attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (module.discoverAndConnect(USB, kDefaultSerial) == aErrNone && module.isConnected()) {
            break;
        }
        if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected()) {
            break;
        }
        aTime_MSSleep(kConnectDelayMs);
    }
    if (!module.isConnected()) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    uint32_t read[4] = {0, 0, 0, 0};
    // All four identifier words must equal the fingerprint, not only the boot ROM half.
    if (!ReadIdentifier(module, read) || !std::equal(read, read + 4, fingerprint)) {
        display.message(kError, "The module that answered is not the one being recovered");
        return false;
    }
    if (_transfer_firmware(display, module, file, false, ueiBytes) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                              const std::string& birdFile, int baudRate, bool reset)
{
    // A baud rate of zero or less means LPC_FINGERPRINT_RATE.
    const uint32_t rate = baudRate > 0 ? static_cast<uint32_t>(baudRate) : LPC_FINGERPRINT_RATE;
    uint32_t words[4] = {0, 0, 0, 0};
    // LPC is probed first on the port, and i.MX is tried only when that fails. The chip, and for
    // LPC the rate, are kept for Recover_Firmware.
    if (_get_fingerprint_lpc(serialPort, rate, words)) {
        recoveryChip = kChipLpc;
        recoveryRate = rate;
        std::copy(words, words + 4, fingerprint.words);
        return true;
    }
    // The chip is set to i.MX before the attempt, so it stays i.MX even when the attempt fails.
    recoveryChip = kChipImx;
    return _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdFile, fingerprint.words, reset);
}

bool Updater::Recover_Firmware(const std::string& serialPort, unsigned buildNumber, int baudRate,
                               unsigned serialNumber, const std::string& birdFile, bool override)
{
    (void)override;
    // Timing starts before the fingerprint, so the printed time covers every stage.
    const uint64_t started = NowMs();
    Fingerprint fingerprint;
    // The probe rate is always LPC_FINGERPRINT_RATE, and baudRate is used only for the LPC
    // transfer. reset is false so that a started i.MX loader stays running for the transfer.
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, static_cast<int>(LPC_FINGERPRINT_RATE),
                         false)) {
        display.message(kError, "Could not get Device Identifier");
        return false;
    }
    unsigned build = buildNumber;
    // The server is asked only when no BIRD file is given. It may replace serialNumber, and its
    // build is used only when buildNumber is 0.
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
        file = load_bird("Recovering", birdFile, serialNumber, build, true);
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(kError, "Failed to load bird file");
        return false;
    }
    // A file with serial offsets is refused here.
    if (file.HasSerialOffsets()) {
        display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    bool done = false;
    switch (recoveryChip) {
    case kChipLpc:
        // The LPC firmware blocks are decoded with the fingerprint before the transfer. The baud
        // rate passed is 0 when baudRate is not positive, and recoveryRate is the rate at which
        // the fingerprint succeeded.
        file.DecodeFirmwareBlocks(fingerprint.words);
        done = _recover_firmware_lpc(display, file, serialPort, baudRate > 0 ? static_cast<uint32_t>(baudRate) : 0,
                                     recoveryRate, fingerprint.words);
        break;
    case kChipImx:
        done = _recover_firmware_imx(display, file, serialNumber, ueiBytesLoad, fingerprint.words);
        break;
    default:
        display.message(kError, "Unknown device");
        break;
    }
    // The time is printed whether the transfer succeeded or not, but not after the early returns
    // above.
    display.message(kInfo, "Update time: %.4f sec", static_cast<double>(NowMs() - started) / 1000.0);
    return done;
}
