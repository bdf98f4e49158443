// Link: module store slots (command 4) and factory data (command 94).
#include "ferrovane/Link.h"

#include <algorithm>
#include <cstring>

namespace Halcyrix::Ferrovane {
namespace {

// Reads and writes module store slots and factory data over a Link, one request and its matched
// reply at a time. Every exchange sends a packet and then waits on the link for the first queued
// packet that the matching filter accepts. A slot transfer opens the slot to get a handle, reads
// or writes in chunks through that handle, and closes the handle once the open has succeeded,
// whatever the chunks returned. A factory-data transfer marks its first packet with a start flag
// and ends with a close packet carrying the total length.
constexpr uint8_t kStoreCommand = 4;
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
// Set in a reply's sub-command byte when the module refused. The refusal code follows the echoed
// store and slot, or the echoed handle.
constexpr uint8_t kFailed = 0x80;

constexpr uint8_t kFactoryCommand = 94;
constexpr uint8_t kFactorySetFirst = 0x50;
constexpr uint8_t kFactorySetNext = 0x10;
constexpr uint8_t kFactoryGetFirst = 0x40;
constexpr uint8_t kFactoryClose = 0x20;
// A selector uses only the low four bits, because the high bits carry the first, next and close
// flags. Selectors above 15 are therefore rejected.
constexpr uint8_t kSelectorMask = 0x0F;

// A store reply: command 4, the sub-command (failure bit aside), then the
// same store and slot (sub-commands 1-4) or the same handle (5-8).
struct SlotReply {
    uint8_t address;
    uint8_t sub;
    uint8_t first;  // store, or handle
    uint8_t second; // slot; unused for handles
    bool byHandle;
};

// The failure bit is masked before comparing, so refusals match too and reach the caller's error
// handling. Slot-addressed replies must also be at least 4 bytes long and echo the slot.
bool isSlotReply(const aPacket* packet, void* reference)
{
    const auto* want = static_cast<const SlotReply*>(reference);
    if (packet->address != want->address || packet->dataSize < 3 || packet->data[0] != kStoreCommand ||
        (packet->data[1] & ~kFailed) != want->sub || packet->data[2] != want->first) {
        return false;
    }
    return want->byHandle || (packet->dataSize >= 4 && packet->data[3] == want->second);
}

struct FactoryReply {
    uint8_t address;
    uint8_t selector;
};

// The reply's second byte, with the failure bit masked, must equal the bare selector. Replies are
// therefore matched without the first, next or close flags used in requests.
bool isFactoryReply(const aPacket* packet, void* reference)
{
    const auto* want = static_cast<const FactoryReply*>(reference);
    return packet->address == want->address && packet->dataSize >= 2 && packet->data[0] == kFactoryCommand &&
           (packet->data[1] & ~kFailed) == want->selector;
}

// A refusal whose code byte is zero, or which has no code byte (passed in as 0), still becomes
// aErrUnknown, so a refusal is never reported as aErrNone.
aErr failureCode(uint8_t code)
{
    return code != aErrNone ? static_cast<aErr>(code) : aErrUnknown;
}

} // namespace

namespace {

// One request and its reply; null reply on a time-out.
aErr exchange(Link& link, uint8_t address, const uint8_t* request, uint8_t length, aPacketFifoFilter filter,
              void* reference, uint32_t timeoutMs, aPacket_ptr* reply)
{
    // request[0] is sent as the command and the remaining length - 1 bytes as payload, so length
    // counts the command byte.
    aErr err = link.sendPacket(address, request[0], static_cast<uint8_t>(length - 1), request + 1);
    if (err != aErrNone) {
        return err;
    }
    // The owning pointer takes the awaited packet. Null means nothing matched within timeoutMs.
    reply->reset(aLink_AwaitFirst(link.linkId(), filter, reference, timeoutMs));
    return *reply ? aErrNone : aErrTimeout;
}

aErr slotValue(Link& link, uint8_t address, uint8_t sub, uint8_t store, uint8_t slot, uint16_t* value)
{
    if (value == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {kStoreCommand, sub, store, slot};
    SlotReply want{address, sub, store, slot, false};
    aPacket_ptr reply;
    aErr err = exchange(link, address, request, sizeof request, isSlotReply, &want, UEI_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) {
        return err;
    }
    // The failure bit is checked before the size, because a refusal is shorter than a value reply.
    // Its code sits at data[4], after the echoed store and slot.
    if ((reply->data[1] & kFailed) != 0) {
        return failureCode(reply->dataSize > 4 ? reply->data[4] : 0);
    }
    // A value reply is exactly command, sub-command, store, slot and a 16-bit value: 6 bytes.
    if (reply->dataSize != 6) {
        return aErrSize;
    }
    *value = aUEI_RetrieveShort(reply->data + 4);
    return aErrNone;
}

aErr openSlot(Link& link, uint8_t address, uint8_t sub, uint8_t store, uint8_t slot, uint8_t* handle)
{
    const uint8_t request[] = {kStoreCommand, sub, store, slot};
    SlotReply want{address, sub, store, slot, false};
    aPacket_ptr reply;
    aErr err = exchange(link, address, request, sizeof request, isSlotReply, &want, STORE_OPEN_TIMEOUT_MS, &reply);
    if (err != aErrNone) {
        return err;
    }
    // Both outcomes need data[4], which holds the handle on success or the code on refusal, so
    // fewer than 5 bytes is malformed either way.
    if (reply->dataSize < 5) {
        return aErrPacket;
    }
    if ((reply->data[1] & kFailed) != 0) {
        return failureCode(reply->data[4]);
    }
    *handle = reply->data[4];
    return aErrNone;
}

aErr closeSlot(Link& link, uint8_t address, uint8_t handle)
{
    const uint8_t request[] = {kStoreCommand, kSlotClose, handle};
    SlotReply want{address, kSlotClose, handle, 0, true};
    aPacket_ptr reply;
    aErr err = exchange(link, address, request, sizeof request, isSlotReply, &want, UEI_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) {
        return err;
    }
    if ((reply->data[1] & kFailed) != 0) {
        return failureCode(reply->dataSize > 3 ? reply->data[3] : 0);
    }
    return aErrNone;
}

// One factory-data exchange; the module's code when it refused.
aErr factoryExchange(Link& link, uint8_t address, const uint8_t* request, uint8_t length, FactoryReply* want,
                     aPacket_ptr* reply)
{
    const aErr err = exchange(link, address, request, length, isFactoryReply, want, UEI_REPLY_TIMEOUT_MS, reply);
    if (err != aErrNone) {
        return err;
    }
    const aPacket* packet = reply->get();
    // A factory refusal carries its code at data[2], right after the selector byte.
    return (packet->data[1] & kFailed) != 0 ? failureCode(packet->dataSize > 2 ? packet->data[2] : 0) : aErrNone;
}

// Ends a factory-data transfer of length bytes.
aErr closeFactory(Link& link, uint8_t address, size_t length, FactoryReply* want)
{
    uint8_t close[4] = {kFactoryCommand, kFactoryClose};
    // The total length travels as 16 bits. setFactoryData rejects lengths above UINT16_MAX for
    // this reason.
    aUEI_StoreShort(close + 2, static_cast<uint16_t>(length));
    aPacket_ptr reply;
    return factoryExchange(link, address, close, sizeof close, want, &reply);
}

} // namespace

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint16_t* capacity)
{
    return slotValue(*this, address, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint16_t* size)
{
    return slotValue(*this, address, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr && length > 0) {
        return aErrParam;
    }
    uint8_t handle = 0;
    aErr err = openSlot(*this, address, kSlotOpenWrite, store, slot, &handle);
    // Connection and malformed-reply errors from the open pass through unchanged. Any other
    // failure, such as a refusal or a time-out, is reported as aErrMedia.
    if (err == aErrConnection || err == aErrPacket) {
        return err;
    }
    if (err != aErrNone) {
        return aErrMedia;
    }
    aErr first = aErrNone;
    // The loop stops at the first failed chunk. With chunk size C, a length of 2C + 1 takes three
    // writes, and the last write carries 1 byte.
    for (size_t offset = 0; offset < length && first == aErrNone; offset += STORE_CHUNK) {
        const size_t n = std::min(STORE_CHUNK, length - offset);
        uint8_t request[3 + STORE_CHUNK] = {kStoreCommand, kSlotWrite, handle};
        memcpy(request + 3, bytes + offset, n);
        // This is an 8-bit sum of the chunk that wraps modulo 256; for example, bytes 200 and 100
        // give 44. The module must echo it in data[3], or the chunk counts as an I/O error.
        uint8_t sum = 0;
        for (size_t i = 0; i < n; i++) {
            sum = static_cast<uint8_t>(sum + bytes[offset + i]);
        }
        SlotReply want{address, kSlotWrite, handle, 0, true};
        aPacket_ptr reply;
        err = exchange(*this, address, request, static_cast<uint8_t>(3 + n), isSlotReply, &want, UEI_REPLY_TIMEOUT_MS,
                       &reply);
        if (err != aErrNone) {
            first = err;
        } else if ((reply->data[1] & kFailed) != 0) {
            first = failureCode(reply->dataSize > 3 ? reply->data[3] : 0);
        } else if (reply->dataSize != 4) {
            first = aErrSize;
        } else if (reply->data[3] != sum) {
            first = aErrIO;
        }
    }
    // The close is attempted even after a failed chunk, so the handle is released. The first chunk
    // error wins over the close's result.
    const aErr closed = closeSlot(*this, address, handle);
    return first != aErrNone ? first : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* count)
{
    if (buffer == nullptr || count == nullptr) {
        return aErrParam;
    }
    *count = 0;
    uint16_t size = 0;
    // The slot's size is fetched first so that reading stops at the stored length.
    aErr err = storeSlotSize(address, store, slot, &size);
    if (err != aErrNone) {
        return err;
    }
    uint8_t handle = 0;
    err = openSlot(*this, address, kSlotOpenRead, store, slot, &handle);
    if (err != aErrNone) {
        return err;
    }
    // Reading stops at the smaller of the slot size and the buffer capacity.
    const size_t wanted = std::min<size_t>(size, capacity);
    aErr first = aErrNone;
    while (*count < wanted && first == aErrNone) {
        const uint8_t request[] = {kStoreCommand, kSlotRead, handle};
        SlotReply want{address, kSlotRead, handle, 0, true};
        aPacket_ptr reply;
        err = exchange(*this, address, request, sizeof request, isSlotReply, &want, UEI_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) {
            first = err;
        } else if ((reply->data[1] & kFailed) != 0) {
            first = failureCode(reply->dataSize > 3 ? reply->data[3] : 0);
        } else if (reply->dataSize <= 3) {
            first = aErrIO; // no bytes: the module would keep us asking for ever
        } else {
            // Any bytes in the last reply beyond what is still wanted are dropped.
            const size_t n = std::min<size_t>(reply->dataSize - 3u, wanted - *count);
            memcpy(buffer + *count, reply->data + 3, n);
            *count += n;
        }
    }
    const aErr closed = closeSlot(*this, address, handle);
    if (first != aErrNone) {
        return first;
    }
    // A slot larger than the buffer leaves the first capacity bytes in buffer, with *count equal
    // to capacity. The handle is closed before this is reported.
    if (capacity < size) {
        return aErrOverrun;
    }
    return closed;
}

aErr Link::setFactoryData(uint8_t address, uint8_t selector, const uint8_t* bytes, size_t length)
{
    if (selector > kSelectorMask || (bytes == nullptr && length > 0) || length > UINT16_MAX) {
        return aErrParam;
    }
    FactoryReply want{address, selector};
    size_t offset = 0;
    // A do-while, so a zero length still sends one start packet with no data, followed by the
    // close.
    do {
        const size_t n = std::min(FACTORY_CHUNK, length - offset);
        uint8_t request[2 + FACTORY_CHUNK] = {kFactoryCommand,
                                              static_cast<uint8_t>((offset == 0 ? kFactorySetFirst : kFactorySetNext) |
                                                                   selector)};
        if (n > 0) {
            memcpy(request + 2, bytes + offset, n);
        }
        aPacket_ptr reply;
        const aErr err = factoryExchange(*this, address, request, static_cast<uint8_t>(2 + n), &want, &reply);
        if (err != aErrNone) {
            return err;
        }
        // Each accepted chunk must be answered with exactly command and selector: 2 bytes.
        if (reply->dataSize != 2) {
            return aErrSize;
        }
        offset += n;
    } while (offset < length);
    return closeFactory(*this, address, length, &want);
}

aErr Link::getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* count)
{
    if (selector > kSelectorMask || buffer == nullptr || count == nullptr) {
        return aErrParam;
    }
    *count = 0;
    FactoryReply want{address, selector};
    bool full = true;
    // The first request carries the start flag and later requests the bare selector. The loop ends
    // after the first reply that does not fill the packet.
    for (bool firstPacket = true; full; firstPacket = false) {
        const uint8_t request[] = {kFactoryCommand,
                                   static_cast<uint8_t>(firstPacket ? (kFactoryGetFirst | selector) : selector)};
        aPacket_ptr reply;
        const aErr err = factoryExchange(*this, address, request, sizeof request, &want, &reply);
        if (err != aErrNone) {
            return err;
        }
        if (reply->dataSize < 2) {
            return aErrUnknown;
        }
        const size_t n = reply->dataSize - 2u;
        if (*count + n >= capacity) {
            return aErrOverrun;
        }
        memcpy(buffer + *count, reply->data + 2, n);
        *count += n;
        // A reply that fills aPACKET_MAX_DATA asks for another round. Data whose length is an
        // exact multiple therefore ends with a reply of 2 bytes, which adds nothing.
        full = reply->dataSize == aPACKET_MAX_DATA;
    }
    // The close reports the number of bytes actually received.
    return closeFactory(*this, address, *count, &want);
}

} // namespace Halcyrix::Ferrovane
