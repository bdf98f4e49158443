/*
 * Recovers an LPC part through its serial ISP boot ROM. _get_fingerprint_lpc connects, syncs and
 * reads the four device identifier words. _check_firmware_lpc validates every firmware block
 * against the flash layout before anything is changed. _recover_firmware_lpc then connects at the
 * sync rate, unlocks, prepares and erases every sector, and writes each block in chunks through a
 * RAM buffer and copies to flash. It finally turns echo back on and executes from address 0.
 * LpcRecoverer keeps the port, the rates and the fingerprint, and its Write decodes the firmware
 * blocks with that fingerprint before running this sequence.
 */
#include "LpcRecovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Log.h"
#include "NXPSerialClass.h"
#include "Recoverer.h"

namespace {

// A block's image is whatever follows this field; shorter blocks count as having no image.
constexpr size_t kAddressField = 4;   // BE32 load address before every image
constexpr uint32_t kChunk = NXPSerialClass::MAX_COPY_LENGTH;
// One past the last flash address: block addresses and their copies must stay below 0x80000, that
// is 512 KiB.
constexpr uint32_t kFlashEnd = 0x80000;
// Block start addresses must be multiples of 256, so 0x1000 passes and 0x1080 is refused.
constexpr uint32_t kCopyAlignment = 256;
// Value that pads the tail of the last copy, so that the RAM buffer never carries bytes from an
// earlier chunk.
constexpr uint8_t kErasedByte = 0xFF;
constexpr size_t kEndMarkerImage = 4; // an image of exactly 4 bytes ends the transfer

constexpr size_t kMessageSize = 128;

// Returns 0 for a block shorter than the address field instead of letting the unsigned subtraction
// wrap.
size_t ImageSize(const BirdBlock& block)
{
    return block.length >= kAddressField ? block.length - kAddressField : 0;
}

} // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, uint32_t (&words)[4], std::string* why)
{
    NXPSerialClass nxp;
    // Each failure path records its reason only when why is non-null, and always returns false.
    auto failed = [why](const char* what) {
        if (why != nullptr) {
            *why = what;
        }
        return false;
    };
    aErr err = nxp.Connect(port.c_str(), rate);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return failed("could not open the serial port");
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", static_cast<int>(err));
        return failed("no LPC boot ROM answered");
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    err = nxp.GetDeviceID();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return failed("the LPC boot ROM gave no identity");
    }
    // sizeof words is 16 here, so all four identifier words are copied.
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
        // The end marker may only close the list; it skips the remaining checks because it is
        // never written.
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
        // Testing address first and then image against kFlashEnd - address keeps the sum from
        // overflowing; address 0x7FF00 with a 0x100-byte image ends exactly at 0x80000 and passes.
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
    // An empty string means every block passed; callers test it with empty().
    return "";
}

namespace {

// The user's message for a boot ROM that refused or stopped answering.
Failure transferError(aErr code, Step step)
{
    char text[kMessageSize];
    // The text carries both the numeric code and its error text, for example "[code, text]".
    snprintf(text, sizeof text, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(code),
             aError_GetErrorText(code));
    return Fail(code, step).Say(text);
}

// Unlock, then prepare and erase every sector.
Failure erase(NXPSerialClass& nxp, EventSink& events)
{
    events.StepStarted(Step::Erase, Protocol::LpcIsp);
    aErr err = aErrNone;
    const char* failed = nullptr;
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    // Each stage runs only if the one before it succeeded, and err keeps the code of the stage
    // that failed.
    if ((err = nxp.Unlock()) != aErrNone) {
        failed = "Could not unlock\n";
    } else {
        Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
        if ((err = nxp.Prepare(0, NXPSerialClass::LAST_SECTOR)) != aErrNone) {
            failed = "Could not prepare\n";
        } else {
            Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
            if ((err = nxp.Erase(0, NXPSerialClass::LAST_SECTOR)) != aErrNone) {
                failed = "Could not erase\n";
            }
        }
    }
    // StepFinished is reported before the return, with aErrNone on success or the failing stage's
    // code.
    events.StepFinished(Step::Erase, err, Protocol::LpcIsp);
    if (failed != nullptr) {
        Log::log(DEBUG_Updater, "%s", failed);
        return transferError(err, Step::Erase);
    }
    return {};
}

// One chunk: into RAM, then copied to flash at address. The copy takes
// copyLength bytes of RAM: all of them are filled, never leaving what an
// earlier chunk put there.
Failure writeChunk(NXPSerialClass& nxp, std::vector<uint8_t>& chunk, const uint8_t* image, uint32_t size,
                   uint32_t address)
{
    const uint32_t copyLength = NXPSerialClass::CopyLength(size);
    memcpy(chunk.data(), image, size);
    // The bytes from size up to copyLength become 0xFF, so the full copy length of RAM holds only
    // this chunk and filler.
    memset(chunk.data() + size, kErasedByte, copyLength - size);
    Log::log(DEBUG_Network, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(size), address);
    Log::log(DEBUG_Network, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copyLength),
             NXPSerialClass::WRITE_ADDRESS);
    aErr err = nxp.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, chunk.data());
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return transferError(err, Step::WriteFirmware).Because("write to RAM");
    }
    const uint32_t first = NXPSerialClass::SectorFromAddress(address);
    // The sectors to prepare span the whole copy, filler included, from address to address +
    // copyLength - 1.
    const uint32_t last = NXPSerialClass::SectorFromAddress(address + copyLength - 1);
    Log::log(DEBUG_Network, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    if ((err = nxp.Prepare(first, last)) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return transferError(err, Step::WriteFirmware).Because("prepare sectors");
    }
    Log::log(DEBUG_Network, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
             NXPSerialClass::WRITE_ADDRESS, address);
    // The copy follows its own Prepare of exactly those sectors; a failure at any of the three
    // stages names that stage through Because.
    if ((err = nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength)) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return transferError(err, Step::WriteFirmware).Because("copy to flash");
    }
    return {};
}

// One firmware block, chunk by chunk, with its progress bar.
Failure writeBlock(NXPSerialClass& nxp, const BirdBlock& block, uint32_t number, uint32_t total, EventSink& events)
{
    const size_t imageSize = ImageSize(block);
    const uint8_t* image = block.data + kAddressField;
    events.BlockStarted(Step::WriteFirmware, Unit::Firmware, number, total, imageSize);
    events.Progress(Step::WriteFirmware, Event::Phase::Begin, 0, imageSize);
    Log::log(DEBUG_Network, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(imageSize),
             block.address);
    // One buffer of kChunk bytes is reused for every chunk of the block.
    std::vector<uint8_t> chunk(kChunk);
    uint32_t part = 0;
    for (size_t offset = 0; offset < imageSize;) {
        // Each chunk is the smaller of kChunk and what remains, so an image of two and a half
        // chunks goes as kChunk, kChunk and then the half.
        const uint32_t size = static_cast<uint32_t>(imageSize - offset < kChunk ? imageSize - offset : kChunk);
        ++part;
        Failure failure = writeChunk(nxp, chunk, image + offset, size, block.address + uint32_t(offset));
        if (failure) {
            events.Progress(Step::WriteFirmware, Event::Phase::End, offset, imageSize);
            // The progress bar is closed at the bytes already written, and the failure names the
            // block and the 1-based chunk that failed.
            return failure.AtBlock(Unit::Firmware, number, total).AtPart(part);
        }
        offset += size;
        events.Progress(Step::WriteFirmware, Event::Phase::Update, offset, imageSize);
    }
    events.Progress(Step::WriteFirmware, Event::Phase::End, imageSize, imageSize);
    return {};
}

// Every firmware block up to the end marker (an image of exactly 4 bytes,
// which is not written); the count shown is the number of blocks minus one.
Failure writeFirmware(NXPSerialClass& nxp, const BirdFile& file, EventSink& events)
{
    events.StepStarted(Step::WriteFirmware, Protocol::LpcIsp);
    // Echo stays off for the whole write; start turns it back on before executing.
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    // The end marker is not counted, so five blocks that end with the marker are shown as 4. The
    // subtraction assumes at least one block, which _check_firmware_lpc ensures.
    const uint32_t total = static_cast<uint32_t>(blocks.size()) - 1;
    uint64_t totalBytes = 0;
    uint32_t number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        // number is raised before this test, so written blocks are numbered from 1.
        if (ImageSize(block) == kEndMarkerImage) {
            break;
        }
        Failure failure = writeBlock(nxp, block, number, total, events);
        if (failure) {
            events.StepFinished(Step::WriteFirmware, failure.code, Protocol::LpcIsp);
            return failure;
        }
        // Only written images add to the total that is reported to the sink.
        totalBytes += ImageSize(block);
    }
    events.Transferred(Step::WriteFirmware, Unit::Firmware, total, totalBytes);
    events.StepFinished(Step::WriteFirmware, aErrNone, Protocol::LpcIsp);
    return {};
}

// Echo back on, then run the new firmware from flash.
Failure start(NXPSerialClass& nxp, EventSink& events)
{
    // If echo cannot be turned back on, the new firmware is not started.
    const aErr err = nxp.SetEcho(true);
    if (err != aErrNone) {
        return transferError(err, Step::Start);
    }
    events.StepStarted(Step::Start, Protocol::LpcIsp);
    // Runs the firmware from flash address 0; StepFinished reports aErrNone whatever this call
    // returns.
    nxp.ExecuteFrom(0);
    events.StepFinished(Step::Start, aErrNone, Protocol::LpcIsp);
    return {};
}

} // namespace

Failure _recover_firmware_lpc(const BirdFile& file, const std::string& port, uint32_t rate, uint32_t syncRate,
                              EventSink& events)
{
    // Nothing may be erased before we know the whole image can be written.
    const std::string problem = _check_firmware_lpc(file);
    if (!problem.empty()) {
        return Fail(aErrParam, Step::Validate).Say("Firmware file cannot be written to this device: " + problem);
    }
    // All writing happens at syncRate; a different rate is only logged.
    if (rate != syncRate) {
        Log::log(DEBUG_Updater, "Boot ROM synchronised at %u; writing at that rate instead of %u\n", syncRate, rate);
    }
    NXPSerialClass nxp;
    const aErr err = nxp.Connect(port.c_str(), syncRate);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Could not connect to %s\n", port.c_str());
        return transferError(err, Step::Open).Over("serial", port);
    }
    Failure failure = erase(nxp, events);
    // Writing and starting each run only while no failure has occurred, and any failure gets the
    // serial port as its context.
    if (!failure) {
        failure = writeFirmware(nxp, file, events);
    }
    if (!failure) {
        failure = start(nxp, events);
    }
    return failure.Over("serial", port);
}

namespace {

class LpcRecoverer : public Recoverer {
public:
    LpcRecoverer(const std::string& port, uint32_t writeRate, uint32_t syncRate, const uint32_t (&words)[4])
        : port_(port), writeRate_(writeRate), syncRate_(syncRate)
    {
        std::copy(words, words + 4, fingerprint_.words);
    }

    Protocol protocol() const override { return Protocol::LpcIsp; }

    Failure Write(BirdFile& file, EventSink& events) override
    {
        // The blocks are decoded in place with the stored fingerprint, before they are checked and
        // written.
        file.DecodeFirmwareBlocks(fingerprint_.words);
        return _recover_firmware_lpc(file, port_, writeRate_, syncRate_, events);
    }

private:
    std::string port_;
    uint32_t writeRate_;
    uint32_t syncRate_;
};

} // namespace

// Keeps the identifier words that the caller read; Write needs them to decode the firmware blocks.
std::unique_ptr<Recoverer> MakeLpcRecoverer(const std::string& port, uint32_t writeRate, uint32_t syncRate,
                                            const uint32_t (&words)[4])
{
    return std::make_unique<LpcRecoverer>(port, writeRate, syncRate, words);
}
