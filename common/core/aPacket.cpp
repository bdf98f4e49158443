// Packets and the UEI payload helpers.
#include "ferrovane/aPacket.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <new>

namespace {

bool valid(const aPacket* packet)
{
    // The check field marks a live packet: aPacket_Create and aPacket_Reset set it,
    // aPacket_Destroy clears it.
    return packet != nullptr && packet->check == aPACKET_CHECK;
}

bool sizeSane(const aPacket* packet)
{
    // Guards every read of data[] against a dataSize larger than the data array.
    return packet->dataSize <= aPACKET_MAX_DATA;
}

aErr dataByte(const aPacket* packet, uint8_t* out, uint8_t position, uint8_t mask)
{
    // A null output is reported as aErrParam before the packet is looked at.
    if (out == nullptr) {
        return aErrParam;
    }
    // position must lie inside the packet's data, so a 2-byte packet has no index byte (position
    // 2).
    if (!valid(packet) || !sizeSane(packet) || packet->dataSize <= position) {
        return aErrPacket;
    }
    *out = packet->data[position] & mask;
    return aErrNone;
}

// First data bytes that mark a raw (non-UEI) command.
constexpr uint8_t kRawCommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

constexpr uint8_t kFullChunkMinimum = 27;
constexpr uint8_t kUEIHeaderBytes = 3; // command, option, specifier
constexpr uint8_t kStreamMinimumSize = 5;
constexpr uint8_t kOptionGetSetBits = aUEI_OPTION_GET | aUEI_OPTION_SET;

} // namespace

aPacket* aPacket_Create()
{
    // Zero-initialised and created with nothrow new, so allocation failure gives null instead of
    // an exception.
    auto* packet = new (std::nothrow) aPacket{};
    if (packet != nullptr) {
        packet->check = aPACKET_CHECK;
    }
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t size, const uint8_t* data)
{
    // Null data is refused even for size 0, which is why aPacket_CreateSyncRequest passes a dummy
    // byte.
    if (size > aPACKET_MAX_DATA || data == nullptr) {
        return nullptr;
    }
    aPacket* packet = aPacket_Create();
    if (packet != nullptr) {
        packet->address = address;
        packet->dataSize = size;
        // curSize is set to the full wire size, so aPacket_IsComplete is true for the new packet.
        packet->curSize = static_cast<uint8_t>(size + aPACKET_HEADER_SIZE);
        memcpy(packet->data, data, size);
    }
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet)
{
    if (!valid(packet) || !sizeSane(packet)) {
        return nullptr;
    }
    // Copies only address and data; the copy gets its own check field and curSize.
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd)
{
    return dataByte(packet, cmd, 0, 0xFF);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option)
{
    return dataByte(packet, option, 1, aUEI_OPTION_MASK);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index)
{
    return dataByte(packet, index, 2, aUEI_INDEX_MASK);
}

aErr aPacket_Reset(aPacket* packet)
{
    if (!valid(packet)) {
        return aErrParam;
    }
    *packet = aPacket{};
    packet->check = aPACKET_CHECK;
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte)
{
    if (!valid(packet)) {
        return aErrParam;
    }
    // The count stops at the largest packet, so that an endless feed can
    // never wrap it around and index the data with a stale count.
    if (packet->curSize > aPACKET_MAX_WIRE) {
        return aErrOverrun;
    }
    packet->curSize++;
    if (packet->curSize > aPACKET_MAX_WIRE) {
        return aErrOverrun;
    }
    // The first byte fed becomes the address; a zero address byte is refused and leaves the packet
    // waiting for one.
    if (packet->address == 0) {
        if (byte == 0) {
            return aErrPacket;
        }
        packet->address = byte;
        return aErrNone;
    }
    // The second byte is the data size; one above aPACKET_MAX_DATA is stored but reported as
    // aErrPacket.
    if (packet->dataSize == 0) {
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    // A byte beyond the announced size is refused, e.g. after size 1 the fourth byte.
    if (packet->curSize > packet->dataSize + aPACKET_HEADER_SIZE) {
        return aErrPacket;
    }
    // curSize is 3..30 here: the address and size bytes came before.
    packet->data[packet->curSize - aPACKET_HEADER_SIZE - 1] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet)
{
    // Complete once the bytes counted equal the header plus the announced data size.
    return valid(packet) && sizeSane(packet) &&
           packet->dataSize + aPACKET_HEADER_SIZE == packet->curSize;
}

// Writes the wire form into buffer: address, data size, then the data bytes; written gets that
// total.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* written)
{
    if (!valid(packet) || !sizeSane(packet) || buffer == nullptr) {
        return aErrParam;
    }
    const size_t wire = packet->dataSize + aPACKET_HEADER_SIZE;
    if (bufferSize < wire) {
        return aErrOverrun;
    }
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + aPACKET_HEADER_SIZE, packet->data, packet->dataSize);
    if (written != nullptr) {
        *written = wire;
    }
    return aErrNone;
}

aErr aPacket_Destroy(aPacket** packet)
{
    if (packet == nullptr || !valid(*packet)) {
        return aErrParam;
    }
    (*packet)->check = 0; // a stale pointer to it no longer passes as valid
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}

aPacket* aPacket_CreateSyncRequest()
{
    const uint8_t none = 0;
    // The dummy byte only satisfies the non-null data check; the sync request carries no data.
    return aPacket_CreateWithData(aPACKET_SYNC_ADDRESS, 0, &none);
}

aPacket* aPacket_CreateRouteRequest(uint8_t route)
{
    return aPacket_CreateWithData(aPACKET_ROUTE_ADDRESS, 1, &route);
}

bool aPacket_IsHeartbeat(const aPacket* packet)
{
    return valid(packet) && packet->dataSize == aPACKET_HEARTBEAT_SIZE &&
           packet->data[0] == aPACKET_HEARTBEAT_CMD;
}

aPacket* aPacket_CreateHeartbeatAnswer(const aPacket* heartbeat)
{
    if (!aPacket_IsHeartbeat(heartbeat)) {
        return nullptr;
    }
    // The answer repeats the heartbeat command, adds aPACKET_HEARTBEAT_ANSWER_OFFSET to the second
    // byte with 8-bit wrap-around, and goes back to the heartbeat's address.
    const uint8_t answer[aPACKET_HEARTBEAT_SIZE] = {
        aPACKET_HEARTBEAT_CMD,
        static_cast<uint8_t>(heartbeat->data[1] + aPACKET_HEARTBEAT_ANSWER_OFFSET)};
    return aPacket_CreateWithData(heartbeat->address, aPACKET_HEARTBEAT_SIZE, answer);
}

// ---- UEI --------------------------------------------------------------------

void aUEI_StoreShort(uint8_t* destination, uint16_t value)
{
    // Big-endian: 0x1234 is stored as 0x12, 0x34; aUEI_RetrieveShort reads it back.
    destination[0] = static_cast<uint8_t>(value >> 8);
    destination[1] = static_cast<uint8_t>(value);
}

void aUEI_StoreInt(uint8_t* destination, uint32_t value)
{
    // Big-endian: 0x11223344 is stored as 0x11, 0x22, 0x33, 0x44.
    destination[0] = static_cast<uint8_t>(value >> 24);
    destination[1] = static_cast<uint8_t>(value >> 16);
    destination[2] = static_cast<uint8_t>(value >> 8);
    destination[3] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* source)
{
    return static_cast<uint16_t>((source[0] << 8) | source[1]);
}

uint32_t aUEI_RetrieveInt(const uint8_t* source)
{
    return (static_cast<uint32_t>(source[0]) << 24) | (static_cast<uint32_t>(source[1]) << 16) |
           (static_cast<uint32_t>(source[2]) << 8) | source[3];
}

void aUEI_ModifyIntBuffer(uint32_t* values, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // Reverses the byte order of each value in place, e.g. 0x11223344 becomes 0x44332211.
        values[i] = __builtin_bswap32(values[i]);
    }
}

uint8_t aUEI_getBytesSequence(const aPacket* packet)
{
    // The chunk trailer is the last data byte; an invalid or empty packet yields 0, the same as
    // sequence 0.
    if (!valid(packet) || !sizeSane(packet) || packet->dataSize == 0) {
        return 0;
    }
    return packet->data[packet->dataSize - 1] & aUEI_BYTES_SEQUENCE_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet)
{
    if (!valid(packet) || !sizeSane(packet) || packet->dataSize == 0) {
        return false;
    }
    return (packet->data[packet->dataSize - 1] & aUEI_BYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet)
{
    // A chunk counts as full when its data is at least kFullChunkMinimum (27) bytes long.
    return valid(packet) && packet->dataSize >= kFullChunkMinimum &&
           packet->dataSize <= aPACKET_MAX_DATA;
}

bool aUEI_isNotUEIPayload(const aPacket* packet)
{
    // A null packet gives false here, so aUEI_isUEIPayload, its negation, answers true for null;
    // an invalid or empty packet counts as raw.
    if (packet == nullptr) {
        return false;
    }
    if (!valid(packet) || packet->dataSize == 0) {
        return true;
    }
    return std::find(std::begin(kRawCommands), std::end(kRawCommands), packet->data[0]) !=
           std::end(kRawCommands);
}

bool aUEI_isUEIPayload(const aPacket* packet)
{
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet)
{
    // Stream samples carry at least kStreamMinimumSize bytes, neither the get nor the set option
    // bit, and the stream bit in the specifier; the size test comes first so data[1] and data[2]
    // exist.
    return valid(packet) && packet->dataSize >= kStreamMinimumSize && sizeSane(packet) &&
           aUEI_isUEIPayload(packet) && (packet->data[1] & kOptionGetSetBits) == 0 &&
           (packet->data[2] & aUEI_SPECIFIER_STREAM) != 0;
}

aErr aUEI_ChunkBytes(uint8_t address, uint8_t command, uint8_t option, uint8_t specifier,
                     const uint8_t* bytes, size_t total, aUEIChunkProc send, void* reference)
{
    // Null bytes are accepted only with total 0, which still sends one chunk holding just the
    // header and trailer.
    if (send == nullptr || (bytes == nullptr && total > 0)) {
        return aErrParam;
    }
    size_t offset = 0;
    uint8_t sequence = 0;
    bool more = true;
    while (more) {
        // Example: total aUEI_BYTES_CHUNK_MAX + 1 gives two chunks, the first full with the
        // continue bit and sequence 0, the second one byte with sequence 1 and no continue bit.
        const size_t chunk = std::min<size_t>(aUEI_BYTES_CHUNK_MAX, total - offset);
        uint8_t data[aPACKET_MAX_DATA] = {command, option, specifier};
        if (chunk > 0) {
            memcpy(data + kUEIHeaderBytes, bytes + offset, chunk);
        }
        more = offset + chunk < total;
        // The trailer follows the chunk's bytes: the continue bit when more follow, plus the
        // sequence number, which wraps by aUEI_BYTES_SEQUENCE_MASK.
        data[kUEIHeaderBytes + chunk] =
            static_cast<uint8_t>((more ? aUEI_BYTES_CONTINUE : 0) | (sequence & aUEI_BYTES_SEQUENCE_MASK));
        sequence++;
        const aPacket_ptr packet(
            aPacket_CreateWithData(address, static_cast<uint8_t>(chunk + kUEIHeaderBytes + 1), data));
        if (!packet) {
            return aErrMemory;
        }
        const aErr err = send(packet.get(), reference);
        // The first failed send ends the loop with its code; the remaining bytes are not sent.
        if (err != aErrNone) {
            return err;
        }
        offset += chunk;
    }
    return aErrNone;
}
