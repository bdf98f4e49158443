/*
 * Tests for aPacket, whose wire form is an address byte, a size byte and that many data bytes.
 * They cover byte-by-byte collection with aPacket_AddByte, creation with data and its size limits,
 * copies, GetBytes output, accessor bounds, and refusal of records with a wrong check field or an
 * impossible size. They also cover link-control packets (sync, route, heartbeat answers) and the
 * UEI helpers: big-endian values, payload classification by command byte, stream sample detection,
 * and splitting byte arrays into chunk packets that end in a sequence byte. The wire helper is how
 * tests read the bytes a packet would send.
 */
#include "ferrovane/aPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using PacketPtr = aPacket_ptr;

// Writes the packet into a buffer of aPACKET_MAX_WIRE bytes and returns only the written part. If
// GetBytes fails, a test failure is recorded, written stays 0 and the result is empty.
std::vector<uint8_t> wire(const aPacket* packet)
{
    uint8_t buffer[aPACKET_MAX_WIRE];
    size_t written = 0;
    EXPECT_EQ(aPacket_GetBytes(packet, buffer, sizeof buffer, &written), aErrNone);
    return {buffer, buffer + written};
}

// ---- Collection ------------------------------------------------------------

struct CollectCase {
    const char* name;
    // Fed to one packet one at a time, in order.
    std::vector<uint8_t> bytes;
    std::vector<aErr> results; // one per byte
    int completeAfter;         // bytes fed when IsComplete first holds; -1 never
};

// Appends count copies of value: repeat({0x02, 28}, 29, 0xA5) is 31 bytes, the two header bytes,
// 28 data bytes and one extra.
std::vector<uint8_t> repeat(std::vector<uint8_t> head, size_t count, uint8_t value)
{
    head.insert(head.end(), count, value);
    return head;
}

// Expands (count, result) runs in order: {{5, aErrNone}, {1, aErrPacket}} gives five aErrNone then
// one aErrPacket.
std::vector<aErr> results(std::initializer_list<std::pair<size_t, aErr>> runs)
{
    std::vector<aErr> out;
    for (const auto& [count, err] : runs) {
        out.insert(out.end(), count, err);
    }
    return out;
}

// A packet is complete once it holds its size plus two bytes. Address 0 is refused at the first
// byte and size 29 at the second. Case 0x04, 0x03 with three data bytes completes after 5 bytes,
// and the sixth gets aErrPacket. A full 28-byte packet completes after 30 bytes, and the 31st gets
// aErrOverrun.
const CollectCase kCollectCases[] = {
    {"ZeroAddressRefused", {0x00}, {aErrPacket}, -1},
    {"EmptyPacketCompletesAfterTwoBytes", {0x04, 0x00}, {aErrNone, aErrNone}, 2},
    {"ThreeDataBytesThenOneTooMany",
     {0x04, 0x03, 0x10, 0x41, 0x00, 0x07},
     results({{5, aErrNone}, {1, aErrPacket}}),
     5},
    {"SizeOf29Refused", {0x04, 29}, {aErrNone, aErrPacket}, -1},
    {"OddAddressCollected", {0x03, 0x01, 0x55}, results({{3, aErrNone}}), 3},
    {"FullPacketThenOverrun", repeat({0x02, 28}, 29, 0xA5), results({{30, aErrNone}, {1, aErrOverrun}}), 30},
    // A refused size byte leaves the packet partly filled; an endless feed
    // must neither complete it nor let the count wrap and index out of bounds.
    {"EndlessFeedAfterBadSizeStaysBounded",
     repeat({0x02, 29}, 298, 0x11),
     results({{1, aErrNone}, {1, aErrPacket}, {28, aErrNone}, {270, aErrOverrun}}),
     -1},
};

// Parameterized fixture run once per table case.
class Collect : public testing::TestWithParam<CollectCase> {};

TEST_P(Collect, FeedsByteByByte)
{
    const CollectCase& c = GetParam();
    // The table must give one expected result per byte.
    ASSERT_EQ(c.bytes.size(), c.results.size());
    PacketPtr packet(aPacket_Create());
    int completeAfter = -1;
    for (size_t i = 0; i < c.bytes.size(); i++) {
        EXPECT_EQ(aPacket_AddByte(packet.get(), c.bytes[i]), c.results[i]) << "byte " << i;
        // Keeps the first byte count at which the packet reports complete; later bytes do not
        // change it.
        if (completeAfter < 0 && aPacket_IsComplete(packet.get())) {
            completeAfter = static_cast<int>(i + 1);
        }
        // Whatever is fed, curSize must stay within one past the largest wire size, which catches
        // a count that wraps.
        EXPECT_LE(packet->curSize, aPACKET_MAX_WIRE + 1);
    }
    EXPECT_EQ(completeAfter, c.completeAfter);
}

// Each instance is named after its case so a failure shows which table row broke.
INSTANTIATE_TEST_SUITE_P(Packet, Collect, testing::ValuesIn(kCollectCases),
                         [](const testing::TestParamInfo<CollectCase>& test) { return test.param.name; });

TEST(Packet, CollectedPacketHoldsItsWireBytes)
{
    PacketPtr packet(aPacket_Create());
    for (uint8_t byte : {0x04, 0x03, 0x10, 0x41, 0x00}) {
        ASSERT_EQ(aPacket_AddByte(packet.get(), byte), aErrNone);
    }
    // The address byte is kept in its own field, and the wire output rebuilds address, size and
    // data.
    EXPECT_EQ(packet->address, 4);
    EXPECT_EQ(wire(packet.get()), (std::vector<uint8_t>{0x04, 0x03, 0x10, 0x41, 0x00}));
    ASSERT_EQ(aPacket_Reset(packet.get()), aErrNone);
    EXPECT_EQ(packet->curSize, 0);
    // Reset clears size, address and data but keeps the check value, so the packet stays valid for
    // reuse.
    EXPECT_EQ(packet->address, 0);
    EXPECT_EQ(packet->data[0], 0);
    EXPECT_EQ(packet->check, aPACKET_CHECK);
}

// ---- Creation, copies, accessors ---------------------------------------

TEST(Packet, CreateWithDataLimits)
{
    // The source array has 29 bytes, so the size-29 call below has enough bytes to read and is
    // refused for its size alone.
    const uint8_t data[29] = {1, 2, 3};
    PacketPtr full(aPacket_CreateWithData(2, 28, data));
    ASSERT_TRUE(full);
    // curSize counts the address and size bytes: 28 + 2 = 30.
    EXPECT_EQ(full->curSize, 30);
    EXPECT_TRUE(aPacket_IsComplete(full.get()));
    EXPECT_EQ(aPacket_CreateWithData(2, 29, data), nullptr);
    // A null data pointer is refused even for size zero; the later size-0 calls pass a real array.
    EXPECT_EQ(aPacket_CreateWithData(2, 0, nullptr), nullptr);

    PacketPtr copy(aPacket_Copy(full.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(wire(copy.get()), wire(full.get()));
}

TEST(Packet, GetBytesNeedsRoomForTheWholePacket)
{
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    PacketPtr packet(aPacket_CreateWithData(6, 5, data));
    uint8_t buffer[7] = {};
    size_t written = 99;
    // Seven wire bytes (address, size, five data bytes) do not fit in six, so nothing is written
    // and written keeps its old value.
    EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer, 6, &written), aErrOverrun);
    EXPECT_EQ(written, 99u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer, 7, &written), aErrNone);
    EXPECT_EQ(written, 7u);
    // A null buffer is refused even when the length would fit.
    EXPECT_EQ(aPacket_GetBytes(packet.get(), nullptr, 7, &written), aErrParam);
}

TEST(Packet, AccessorsNeedTheirDataBytes)
{
    const uint8_t data[3] = {0x17, 0xC5, 0xE3};
    uint8_t value = 0;
    // GetCmd needs at least one data byte, GetOption two and GetIndex three; a shorter packet
    // gives aErrPacket.
    for (uint8_t size = 0; size <= 3; size++) {
        PacketPtr packet(aPacket_CreateWithData(2, size, data));
        EXPECT_EQ(aPacket_GetCmd(packet.get(), &value), size >= 1 ? aErrNone : aErrPacket);
        EXPECT_EQ(aPacket_GetOption(packet.get(), &value), size >= 2 ? aErrNone : aErrPacket);
        EXPECT_EQ(aPacket_GetIndex(packet.get(), &value), size >= 3 ? aErrNone : aErrPacket);
    }
    PacketPtr packet(aPacket_CreateWithData(2, 3, data));
    aPacket_GetCmd(packet.get(), &value);
    EXPECT_EQ(value, 0x17);
    aPacket_GetOption(packet.get(), &value);
    // Option and index come back with the stored byte's upper bits cleared: 0xC5 reads as 0x05 and
    // 0xE3 as 0x03.
    EXPECT_EQ(value, 0x05);
    aPacket_GetIndex(packet.get(), &value);
    EXPECT_EQ(value, 0x03);
    EXPECT_EQ(aPacket_GetCmd(packet.get(), nullptr), aErrParam);
}

TEST(Packet, InvalidPacketsAreRefusedEverywhere)
{
    // A record whose check field is wrong is refused by every entry point. AddByte, Reset and
    // GetBytes give aErrParam, the accessors give aErrPacket, and Copy and Destroy refuse it too.
    aPacket forged{};
    forged.check = 0x1234;
    forged.dataSize = 3;
    uint8_t value = 0;
    uint8_t buffer[32];
    EXPECT_EQ(aPacket_AddByte(&forged, 1), aErrParam);
    EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
    EXPECT_EQ(aPacket_GetCmd(&forged, &value), aErrPacket);
    EXPECT_EQ(aPacket_GetBytes(&forged, buffer, sizeof buffer, nullptr), aErrParam);
    // A null packet is never complete.
    EXPECT_FALSE(aPacket_IsComplete(nullptr));
    EXPECT_EQ(aPacket_Copy(&forged), nullptr);
    aPacket* pointer = &forged;
    EXPECT_EQ(aPacket_Destroy(&pointer), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);

    // A hand-made record with an impossible size is never read past its data.
    aPacket oversized{};
    oversized.check = aPACKET_CHECK;
    oversized.dataSize = 29;
    oversized.curSize = 31;
    // A data size of 29 is past the 28-byte limit, so the packet is not complete even though
    // curSize is 29 + 2.
    EXPECT_FALSE(aPacket_IsComplete(&oversized));
    EXPECT_EQ(aPacket_GetBytes(&oversized, buffer, sizeof buffer, nullptr), aErrParam);
    EXPECT_EQ(aPacket_Copy(&oversized), nullptr);
}

TEST(Packet, DestroyNullsThePointer)
{
    aPacket* packet = aPacket_Create();
    ASSERT_EQ(aPacket_Destroy(&packet), aErrNone);
    EXPECT_EQ(packet, nullptr);
    // A second Destroy through the nulled pointer gives aErrParam, unlike aLinkSpec_Destroy, which
    // accepts the repeat.
    EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
}

// ---- Link-control packets ------------------------------------------------

TEST(Packet, LinkControlPackets)
{
    PacketPtr sync(aPacket_CreateSyncRequest());
    // A sync request goes to address 0xAD with no data; a route request goes to 0xAF with its
    // argument as the single data byte.
    EXPECT_EQ(wire(sync.get()), (std::vector<uint8_t>{0xAD, 0x00}));
    PacketPtr route(aPacket_CreateRouteRequest(1));
    EXPECT_EQ(wire(route.get()), (std::vector<uint8_t>{0xAF, 0x01, 0x01}));

    const uint8_t up[2] = {0, 0};
    const uint8_t down[2] = {0, 1};
    // A heartbeat goes to address 0x06 with exactly two data bytes. The answer keeps the first
    // byte, and a second byte of 0 is answered with 2 and 1 with 3.
    PacketPtr beatUp(aPacket_CreateWithData(0x06, 2, up));
    PacketPtr beatDown(aPacket_CreateWithData(0x06, 2, down));
    EXPECT_TRUE(aPacket_IsHeartbeat(beatUp.get()));
    PacketPtr answerUp(aPacket_CreateHeartbeatAnswer(beatUp.get()));
    PacketPtr answerDown(aPacket_CreateHeartbeatAnswer(beatDown.get()));
    EXPECT_EQ(wire(answerUp.get()), (std::vector<uint8_t>{0x06, 0x02, 0x00, 0x02}));
    EXPECT_EQ(wire(answerDown.get()), (std::vector<uint8_t>{0x06, 0x02, 0x00, 0x03}));

    const uint8_t notBeat[3] = {0, 0, 0};
    PacketPtr three(aPacket_CreateWithData(0x06, 3, notBeat));
    // Three data bytes make the packet no heartbeat, so no answer is built.
    EXPECT_FALSE(aPacket_IsHeartbeat(three.get()));
    EXPECT_EQ(aPacket_CreateHeartbeatAnswer(three.get()), nullptr);
}

// ---- UEI payload -------------------------------------------------------------

TEST(UEI, BigEndianValues)
{
    uint8_t bytes[4] = {};
    // StoreInt and StoreShort write the most significant byte first, and the Retrieve calls read
    // it back the same way.
    aUEI_StoreInt(bytes, 0x12345678);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(aUEI_RetrieveInt(bytes), 0x12345678u);
    aUEI_StoreShort(bytes, 0xBEEF);
    EXPECT_EQ(bytes[0], 0xBE);
    EXPECT_EQ(bytes[1], 0xEF);
    EXPECT_EQ(aUEI_RetrieveShort(bytes), 0xBEEF);
    uint32_t values[2] = {0x11223344, 0xA0B0C0D0};
    // Reverses the byte order of each 32-bit word in place, for the given count of words.
    aUEI_ModifyIntBuffer(values, 2);
    EXPECT_EQ(values[0], 0x44332211u);
    EXPECT_EQ(values[1], 0xD0C0B0A0u);
}

TEST(UEI, PayloadClassification)
{
    // Only these command bytes mark a packet as not a UEI payload; every other value of the 256 is
    // UEI.
    const std::vector<uint8_t> raw = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int command = 0; command < 256; command++) {
        const uint8_t data[3] = {static_cast<uint8_t>(command), 0, 0};
        PacketPtr packet(aPacket_CreateWithData(2, 3, data));
        const bool isRaw = std::find(raw.begin(), raw.end(), command) != raw.end();
        EXPECT_EQ(aUEI_isNotUEIPayload(packet.get()), isRaw) << command;
        EXPECT_EQ(aUEI_isUEIPayload(packet.get()), !isRaw) << command;
    }
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    // The two predicates disagree with each other only for null: both treat it as a UEI payload.
    EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(UEI, StreamSamples)
{
    struct Case {
        std::vector<uint8_t> data;
        bool sample;
    };
    // The true case has five data bytes, a UEI command, an option byte with neither 0x40 nor 0x80
    // set and the 0x40 bit in the index byte; each false case changes one of these.
    const Case cases[] = {
        {{3, 0x08, 0x40, 1, 2}, true},
        {{3, 0x08, 0x40, 1}, false},       // data size 4: too short
        {{3, 0x48, 0x40, 1, 2}, false},    // get bit
        {{3, 0x88, 0x40, 1, 2}, false},    // set bit
        {{3, 0x08, 0x20, 1, 2}, false},    // no stream bit
        {{73, 0x08, 0x40, 1, 2}, false},   // raw command
    };
    for (const Case& c : cases) {
        PacketPtr packet(aPacket_CreateWithData(2, static_cast<uint8_t>(c.data.size()), c.data.data()));
        EXPECT_EQ(aUEI_isStreamPacket(packet.get()), c.sample) << testing::PrintToString(c.data);
    }
}

TEST(UEI, ChunkSequenceByte)
{
    // The sequence byte is the last data byte, data[26] of 27. In 0x85 the high bit is the
    // continue flag and the low bits give sequence 5.
    uint8_t data[28] = {};
    data[26] = 0x85;
    PacketPtr full(aPacket_CreateWithData(2, 27, data));
    EXPECT_EQ(aUEI_getBytesSequence(full.get()), 5);
    EXPECT_TRUE(aUEI_getBytesContinue(full.get()));
    // A full chunk packet has 27 data bytes: three header bytes, 24 payload bytes and the sequence
    // byte, so 26 is not full.
    EXPECT_TRUE(aUEI_getBytesFullPacket(full.get()));
    PacketPtr small(aPacket_CreateWithData(2, 26, data));
    EXPECT_FALSE(aUEI_getBytesFullPacket(small.get()));
    PacketPtr empty(aPacket_CreateWithData(2, 0, data));
    // With no data there is no sequence byte, and the sequence reads 0.
    EXPECT_EQ(aUEI_getBytesSequence(empty.get()), 0);
    EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
}

struct Chunks {
    // Wire images of the chunks in the order the callback got them.
    std::vector<std::vector<uint8_t>> packets;
    // Index of the chunk at which the callback fails; SIZE_MAX means it never fails.
    size_t failAt = SIZE_MAX;
};

// Chunk callback: returns aErrTimeout for chunk number failAt without recording it, and otherwise
// keeps its wire bytes.
aErr collectChunk(const aPacket* chunk, void* reference)
{
    auto* chunks = static_cast<Chunks*>(reference);
    if (chunks->packets.size() == chunks->failAt) {
        return aErrTimeout;
    }
    chunks->packets.push_back(wire(chunk));
    return aErrNone;
}

TEST(UEI, ByteArraysTravelInChunksOf24)
{
    std::vector<uint8_t> array(50);
    for (size_t i = 0; i < array.size(); i++) {
        array[i] = static_cast<uint8_t>(i + 1);
    }
    Chunks chunks;
    // 50 bytes become chunks of 24, 24 and 2. Each chunk's size byte is its payload plus 4 (three
    // header bytes and the sequence byte), so 28 for a full chunk. The sequence is 0x80 | index
    // while more follows and plain on the last: 0x80, 0x81, 0x02.
    ASSERT_EQ(aUEI_ChunkBytes(4, 0x10, 0x81, 0x22, array.data(), array.size(), collectChunk, &chunks), aErrNone);
    ASSERT_EQ(chunks.packets.size(), 3u);
    const size_t sizes[] = {24, 24, 2};
    const uint8_t sequence[] = {0x80, 0x81, 0x02};
    size_t offset = 0;
    for (size_t i = 0; i < 3; i++) {
        const std::vector<uint8_t>& p = chunks.packets[i];
        ASSERT_EQ(p.size(), 2 + 3 + sizes[i] + 1);
        EXPECT_EQ(p[0], 4);
        EXPECT_EQ(p[1], sizes[i] + 4);
        EXPECT_EQ((std::vector<uint8_t>(p.begin() + 2, p.begin() + 5)), (std::vector<uint8_t>{0x10, 0x81, 0x22}));
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 5, p.end() - 1),
                  std::vector<uint8_t>(array.begin() + offset, array.begin() + offset + sizes[i]));
        EXPECT_EQ(p.back(), sequence[i]);
        offset += sizes[i];
    }
}

TEST(UEI, ChunkingEdges)
{
    Chunks empty;
    // An empty array still sends one packet with only the header and sequence 0x00, so its size
    // byte is 4.
    ASSERT_EQ(aUEI_ChunkBytes(4, 1, 2, 3, nullptr, 0, collectChunk, &empty), aErrNone);
    ASSERT_EQ(empty.packets.size(), 1u);
    EXPECT_EQ(empty.packets[0], (std::vector<uint8_t>{4, 4, 1, 2, 3, 0x00}));

    // The sequence number wraps at 128.
    std::vector<uint8_t> large(24 * 130);
    Chunks many;
    ASSERT_EQ(aUEI_ChunkBytes(4, 1, 2, 3, large.data(), large.size(), collectChunk, &many), aErrNone);
    ASSERT_EQ(many.packets.size(), 130u);
    // Chunk 127 carries 0x80 | 127, chunk 128 wraps to 0x80 | 0, and the last, 129, is 129 mod 128
    // = 1 with no continue flag.
    EXPECT_EQ(many.packets[127].back(), 0x80 | 127);
    EXPECT_EQ(many.packets[128].back(), 0x80 | 0);
    EXPECT_EQ(many.packets[129].back(), 0x01);

    Chunks failing;
    failing.failAt = 1;
    // A failing callback stops the chunking and its error is returned; only the chunk before it
    // was recorded.
    EXPECT_EQ(aUEI_ChunkBytes(4, 1, 2, 3, large.data(), large.size(), collectChunk, &failing), aErrTimeout);
    EXPECT_EQ(failing.packets.size(), 1u);
    // A null array with a nonzero length is refused.
    EXPECT_EQ(aUEI_ChunkBytes(4, 1, 2, 3, nullptr, 5, collectChunk, &failing), aErrParam);
}

} // namespace
