/*
 * Tests for packet FIFOs named by identifiers from aPacketFifo_Create. Put stores its own copy,
 * Get and Await take the head, GetFirst and AwaitFirst remove the first packet a filter accepts,
 * and DrainPackets removes every match. When the queue is at aPACKETFIFO_CAPACITY, a Put drops the
 * oldest packet. Thread tests check that waiters with different filters each get their own packet,
 * that AwaitFirst offers a packet to its filter at most once per call, that Destroy wakes every
 * waiter with nothing, and that concurrent producers and consumers neither lose nor repeat a
 * packet.
 */
#include "ferrovane/aPacketFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using PacketPtr = aPacket_ptr;

// A packet from address with one tag byte; the tag names it in the tests.
PacketPtr tagged(uint8_t address, uint8_t tag)
{
    // One data byte holds the tag.
    return PacketPtr(aPacket_CreateWithData(address, 1, &tag));
}

// The queue keeps its own copy, so the local packet can be freed on return while the queued one
// stays.
aErr put(aPacketFifoId id, uint8_t address, uint8_t tag)
{
    PacketPtr packet = tagged(address, tag);
    return aPacketFifo_Put(id, packet.get());
}

// Filter: accepts packets whose address equals the uint8_t that reference points to.
bool fromAddress(const aPacket* packet, void* reference)
{
    return packet->address == *static_cast<uint8_t*>(reference);
}

bool always(const aPacket*, void*)
{
    return true;
}

class Fifo : public testing::Test {
protected:
    // Zero is never a valid identifier, so a zero result means creation failed.
    void SetUp() override { ASSERT_NE(id = aPacketFifo_Create(), 0u); }
    void TearDown() override
    {
        // Tests that destroy the queue themselves leave id at 0, and teardown then skips it.
        if (id != 0) {
            aPacketFifo_Destroy(&id);
        }
    }
    aPacketFifoId id = 0;
};

TEST_F(Fifo, EmptyQueueAnswersAtOnce)
{
    EXPECT_EQ(aPacketFifo_Get(id), nullptr);
    // A timeout of 0 returns at once when nothing is queued.
    EXPECT_EQ(aPacketFifo_Await(id, 0), nullptr);
    uint8_t address = 2;
    EXPECT_EQ(aPacketFifo_AwaitFirst(id, fromAddress, &address, 0), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

TEST_F(Fifo, KeepsOrderAndItsOwnCopies)
{
    for (uint8_t tag = 0; tag < 5; tag++) {
        PacketPtr packet = tagged(2, tag);
        ASSERT_EQ(aPacketFifo_Put(id, packet.get()), aErrNone);
        // Changing the caller's packet after Put must not change the queued copy.
        packet->data[0] = 0xFF; // the caller's packet stays the caller's
    }
    EXPECT_EQ(aPacketFifo_GetLength(id), 5u);
    for (uint8_t tag = 0; tag < 5; tag++) {
        // Get and Await alternate to show that both take from the same head in Put order.
        PacketPtr got(tag % 2 == 0 ? aPacketFifo_Get(id) : aPacketFifo_Await(id, 100));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data[0], tag);
    }
}

TEST_F(Fifo, RefusesBadPacketsAndUnknownIdentifiers)
{
    aPacket forged{};
    EXPECT_EQ(aPacketFifo_Put(id, &forged), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(id, nullptr), aErrParam);
    // An identifier never handed out is refused everywhere: Put gives aErrParam, reads give null
    // or 0, and Destroy gives aErrNotFound.
    const aPacketFifoId unknown = id + 1000;
    EXPECT_EQ(put(unknown, 2, 0), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(unknown), nullptr);
    EXPECT_EQ(aPacketFifo_Await(unknown, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(unknown), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(unknown, always, nullptr), 0u);
    aPacketFifoId copy = unknown;
    EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    // GetFirst with no filter returns nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(id, nullptr, nullptr), nullptr);
}

TEST_F(Fifo, DestroyedIdentifierGoesStale)
{
    ASSERT_EQ(put(id, 2, 1), aErrNone);
    aPacketFifoId old = id;
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(put(old, 2, 1), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(old), nullptr);
    const aPacketFifoId next = aPacketFifo_Create();
    // Because identifiers only grow, a stale identifier can never reach a newer queue.
    EXPECT_GT(next, old); // never reused
    id = next;
}

TEST_F(Fifo, OverflowDropsOnlyTheOldestAndSaysSo)
{
    for (size_t i = 0; i < aPACKETFIFO_CAPACITY; i++) {
        ASSERT_EQ(put(id, 2, static_cast<uint8_t>(i)), aErrNone);
    }
    EXPECT_EQ(aPacketFifo_GetLength(id), aPACKETFIFO_CAPACITY);
    // On a full queue, Put reports aErrOverrun but still stores the new packet and drops the
    // oldest one, so the length stays at capacity.
    EXPECT_EQ(put(id, 2, 0xAA), aErrOverrun);
    EXPECT_EQ(aPacketFifo_GetLength(id), aPACKETFIFO_CAPACITY);
    PacketPtr head(aPacketFifo_Get(id));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->data[0], 1) << "packet 0 was the one dropped";
    EXPECT_EQ(put(id, 2, 0xBB), aErrNone) << "room again";
    size_t left = aPacketFifo_GetLength(id);
    PacketPtr last;
    while (left-- > 0) {
        last.reset(aPacketFifo_Get(id));
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data[0], 0xBB);
}

TEST_F(Fifo, FilteredRemovalAndDraining)
{
    const uint8_t addresses[] = {2, 4, 2, 6, 4, 2};
    for (uint8_t i = 0; i < 6; i++) {
        ASSERT_EQ(put(id, addresses[i], i), aErrNone);
    }
    uint8_t four = 4;
    // Addresses 2, 4, 2, 6, 4, 2 carry tags 0 to 5. The first address-4 packet is tag 1, draining
    // address 2 removes tags 0, 2 and 5, and tags 3 and 4 stay in order.
    PacketPtr first(aPacketFifo_GetFirst(id, fromAddress, &four));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data[0], 1);
    uint8_t two = 2;
    EXPECT_EQ(aPacketFifo_DrainPackets(id, fromAddress, &two), 3u);
    std::vector<uint8_t> left;
    while (PacketPtr p{aPacketFifo_Get(id)}) {
        left.push_back(p->data[0]);
    }
    EXPECT_EQ(left, (std::vector<uint8_t>{3, 4}));
    // A filter that accepts everything drains the queue and returns the count removed.
    for (uint8_t i = 0; i < 7; i++) {
        put(id, 2, i);
    }
    EXPECT_EQ(aPacketFifo_DrainPackets(id, always, nullptr), 7u);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

// ---- Waiting, with several threads ------------------------------------------

TEST_F(Fifo, TwoWaitersWithDifferentFiltersEachGetTheirOwn)
{
    uint8_t wantA = 4;
    uint8_t wantB = 6;
    PacketPtr gotA;
    PacketPtr gotB;
    // Both threads wait up to 5000 ms each for their own address. The address-8 packet must stay
    // queued, and each waiter must get its match whichever wakes first.
    std::thread a([&] { gotA.reset(aPacketFifo_AwaitFirst(id, fromAddress, &wantA, 5000)); });
    std::thread b([&] { gotB.reset(aPacketFifo_AwaitFirst(id, fromAddress, &wantB, 5000)); });
    ASSERT_EQ(put(id, 8, 0), aErrNone); // matches neither
    ASSERT_EQ(put(id, 6, 1), aErrNone);
    ASSERT_EQ(put(id, 4, 2), aErrNone);
    a.join();
    b.join();
    ASSERT_TRUE(gotA);
    ASSERT_TRUE(gotB);
    EXPECT_EQ(gotA->data[0], 2);
    EXPECT_EQ(gotB->data[0], 1);
    ASSERT_EQ(aPacketFifo_GetLength(id), 1u);
    PacketPtr stayed(aPacketFifo_Get(id));
    EXPECT_EQ(stayed->address, 8);
}

// Counts how often each packet (by tag) was offered; matches tag 0xEE.
struct Offers {
    std::map<uint8_t, int> count; // written under the FIFO's lock only
};

// Counts each offer of a packet by its tag and accepts only tag 0xEE; a packet offered twice in
// one call would show a count of 2.
bool countOffers(const aPacket* packet, void* reference)
{
    static_cast<Offers*>(reference)->count[packet->data[0]]++;
    return packet->data[0] == 0xEE;
}

TEST_F(Fifo, AwaitFirstOffersEachPacketAtMostOncePerCall)
{
    // Packets that are there before the call, others that come and go
    // during it, then the match.
    for (uint8_t tag = 0; tag < 10; tag++) {
        put(id, 2, tag);
    }
    Offers offers;
    PacketPtr got;
    // The waiter starts with ten packets queued while this thread adds fifty more, and every third
    // tag a Get removes the head, so the contents change while the waiter scans.
    std::thread waiter([&] { got.reset(aPacketFifo_AwaitFirst(id, countOffers, &offers, 5000)); });
    for (uint8_t tag = 10; tag < 60; tag++) {
        put(id, 2, tag);
        if (tag % 3 == 0) {
            PacketPtr taken(aPacketFifo_Get(id)); // another consumer takes the head
        }
        if (tag % 10 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    put(id, 2, 0xEE);
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[0], 0xEE);
    for (const auto& [tag, count] : offers.count) {
        EXPECT_LE(count, 1) << "tag " << int(tag);
    }
    // The matching packet is offered exactly once.
    EXPECT_EQ(offers.count[0xEE], 1);
}

TEST_F(Fifo, DestroyWakesEveryWaiterWithNothing)
{
    uint8_t address = 4;
    std::atomic<int> finished{0};
    // Sentinel values, so a result the thread has not yet written is told apart from a null
    // returned by the FIFO.
    aPacket* fromAwait = reinterpret_cast<aPacket*>(0x1);
    aPacket* fromAwaitFirst = reinterpret_cast<aPacket*>(0x1);
    std::thread a([&] {
        fromAwait = aPacketFifo_Await(id, 10000);
        finished++;
    });
    std::thread b([&] {
        fromAwaitFirst = aPacketFifo_AwaitFirst(id, fromAddress, &address, 10000);
        finished++;
    });
    // Destroy only once both are blocked in their waits (bounded look).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until both threads are counted as waiters, one of them has finished early, or five
    // seconds pass.
    while (aPacketFifo_GetWaiterCount(id) < 2 && finished == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(aPacketFifo_GetWaiterCount(id), 2u) << "both waiters must be blocked before the destruction";
    ASSERT_EQ(put(id, 2, 0), aErrNone); // not for b; a takes it or not, depending on timing
    aPacketFifoId doomed = id;
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    a.join();
    b.join();
    EXPECT_EQ(fromAwaitFirst, nullptr);
    // If the plain waiter got the packet, it is the address-2 one and the test owns it.
    if (fromAwait != nullptr) {
        EXPECT_EQ(fromAwait->address, 2);
        aPacket_Destroy(&fromAwait);
    }
    // After Destroy the old identifier refuses Put.
    EXPECT_EQ(put(doomed, 4, 0), aErrParam);
}

TEST_F(Fifo, ManyProducersAndConsumersLoseNothing)
{
    constexpr int kProducers = 4;
    // Producer p uses address 2 * (p + 1) and tags 0 to 199, so each of the 800 packets has a
    // distinct (address, tag) key.
    constexpr int kPerProducer = 200; // stays below the capacity even if nobody reads
    std::atomic<int> received{0};
    std::mutex seenLock;
    std::map<std::pair<uint8_t, uint8_t>, int> seen;
    std::vector<std::thread> threads;
    for (int c = 0; c < 2; c++) {
        threads.emplace_back([&] {
            // Consumers use 20 ms waits, so they recheck the total often and stop once all packets
            // have arrived.
            while (received < kProducers * kPerProducer) {
                PacketPtr p(aPacketFifo_Await(id, 20));
                if (p) {
                    std::lock_guard<std::mutex> guard(seenLock);
                    seen[{p->address, p->data[0]}]++;
                    received++;
                }
            }
        });
    }
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                put(id, static_cast<uint8_t>(2 * (p + 1)), static_cast<uint8_t>(i));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // As many distinct keys as packets, each seen once, means nothing was lost and nothing was
    // delivered twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 1);
    }
}

TEST(FifoRegistry, IdentifiersStartAboveZeroAndIncrease)
{
    aPacketFifoId a = aPacketFifo_Create();
    aPacketFifoId b = aPacketFifo_Create();
    // Identifiers start at 1 or above and grow with each creation.
    EXPECT_GE(a, 1u);
    EXPECT_GT(b, a);
    aPacketFifo_Destroy(&a);
    aPacketFifo_Destroy(&b);
}

} // namespace
