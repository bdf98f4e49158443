/*
 * Tests for aPacketLog, a byte ring of fixed capacity holding entries that each have a direction
 * and a payload. From the sizes the tests use, an entry takes its payload plus two bytes, one of
 * them the length, and the ring keeps one byte free. Put evicts the oldest entries until the new
 * one fits. Get copies out the oldest entry, or leaves it in place when the caller's buffer is too
 * short.
 */
#include "ferrovane/aPacketFifo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using LogPtr = aPacketLog_ptr;

// Passes the vector's size and bytes as one entry.
aErr put(aPacketLog* log, uint8_t direction, const Bytes& bytes)
{
    return aPacketLog_Put(log, direction, bytes.size(), bytes.data());
}

// The oldest entry's bytes; empty with ok false when there is none.
Bytes take(aPacketLog* log, uint8_t* direction = nullptr, aErr expected = aErrNone)
{
    // Gets the oldest entry into a 256-byte buffer; length goes in as the buffer size and comes
    // back as the entry's size. When a failure is expected, the result is empty.
    uint8_t buffer[256];
    size_t length = sizeof buffer;
    uint8_t dir = 0;
    EXPECT_EQ(aPacketLog_Get(log, &dir, &length, buffer), expected);
    if (direction != nullptr) {
        *direction = dir;
    }
    return expected == aErrNone ? Bytes(buffer, buffer + length) : Bytes{};
}

TEST(PacketLog, EntryMustFitWithOneByteSpare)
{
    LogPtr log(aPacketLog_Create(16));
    // 14 + 2 = 16 would leave no free byte in a 16-byte ring; 13 + 2 = 15 fits.
    EXPECT_EQ(put(log.get(), aPACKETLOG_SENT, Bytes(14, 1)), aErrOverrun);
    EXPECT_EQ(put(log.get(), aPACKETLOG_SENT, Bytes(13, 2)), aErrNone);
    // A second 13-byte entry evicts the first: it fits only in an empty ring.
    EXPECT_EQ(put(log.get(), aPACKETLOG_RECEIVED, Bytes(13, 3)), aErrNone);
    uint8_t direction = 0;
    EXPECT_EQ(take(log.get(), &direction), Bytes(13, 3));
    EXPECT_EQ(direction, aPACKETLOG_RECEIVED);
    // The ring held only the newer entry, so the next Get finds nothing.
    take(log.get(), nullptr, aErrNotFound);
}

TEST(PacketLog, LargerEntryEvictsTheOldestFirst)
{
    LogPtr log(aPacketLog_Create(16));
    ASSERT_EQ(put(log.get(), aPACKETLOG_SENT, {1, 1}), aErrNone);     // 4 bytes
    ASSERT_EQ(put(log.get(), aPACKETLOG_RECEIVED, {2, 2}), aErrNone); // 4 bytes
    ASSERT_EQ(put(log.get(), aPACKETLOG_NOTE, {3, 3}), aErrNone);     // 4 bytes, 3 spare
    // 12 bytes used plus 8 needed exceeds the 15 usable, so the two oldest entries go: 4 + 8 = 12.
    ASSERT_EQ(put(log.get(), aPACKETLOG_SENT, {4, 4, 4, 4, 4, 4}), aErrNone); // 8 bytes: two must go
    EXPECT_EQ(take(log.get()), (Bytes{3, 3}));
    EXPECT_EQ(take(log.get()), (Bytes{4, 4, 4, 4, 4, 4}));
    take(log.get(), nullptr, aErrNotFound);
}

TEST(PacketLog, EntriesSurviveWrapAround)
{
    // A capacity of 23 is not a multiple of the 5-byte entries, so entries wrap across the ring's
    // end at changing points.
    LogPtr log(aPacketLog_Create(23));
    for (uint8_t round = 0; round < 50; round++) {
        const Bytes entry{round, static_cast<uint8_t>(round + 1), static_cast<uint8_t>(round * 3)};
        ASSERT_EQ(put(log.get(), aPACKETLOG_SENT, entry), aErrNone);
        // Every odd round reads back both entries in Put order and empties the ring.
        if (round % 2 == 1) {
            const Bytes older{static_cast<uint8_t>(round - 1), round, static_cast<uint8_t>((round - 1) * 3)};
            EXPECT_EQ(take(log.get()), older);
            EXPECT_EQ(take(log.get()), entry);
        }
    }
}

TEST(PacketLog, ShortBufferLeavesTheEntry)
{
    LogPtr log(aPacketLog_Create(64));
    ASSERT_EQ(put(log.get(), aPACKETLOG_NOTE, {1, 2, 3, 4}), aErrNone);
    uint8_t buffer[3];
    size_t length = sizeof buffer;
    uint8_t direction = 0;
    // The buffer is too short: Get returns aErrOverrun, reports the needed length and leaves the
    // entry in place.
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(take(log.get()), (Bytes{1, 2, 3, 4}));
    // 40 + 2 bytes fit in a ring of 64.
    EXPECT_EQ(put(log.get(), aPACKETLOG_NOTE, Bytes(40, 0)), aErrNone);
    LogPtr large(aPacketLog_Create(1024));
    // 256 cannot be written in a single length byte, so the entry is refused even though the ring
    // has room.
    EXPECT_EQ(put(large.get(), aPACKETLOG_NOTE, Bytes(256, 0)), aErrOverrun); // one length byte
    EXPECT_EQ(aPacketLog_Put(nullptr, 1, 0, nullptr), aErrParam);
}

TEST(PacketLog, EnabledMarkAndDestroy)
{
    aPacketLog* log = aPacketLog_Create(32);
    ASSERT_NE(log, nullptr);
    // A new log starts enabled.
    EXPECT_TRUE(aPacketLog_IsEnabled(log));
    aPacketLog_SetEnabled(log, false);
    EXPECT_FALSE(aPacketLog_IsEnabled(log));
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(log, nullptr);
    // Destroy through an already nulled pointer succeeds again, and a ring of capacity 0 is never
    // created.
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
}

} // namespace
