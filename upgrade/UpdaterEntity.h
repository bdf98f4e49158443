// UpdaterEntity: the host side of the upgrade protocol (command 0x5F) for
// one module. Every request and reply is a plain command packet: 0x5F, the
// sub-command, its arguments; numbers big-endian. Replies are awaited for
// UEI_REPLY_TIMEOUT_MS each.
//
//   INIT    0x00                     -> 0x5F 0x00 loadbase(4)
//   DATA    0x01 bytes(1..26)        -> 0x5F 0x01 count
//   LOAD    0x02                     -> 0x5F 0x02 ...
//   PREPARE 0x03 flags address(4)    -> 0x5F 0x07 status blocksize(2)
//   SUM     0x04                     -> 0x5F 0x07 status sum(4)
//   WRITE   0x05 length(2)           -> 0x5F 0x07 status
//   REBOOT  0x06                     (no reply)
//   option 10 of the entity, a byte array of one write block: the
//   alternative to DATA (the "byte-array path").
//
// Results: send errors as they are; no INIT/PREPARE/LOAD reply aErrTimeout;
// no or short DATA/SUM reply, short INIT/PREPARE reply aErrPacket; a status
// other than 0, a sum mismatch, a write block size of 0 aErrInvalidOption;
// a block shorter than its 4 address bytes aErrParam before anything is
// sent. Never throws.
//
// Limits (so a misbehaving module cannot hold the update forever):
//   - a DATA packet whose accepted count differs from what was sent is sent
//     again at most MAX_DATA_RESENDS times, then the transfer ends with
//     aErrPacket;
//   - LoaderReboot waits for the link to drop at most REBOOT_WAIT_PASSES
//     passes of REBOOT_POLL_MS, then goes on (the module rebooted or will;
//     the update sequence checks nothing more), noting it in the log.
// Stale upgrade replies from this module (a reply that came after its wait
// ended) are dropped before each request, so a late reply never answers the
// next step.
//
// An entity lives for one phase of one update and never owns the module.
// Single thread; the link's own threads fill its receive queue.
#pragma once

#include <cstdint>

#include "Events.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"

class UpdaterEntity : public Halcyrix::Ferrovane::EntityClass {
public:
    static constexpr uint8_t cmdUPGRADE = 0x5F;
    static constexpr uint8_t val_UPGRADE_INIT = 0;
    static constexpr uint8_t val_UPGRADE_DATA = 1;
    static constexpr uint8_t val_UPGRADE_LOAD = 2;
    static constexpr uint8_t val_UPGRADE_PREPARE = 3;
    static constexpr uint8_t val_UPGRADE_SUM = 4;
    static constexpr uint8_t val_UPGRADE_WRITE = 5;
    static constexpr uint8_t val_UPGRADE_REBOOT = 6;
    static constexpr uint8_t val_UPGRADE_STATUS = 7;
    static constexpr uint8_t val_UPGRADE_DATA_UEI = 10; // option of the entity
    static constexpr uint32_t DEFAULT_SERIAL_NUMBER = Halcyrix::Ferrovane::MODULE_DEFAULT_SERIAL_NUMBER;
    static constexpr unsigned DATA_CHUNK = 26;      // image bytes per DATA packet
    static constexpr unsigned ADDRESS_BYTES = 4;    // a block's load address
    static constexpr unsigned MAX_DATA_RESENDS = 10;
    static constexpr unsigned REBOOT_POLL_MS = 250;
    static constexpr unsigned REBOOT_WAIT_PASSES = 20; // 5 s
    static constexpr unsigned RECONNECT_ATTEMPTS = 5;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    // Binds to module (not owned) as entity 0x5F/index. verify: check each
    // block transfer's sum; noWait: LoaderReboot does not wait for the link
    // to drop. Clears the byte-array path.
    void init(Halcyrix::Ferrovane::Module* module, unsigned char index, bool verify, bool noWait);

    aErr LoaderInit();
    // block: the 4 address bytes, then the image; length counts both.
    aErr TransferPrepare(unsigned char const* block, unsigned int length, unsigned char flags,
                         unsigned short& blockSize);
    aErr LoaderTransfer(unsigned char const* block, unsigned int length);
    // LOAD; when no reply comes the module most likely restarted into its
    // loader: reconnect (the same link specification, then the default
    // serial number on the same transport) and await the reply there. A
    // failed reconnection or reply is aErrTimeout.
    aErr LoaderStart();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    // Reports the bytes of the block as Progress events of step
    // WriteFirmware (Begin, one Update per write block, End).
    aErr FirmwareTransfer(unsigned char const* block, unsigned int length, unsigned short blockSize,
                          EventSink& events);
    aErr FirmwareWrite(unsigned int length);
    // Reports the wait for the link to drop as Waiting events of step
    // Attach (one per pass, then End).
    aErr LoaderReboot(EventSink& events);

    bool usesUEIData() const { return useUEIData; }
    // Write blocks of the last FirmwareTransfer that were sent and
    // committed: the failing one, if any, is the next.
    unsigned WriteBlocksDone() const { return writeBlocksDone; }

private:
    aErr _block_transfer(unsigned char const* data, unsigned int length, unsigned int& blocks);
    aErr _block_transfer_uei_helper(unsigned char const* data, unsigned int length, unsigned int& blocks,
                                    unsigned int& sum);
    aErr _reconnect(unsigned int delayMs);
    // Sends 0x5F, sub, args after dropping stale upgrade replies.
    aErr request(uint8_t sub, const uint8_t* args, uint8_t length);
    // Awaits 0x5F sub; *size gets the reply's data size.
    aErr await(uint8_t sub, uint8_t* reply, uint8_t* size);
    void dropStaleReplies();

    Halcyrix::Ferrovane::Module* targetModule = nullptr;
    bool verifySum = true;
    bool noLinkDropWait = false;
    bool useUEIData = false;
    unsigned writeBlocksDone = 0;
};
