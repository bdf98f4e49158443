// The link manager against scripted modules over TCP loopback and a serial
// pseudo-terminal: creation and sharing, synchronisation and its pacing,
// heartbeats, vanishing peers, the bounded incoming queue, reset, stop and
// the packet log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aLink_internal.h"
#include "ferrovane/aLink.h"
#include "ferrovane/aServer.h"
#include "LinkWait.h"
#include "WaitUntil.h"
#include "scripted_module.h"

namespace linktest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x1234ABCD;

struct PacketFree {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketFree>;

// Owns one use of a link.
struct LinkUse {
    aLinkRef id = 0;
    LinkUse() = default;
    explicit LinkUse(aLinkRef i) : id(i) {}
    ~LinkUse()
    {
        if (id != 0) {
            aLink_Destroy(&id);
        }
    }
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;
};

// Threads of this process, from the kernel's own count.
int threadCount()
{
    FILE* status = fopen("/proc/self/status", "r");
    int threads = -1;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "Threads: %d", &threads) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return threads;
}

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool waitStatus(aLinkRef id, int status, int timeoutMs = 3000)
{
    return WaitForLinkStatus(id, status, timeoutMs);
}

// True once a thread waits inside an await on the link.
bool waiterInside(aLinkRef id)
{
    return WaitUntil([id] { return ferrovane::link::AwaitingThreads(id) > 0; });
}

aErr put(aLinkRef id, uint8_t address, const Bytes& data)
{
    PacketPtr p(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
    return aLink_PutPacket(id, p.get());
}

bool anyPacket(const aPacket*, void*)
{
    return true;
}

bool fromModuleCommand(const aPacket* p, void* reference)
{
    return p->dataSize >= 1 && p->data[0] == *static_cast<uint8_t*>(reference);
}

// Any packet but a spare Sync answer (address and size 0).
bool carriesData(const aPacket* p, void*)
{
    return p->dataSize > 0;
}

class TcpLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = std::make_unique<TcpModule>(script_);
        ASSERT_NE(module_->Port(), 0);
    }
    void TearDown() override
    {
        link_.reset();
        module_.reset();
        EXPECT_EQ(aLink_Count(), 0u) << "every link was torn down";
    }
    aLinkRef Connect()
    {
        link_ = std::make_unique<LinkUse>(aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module_->Port()));
        return link_->id;
    }
    // A UEI get answered from the script's table, as a check that packets flow.
    bool RoundTrip(aLinkRef id, uint32_t value)
    {
        script_.Set(kModule, 3, 8, 0, Entry{1, value, {}, 0});
        if (put(id, kModule, {3, 0x48, 0x20}) != aErrNone) {
            return false;
        }
        uint8_t command = 3;
        PacketPtr reply(aLink_AwaitFirst(id, fromModuleCommand, &command, 1000));
        return reply && reply->dataSize == 4 && reply->data[3] == value;
    }

    ModuleScript script_;
    std::unique_ptr<TcpModule> module_;
    std::unique_ptr<LinkUse> link_;
};

TEST_F(TcpLink, ConnectsRunsAndAsksForRoute)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_EQ(aLink_UseCount(id), 1);
    EXPECT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) {
        return !r.empty() && r[0] == Bytes({kRouteRequest, 1, 1});
    })) << "a started link asks for route 1";
    EXPECT_TRUE(RoundTrip(id, 0x2A));
}

TEST_F(TcpLink, CreationFailuresLeaveNothing)
{
    module_->StopListening();
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module_->Port()), 0u);
    EXPECT_EQ(aLink_CreateSerial(kSerial, "/dev/null", 14400), 0u) << "not a supported rate";
    EXPECT_EQ(aLink_CreateSerial(kSerial, "/nonexistent/tty", 115200), 0u);
    aStreamRef none = nullptr;
    EXPECT_EQ(aLink_Create(&none), 0u);
    EXPECT_EQ(aLink_Count(), 0u);
    EXPECT_EQ(aLink_GetStatus(12345), aLINK_STATUS_NO_STREAM);
    aLinkRef unknown = 12345;
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(aLink_ForceRoute(12345, 1), aErrNotFound);
}

TEST_F(TcpLink, TwoUsersShareOneLinkUntilTheLastDestroy)
{
    const aLinkRef first = Connect();
    ASSERT_NE(first, 0u);
    aLinkRef second = aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module_->Port());
    EXPECT_EQ(second, first);
    EXPECT_EQ(aLink_UseCount(first), 2);
    ASSERT_TRUE(module_->WaitConnected());
    EXPECT_EQ(module_->Accepted(), 1) << "one connection for both users";
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(aLink_UseCount(first), 1);
    EXPECT_TRUE(RoundTrip(first, 7)) << "the remaining user still talks";
    aLinkRef last = first;
    link_->id = 0;
    EXPECT_EQ(aLink_Destroy(&last), aErrNone);
    EXPECT_EQ(aLink_GetStatus(first), aLINK_STATUS_NO_STREAM);
    EXPECT_EQ(aLink_Count(), 0u);
    aLinkRef again = first;
    EXPECT_EQ(aLink_Destroy(&again), aErrParam) << "a stale id reaches nothing";
}

struct Awaited {
    uint8_t command;
    uint8_t option;
};

bool isReplyTo(const aPacket* p, void* reference)
{
    const auto* wanted = static_cast<const Awaited*>(reference);
    return p->dataSize >= 2 && p->data[0] == wanted->command && p->data[1] == wanted->option;
}

// Threads waiting on one link at once: whichever of them reads the stream
// hands the others their replies, and the reading passes on once its own
// reply came; no reply is lost or taken by the wrong thread.
TEST_F(TcpLink, ConcurrentWaitersEachGetTheirOwnReply)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    for (uint8_t t = 0; t < kThreads; t++) {
        script_.Set(kModule, 3, static_cast<uint8_t>(10 + t), 0, Entry{1, 0x40u + t, {}, 0});
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Awaited wanted{3, static_cast<uint8_t>(10 + t)};
            for (int i = 0; i < kRounds; i++) {
                if (put(id, kModule, {3, static_cast<uint8_t>(wanted.option | 0x40), 0x20}) != aErrNone) {
                    failures++;
                    continue;
                }
                PacketPtr reply(aLink_AwaitFirst(id, isReplyTo, &wanted, 2000));
                if (!reply || reply->dataSize != 4 || reply->data[3] != 0x40u + t) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    PacketPtr left(aLink_GetPacket(id));
    EXPECT_FALSE(left) << "every reply went to its waiter";
}

// Creation racing the last destroy: a link being torn down is never handed
// out again, and no use is lost or counted twice.
TEST_F(TcpLink, ConcurrentCreateAndDestroyKeepCountsExact)
{
    const aLinkRef anchor = Connect();
    ASSERT_NE(anchor, 0u);
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                aLinkRef id = aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module_->Port());
                if (id != anchor) {
                    failures++;
                }
                if (aLink_GetStatus(id) != aLINK_STATUS_RUNNING) {
                    failures++;
                }
                aLink_Destroy(&id);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(aLink_UseCount(anchor), 1);
    link_.reset();
    // With no anchor, each round makes and tears down a link of its own.
    threads.clear();
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; i++) {
                aLinkRef id = aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module_->Port());
                if (id == 0 || aLink_GetStatus(id) == aLINK_STATUS_NO_STREAM) {
                    failures++;
                }
                aLink_Destroy(&id);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(aLink_Count(), 0u);
}

TEST_F(TcpLink, HeartbeatsAreAnsweredAndNeverDelivered)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    // With no one waiting, the reader thread answers...
    module_->Send({kModule, 2, 0, 0});
    EXPECT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) {
        return std::count(r.begin(), r.end(), Bytes({kModule, 2, 0, 2})) == 1;
    }));
    // ... and while a thread waits, the waiting thread does.
    module_->Send({kModule, 2, 0, 0, kModule, 2, 0, 1, kModule, 1, 0x55});
    PacketPtr delivered(aLink_AwaitPacket(id, 1000));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->dataSize, 1) << "only the ordinary packet arrives";
    EXPECT_EQ(delivered->data[0], 0x55);
    EXPECT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) {
        int up = 0, down = 0;
        for (const Bytes& p : r) {
            up += p == Bytes({kModule, 2, 0, 2}) ? 1 : 0;
            down += p == Bytes({kModule, 2, 0, 3}) ? 1 : 0;
        }
        return up == 2 && down == 1;
    }));
    PacketPtr more(aLink_GetPacket(id));
    EXPECT_FALSE(more);
}

struct OutOfStep {
    const char* name;
    Bytes bytes;
};

// Garbage or an odd address puts the link out of step: it resynchronises
// (status 4, Sync requests) and runs again once the module answers A,0,A,0.
TEST_F(TcpLink, ResynchronisesAfterOutOfStepInput)
{
    const std::vector<OutOfStep> cases = {
        {"zero address byte", {0x00}},
        {"odd address", {0x03, 0x00}},
        {"oversized length", {kModule, 0x40}},
    };
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    for (const OutOfStep& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t syncsBefore = script_.CountTo(kSyncRequest);
        module_->Send(c.bytes);
        EXPECT_TRUE(script_.WaitFor([&](const std::vector<Bytes>& r) {
            size_t n = 0;
            for (const Bytes& p : r) {
                n += p[0] == kSyncRequest ? 1 : 0;
            }
            return n >= syncsBefore + aLINK_SYNC_GROUP;
        }));
        ASSERT_TRUE(waitStatus(id, aLINK_STATUS_RUNNING));
        aLink_DrainPackets(id, anyPacket, nullptr); // spare sync answers
        EXPECT_TRUE(RoundTrip(id, 0x11));
    }
}

// A wrong echo (4,0,6,0) does not synchronise; a later right one does.
TEST_F(TcpLink, SyncNeedsTheSameAddressTwice)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    script_.SetAnswerSync(false);
    module_->Send({0x00});
    ASSERT_TRUE(waitStatus(id, aLINK_STATUS_SYNCING));
    module_->Send({4, 0, 6, 0});
    EXPECT_EQ(aLink_AwaitStatusChange(id, aLINK_STATUS_SYNCING, 100), aLINK_STATUS_SYNCING);
    module_->Send({4, 0, 4, 0});
    EXPECT_TRUE(waitStatus(id, aLINK_STATUS_RUNNING));
}

// A silent module gets paced groups of Sync requests, not a flood, and the
// outgoing queue stays bounded; waits end at once while synchronising.
TEST_F(TcpLink, SyncRestartsArePacedWhileTheModuleIsSilent)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    script_.SetAnswerSync(false);
    module_->Send({0x00});
    ASSERT_TRUE(waitStatus(id, aLINK_STATUS_SYNCING));
    // Sync requests sent since `from`, and at most how many the pace allows
    // in the time since `start`.
    auto syncsSince = [this](size_t from) { return script_.CountTo(kSyncRequest) - from; };
    auto paceAllows = [](Clock::time_point start) {
        return (static_cast<size_t>(msSince(start)) / aLINK_SYNC_RESTART_MS + 2) * aLINK_SYNC_GROUP;
    };
    auto syncCount = [](const std::vector<Bytes>& r) {
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [](const Bytes& p) { return p[0] == kSyncRequest; }));
    };
    const size_t before = script_.CountTo(kSyncRequest);
    const auto start = Clock::now();
    EXPECT_TRUE(script_.WaitFor([&](const std::vector<Bytes>& r) { return syncCount(r) >= before + 3 * aLINK_SYNC_GROUP; }))
        << "sync is retried";
    EXPECT_LE(syncsSince(before), paceAllows(start)) << "at most one group per restart interval";

    const auto waitStart = Clock::now();
    PacketPtr none(aLink_AwaitPacket(id, 2000));
    EXPECT_FALSE(none);
    EXPECT_LT(msSince(waitStart), 500) << "no wait while the link is out of step";
    EXPECT_EQ(put(id, kModule, {1}), aErrNone) << "sends still queue while synchronising";

    // Garbage while synchronising is paced the same way.
    const size_t beforeGarbage = script_.CountTo(kSyncRequest);
    const auto garbageStart = Clock::now();
    for (int i = 0; i < 20; i++) {
        module_->Send(Bytes(50, 0x01));
    }
    EXPECT_TRUE(script_.WaitFor([&](const std::vector<Bytes>& r) { return syncCount(r) >= beforeGarbage + 2 * aLINK_SYNC_GROUP; }));
    EXPECT_LE(syncsSince(beforeGarbage), paceAllows(garbageStart));
}

struct Vanish {
    const char* name;
    bool reset;
};

// A peer that closes or resets is a stream failure: status 6, and every wait
// in progress ends promptly with nothing.
TEST_F(TcpLink, VanishingPeerEndsWaitsWithAnError)
{
    for (const Vanish& v : {Vanish{"close", false}, Vanish{"reset", true}}) {
        SCOPED_TRACE(v.name);
        module_ = std::make_unique<TcpModule>(script_);
        const int threadsBefore = threadCount();
        const aLinkRef id = Connect();
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(module_->WaitConnected());
        PacketPtr result;
        int64_t waited = -1;
        std::thread waiter([&] {
            const auto start = Clock::now();
            result.reset(aLink_AwaitFirst(id, carriesData, nullptr, 5000)); // past spare Sync answers
            waited = msSince(start);
        });
        EXPECT_TRUE(waiterInside(id));
        module_->StopListening();
        module_->Drop(v.reset);
        waiter.join();
        EXPECT_FALSE(result);
        EXPECT_LT(waited, 1000) << "the wait ends well before its time-out";
        EXPECT_TRUE(waitStatus(id, aLINK_STATUS_IO_ERROR, 1000));
        PacketPtr after(aLink_AwaitPacket(id, 2000));
        EXPECT_FALSE(after);
        const auto destroyStart = Clock::now();
        for (int i = 0; i < 900; i++) {
            put(id, kModule, {1, 2, 3});
        }
        link_.reset();
        EXPECT_LT(msSince(destroyStart), 1500) << "stop does not flush into a dead stream";
        EXPECT_EQ(aLink_Count(), 0u);
        EXPECT_EQ(threadCount(), threadsBefore) << "no link thread is left running";
    }
}

// A stream whose writes fail slowly: the final flush of a stopping link
// gives up at the first failure instead of writing out the whole queue.
struct SlowFailingStream {
    std::atomic<int> writes{0};
};

aErr neverReady(uint8_t*, void*)
{
    return aErrNotReady;
}

aErr slowFailingWrite(const uint8_t*, size_t, void* state)
{
    static_cast<SlowFailingStream*>(state)->writes++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return aErrIO;
}

TEST(StoppingLink, FlushEndsAtTheFirstFailedWrite)
{
    SlowFailingStream state;
    aStreamRef stream = aStream_Create(neverReady, nullptr, slowFailingWrite, nullptr, &state);
    ASSERT_NE(stream, nullptr);
    LinkUse link(aLink_Create(&stream));
    ASSERT_NE(link.id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(link.id, true), aErrNone); // the writer takes what is queued at once
    put(link.id, kModule, {1});
    ASSERT_TRUE(WaitUntil([&] { return state.writes.load() > 0; })); // the writer is in its 20 ms write
    for (int i = 0; i < 100; i++) {
        put(link.id, kModule, {1});
    }
    const auto start = Clock::now();
    aLink_Destroy(&link.id);
    EXPECT_LT(msSince(start), 600) << "100 queued writes of 20 ms each were not all tried";
    EXPECT_LT(state.writes.load(), 30);
}

// Unmatched packets never push out a reply that is still awaited: an
// overflow drops the oldest packets only, and is counted.
TEST_F(TcpLink, IncomingOverflowDropsOnlyTheOldest)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    Bytes flood;
    for (size_t i = 0; i < aPACKETFIFO_CAPACITY - 1; i++) {
        flood.insert(flood.end(), {kModule, 1, 0x10});
    }
    flood.insert(flood.end(), {kModule, 1, 0x77}); // the awaited reply
    for (int i = 0; i < 5; i++) {
        flood.insert(flood.end(), {kModule, 1, 0x10});
    }
    module_->Send(flood);
    WaitUntil([id] { return aLink_DroppedPackets(id) >= 5; });
    EXPECT_EQ(aLink_DroppedPackets(id), 5u);
    uint8_t wanted = 0x77;
    PacketPtr reply(aLink_AwaitFirst(id, fromModuleCommand, &wanted, 1000));
    EXPECT_TRUE(reply) << "the reply survived the flood";
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
}

TEST_F(TcpLink, ResetRemakesATcpLinkButRefusesAGivenStream)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(module_->WaitConnected());
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_TRUE(script_.WaitFor([&](const std::vector<Bytes>&) { return module_->Accepted() == 2; }, 2000));
    EXPECT_TRUE(RoundTrip(id, 3));
    link_.reset();

    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(TcpModule::Loopback(), module_->Port(), &stream), aErrNone);
    LinkUse given(aLink_Create(&stream));
    EXPECT_EQ(stream, nullptr) << "the link owns the stream";
    ASSERT_NE(given.id, 0u);
    EXPECT_EQ(aLink_Reset(given.id), aErrMode);
    EXPECT_EQ(aLink_GetStatus(given.id), aLINK_STATUS_RUNNING) << "left as it was";
    EXPECT_TRUE(RoundTrip(given.id, 4));
}

TEST_F(TcpLink, PooledWritesKeepEveryPacketInOrder)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    for (uint8_t i = 0; i < 200; i++) {
        ASSERT_EQ(put(id, kModule, {9, i}), aErrNone);
    }
    EXPECT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) {
        std::vector<uint8_t> seen;
        for (const Bytes& p : r) {
            if (p.size() == 4 && p[2] == 9) {
                seen.push_back(p[3]);
            }
        }
        if (seen.size() != 200) {
            return false;
        }
        for (size_t i = 0; i < seen.size(); i++) {
            if (seen[i] != i) {
                return false;
            }
        }
        return true;
    }));
}

// A stream that records every write.
struct RecordingStream {
    std::mutex mutex;
    std::vector<Bytes> writes;

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return writes.size();
    }
};

aErr recordWrite(const uint8_t* bytes, size_t length, void* state)
{
    auto* recording = static_cast<RecordingStream*>(state);
    std::lock_guard<std::mutex> guard(recording->mutex);
    recording->writes.emplace_back(bytes, bytes + length);
    return aErrNone;
}

// A batch leaves from the calling thread: one packet per write, or on a
// pooled link all in one write, in order either way; an invalid packet in
// it sends nothing.
TEST(PacketBatch, GoesOutInOneWriteOnlyWhenPooled)
{
    for (const bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "one by one");
        RecordingStream recording;
        aStreamRef stream = aStream_Create(neverReady, nullptr, recordWrite, nullptr, &recording);
        ASSERT_NE(stream, nullptr);
        LinkUse link(aLink_Create(&stream));
        ASSERT_NE(link.id, 0u);
        WaitUntil([&] { return recording.Count() > 0; }); // the route request goes first
        ASSERT_EQ(recording.Count(), 1u);
        ASSERT_EQ(aLink_EnablePooledPackets(link.id, pooled), aErrNone);

        std::vector<PacketPtr> owned;
        std::vector<const aPacket*> batch;
        Bytes expected;
        for (uint8_t i = 0; i < 11; i++) {
            const uint8_t data[] = {0x5F, 10, 0, i, static_cast<uint8_t>(i * 3)};
            owned.emplace_back(aPacket_CreateWithData(kModule, sizeof data, data));
            batch.push_back(owned.back().get());
            expected.insert(expected.end(), {kModule, sizeof data});
            expected.insert(expected.end(), data, data + sizeof data);
        }
        aPacket invalid = *owned[0];
        invalid.check = 0;
        const aPacket* withInvalid[] = {owned[0].get(), &invalid};
        EXPECT_EQ(aLink_PutPackets(link.id, withInvalid, 2), aErrParam);
        EXPECT_EQ(recording.Count(), 1u) << "nothing of a batch with an invalid packet was sent";

        ASSERT_EQ(aLink_PutPackets(link.id, batch.data(), batch.size()), aErrNone);
        std::lock_guard<std::mutex> guard(recording.mutex);
        EXPECT_EQ(recording.writes.size(), pooled ? 2u : 12u);
        Bytes sent;
        for (size_t i = 1; i < recording.writes.size(); i++) {
            sent.insert(sent.end(), recording.writes[i].begin(), recording.writes[i].end());
        }
        EXPECT_EQ(sent, expected);
    }
}

bool consumeOdd(const aPacket* packet, void* reference)
{
    if (packet->dataSize == 1 && (packet->data[0] & 1) != 0) {
        ++*static_cast<std::atomic<int>*>(reference);
        return true;
    }
    return false;
}

TEST_F(TcpLink, UserFilterAndPacketLog)
{
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
    uint8_t direction = 0;
    size_t length = 0;
    uint8_t buffer[64];
    EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotReady);
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 4096), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 100), aErrBusy);

    std::atomic<int> consumed{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, consumeOdd, &consumed), aErrNone);
    module_->Send({kModule, 1, 0x01, kModule, 1, 0x02});
    PacketPtr even(aLink_AwaitPacket(id, 1000));
    ASSERT_TRUE(even);
    EXPECT_EQ(even->data[0], 0x02);
    EXPECT_EQ(consumed.load(), 1);
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);

    ASSERT_EQ(put(id, kModule, {0x42}), aErrNone);
    ASSERT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) { return !r.empty() && r.back() == Bytes({kModule, 1, 0x42}); }));
    // The log is read as it fills, each read waiting (bounded) for the next entry.
    std::vector<std::pair<uint8_t, Bytes>> entries;
    while (entries.empty() || entries.back().second != Bytes({kModule, 1, 0x42})) {
        length = sizeof buffer;
        if (aLink_PacketDebug_Await(id, &direction, &length, buffer, 1000) != aErrNone) {
            break;
        }
        entries.emplace_back(direction, Bytes(buffer, buffer + length));
    }
    auto has = [&](uint8_t d, const Bytes& b) {
        for (const auto& e : entries) {
            if (e.first == d && e.second == b) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has(aPACKETLOG_RECEIVED, {kModule, 1, 0x01}));
    EXPECT_TRUE(has(aPACKETLOG_RECEIVED, {kModule, 1, 0x02}));
    EXPECT_TRUE(has(aPACKETLOG_SENT, {kModule, 1, 0x42}));
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
}

// Without a sharing server (hooks removed) sharing fails cleanly and leaves
// the real link alone; a client link by reference is a new use.
TEST_F(TcpLink, SharingFailsCleanlyWithoutAServer)
{
    struct NoHooks {
        NoHooks() { ferrovane::link::SetSharingHooks(nullptr, nullptr); }
        ~NoHooks() { ferrovane::link::SetSharingHooks(ferrovane::link::MakeZmqSharingServer, aStream_CreateClient); }
    } noHooks;
    const aLinkRef id = Connect();
    ASSERT_NE(id, 0u);
    uint16_t port = 0;
    uint32_t networkInterface = TcpModule::Loopback();
    EXPECT_EQ(aLink_CreateServer(id, &port, &networkInterface, true), 0u);
    EXPECT_EQ(aLink_UseCount(id), 1);
    EXPECT_EQ(aLink_CreateClient(TcpModule::Loopback(), 9850, 0), 0u);
    aLinkRef client = aLink_CreateClient(TcpModule::Loopback(), 9850, id);
    EXPECT_EQ(client, id);
    EXPECT_EQ(aLink_UseCount(id), 2);
    aLink_Destroy(&client);
    EXPECT_EQ(aLink_CreateClient(TcpModule::Loopback(), 9850, 99999), 0u);
    EXPECT_TRUE(RoundTrip(id, 1));
}

// ---- Serial ---------------------------------------------------------------------

TEST(SerialLink, PacketsFlowResyncAfterABadFrameAndHangupEndsWaits)
{
    ModuleScript script;
    auto module = std::make_unique<PtyModule>(script);
    LinkUse link(aLink_CreateSerial(kSerial, module->Slave(), 115200));
    ASSERT_NE(link.id, 0u);
    EXPECT_EQ(aLink_GetStatus(link.id), aLINK_STATUS_RUNNING);
    script.Set(kModule, 3, 9, 0, Entry{4, 0xCAFEF00D, {}, 0});
    ASSERT_EQ(put(link.id, kModule, {3, 0x49, 0x20}), aErrNone);
    uint8_t command = 3;
    PacketPtr reply(aLink_AwaitFirst(link.id, fromModuleCommand, &command, 1000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(Bytes(reply->data, reply->data + reply->dataSize), Bytes({3, 9, 0, 0xCA, 0xFE, 0xF0, 0x0D}));

    // A frame with a broken CRC: the link resynchronises through the module.
    Bytes bad = reference::frame({kModule, 1, 0x55});
    bad[bad.size() - 2] ^= 0x01;
    module->SendRaw(bad);
    EXPECT_TRUE(script.WaitFor([](const std::vector<Bytes>& r) {
        size_t n = 0;
        for (const Bytes& p : r) {
            n += p[0] == kSyncRequest ? 1 : 0;
        }
        return n >= aLINK_SYNC_GROUP;
    }));
    EXPECT_TRUE(waitStatus(link.id, aLINK_STATUS_RUNNING));

    // Spare Sync answers may still come in: the waiter looks past them.
    PacketPtr result;
    int64_t waited = -1;
    std::thread waiter([&] {
        const auto start = Clock::now();
        result.reset(aLink_AwaitFirst(link.id, carriesData, nullptr, 5000));
        waited = msSince(start);
    });
    EXPECT_TRUE(waiterInside(link.id));
    module.reset(); // the port hangs up
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_LT(waited, 1000);
    EXPECT_EQ(aLink_Reset(link.id), aErrMode) << "a serial port's stream is not remade";
}

// Starting a link whose writer thread can't be made: the reader that did
// start is stopped and joined before the link's record goes.
int gStarts = 0;

bool failSecondStart(std::thread* thread, void (*body)(ferrovane::link::LinkRecord*),
                     ferrovane::link::LinkRecord* link)
{
    if (++gStarts == 2) {
        return false;
    }
    *thread = std::thread(body, link);
    return true;
}

aErr noteDestroyed(void* state)
{
    static_cast<std::atomic<bool>*>(state)->store(true);
    return aErrNone;
}

TEST(StartingLink, AWriterThatCannotStartLeavesNoReaderBehind)
{
    std::atomic<bool> destroyed{false};
    std::thread([] {}).join(); // sanitizers start helper threads with the first thread: not ours to count
    const int threadsBefore = threadCount();
    aStreamRef stream = aStream_Create(neverReady, nullptr, nullptr, noteDestroyed, &destroyed);
    ASSERT_NE(stream, nullptr);
    gStarts = 0;
    ferrovane::link::SetThreadStarter(failSecondStart);
    const aLinkRef id = aLink_Create(&stream);
    ferrovane::link::SetThreadStarter(nullptr);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(gStarts, 2) << "the reader started, the writer did not";
    EXPECT_EQ(threadCount(), threadsBefore) << "the reader was joined";
    EXPECT_TRUE(destroyed.load()) << "the stream went with the link";
    EXPECT_EQ(aLink_Count(), 0u);
}

} // namespace
} // namespace linktest
