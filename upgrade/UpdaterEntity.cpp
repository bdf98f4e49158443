/*
 * Drives the host side of the upgrade command on one module. request and await frame every
 * exchange, and the public steps chain them into INIT, PREPARE, DATA or byte-array transfers, SUM
 * checks, WRITE commits, LOAD and REBOOT. Each request first drains late upgrade replies from this
 * module out of the link's queue, so each await sees only the answer to its own request.
 * FirmwareTransfer splits a block into write blocks, sends each through _block_transfer and
 * commits it with FirmwareWrite. LoaderStart falls back to _reconnect when LOAD gets no answer.
 * init must run before any step.
 */
#include "UpdaterEntity.h"

#include <algorithm>

#include "Log.h"
#include "ferrovane/aLink.h"
#include "ferrovane/aPacket.h"
#include "ferrovane/aThread.h"

using namespace Halcyrix::Ferrovane;

namespace {

// Minimum reply data sizes are two bytes of command and sub-command, then the payload. For
// example, INIT is 2 + 4 load-base bytes = 6, PREPARE is 2 + status + 2 block-size bytes = 5, and
// SUM is 2 + status + 4 sum bytes = 7.
constexpr uint8_t kInitReplyMin = 6;
constexpr uint8_t kPrepareReplyMin = 5;
constexpr uint8_t kDataReplyMin = 3;
constexpr uint8_t kSumReplyMin = 7;
constexpr uint8_t kWriteReplyMin = 3;
// Status assumed when WRITE gets no reply or one too short to hold a status, so that case fails
// like any nonzero status.
constexpr uint8_t kStatusFailed = 0xFF;
constexpr unsigned kStartReconnectDelayMs = 500; // the longest pause; the first is kFirstReconnectDelayMs
constexpr unsigned kFirstReconnectDelayMs = 50;

// Passed through aLink_DrainPackets as an opaque reference; it lives on dropStaleReplies' stack
// only for the drain call.
struct StaleFilter {
    uint8_t address;
};

// Drain predicate: a packet is stale when it comes from this module's address and its first data
// byte is the upgrade command, whatever its sub-command. Packets of other commands or modules stay
// queued.
bool isStaleUpgradeReply(const aPacket* packet, void* reference)
{
    const auto* filter = static_cast<const StaleFilter*>(reference);
    return packet->address == filter->address && packet->dataSize >= 1 && packet->data[0] == UpdaterEntity::cmdUPGRADE;
}

} // namespace

void UpdaterEntity::init(Module* module, unsigned char index, bool verify, bool noWait)
{
    targetModule = module;
    verifySum = verify;
    noLinkDropWait = noWait;
    useUEIData = false;
    EntityClass::init(module, cmdUPGRADE, index);
}

void UpdaterEntity::dropStaleReplies()
{
    // With no link there is nothing queued to drop, so the caller goes on without draining.
    Link* l = link();
    if (l == nullptr) {
        return;
    }
    StaleFilter filter{moduleAddress()};
    const size_t dropped = aLink_DrainPackets(l->linkId(), isStaleUpgradeReply, &filter);
    if (dropped > 0) {
        Log::log(DEBUG_Network, "NETWORK: dropped %zu late upgrade replies\n", dropped);
    }
}

// Builds the packet data as sub-command then arguments, and sends length + 1 bytes under
// cmdUPGRADE. For example, PREPARE sends 1 + 5 = 6 bytes.
aErr UpdaterEntity::request(uint8_t sub, const uint8_t* args, uint8_t length)
{
    uint8_t data[aPACKET_MAX_DATA] = {sub};
    // Refuses arguments that would not fit one packet's data together with the command and
    // sub-command bytes. This happens before anything is drained or sent.
    if (length + 2u > aPACKET_MAX_DATA) {
        return aErrParam;
    }
    // With length 0 nothing is copied, which is how INIT, LOAD, SUM and REBOOT pass a null args.
    std::copy(args, args + length, data + 1);
    dropStaleReplies();
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), data);
}

aErr UpdaterEntity::await(uint8_t sub, uint8_t* reply, uint8_t* size)
{
    // On entry *size is the length of this two-byte match prefix, so only a reply starting with
    // 0x5F and this sub-command is taken. reply[2] onward is then the payload.
    const uint8_t match[2] = {cmdUPGRADE, sub};
    *size = sizeof(match);
    return receivePacket(match, size, reply, aPACKET_MAX_DATA);
}

aErr UpdaterEntity::LoaderInit()
{
    Log::log(DEBUG_Network, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr err = request(val_UPGRADE_INIT, nullptr, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t size = 0;
    err = await(val_UPGRADE_INIT, reply, &size);
    if (err != aErrNone) {
        return err;
    }
    // A reply without the full 4-byte load base is refused rather than read past its end.
    if (size < kInitReplyMin) {
        return aErrPacket;
    }
    // The load base is only logged; callers get nothing from INIT besides the result code.
    const uint32_t base = aUEI_RetrieveInt(reply + 2);
    Log::log(DEBUG_Network, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(unsigned char const* block, unsigned int length, unsigned char flags,
                                    unsigned short& blockSize)
{
    // Checked before anything is sent, so nothing goes to the module for a block too short to hold
    // its address.
    if (block == nullptr || length < ADDRESS_BYTES) {
        Log::log(0, "NETWORK: refused a block of %u bytes: shorter than its address\n", length);
        return aErrParam;
    }
    const uint32_t address = aUEI_RetrieveInt(block);
    Log::log(DEBUG_Network, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, int(blockSize));
    Log::log(DEBUG_Network, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network, "NETWORK: Address: %d\n", int(address));
    // The four address bytes follow the flags byte, forwarded unchanged in the order they sit in
    // the block.
    const uint8_t args[5] = {flags, block[0], block[1], block[2], block[3]};
    aErr err = request(val_UPGRADE_PREPARE, args, sizeof(args));
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t size = 0;
    // PREPARE is answered under the STATUS sub-command, not under PREPARE's own.
    err = await(val_UPGRADE_STATUS, reply, &size);
    if (err != aErrNone) {
        return err;
    }
    if (size < kPrepareReplyMin) {
        Log::log(0, "NETWORK: short PREPARE reply (%u bytes)\n", unsigned(size));
        return aErrPacket;
    }
    // reply[2] is the status; any nonzero value refuses the block before the block size is read.
    if (reply[2] != 0) {
        Log::log(DEBUG_Network, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // Block size comes from reply bytes 3 and 4. In the protocol's big-endian order, 0x02 0x00
    // gives 512.
    const unsigned short size16 = aUEI_RetrieveShort(reply + 3);
    if (size16 == 0) {
        // No write could ever make progress.
        Log::log(0, "NETWORK: module asked for a write block size of 0\n");
        return aErrInvalidOption;
    }
    // blockSize is written only here, so on any failure the caller keeps the value it passed in.
    blockSize = size16;
    Log::log(DEBUG_Network, "NETWORK: Loader validated firmware init [%d block size]\n", int(blockSize));
    return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(unsigned char const* block, unsigned int length)
{
    if (block == nullptr || length < ADDRESS_BYTES) {
        Log::log(0, "NETWORK: refused a block of %u bytes: shorter than its address\n", length);
        return aErrParam;
    }
    Log::log(DEBUG_Network, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(block),
             int(length - ADDRESS_BYTES));
    unsigned int blocks = 0;
    // Sends only the image after the address; the chunk count it fills is not kept.
    return _block_transfer(block + ADDRESS_BYTES, length - ADDRESS_BYTES, blocks);
}

// Returns aErrNone only once every byte was accepted and, with verifySum, the module's byte sum
// matched. blocks grows by one per accepted DATA chunk, or is set to 1 by the byte-array path. sum
// covers only this call's bytes, using unsigned 32-bit addition that wraps.
aErr UpdaterEntity::_block_transfer(unsigned char const* data, unsigned int length, unsigned int& blocks)
{
    Log::log(DEBUG_Network, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    unsigned int remaining = length;
    aErr error = aErrNone;
    // The byte-array path sends everything at once and sets remaining to 0, so the DATA loop is
    // skipped and only the SUM check may follow.
    if (useUEIData) {
        error = _block_transfer_uei_helper(data, length, blocks, sum);
        if (error != aErrNone) {
            return error;
        }
        Log::log(DEBUG_Network, "\nNETWORK: accepted %d bytes \n", int(length));
        remaining = 0;
    }
    unsigned resends = 0;
    while (remaining > 0 && error == aErrNone) {
        // At most DATA_CHUNK bytes go in each packet; for example, 60 bytes go as 26, 26 and 8.
        const unsigned n = std::min(remaining, DATA_CHUNK);
        Log::log(DEBUG_Network, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
        aErr err = request(val_UPGRADE_DATA, data, static_cast<uint8_t>(n));
        if (err != aErrNone) {
            Log::log(DEBUG_Network, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(err));
            return err;
        }
        uint8_t reply[aPACKET_MAX_DATA] = {};
        uint8_t size = 0;
        // A missing or short reply ends the transfer with aErrPacket, and the chunk is not resent.
        if (await(val_UPGRADE_DATA, reply, &size) != aErrNone || size < kDataReplyMin) {
            Log::log(DEBUG_Network, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            error = aErrPacket;
            break;
        }
        // A chunk counts only when the module reports exactly n bytes accepted, and only then is
        // it added to the sum and the cursor advanced. Otherwise the same chunk is sent again on
        // the next pass.
        if (reply[2] == n) {
            for (unsigned i = 0; i < n; ++i) {
                sum += data[i];
            }
            data += n;
            remaining -= n;
            blocks += 1;
            // resends counts consecutive mismatches for the current chunk only, so the limit
            // applies per chunk.
            resends = 0;
            Log::log(DEBUG_Network, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n), int(remaining),
                     int(length));
        } else {
            Log::log(DEBUG_Network, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(reply[2]),
                     int(n));
            // The eleventh consecutive mismatch (the first send plus ten resends) ends the loop
            // with aErrPacket.
            if (++resends > MAX_DATA_RESENDS) {
                Log::log(0, "\nNETWORK: module kept accepting a different count; gave up after %u resends\n",
                         MAX_DATA_RESENDS);
                error = aErrPacket;
            }
        }
    }
    Log::log(DEBUG_Network, "\nNETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
    // Checked once per call, after all chunks; a failed transfer skips it and keeps its own error.
    if (error == aErrNone && verifySum) {
        Log::log(DEBUG_Network, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
        request(val_UPGRADE_SUM, nullptr, 0);
        uint8_t reply[aPACKET_MAX_DATA] = {};
        uint8_t size = 0;
        if (await(val_UPGRADE_STATUS, reply, &size) != aErrNone || size < kSumReplyMin) {
            Log::log(DEBUG_Network, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
            return aErrPacket;
        }
        const uint8_t status = reply[2];
        const uint32_t moduleSum = aUEI_RetrieveInt(reply + 3);
        // A nonzero status, or a sum that differs from the host's byte sum, fails with
        // aErrInvalidOption. For example, bytes 0x01 0x02 0xFF give 0x102 to compare.
        if (status != 0 || moduleSum != sum) {
            Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
            error = aErrInvalidOption;
        } else {
            Log::log(DEBUG_Network, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                     moduleSum, int(blocks));
        }
    }
    return error;
}

aErr UpdaterEntity::_block_transfer_uei_helper(unsigned char const* data, unsigned int length, unsigned int& blocks,
                                               unsigned int& sum)
{
    Log::log(DEBUG_Network, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
    // setUEIBytes does not go through request, so stale replies are drained here explicitly.
    dropStaleReplies();
    const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    // The byte sum over the same bytes is kept for the SUM check that _block_transfer may run
    // afterwards.
    for (unsigned i = 0; i < length; ++i) {
        sum += data[i];
    }
    blocks = 1;
    return aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(unsigned char const* block, unsigned int length, unsigned short blockSize,
                                     EventSink& events)
{
    // Reset before the argument checks, so a refused call reports zero committed write blocks.
    writeBlocksDone = 0;
    if (block == nullptr || length < ADDRESS_BYTES) {
        Log::log(0, "NETWORK: refused a block of %u bytes: shorter than its address\n", length);
        return aErrParam;
    }
    // A block size of 0 would never shrink remaining, so it is refused up front.
    if (blockSize == 0) {
        Log::log(0, "NETWORK: refused a write block size of 0\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(block),
             int(length - ADDRESS_BYTES));
    unsigned int remaining = length - ADDRESS_BYTES;
    const unsigned char* cursor = block + ADDRESS_BYTES;
    unsigned int count = 0;
    aErr error = aErrNone;
    Log::SetTimestamped(false);
    // Progress totals use length, which includes the 4 address bytes, while remaining excludes
    // them. For example, length 1028 with blockSize 512 gives Updates at 516 and 1028.
    events.Progress(Step::WriteFirmware, Event::Phase::Begin, 0, length);
    while (remaining > 0 && error == aErrNone) {
        const unsigned n = std::min<unsigned>(remaining, blockSize);
        // Each write block is sent in full (as DATA chunks or one byte-array write) and then
        // committed by FirmwareWrite. The first failure in either ends the loop with that error.
        error = _block_transfer(cursor, n, count);
        if (error == aErrNone) {
            remaining -= n;
            cursor += n;
            count += 1;
            events.Progress(Step::WriteFirmware, Event::Phase::Update, length - remaining, length);
            Log::log(DEBUG_Network, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n), int(remaining),
                     int(length));
            // Progress has already counted these bytes before the commit; only a successful WRITE
            // adds to writeBlocksDone.
            error = FirmwareWrite(n);
            if (error == aErrNone) {
                ++writeBlocksDone;
            }
        }
    }
    events.Progress(Step::WriteFirmware, Event::Phase::End, length - remaining, length);
    Log::log(DEBUG_Network, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
    if (error != aErrNone) {
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    }
    return error;
}

aErr UpdaterEntity::FirmwareWrite(unsigned int length)
{
    Log::log(DEBUG_Network, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", int(length));
    // Length goes as two big-endian bytes, only its low 16 bits; for example, 512 goes as 0x02
    // 0x00.
    const uint8_t args[2] = {uint8_t(length >> 8), uint8_t(length)};
    aErr err = request(val_UPGRADE_WRITE, args, sizeof(args));
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err), aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t size = 0;
    uint8_t status = kStatusFailed;
    if (await(val_UPGRADE_STATUS, reply, &size) == aErrNone && size >= kWriteReplyMin) {
        status = reply[2];
    }
    if (status != 0) {
        Log::log(DEBUG_Network, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart()
{
    Log::log(DEBUG_Network, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = request(val_UPGRADE_LOAD, nullptr, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t size = 0;
    // An answer on the current link finishes LOAD with no reconnection.
    if (await(val_UPGRADE_LOAD, reply, &size) == aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // With no answer, reconnect with pauses of kStartReconnectDelayMs, then wait once more for the
    // LOAD reply on the new link. A failure in either is reported as aErrTimeout, whatever the
    // underlying error.
    err = _reconnect(kStartReconnectDelayMs);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = await(val_UPGRADE_LOAD, reply, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

aErr UpdaterEntity::_reconnect(unsigned int delayMs)
{
    // aErrResource when init never bound a module; otherwise the result of the last round.
    if (targetModule == nullptr) {
        return aErrResource;
    }
    // The transport the module was reached on; a shared (client) link is
    // looked for again over USB.
    linkSpec spec{};
    linkType transport = USB;
    // Only a link whose specification reads TCPIP keeps TCPIP. Every other type, and a failed
    // read, searches over USB.
    if (targetModule->getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP) {
        transport = TCPIP;
    }
    // Captured by reference so the observer's attempt log gains the suffix during the second
    // round.
    const char* kind = "";
    ReattachPolicy policy;
    policy.attempts = RECONNECT_ATTEMPTS;
    policy.delayMs = delayMs;
    policy.firstDelayMs = kFirstReconnectDelayMs;
    policy.transport = transport;
    // Logs each attempt as k of RECONNECT_ATTEMPTS and each miss with the pause length. Other
    // steps are ignored.
    policy.observer = [&kind, delayMs](ReattachPolicy::Step step, unsigned k) {
        if (step == ReattachPolicy::Step::Attempt) {
            Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect%s. Attempt: %d of %d\n", kind, int(k),
                     int(RECONNECT_ATTEMPTS));
        } else if (step == ReattachPolicy::Step::Missed) {
            Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
        }
    };
    // The same link specification first, then the loader's default serial
    // number on the same transport.
    policy.sameLink = true;
    // Each round makes up to RECONNECT_ATTEMPTS attempts. In this first round serialNumber is 0
    // and defaultSerial is off, so only the same link is tried again.
    aErr err = targetModule->reattach(policy);
    if (err != aErrNone) {
        kind = " DEFAULT sn";
        policy.sameLink = false;
        // Same link is now off and serialNumber is still 0, so the second round searches only by
        // the default serial number.
        policy.defaultSerial = true;
        err = targetModule->reattach(policy);
    }
    if (err == aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
    }
    return err;
}

aErr UpdaterEntity::CheckUEIDataSupport()
{
    if (targetModule == nullptr) {
        return aErrResource;
    }
    constexpr uint8_t kSetFlags = 0x80;
    // Asks whether option val_UPGRADE_DATA_UEI of this entity supports the access given by
    // kSetFlags. Only aErrNone switches transfers to the byte-array path; any other result leaves
    // DATA packets in use.
    const aErr err = targetModule->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), kSetFlags);
    Log::log(DEBUG_Network, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
    if (err == aErrNone) {
        useUEIData = true;
    }
    return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport()
{
    if (targetModule == nullptr) {
        return aErrResource;
    }
    constexpr uint32_t kPooledPacketsBit = 1u << 31;
    SystemClass system;
    system.init(targetModule, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network, "NETWORK: Protocol Version: %d Error: %d\n", int32_t(features), int(err));
    // Without the bit, the feature read's own result is returned (aErrNone when the read worked)
    // and the link is left unchanged. With the bit, the result of enabling pooled packets is
    // returned, or aErrConnection when the module has no link.
    if (err == aErrNone && (features & kPooledPacketsBit) != 0) {
        Link* l = targetModule->getLink();
        return l != nullptr ? l->enablePooledPackets(true) : aErrConnection;
    }
    return err;
}

aErr UpdaterEntity::LoaderReboot(EventSink& events)
{
    Log::log(DEBUG_Network, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    // A send failure becomes the result, but the wait below still runs, so Attach events are
    // emitted either way.
    aErr result = request(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_Network, "NETWORK: Error sending Loader REBOOT\n");
    }
    unsigned passes = 0;
    // Polls every REBOOT_POLL_MS for up to REBOOT_WAIT_PASSES passes (20 × 250 ms = 5 s). If the
    // link is already down or there is no module, the loop is skipped and only End is reported.
    while (targetModule != nullptr && targetModule->isConnected()) {
        if (passes == REBOOT_WAIT_PASSES) {
            Log::log(0, "NETWORK: link still up %u ms after REBOOT; going on\n", REBOOT_WAIT_PASSES * REBOOT_POLL_MS);
            break;
        }
        ++passes;
        aTime_MSSleep(REBOOT_POLL_MS);
        events.Waiting(Step::Attach, Event::Phase::Update);
        Log::log(DEBUG_Network, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network, "Rebooting Device\n");
        // With noLinkDropWait at most one pass runs before going on.
        if (noLinkDropWait) {
            break;
        }
    }
    events.Waiting(Step::Attach, Event::Phase::End);
    return result;
}
