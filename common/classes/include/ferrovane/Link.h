// Link: the library's handle on one module's connection. It turns a linkSpec
// into a running link of the link manager (aLink.h), shares it with other
// users of the same module, and carries UEI exchanges and raw command
// packets.
//
// Return codes: every operation returns an aErr. Common ones:
//   aErrConnection  no link is held, or the link is not running (status 2);
//   aErrPacket      a module address of 0 or an odd one; a malformed reply;
//   aErrTimeout     no reply within the wait (UEI_REPLY_TIMEOUT_MS unless
//                   stated), also when the link leaves status 2 meanwhile.
//
// Threads: several threads may run exchanges on one Link at once; replies are
// matched to each waiter by module address, command, option and index.
// connect, disconnect, reset and the set-ups are for one thread at a time.
//
// Ownership: a Link owns one use of its link-manager link, a copy of its
// linkSpec and its name; records handed in are copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ferrovane/aError.h"
#include "ferrovane/aLink.h"
#include "ferrovane/aLinkSpec.h"

namespace Halcyrix::Ferrovane {

constexpr uint32_t UEI_REPLY_TIMEOUT_MS = 1000;
constexpr uint32_t UEI_LONG_BYTES_TIMEOUT_MS = 4000; // byte arrays above UEI_LONG_BYTES
constexpr size_t UEI_LONG_BYTES = 1000;
constexpr uint32_t LINK_CONNECT_TIMEOUT_MS = 2000;
constexpr uint8_t LINK_MAX_RAW_DATA = aPACKET_MAX_DATA - 1; // after the command byte
constexpr size_t LINK_NAME_MAX = 1024;
constexpr uint32_t STORE_OPEN_TIMEOUT_MS = 3000;
constexpr size_t STORE_CHUNK = 25;
constexpr size_t FACTORY_CHUNK = 26;

// Value kind of a UEI exchange.
enum ueiType : uint8_t {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
};

// One UEI exchange: filled by the entity operations for a request, and by the
// reply filters with what the module answered.
struct uei {
    uint8_t module = 0;    // module address
    uint8_t command = 0;   // entity class
    uint8_t option = 0;    // option byte (with the get/set bits on requests)
    uint8_t specifier = 0; // index (0x20 on requests; a reply's error bit)
    uint8_t type = ueiTypeNone;
    uint32_t value = 0;              // 8-, 16- or 32-bit value
    const uint8_t* bytes = nullptr;  // byte array to send (type 5)
    uint8_t* buffer = nullptr;       // byte array received (type 5)
    size_t length = 0;               // bytes to send, or the buffer's capacity
    size_t* received = nullptr;      // count of bytes received so far
    uint8_t sequence = 0;            // next chunk number expected
    bool continues = false;          // the last chunk said more follow
    size_t chunks = 0;               // chunks received
    aErr error = aErrNone;           // what the reply filter found wrong, or the module's code
};

class Link {
public:
    explicit Link(const char* name = "Link");
    Link(const linkSpec& spec, const char* name);
    // Drops the held use of the link (aLink_Destroy) and stops the packet log.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The sharing configuration (default: aRelayConfig_Default()). set is
    // refused with aErrMode while the link is running.
    aErr getConfig(aRelayConfig* config) const;
    aErr setConfig(const aRelayConfig& config);
    // The stored spec: set is refused with aErrBusy while running; get gives
    // aErrNotFound when none is stored, aErrParam for a null output.
    aErr setLinkSpecifier(const linkSpec& spec);
    aErr getLinkSpecifier(linkSpec* spec) const;
    const char* getName() const;

    // Creates the link from the stored spec by its type (USB, TCPIP, SERIAL;
    // client types 4-7 only with sharing enabled, else aErrConfiguration;
    // others aErrMode) and waits up to LINK_CONNECT_TIMEOUT_MS for it to run.
    // aErrConfiguration without a spec; aErrConnection when a link is already
    // held or none could be made; aErrBusy when it is stopping.
    aErr connect();
    // Finds the module (by serial number, or the first of the wanted model
    // for serial number 0; model 0 is any), stores its spec and connects.
    // aErrNotFound when nothing is found. With fallback configured, a USB or
    // TCPIP attempt that fails with aErrNotFound, aErrInitialization or
    // aErrConnection is repeated once through a sharing server, a client one
    // over USB.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    // Uses the same link as other (one more use of it). aErrInitialization
    // when other holds no link.
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    // The link status (aLinkStatus); 8 when no link is held.
    int getStatus() const;
    // Gives the held use back. aErrConnection when none is held.
    aErr disconnect();
    aErr reset();

    // Asks the module for its address (one Sync request; the first empty
    // reply's address). aErrNotReady unless running or when no answer came
    // within UEI_REPLY_TIMEOUT_MS.
    aErr getModuleAddress(uint8_t* address);

    // Sends a UEI request: command, option, specifier, then [subindex and]
    // the value by type (big-endian; byte arrays in chunks). aErrConnection
    // unless running; aErrPacket for module address 0 or odd; aErrParam for
    // another type; the first failed queue operation's code.
    aErr sendUEI(const uei& request);
    aErr sendUEI(const uei& request, uint8_t subindex);

    // Reply filters: match the record's module, command, full option byte and
    // index; stream samples never match. They record into the uei behind
    // reference and run with the FIFO's lock held.
    static bool ueiFilter(const aPacket* packet, void* reference);
    static bool ueiBytesFilter(const aPacket* packet, void* reference);

    // Waits for the reply to a UEI request and records it in *reply (the
    // filter decides what is recorded: by default ueiFilter). The wait is
    // UEI_REPLY_TIMEOUT_MS, or UEI_LONG_BYTES_TIMEOUT_MS for a byte array
    // record longer than UEI_LONG_BYTES. aErrNone when a reply was taken
    // (its error, if any, is in reply->error); aErrTimeout when none came.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                    aPacketFifoFilter filter);
    // Removes queued replies for that entity and option; their number.
    size_t dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // Raw command packet: data = command, then length bytes. aErrParam for a
    // length above LINK_MAX_RAW_DATA or null data with a length; aErrPacket
    // for address 0 or odd; aErrConnection unless running; otherwise the
    // queue's result.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Takes the first packet from address whose first *length data bytes
    // equal match (*length 0: any packet from address), waiting up to
    // timeoutMs. On success *length is its data size and the data bytes are
    // in buffer. aErrOverrun when they don't fit capacity (the packet is
    // taken, buffer untouched); aErrTimeout; aErrPacket for address 0 or
    // odd; aErrParam for null arguments.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer, size_t capacity,
                       uint32_t timeoutMs = UEI_REPLY_TIMEOUT_MS);

    // ---- Store slots (command 4) -------------------------------------------
    //
    // A module's stores hold numbered slots of bytes. Replies name the same
    // sub-command (bit 7 set on failure, the module's code in the reply) and
    // the same store and slot, or the same handle. Opening waits up to
    // STORE_OPEN_TIMEOUT_MS, every other reply UEI_REPLY_TIMEOUT_MS.
    // aErrConnection unless running; aErrTimeout for a missing reply;
    // aErrParam for null arguments.

    // 16-bit capacity / size of a slot; aErrSize for a reply of another size.
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint16_t* capacity);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint16_t* size);
    // Writes length bytes into the slot in chunks of STORE_CHUNK bytes, each
    // confirmed by the module with the 8-bit sum of its bytes (aErrIO when
    // the sum differs), then closes the slot. aErrMedia when the slot can't
    // be opened for writing. The first failure is returned, else the close's.
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length);
    // Reads the slot into buffer: at most capacity bytes, *count how many.
    // aErrOverrun when the slot holds more than capacity (what fits is
    // read); aErrIO when the module sends an empty chunk before the end.
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                         size_t* count);

    // ---- Factory data (command 94) ------------------------------------------
    //
    // selector is 4 bits (aErrParam above 15). Replies name the selector, or
    // the selector + 0x80 on failure with the module's code.

    // Sends the bytes in packets of up to FACTORY_CHUNK bytes, then the total
    // count. aErrSize for a reply of another size.
    aErr setFactoryData(uint8_t address, uint8_t selector, const uint8_t* bytes, size_t length);
    // Receives the data while the module's replies are full, then confirms
    // the count. aErrOverrun when the data would reach capacity; aErrUnknown
    // for a reply without data room.
    aErr getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* count);

    // Stream cache look-up: aErrNotFound for a key no one streams (value
    // streaming is not built); aErrNone or aErrStreamStale with the value.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);

    aErr enablePooledPackets(bool pooled);
    // Records the link's traffic into a text file, one line per packet
    // ("%d %s " length and ">" sent or "<" received, then the bytes).
    // aErrConfiguration without a link; aErrIO when the file can't be made.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // The held link-manager id (0 when none).
    aLinkRef linkId() const;

private:
    struct impl;
    aErr connectWith(aLinkRef reference);
    std::unique_ptr<impl> m_;
};

} // namespace Halcyrix::Ferrovane
