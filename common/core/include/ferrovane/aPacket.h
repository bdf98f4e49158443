// Link-layer packets, their byte-by-byte collection, the link-control
// packets, and the UEI payload helpers.
//
// Wire form on a plain byte stream: address byte, data-size byte, then the
// data bytes (data size + 2 bytes, no check byte, no delimiter).
//
// Return codes: every aErr function returns aErrNone on success. A packet is
// "invalid" when the pointer is null or its check word is not
// aPACKET_CHECK; such a packet is never read past its check word.
//
// Ownership: every aPacket is allocated by this header's creators and released
// only by aPacket_Destroy. Packets carry no lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ferrovane/aError.h"

constexpr uint16_t aPACKET_CHECK = 0xBEEF;
constexpr uint8_t aPACKET_MAX_DATA = 28;
constexpr uint8_t aPACKET_HEADER_SIZE = 2; // address + data size
constexpr uint8_t aPACKET_MAX_WIRE = aPACKET_MAX_DATA + aPACKET_HEADER_SIZE;

// Link-control addresses (odd: never a module's own address).
constexpr uint8_t aPACKET_SYNC_ADDRESS = 0xAD;  // no data; sent six times to start a sync
constexpr uint8_t aPACKET_ROUTE_ADDRESS = 0xAF; // one data byte: the route value

// Heartbeat: data size 2, command byte 0; value 0 up, 1 down; the answer
// carries value + 2 (2 answers up, 3 answers down).
constexpr uint8_t aPACKET_HEARTBEAT_CMD = 0;
constexpr uint8_t aPACKET_HEARTBEAT_SIZE = 2;
constexpr uint8_t aPACKET_HEARTBEAT_UP = 0;
constexpr uint8_t aPACKET_HEARTBEAT_DOWN = 1;
constexpr uint8_t aPACKET_HEARTBEAT_ANSWER_OFFSET = 2;

struct aPacket {
    uint16_t check;   // aPACKET_CHECK in a live packet
    uint8_t curSize;  // wire bytes held; during collection the bytes added so far
    uint8_t address;  // 0 while no address byte has been collected
    uint8_t dataSize; // 0 .. aPACKET_MAX_DATA in a complete packet
    uint8_t data[aPACKET_MAX_DATA]; // bytes past dataSize are zero in a new packet
};

// A new empty packet (all zero, check word set); null when memory runs out.
aPacket* aPacket_Create();

// A new complete packet with a copy of size data bytes. Null when size is
// above aPACKET_MAX_DATA, when data is null (even for size 0), or when memory
// runs out.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t size, const uint8_t* data);

// A new packet with the same address, size and data; null for an invalid
// packet, a data size above aPACKET_MAX_DATA, or when memory runs out.
aPacket* aPacket_Copy(const aPacket* packet);

// Data byte 0 (command), data byte 1 & 0x3F (option), data byte 2 & 0x1F
// (entity index). aErrParam for a null output; aErrPacket for an invalid
// packet or one with fewer than 1, 2 or 3 data bytes respectively.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

// Zeroes everything after the check word. aErrParam for an invalid packet.
aErr aPacket_Reset(aPacket* packet);

// Feeds one received byte into a packet under collection:
// - aErrOverrun for a byte beyond the 30th (the count stops at 31, never wraps);
// - aErrPacket for a zero address byte, a data-size byte above
//   aPACKET_MAX_DATA (stored, but refused) or a byte past the data;
// - aErrParam for an invalid packet.
// After an error the packet stays partly filled: the caller resets it.
// Test aPacket_IsComplete after every byte; a data size of 0 completes the
// packet after two bytes.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

// True when dataSize + 2 == curSize and dataSize is at most aPACKET_MAX_DATA;
// false for an invalid packet.
bool aPacket_IsComplete(const aPacket* packet);

// Copies the wire form into buffer and sets *written (when given) to
// dataSize + 2. aErrParam for an invalid packet, a data size above
// aPACKET_MAX_DATA or a null buffer; aErrOverrun when bufferSize is too small
// (nothing written).
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* written);

// Frees *packet and sets it to null. aErrParam when packet or *packet is null
// or *packet is invalid (then nothing is freed).
aErr aPacket_Destroy(aPacket** packet);

// Owning handle for C++ callers: destroys the packet when it goes.
struct aPacket_deleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using aPacket_ptr = std::unique_ptr<aPacket, aPacket_deleter>;

// ---- Link-control packets --------------------------------------------------

// New sync request (0xAD, no data); null when memory runs out.
aPacket* aPacket_CreateSyncRequest();
// New route request (0xAF, one data byte); null when memory runs out.
aPacket* aPacket_CreateRouteRequest(uint8_t route);
// True for a valid packet with data size 2 and command byte 0.
bool aPacket_IsHeartbeat(const aPacket* packet);
// The answer to a heartbeat (same address, data 0 and value + 2); null when
// packet is not a heartbeat or memory runs out.
aPacket* aPacket_CreateHeartbeatAnswer(const aPacket* heartbeat);

// ---- UEI payload -----------------------------------------------------------
//
// Data byte 0: command; 1: option byte (bits 0-5 option, 0x40 get, 0x80 set
// or call); 2: specifier (bits 0-4 index; request: 0x20; reply: 0x80 error,
// 0x40 stream sample); 3...: subindex and value. Values are big-endian.

constexpr uint8_t aUEI_OPTION_MASK = 0x3F;
constexpr uint8_t aUEI_OPTION_GET = 0x40;
constexpr uint8_t aUEI_OPTION_SET = 0x80;
constexpr uint8_t aUEI_INDEX_MASK = 0x1F;
constexpr uint8_t aUEI_SPECIFIER_REQUEST = 0x20;
constexpr uint8_t aUEI_SPECIFIER_STREAM = 0x40;
constexpr uint8_t aUEI_SPECIFIER_ERROR = 0x80;
constexpr uint8_t aUEI_BYTES_CHUNK_MAX = 24;    // array bytes per chunk packet
constexpr uint8_t aUEI_BYTES_CONTINUE = 0x80;   // sequence byte: more chunks follow
constexpr uint8_t aUEI_BYTES_SEQUENCE_MASK = 0x7F;

void aUEI_StoreShort(uint8_t* destination, uint16_t value);
void aUEI_StoreInt(uint8_t* destination, uint32_t value);
uint16_t aUEI_RetrieveShort(const uint8_t* source);
uint32_t aUEI_RetrieveInt(const uint8_t* source);
// Swaps the byte order of each of count 32-bit values in place.
void aUEI_ModifyIntBuffer(uint32_t* values, size_t count);

// Bits 0-6 / bit 7 of the last data byte; 0 / false for a null or invalid
// packet or one without data.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);
// True for data size 27 or 28 (a full chunk packet); false for null.
bool aUEI_getBytesFullPacket(const aPacket* packet);

// True when the first data byte is one of the raw (non-UEI) commands 0, 1,
// 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175, and for a packet without data;
// false for null. aUEI_isUEIPayload is its negation (true for null).
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// A stream sample: data size above 4, a UEI payload, option byte below 64,
// specifier bit 6 set. False for null.
bool aUEI_isStreamPacket(const aPacket* packet);

// Sends one chunk packet; returns aErrNone to go on.
typedef aErr (*aUEIChunkProc)(const aPacket* chunk, void* reference);

// Splits total bytes into chunk packets to address: command, option,
// specifier, at most 24 array bytes, then the sequence byte (0x80 when more
// follow, bits 0-6 the chunk number from 0, modulo 128). An empty array is one
// chunk without array bytes. Stops at and returns the first failure of send;
// aErrParam for a null send or null bytes with total > 0; aErrMemory when a
// packet can't be made.
aErr aUEI_ChunkBytes(uint8_t address, uint8_t command, uint8_t option, uint8_t specifier,
                     const uint8_t* bytes, size_t total, aUEIChunkProc send, void* reference);
