#include "LpcRecovery.h"

#include <cstring>
#include <vector>

#include "Log.h"
#include "NXPSerialClass.h"

namespace {

constexpr size_t kAddressField = 4;   // BE32 load address before every image
constexpr uint32_t kChunk = NXPSerialClass::MAX_COPY_LENGTH;
constexpr uint32_t kFlashEnd = 0x80000;
constexpr uint32_t kCopyAlignment = 256;
constexpr uint8_t kErasedByte = 0xFF;
constexpr size_t kEndMarkerImage = 4; // an image of exactly 4 bytes ends the transfer

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

size_t ImageSize(const BirdBlock& block)
{
    return block.length >= kAddressField ? block.length - kAddressField : 0;
}

} // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, uint32_t (&words)[4])
{
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), rate);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    err = nxp.GetDeviceID();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    memcpy(words, nxp.deviceId, sizeof words);
    return true;
}

std::string _check_firmware_lpc(const BirdFile& file)
{
    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    if (blocks.empty()) {
        return "the file holds no firmware block";
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        const size_t image = ImageSize(block);
        const bool last = i + 1 == blocks.size();
        if (image == kEndMarkerImage) {
            if (!last) {
                return "firmware block " + std::to_string(i + 1) + " is cut short before the end of the image";
            }
            continue;
        }
        if (image == 0) {
            return "firmware block " + std::to_string(i + 1) + " holds no image";
        }
        if (image % 4 != 0) {
            return "firmware block " + std::to_string(i + 1) + " is not a multiple of 4 bytes";
        }
        if (block.address % kCopyAlignment != 0) {
            return "firmware block " + std::to_string(i + 1) + " does not start on a 256-byte boundary";
        }
        if (block.address >= kFlashEnd || image > kFlashEnd - block.address) {
            return "firmware block " + std::to_string(i + 1) + " does not fit in the flash";
        }
        // The last chunk is copied at its copy length: that too must stay inside the flash.
        const size_t lastChunkStart = (image - 1) / kChunk * kChunk;
        const uint32_t lastCopy = NXPSerialClass::CopyLength(static_cast<uint32_t>(image - lastChunkStart));
        if (block.address + lastChunkStart + lastCopy > kFlashEnd) {
            return "firmware block " + std::to_string(i + 1) + " does not fit in the flash";
        }
    }
    return "";
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                           uint32_t rate, uint32_t syncRate, const uint32_t (&words)[4])
{
    (void)words;
    // Nothing may be erased before we know the whole image can be written.
    const std::string problem = _check_firmware_lpc(file);
    if (!problem.empty()) {
        display.message(kError, "Firmware file cannot be written to this device: %s", problem.c_str());
        return false;
    }
    if (rate != syncRate) {
        Log::log(DEBUG_Updater, "Boot ROM synchronised at %u; writing at that rate instead of %u\n", syncRate, rate);
    }
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), syncRate);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Could not connect to %s\n", port.c_str());
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                        aError_GetErrorText(err));
        return false;
    }
    auto fail = [&](const char* logLine, aErr code) {
        Log::log(DEBUG_Updater, "%s", logLine);
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(code),
                        aError_GetErrorText(code));
        return false;
    };

    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = nxp.Unlock()) != aErrNone) {
        return fail("Could not unlock\n", err);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = nxp.Prepare(0, NXPSerialClass::LAST_SECTOR)) != aErrNone) {
        return fail("Could not prepare\n", err);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = nxp.Erase(0, NXPSerialClass::LAST_SECTOR)) != aErrNone) {
        return fail("Could not erase\n", err);
    }
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());

    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    const int total = static_cast<int>(blocks.size()) - 1;
    size_t totalBytes = 0;
    std::vector<uint8_t> chunk(kChunk);
    int number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        const size_t imageSize = ImageSize(block);
        if (imageSize == kEndMarkerImage) {
            break;
        }
        const uint8_t* image = block.data + kAddressField;
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, total,
                        static_cast<int>(imageSize));
        display.display_progress(true);
        Log::log(DEBUG_Network, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(imageSize),
                 block.address);
        uint32_t address = block.address;
        size_t offset = 0;
        while (offset < imageSize) {
            const uint32_t size = static_cast<uint32_t>(imageSize - offset < kChunk ? imageSize - offset : kChunk);
            const uint32_t copyLength = NXPSerialClass::CopyLength(size);
            // The copy takes copyLength bytes of RAM: fill all of them, never
            // leaving what an earlier chunk put there.
            memcpy(chunk.data(), image + offset, size);
            memset(chunk.data() + size, kErasedByte, copyLength - size);
            Log::log(DEBUG_Network, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(size), address);
            Log::log(DEBUG_Network, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copyLength),
                     NXPSerialClass::WRITE_ADDRESS);
            if ((err = nxp.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, chunk.data())) != aErrNone) {
                display.display_progress(false);
                return fail("\t Write to RAM failed\n", err);
            }
            const uint32_t first = NXPSerialClass::SectorFromAddress(address);
            const uint32_t last = NXPSerialClass::SectorFromAddress(address + copyLength - 1);
            Log::log(DEBUG_Network, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
                     static_cast<int>(last));
            if ((err = nxp.Prepare(first, last)) != aErrNone) {
                display.display_progress(false);
                return fail("\t Prepare failed\n", err);
            }
            Log::log(DEBUG_Network, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if ((err = nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength)) != aErrNone) {
                display.display_progress(false);
                return fail("\t Transfer to flash failed\n", err);
            }
            address += size;
            offset += size;
            display.update_progress(static_cast<double>(offset) / static_cast<double>(imageSize), nullptr);
        }
        display.display_progress(false);
        totalBytes += imageSize;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", total, static_cast<int>(totalBytes));
    if ((err = nxp.SetEcho(true)) != aErrNone) {
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                        aError_GetErrorText(err));
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    nxp.ExecuteFrom(0);
    return true;
}
