/*
 * Recovers an i.MX part in two stages. ProbeImx gets the BIRD image through the options and sends
 * its loader blocks to the boot ROM through an SDPLoader over a transport made by the factory.
 * Before writing, it reads the boot ROM's 64-bit identifier; it then waits for the started loader
 * to enumerate over USB and checks that the loader's processor identifier carries that same 64-bit
 * value. The four identifier words become the fingerprint kept by ImxRecoverer, whose Write
 * reconnects, requires the same four words again and only then installs the firmware.
 */
#include "ImxRecovery.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "UpdaterStore.h"
#include "Recoverer.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "UpgradeSteps.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "ferrovane/aPacket.h"

using namespace Halcyrix::Ferrovane;

namespace {

// Every loader block starts with a 4-byte load address, so a block of 4 bytes or fewer has no
// image to write.
constexpr size_t kAddressField = 4;
constexpr unsigned kConnectAttempts = 15;
constexpr unsigned kConnectDelayMs = 1000;
// Given to usbResetEvery only in the probe's reattach policy; Write's policy leaves that field
// unset.
constexpr unsigned kUsbResetEvery = 3;
// Index of the SystemClass entity used both to read the identifier and to reset the module.
constexpr uint8_t kSystemIndex = 0;
constexpr const char* kNotTheModule = "The module that answered is not the one being recovered";
constexpr size_t kTextSize = 64;

// The boot ROM's transport, for a failure's context.
Failure& overBootRom(Failure& failure, const std::string& port)
{
    if (port == IMX_USB_PORT) {
        char text[kTextSize];
        // With the header's constants this gives "1FC9:0130" as the HID context.
        snprintf(text, sizeof text, "%04X:%04X", HID_SDPLoader::DEFAULT_VENDOR, HID_SDPLoader::DEFAULT_PRODUCT);
        return failure.Over("HID", text);
    }
    return failure.Over("serial", port);
}

// The boot ROM's 64-bit unique identifier is the low half of the loader's
// identifier: word 3 its low 32 bits, word 2 its high 32 bits.
bool identifierMatchesBootRom(const uint32_t (&words)[4], uint64_t bootRomId)
{
    // Only words 2 and 3 take part: a boot ROM identifier of 0x0123456789ABCDEF matches words[3]
    // == 0x89ABCDEF and words[2] == 0x01234567, whatever words 0 and 1 hold.
    return words[3] == static_cast<uint32_t>(bootRomId) && words[2] == static_cast<uint32_t>(bootRomId >> 32);
}

// A module with sharing off, reached over USB as policy says.
Failure reattach(Module& module, ReattachPolicy policy, uint32_t serial)
{
    // Sharing must be turned off before the reattach; a failure there is relabeled as the Reattach
    // step.
    Failure failure = KeepLinkPrivate(module);
    if (failure) {
        return failure.In(Step::Reattach);
    }
    LogUsbResets(policy);
    const aErr err = module.reattach(policy);
    if (err != aErrNone) {
        return Fail(err, Step::Reattach)
            .Over("USB", UpdaterStore::SerialName(serial))
            .Because("the recovery loader did not come up");
    }
    return {};
}

// The recovery loader's processor identifier.
Failure readIdentifier(Module& module, uint32_t (&words)[4])
{
    SystemClass system;
    system.init(&module, kSystemIndex);
    uint8_t subindex = 0;
    // subindex is filled even when the call fails, so the log line can show it.
    const aErr err = system.getProcessorId(words, &subindex);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(subindex));
        return Fail(err, Step::Probe).Because("no processor identifier");
    }
    return {};
}

class ImxRecoverer : public Recoverer {
public:
    ImxRecoverer(unsigned serial, bool ueiBytes, const uint32_t (&words)[4]) : serial_(serial), ueiBytes_(ueiBytes)
    {
        // The probe's identifier words become fingerprint_, which Write later compares in full.
        std::copy(words, words + 4, fingerprint_.words);
    }

    Protocol protocol() const override { return Protocol::ImxSdp; }

    // The recovery loader started by the probe takes the firmware through
    // the upgrade protocol. It must still be the module with that
    // fingerprint.
    Failure Write(BirdFile& file, EventSink& events) override
    {
        // Checked before any connection, so a file without firmware blocks never touches the
        // device.
        if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
            return Fail(aErrParam, Step::Validate).Say("The BIRD file has no firmware blocks; nothing to install");
        }
        Module module(0, uint8_t(0));
        ReattachPolicy policy;
        policy.serialNumber = serial_;
        // Unlike the probe's policy, this one sets defaultSerial and defaultFirst and no
        // usbResetEvery.
        policy.defaultSerial = true;
        policy.defaultFirst = true;
        policy.attempts = kConnectAttempts;
        policy.delayMs = kConnectDelayMs;
        Failure failure = reattach(module, policy, serial_);
        if (failure) {
            // The message depends on the step that failed: a failure at the Open step reads as a
            // failed transfer, any other step as a failed connection.
            return failure.Say(failure.step == Step::Open ? "Failed to transfer firmware"
                                                          : "Could not connect to device");
        }
        uint32_t read[4] = {0, 0, 0, 0};
        failure = readIdentifier(module, read);
        // Here all four words must equal the fingerprint, which is stricter than the probe's check
        // against the boot ROM's two words.
        if (!failure && !std::equal(read, read + 4, fingerprint_.words)) {
            failure = Fail(aErrInvalidOption, Step::Probe).Because("another processor identifier");
        }
        if (failure) {
            DescribeLink(module, failure);
            return failure.Say(kNotTheModule);
        }
        failure = WriteFirmware(module, file, false, ueiBytes_, events);
        if (failure) {
            DescribeLink(module, failure);
            return failure.Say("Failed to transfer firmware");
        }
        return {};
    }

private:
    unsigned serial_;
    bool ueiBytes_;
};

// Loader to the boot ROM, then the loader reached over USB.
Failure startRecoveryLoader(const RecoveryOptions& options, unsigned serial, uint64_t& bootRomId, Module& module,
                            EventSink& events)
{
    BirdFile image;
    // The image is fetched per serial number; its failure is relabeled as the Probe step.
    Failure failure = options.image(serial, image);
    if (failure) {
        return failure.In(Step::Probe);
    }
    events.StepStarted(Step::WriteLoader, Protocol::ImxSdp);
    // block stays 0 unless writing a loader block fails, so AtBlock is attached only then; if the
    // second of three loader blocks fails, it reports block 2 of 3.
    uint32_t block = 0;
    const aErr err = _transfer_recovery_loader(image, options.port, options.transport, &bootRomId, &block);
    events.StepFinished(Step::WriteLoader, err, Protocol::ImxSdp);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        failure = Fail(err, Step::WriteLoader);
        if (block != 0) {
            failure.AtBlock(Unit::Loader, block, uint32_t(image.FindBlocks(BLOCK_LOADER).size()));
        }
        return overBootRom(failure, options.port);
    }
    ReattachPolicy policy;
    policy.serialNumber = serial;
    policy.usbResetEvery = kUsbResetEvery;
    policy.attempts = kConnectAttempts;
    policy.delayMs = kConnectDelayMs;
    events.StepStarted(Step::Reattach, Protocol::Upgrade);
    failure = reattach(module, policy, serial);
    events.StepFinished(Step::Reattach, failure.code, Protocol::Upgrade);
    // Logs only a bare Reattach failure that has no messages yet.
    if (failure && failure.step == Step::Reattach && failure.messages.empty()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
    }
    return failure;
}

} // namespace

std::unique_ptr<SDPLoader_Interface> DefaultSDPTransport(const std::string& port)
{
    // Comparison is by string content, so any port text other than exactly "USB" selects the
    // serial transport.
    if (port == IMX_USB_PORT) {
        return std::make_unique<HID_SDPLoader>(HID_SDPLoader::DEFAULT_VENDOR, HID_SDPLoader::DEFAULT_PRODUCT);
    }
    return std::make_unique<Serial_SDPLoader>(port);
}

aErr _transfer_recovery_loader(const BirdFile& file, const std::string& port, const SDPTransportFactory& factory,
                               uint64_t* bootRomId, uint32_t* failedBlock)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    // Jumping without a loader in place would start whatever the RAM holds.
    const std::vector<BirdBlock> loaders = file.FindBlocks(BLOCK_LOADER);
    if (loaders.empty()) {
        Log::log(DEBUG_Updater, "No loader block in [%s]\n", file.Path().c_str());
        return aErrParam;
    }
    for (const BirdBlock& block : loaders) {
        if (block.length <= kAddressField) {
            Log::log(DEBUG_Updater, "Loader block without an image in [%s]\n", file.Path().c_str());
            return aErrParam;
        }
    }
    SDPLoader sdp;
    // setLoader receives the new transport; a refused transport or a failed init both give
    // aErrNotReady.
    if (!sdp.setLoader(factory(port)) || sdp.init() != SDPLoader::SDP_OK) {
        return aErrNotReady;
    }
    // The identifier is read before any block is written, so a boot ROM that will not give it gets
    // no loader.
    if (bootRomId != nullptr) {
        uint64_t id = 0;
        if (sdp.getFingerprint(&id) != SDPLoader::SDP_OK) {
            Log::log(DEBUG_Updater, "The boot ROM did not give its unique identifier\n");
            return aErrConnection;
        }
        *bootRomId = id;
    }
    int number = 0;
    for (const BirdBlock& block : loaders) {
        // The image skips the 4-byte address field; the load address itself comes from
        // block.address.
        const std::vector<uint8_t> image(block.data + kAddressField, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
                 static_cast<int>(block.address));
        if (sdp.writeLoader(image, block.address) != SDPLoader::SDP_OK) {
            if (failedBlock != nullptr) {
                *failedBlock = uint32_t(number + 1);
            }
            return aErrConnection;
        }
        ++number;
    }
    uint32_t start = IMX_DEFAULT_START_ADDRESS;
    const std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_START_ADDRESS);
    // The start address is read from the first start block only if that block holds at least 4
    // bytes; otherwise IMX_DEFAULT_START_ADDRESS is kept.
    if (!starts.empty() && starts.front().length >= kAddressField) {
        start = aUEI_RetrieveInt(starts.front().data);
    }
    // aErrNone is returned once the jump has been requested, whatever startLoader reports.
    sdp.startLoader(start);
    return aErrNone;
}

// Moves the recovery loader into an i.MX part through its boot ROM, reaches
// the started loader over USB and reads its identifier. The module that
// answers must carry the identity the boot ROM gave: any other module that
// happens to answer under the default serial number is refused.
Failure ProbeImx(const RecoveryOptions& options, EventSink& events, std::unique_ptr<Recoverer>& out)
{
    // A serial number of 0 in the options means the module default.
    const unsigned serial = options.serialNumber != 0 ? options.serialNumber : MODULE_DEFAULT_SERIAL_NUMBER;
    uint64_t bootRomId = 0;
    Module module(0, uint8_t(0));
    Failure failure = startRecoveryLoader(options, serial, bootRomId, module, events);
    if (failure) {
        return failure.In(Step::Probe);
    }
    uint32_t words[4] = {0, 0, 0, 0};
    failure = readIdentifier(module, words);
    if (!failure && !identifierMatchesBootRom(words, bootRomId)) {
        Log::log(DEBUG_APP, "Boot ROM identifier %016llX, module identifier [ %08X %08X %08X %08X ]\n",
                 static_cast<unsigned long long>(bootRomId), words[0], words[1], words[2], words[3]);
        // Refusing here keeps a different module that answers under the default serial number from
        // being taken for the recovered part.
        failure = Fail(aErrInvalidOption, Step::Probe).Because("another processor identifier").Say(kNotTheModule);
    }
    if (failure) {
        DescribeLink(module, failure);
        return failure;
    }
    // The reset is sent only after the identifier has matched, and the recoverer is made
    // regardless of it.
    if (options.reset) {
        SystemClass system;
        system.init(&module, kSystemIndex);
        system.reset();
    }
    // All four words are kept, and Write later compares them in full.
    out = std::make_unique<ImxRecoverer>(serial, options.ueiBytes, words);
    return {};
}
