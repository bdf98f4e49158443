/*
 * Runs the steps of an upgrade on one module. ValidateImage checks the image against the module's
 * identity, and WriteLoader sends the loader blocks and then LOAD. ReattachAfterLoader waits for
 * the link to drop and finds the module again, and CheckSameModule compares identities read by
 * ReadIdentity before and after. WriteFirmware sends the firmware blocks and then REBOOT. Each
 * step reports through the caller's EventSink and returns a Failure that is empty on success,
 * otherwise carrying the error, the step and, where known, the block and the link.
 */
#include "UpgradeSteps.h"

#include <cstdio>
#include <vector>

#include "Log.h"
#include "UpdaterStore.h"
#include "UpdaterEntity.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/aDefs.h"
#include "ferrovane/aThread.h"

using namespace Halcyrix::Ferrovane;

namespace {

constexpr size_t kTextSize = 64;
constexpr unsigned kLoaderDropPollMs = 20;
// On a direct link, every third reattach attempt resets the USB context, matching the count in the
// UsbReset log message.
constexpr unsigned kUsbResetEvery = 3;
constexpr unsigned kIdentityRetryMs = 100;

// Reads the address bytes in memory order, so an address kept in network order prints most
// significant byte first. For example, bytes C0 A8 00 01 print as 192.168.0.1.
std::string dotted(uint32_t networkOrder)
{
    const auto* octet = reinterpret_cast<const unsigned char*>(&networkOrder);
    char text[kTextSize];
    snprintf(text, sizeof text, "%d.%d.%d.%d", octet[0], octet[1], octet[2], octet[3]);
    return text;
}

// One loader block: PREPARE (a time-out is tolerated), then the transfer.
aErr writeLoaderBlock(UpdaterEntity& entity, const BirdBlock& block)
{
    unsigned short blockSize = 0;
    aErr status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    // A PREPARE time-out is tolerated and the transfer still goes, while any other PREPARE error
    // ends the block. The block size it returns is not used for loader blocks.
    if (status != aErrNone && status != aErrTimeout) {
        Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(status), aError_GetErrorText(status));
        return status;
    }
    status = entity.LoaderTransfer(block.data, block.length);
    if (status != aErrNone) {
        Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(status), aError_GetErrorText(status));
    }
    return status;
}

// LOAD: the module restarts into the loader it was given.
Failure detach(UpdaterEntity& entity, EventSink& events)
{
    events.StepStarted(Step::Detach, Protocol::Upgrade);
    aErr status = entity.LoaderStart();
    // A LOAD time-out counts as success, so the Detach step finishes with aErrNone and the caller
    // moves on to reattaching.
    if (status == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        status = aErrNone;
    }
    events.StepFinished(Step::Detach, status, Protocol::Upgrade);
    if (status == aErrNone) {
        return {};
    }
    char text[kTextSize * 2];
    snprintf(text, sizeof text, "Error starting loader [%d, %s]", int(status), aError_GetErrorText(status));
    return Fail(status, Step::Detach).Say(text);
}

// One firmware block, up to FIRMWARE_ATTEMPTS attempts.
Failure writeFirmwareBlock(UpdaterEntity& entity, const BirdBlock& block, uint32_t number, uint32_t total,
                           EventSink& events)
{
    aErr status = aErrNone;
    // Only a transfer failure is retried, and each retry sends PREPARE again and the whole block
    // from its start. A PREPARE failure returns at once.
    for (unsigned attempt = 0; attempt < FIRMWARE_ATTEMPTS; ++attempt) {
        events.BlockStarted(Step::WriteFirmware, Unit::Firmware, number, total, block.length, attempt);
        unsigned short blockSize = 0;
        status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (status != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(status),
                     aError_GetErrorText(status));
            return Fail(status, Step::WriteFirmware).AtBlock(Unit::Firmware, number, total).Because("PREPARE");
        }
        status = entity.FirmwareTransfer(block.data, block.length, blockSize, events);
        if (status == aErrNone) {
            return {};
        }
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(status), aError_GetErrorText(status));
    }
    Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
    // The part is the write block that failed on the last attempt; for example, with two write
    // blocks committed, it is part 3.
    return Fail(status, Step::WriteFirmware)
        .AtBlock(Unit::Firmware, number, total)
        .AtPart(entity.WriteBlocksDone() + 1);
}

} // namespace

Failure ValidateImage(const BirdFile& bird, Module& module, unsigned serialNumber)
{
    // An image with no blocks fails with aErrSize before the module is asked anything.
    if (bird.BlockCount() == 0) {
        return Fail(aErrSize, Step::Validate);
    }
    // The image's own serial number is checked only when the image has no serial offsets. The
    // module's serial number is checked below either way.
    if (!bird.HasSerialOffsets() && !bird.ValidateSerialNumber(serialNumber)) {
        return Fail(aErrInvalidOption, Step::Validate).Because("the image is for serial number " +
                                                               UpdaterStore::SerialName(bird.GetSerialNumber()));
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    const aErr serialErr = system.getSerialNumber(&serial);
    // A failed read reports its own error as "no serial number". A read that differs reports
    // aErrInvalidOption and the serial number the module gave.
    if (serialErr != aErrNone || serial != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", int(serialErr));
        return Fail(serialErr != aErrNone ? serialErr : aErrInvalidOption, Step::Validate)
            .Because(serialErr != aErrNone ? "no serial number"
                                           : "the module answers as " + UpdaterStore::SerialName(serial));
    }
    uint8_t model = 0;
    const aErr modelErr = system.getModel(&model);
    // On a failed model read the name is empty and the failure carries the read error rather than
    // aErrInvalidOption.
    const char* name = modelErr == aErrNone ? aDefs_GetModelName(model) : "";
    if (modelErr != aErrNone || !bird.ValidateModel(name)) {
        char text[kTextSize * 4];
        snprintf(text, sizeof text, "Connected device model and Bird file model do not match [%s] (%d)", name,
                 int(modelErr));
        return Fail(modelErr != aErrNone ? modelErr : aErrInvalidOption, Step::Validate).Say(text);
    }
    return {};
}

Failure WriteLoader(Module& module, const BirdFile& bird, EventSink& events)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    // INIT runs before StepStarted, so an INIT failure returns with no WriteLoader events.
    aErr status = entity.LoaderInit();
    if (status != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(status), aError_GetErrorText(status));
        return Fail(status, Step::WriteLoader).Because("INIT");
    }
    events.StepStarted(Step::WriteLoader, Protocol::Upgrade);
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_LOADER);
    const uint32_t total = uint32_t(blocks.size());
    events.Progress(Step::WriteLoader, Event::Phase::Begin);
    uint32_t transferred = 0;
    uint64_t bytes = 0;
    for (const BirdBlock& block : blocks) {
        events.BlockStarted(Step::WriteLoader, Unit::Loader, transferred + 1, total, block.length);
        status = writeLoaderBlock(entity, block);
        if (status != aErrNone) {
            break; // an incomplete loader must never be started
        }
        bytes += block.length;
        ++transferred;
    }
    // Counts only blocks written in full; a failing block is reported as transferred + 1 of total.
    events.Transferred(Step::WriteLoader, Unit::Loader, transferred, bytes);
    events.Progress(Step::WriteLoader, Event::Phase::End);
    events.StepFinished(Step::WriteLoader, status, Protocol::Upgrade);
    if (status != aErrNone) {
        return Fail(status, Step::WriteLoader).AtBlock(Unit::Loader, transferred + 1, total);
    }
    // LOAD goes only after every loader block was written; with no loader blocks it follows INIT
    // directly.
    return detach(entity, events);
}

Failure ReattachAfterLoader(Module& module, linkType transport, bool indirect, unsigned serialNumber,
                            EventSink& events)
{
    // Polls every kLoaderDropPollMs until the link drops or LOADER_DROP_WAIT_MS has passed.
    for (unsigned waited = 0; module.isConnected() && waited < LOADER_DROP_WAIT_MS; waited += kLoaderDropPollMs) {
        aTime_MSSleep(kLoaderDropPollMs);
    }
    // A link still up after the wait counts as success, with no Reattach events.
    if (module.isConnected()) {
        return {};
    }
    events.StepStarted(Step::Reattach, Protocol::Upgrade);
    ReattachPolicy policy;
    policy.sameLink = true;
    policy.transport = transport;
    // Indirect links only retry the same link. Direct links also search by the given serial number
    // and then by the default one, resetting the USB context every kUsbResetEvery attempts.
    policy.serialNumber = indirect ? 0 : serialNumber;
    policy.defaultSerial = !indirect;
    policy.usbResetEvery = indirect ? 0 : kUsbResetEvery;
    policy.attempts = REATTACH_ATTEMPTS;
    policy.delayMs = REATTACH_DELAY_MS;
    // The same link at once and then at short, growing pauses: a module back
    // from a restart is found within about one pause of its return. The
    // searches, which cost a whole discovery window when nothing answers,
    // only once it has been away for a while.
    policy.firstDelayMs = REATTACH_FIRST_DELAY_MS;
    policy.searchFrom = REATTACH_SEARCH_FROM;
    policy.searchEvery = REATTACH_SEARCH_EVERY;
    // Installs the observer that logs USB resets, replacing any observer set before on this
    // policy.
    LogUsbResets(policy);
    const aErr err = module.reattach(policy);
    events.StepFinished(Step::Reattach, err, Protocol::Upgrade);
    if (err != aErrNone) {
        Failure failure = Fail(err, Step::Reattach).Because("the module did not come back in its loader");
        DescribeLink(module, failure);
        return failure;
    }
    return {};
}

ModuleIdentity ReadIdentity(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    ModuleIdentity identity;
    bool serialRead = false;
    bool modelRead = false;
    // Retries every kIdentityRetryMs, up to IDENTITY_ATTEMPTS times. The short-circuit || skips a
    // value already read; for example, a serial read on the first try is not read again on the
    // second, where only the model is asked.
    for (unsigned attempt = 0; attempt < IDENTITY_ATTEMPTS && !(serialRead && modelRead); ++attempt) {
        if (attempt > 0) {
            aTime_MSSleep(kIdentityRetryMs);
        }
        serialRead = serialRead || system.getSerialNumber(&identity.serial) == aErrNone;
        modelRead = modelRead || system.getModel(&identity.model) == aErrNone;
    }
    // Known only when both were read; a partial identity counts as unknown.
    identity.known = serialRead && modelRead;
    return identity;
}

Failure CheckSameModule(Module& module, unsigned serialNumber, const ModuleIdentity& before)
{
    // With no identity from before the loader there is nothing to compare, so the check passes.
    if (!before.known) {
        Log::log(DEBUG_Updater, "Module identity unknown before the loader; not compared after reconnecting.\n");
        return {};
    }
    const ModuleIdentity after = ReadIdentity(module);
    // The module may answer with the expected serial number or the loader's default one. The model
    // must match the one read before the loader.
    const bool serialOk = after.serial == serialNumber || after.serial == UpdaterEntity::DEFAULT_SERIAL_NUMBER;
    if (after.known && serialOk && after.model == before.model) {
        return {};
    }
    // An identity that cannot be read after reconnecting fails with aErrTimeout; a readable but
    // different one fails with aErrDuplicate.
    Failure failure = Fail(after.known ? aErrDuplicate : aErrTimeout, Step::Reattach);
    DescribeLink(module, failure);
    if (!after.known) {
        return failure.Sayf("The reconnected module does not say who it is (expected serial number [%08X], model "
                            "%s); stopping before any firmware is sent",
                            serialNumber, aDefs_GetModelName(before.model));
    }
    return failure.Sayf("The reconnected module is another one: expected serial number [%08X], model %s; found "
                        "[%08X], model %s; stopping before any firmware is sent",
                        serialNumber, aDefs_GetModelName(before.model), after.serial,
                        aDefs_GetModelName(after.model));
}

Failure WriteFirmware(Module& module, const BirdFile& bird, bool indirect, bool ueiBytes, EventSink& events)
{
    UpdaterEntity entity;
    // noWait follows indirect, so on an indirect link LoaderReboot makes at most one pass waiting
    // for the link to drop.
    entity.init(&module, 0, true, indirect);
    // The byte-array path is used only when asked for and supported. Pooled packets are tried only
    // in that case, and their result is ignored.
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) {
        entity.CheckPooledPacketsSupport();
    }
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.Path().c_str());
    events.StepStarted(Step::WriteFirmware, Protocol::Upgrade);
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_FIRMWARE);
    const uint32_t total = uint32_t(blocks.size());
    Failure failure;
    uint32_t transferred = 0;
    uint64_t bytes = 0;
    // Blocks go in image order, and the first failing block stops the step before later blocks are
    // sent.
    for (const BirdBlock& block : blocks) {
        failure = writeFirmwareBlock(entity, block, transferred + 1, total, events);
        if (failure) {
            break;
        }
        bytes += block.length;
        ++transferred;
    }
    events.Transferred(Step::WriteFirmware, Unit::Firmware, transferred, bytes);
    events.StepFinished(Step::WriteFirmware, failure.code, Protocol::Upgrade);
    if (failure) {
        return failure;
    }
    // REBOOT runs only after every firmware block succeeded.
    events.StepStarted(Step::Attach, Protocol::Upgrade);
    const aErr status = entity.LoaderReboot(events);
    events.StepFinished(Step::Attach, status, Protocol::Upgrade);
    return status == aErrNone ? Failure{} : Fail(status, Step::Attach).Because("REBOOT");
}

void DescribeLink(const Module& module, Failure& failure)
{
    linkSpec spec{};
    // With no readable link specification the failure is left without a link.
    if (module.getLinkSpecifier(&spec) != aErrNone) {
        return;
    }
    std::string via;
    // A router is named only when its serial number is set and differs from the module's own.
    if (spec.routerSerialNumber != 0 && spec.routerSerialNumber != spec.serialNumber) {
        via = " via router " + UpdaterStore::SerialName(spec.routerSerialNumber);
    }
    // Client link types are described the same as the direct ones; other types leave the failure
    // without a link.
    switch (spec.type) {
    case USB:
    case CLIENT_USB: failure.Over("USB", UpdaterStore::SerialName(spec.serialNumber) + via); break;
    case TCPIP:
    case CLIENT_TCPIP: failure.Over("TCPIP", dotted(spec.t.ip.ipAddress) + via); break;
    case SERIAL:
    case CLIENT_SERIAL: failure.Over("serial", std::string(spec.t.serial.portName) + via); break;
    default: break;
    }
}

void LogUsbResets(ReattachPolicy& policy)
{
    // Only UsbReset steps are logged; every other step passes silently.
    policy.observer = [](ReattachPolicy::Step step, unsigned) {
        if (step == ReattachPolicy::Step::UsbReset) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        }
    };
}

Failure KeepLinkPrivate(Module& module)
{
    // Starts from the default relay configuration, turns relaying and its fallback off and sets
    // localOnly before applying it. A refused set fails at step Open.
    aRelayConfig config = aRelayConfig_Default();
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    const aErr result = module.setConfig(config);
    if (result != aErrNone) {
        return Fail(result, Step::Open).Say("Failed to SET network configuration");
    }
    return {};
}
