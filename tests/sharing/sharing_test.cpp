// The sharing server between a scripted module (TCP loopback) and client
// links: replies return to the client that asked, byte-array chunks reach the
// module together, a late reply reaches nobody, streamed samples reach the
// subscribers, garbage from a client is dropped, and servers are found by the
// loopback probe only once they know their model.
#include <gtest/gtest.h>

#include <czmq.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "aDiscovery_internal.h"
#include "ferrovane/aLink.h"
#include "ferrovane/aServer.h"
#include "LinkWait.h"
#include "WaitUntil.h"
#include "scripted_module.h"

using namespace linktest;

namespace {

// kCommand and kOption select the values every test reads; kSerial names the fixture's real link,
// and kModel is what the script answers at entity 3, option 8.
constexpr uint8_t kCommand = 11;
constexpr uint8_t kOption = 2;
constexpr uint8_t kModel = 0x1B;
constexpr uint32_t kSerial = 0x5A5A0001;

// aPacket_Destroy takes the pointer's address, so this adapter lets unique_ptr free packets even
// when an ASSERT returns from a test early.
struct PacketFree {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketFree>;

// Accepts every packet, so aLink_AwaitFirst hands back whatever arrives first on the link.
bool any(const aPacket*, void*)
{
    return true;
}

// A sample has more than four data bytes and the stream bit in its third data byte; the four-byte
// replies that Reply reads never match.
bool isSample(const aPacket* p, void*)
{
    return p->dataSize > 4 && (p->data[2] & aUEI_SPECIFIER_STREAM) != 0;
}

// A module shared by this process, and the owner's client link.
class Shared : public ::testing::Test {
protected:
    // Builds module, real link, server and owner in that order; each ASSERT stops the fixture
    // before a later step uses a zero reference.
    void SetUp() override
    {
        // Besides the eight values the tests read, the module answers kModel at entity 3, option
        // 8, index 0.
        script_.Set(kModule, 3, 8, 0, Entry{1, kModel, {}, 0});
        // Index i answers 100 + i: a get of index 5 returns 105, which Reply turns back into 5.
        for (uint8_t index = 0; index < 8; index++) {
            script_.Set(kModule, kCommand, kOption, index, Entry{1, 100u + index, {}, 0});
        }
        module_ = std::make_unique<TcpModule>(script_);
        real_ = aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module_->Port());
        ASSERT_NE(real_, 0u);
        interface_ = TcpModule::Loopback();
        // port_ goes in as 0 and is read back by Client, so the server fills in the port it bound;
        // interface_ is passed the same way.
        owner_ = aLink_CreateServer(real_, &port_, &interface_, true);
        ASSERT_NE(owner_, 0u);
    }
    // Clients go first, then the owner, then the module; real_ is never destroyed here, so the
    // zero count expects the owner's destruction to take the real link with it.
    void TearDown() override
    {
        for (aLinkRef& id : clients_) {
            aLink_Destroy(&id);
        }
        aLink_Destroy(&owner_);
        module_.reset();
        EXPECT_EQ(aLink_Count(), 0u);
    }

    aLinkRef Client()
    {
        const aLinkRef id = aLink_CreateClient(interface_, port_, 0);
        EXPECT_NE(id, 0u);
        clients_.push_back(id);
        return id;
    }

    // Three data bytes: command, option with the get bit, and the request specifier with the index
    // in its low bits.
    static void Get(aLinkRef link, uint8_t index)
    {
        const uint8_t data[] = {kCommand, static_cast<uint8_t>(kOption | aUEI_OPTION_GET),
                                static_cast<uint8_t>(aUEI_SPECIFIER_REQUEST | index)};
        Packet p(aPacket_CreateWithData(kModule, sizeof data, data));
        ASSERT_EQ(aLink_PutPacket(link, p.get()), aErrNone);
    }
    // The index of the value that arrived (value 100 + index), or -1.
    static int Reply(aLinkRef link, uint32_t ms = 3000)
    {
        Packet p(aLink_AwaitFirst(link, any, nullptr, ms));
        if (!p || p->dataSize != 4 || p->data[0] != kCommand) {
            return -1;
        }
        return p->data[3] - 100;
    }

    ModuleScript script_;
    std::unique_ptr<TcpModule> module_;
    aLinkRef real_ = 0, owner_ = 0;
    uint16_t port_ = 0;
    uint32_t interface_ = 0;
    std::vector<aLinkRef> clients_;
};

// Three links share one module; a reply given to the wrong link would show up as a wrong index, or
// as a leftover packet at the end.
TEST_F(Shared, EachClientGetsExactlyItsOwnReplies)
{
    const aLinkRef a = Client();
    const aLinkRef b = Client();
    const std::vector<aLinkRef> links = {owner_, a, b};
    // Interleavings: who asks in which order (all asked before any reply is read).
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 1, 0, 2, 2}, {2, 0, 2, 1, 0, 1}};
    // step doubles as the index asked, so {1, 1, 0, 2, 2} gives a the indexes 0 and 1, the owner
    // 2, and b 3 and 4; each link must then see its own indexes in the order it asked.
    for (const auto& order : orders) {
        std::vector<std::vector<int>> expected(links.size());
        for (size_t step = 0; step < order.size(); step++) {
            const uint8_t index = static_cast<uint8_t>(step);
            Get(links[order[step]], index);
            expected[order[step]].push_back(index);
        }
        for (size_t who = 0; who < links.size(); who++) {
            for (int index : expected[who]) {
                EXPECT_EQ(Reply(links[who]), index) << "client " << who;
            }
        }
    }
    // Concurrently from three threads.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (size_t who = 0; who < links.size(); who++) {
        // Each thread asks for its own link's position as the index, so any reply carrying another
        // index means it was routed to the wrong link.
        threads.emplace_back([&, who] {
            for (int round = 0; round < 5; round++) {
                Get(links[who], static_cast<uint8_t>(who));
                if (Reply(links[who]) != static_cast<int>(who)) {
                    wrong++;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Every expected reply has been read by now, so anything arriving within 50 ms is surplus.
    for (aLinkRef link : links) {
        Packet extra(aLink_AwaitFirst(link, any, nullptr, 50));
        EXPECT_FALSE(extra) << "a reply went to the wrong client";
    }
}

TEST_F(Shared, ByteArraySetReachesTheModuleWhole)
{
    const aLinkRef other = Client();
    // Command 40 packets get no answer except the one whose last byte is 2, which gets a
    // three-byte reply; the hook returns true for every command 40 packet, keeping them out of the
    // scripted table.
    script_.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() >= 4 && p[2] == 40 && p.back() == 2) {
            out.insert(out.end(), {kModule, 3, 40, 0xC1, 0});
            return true;
        }
        return p.size() >= 4 && p[2] == 40;
    });
    // Each chunk is command 40, filled with 0x5A, with its sequence byte last; the sizes 28, 28
    // and 10 make the last chunk short.
    auto chunk = [](uint8_t dataSize, uint8_t sequence) {
        std::vector<uint8_t> data(dataSize, 0x5A);
        data[0] = 40;
        data[1] = 0x81;
        data[2] = aUEI_SPECIFIER_REQUEST;
        data.back() = sequence;
        return Packet(aPacket_CreateWithData(kModule, dataSize, data.data()));
    };
    const Packet c0 = chunk(28, 0x80), c1 = chunk(28, 0x81), c2 = chunk(10, 2);
    ASSERT_EQ(aLink_PutPacket(owner_, c0.get()), aErrNone);
    ASSERT_EQ(aLink_PutPacket(owner_, c1.get()), aErrNone);
    // The other client's reply is read before c2 is even put, so its get reaches the module while
    // the transfer is still open.
    Get(other, 3); // another client's request in the middle of the transfer
    EXPECT_EQ(Reply(other), 3);
    ASSERT_EQ(aLink_PutPacket(owner_, c2.get()), aErrNone);
    Packet reply(aLink_AwaitFirst(owner_, any, nullptr, 3000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data[0], 40);
    const std::vector<Bytes> seen = script_.Received();
    std::vector<uint8_t> sequences;
    // Records each command 40 sequence and fails if any other packet reaches the module after the
    // first chunk and before the third, so the server must forward the chunks back to back.
    for (const Bytes& p : seen) {
        if (p.size() > 2 && p[2] == 40) {
            sequences.push_back(p.back());
        } else if (!sequences.empty() && sequences.size() < 3) {
            ADD_FAILURE() << "another packet came between the chunks";
        }
    }
    EXPECT_EQ(sequences, (std::vector<uint8_t>{0x80, 0x81, 2}));
}

TEST_F(Shared, AnUnansweredRequestDoesNotMisrouteTheNextReply)
{
    const aLinkRef late = Client();
    const aLinkRef next = Client();
    script_.Set(kModule, kCommand, kOption, 7, Entry{1, 107, {}, 0});
    // p[4] is the third data byte of a five-byte packet; the low five bits hold the index, so only
    // the get for index 7 goes silent.
    script_.SetHook([](const Bytes& p, Bytes&) { return p.size() == 5 && (p[4] & 0x1F) == 7; }); // silent
    Get(late, 7);
    // The server takes one request at a time: a third client's request
    // reaches the module once the server has given up on the first.
    const aLinkRef probe = Client();
    Get(probe, 3);
    // Waits up to 5 s for the probe's index 3 request to reach the module, which shows that the
    // server gave up on index 7.
    ASSERT_TRUE(script_.WaitFor(
        [](const std::vector<Bytes>& r) {
            return std::any_of(r.begin(), r.end(), [](const Bytes& p) { return p.size() == 5 && (p[4] & 0x1F) == 3; });
        },
        5000));
    EXPECT_EQ(Reply(probe), 3);
    // The answer comes after the server gave up on it, into the real link's
    // incoming queue (counted there, not taken).
    module_->Send({kModule, 4, kCommand, kOption, 7, 107});
    auto lateAnswerQueued = [this] {
        size_t seen = 0;
        // The callback returns false for every packet so nothing leaves the queue, and each retry
        // by WaitUntil counts the same late answer again.
        aLink_DrainPackets(
            real_,
            [](const aPacket* p, void* count) {
                *static_cast<size_t*>(count) += p->dataSize == 4 && p->data[3] == 107 ? 1 : 0;
                return false;
            },
            &seen);
        return seen > 0;
    };
    ASSERT_TRUE(WaitUntil(lateAnswerQueued));
    // Once the stray 107 is queued on the real link, the next client's get must still receive its
    // own value 2, not 107.
    Get(next, 2);
    EXPECT_EQ(Reply(next), 2);
    // The late client must not receive the 107 either; 300 ms of silence makes Reply return -1.
    EXPECT_EQ(Reply(late, 300), -1);
}

TEST_F(Shared, SamplesFanOutToSubscribersOnly)
{
    const aLinkRef subscriber = Client();
    const aLinkRef bystander = Client();
    const uint8_t subscribe[] = {93, 0x81, aUEI_SPECIFIER_REQUEST, 0, 0, 0, 1};
    Packet request(aPacket_CreateWithData(kModule, sizeof subscribe, subscribe));
    ASSERT_EQ(aLink_PutPacket(subscriber, request.get()), aErrNone);
    ASSERT_EQ(aLink_PutPacket(subscriber, request.get()), aErrNone); // twice: still one subscription
    // Both subscribe requests reach the module, so the exact {9, 10} below shows the duplicate did
    // not double the fan-out.
    ASSERT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) {
        size_t n = 0;
        for (const Bytes& p : r) {
            n += p.size() > 2 && p[2] == 93;
        }
        return n == 2;
    }));
    // Two 8-byte samples on the wire, each an address, a length of 6 and six data bytes; the last
    // data byte, data[5], carries 9 and then 10.
    module_->Send({kModule, 6, kCommand, 1, 0x41, 0, 0, 9, kModule, 6, kCommand, 1, 0x41, 0, 0, 10});
    module_->Send({kModule, 2, 0, 0}); // a heartbeat sends the batch
    std::vector<int> values;
    for (int i = 0; i < 3; i++) {
        // Two waits for the expected samples, then a short third one that must come back empty.
        Packet p(aLink_AwaitFirst(subscriber, isSample, nullptr, i < 2 ? 3000 : 200));
        if (p) {
            values.push_back(p->data[5]);
        }
    }
    EXPECT_EQ(values, (std::vector<int>{9, 10}));
    Packet none(aLink_AwaitFirst(bystander, isSample, nullptr, 200));
    EXPECT_FALSE(none);
}

// Samples travel in batches of about 4 KiB: a full batch goes at once, the
// rest waits for the next heartbeat.
TEST_F(Shared, FullSampleBatchesGoWithoutWaitingForAHeartbeat)
{
    const aLinkRef subscriber = Client();
    const uint8_t subscribe[] = {93, 0x81, aUEI_SPECIFIER_REQUEST, 0, 0, 0, 1};
    Packet request(aPacket_CreateWithData(kModule, sizeof subscribe, subscribe));
    ASSERT_EQ(aLink_PutPacket(subscriber, request.get()), aErrNone);
    ASSERT_TRUE(script_.WaitFor([](const std::vector<Bytes>& r) {
        return std::any_of(r.begin(), r.end(), [](const Bytes& p) { return p.size() > 2 && p[2] == 93; });
    }));
    // 600 samples of 8 wire bytes each make 4800 bytes, more than one batch.
    constexpr int kSamples = 600; // 8 bytes each: 4800 bytes
    Bytes burst;
    for (int i = 0; i < kSamples; i++) {
        burst.insert(burst.end(), {kModule, 6, kCommand, 1, 0x41, 0, static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i)});
    }
    module_->Send(burst);
    int received = 0;
    // Counting stops after 500 ms with no sample.
    while (Packet p{aLink_AwaitFirst(subscriber, isSample, nullptr, 500)}) {
        received++;
    }
    // The first batch (just over 4065 bytes) came; the remainder waits.
    EXPECT_GE(received, 4065 / 8);
    EXPECT_LT(received, kSamples);
    module_->Send({kModule, 2, 0, 0});
    while (Packet p{aLink_AwaitFirst(subscriber, isSample, nullptr, 500)}) {
        received++;
    }
    EXPECT_EQ(received, kSamples);
}

// An abandoned byte-array transfer does not swallow the client's next
// requests, and a reply of one data byte reaches the client as a reply.
TEST_F(Shared, AbandonedTransfersAndOneByteRepliesPassNormally)
{
    const aLinkRef client = Client();
    std::vector<uint8_t> first(28, 0x5A);
    first[0] = 40;
    first[1] = 0x81;
    first[2] = aUEI_SPECIFIER_REQUEST;
    // The client never sends the following chunk, so the server holds an open transfer for this
    // client when the gets arrive.
    first[27] = aUEI_BYTES_CONTINUE; // sequence 0, more to come: never comes
    Packet chunk(aPacket_CreateWithData(kModule, 28, first.data()));
    ASSERT_EQ(aLink_PutPacket(client, chunk.get()), aErrNone);
    Get(client, 1);
    EXPECT_EQ(Reply(client), 1);
    Get(client, 2);
    EXPECT_EQ(Reply(client), 2);

    // The get for index 6 is answered with a length of 1: one data byte, the command alone.
    script_.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() == 5 && p[2] == kCommand && (p[4] & 0x1F) == 6) {
            out.insert(out.end(), {kModule, 1, kCommand});
            return true;
        }
        return false;
    });
    Get(client, 6);
    Packet reply(aLink_AwaitFirst(client, any, nullptr, 3000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dataSize, 1);
    EXPECT_EQ(reply->data[0], kCommand);
    Get(client, 3);
    EXPECT_EQ(Reply(client), 3);
}

// A module that never ends a chunked reply does not hold the server: the
// collection stops, the client gets what was collected, the next request is
// served.
TEST_F(Shared, AnEndlessChunkedReplyIsCutOff)
{
    const aLinkRef client = Client();
    // Answers index 5 with 300 chunks of 28 data bytes; every last byte keeps the high bit set and
    // the sequence wraps at 128, so no chunk ends the reply.
    script_.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() == 5 && p[2] == kCommand && (p[4] & 0x1F) == 5) {
            for (int i = 0; i < 300; i++) {
                out.push_back(kModule);
                out.push_back(28);
                out.insert(out.end(), {kCommand, kOption, 5});
                out.insert(out.end(), 24, 0x77);
                out.push_back(static_cast<uint8_t>(0x80 | (i & 0x7F)));
            }
            return true;
        }
        return false;
    });
    Get(client, 5);
    int chunks = 0;
    // Counts chunks until 1 s passes with nothing; between 1 and 299 means the collection was cut
    // short but something was delivered.
    while (Packet p{aLink_AwaitFirst(client, any, nullptr, 1000)}) {
        chunks++;
    }
    EXPECT_GT(chunks, 0);
    EXPECT_LT(chunks, 300);
    Get(client, 2);
    EXPECT_EQ(Reply(client), 2);
}

TEST_F(Shared, AClientLinkResetReconnectsToTheServer)
{
    const aLinkRef client = Client();
    Get(client, 1);
    EXPECT_EQ(Reply(client), 1);
    // After the reset the client must be running again and served, and the owner must be
    // unaffected.
    ASSERT_EQ(aLink_Reset(client), aErrNone);
    EXPECT_TRUE(WaitForLinkStatus(client, aLINK_STATUS_RUNNING, 1000));
    Get(client, 2);
    EXPECT_EQ(Reply(client), 2);
    Get(owner_, 3);
    EXPECT_EQ(Reply(owner_), 3);
}

TEST_F(Shared, GarbageAndVanishingClientsAreDropped)
{
    // A bare dealer socket reaches the server frontend without a client link's framing.
    zsock_t* raw = zsock_new_dealer(nullptr);
    ASSERT_NE(raw, nullptr);
    zsock_set_linger(raw, 0);
    ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", static_cast<unsigned>(port_)), 0);
    // Empty; one byte; a length of 10 with one data byte; a length with no data; 31 bytes of 1; a
    // length of 1 followed by two data bytes.
    const std::vector<Bytes> garbage = {{}, {kModule}, {kModule, 10, 1}, {kModule, 29}, Bytes(31, 1),
                                        {kModule, 1, 5, 6}};
    for (const Bytes& g : garbage) {
        zframe_t* f = zframe_new(g.data(), g.size());
        zframe_send(&f, raw, 0);
    }
    // A two-frame message, where every other send here is a single frame.
    zmsg_t* multi = zmsg_new();
    zmsg_addstr(multi, "a");
    zmsg_addstr(multi, "b");
    zmsg_send(&multi, raw);
    // A request, and the client gone before the answer.
    const uint8_t get[] = {kModule, 3, kCommand, static_cast<uint8_t>(kOption | aUEI_OPTION_GET), 0x21};
    zframe_t* f = zframe_new(get, sizeof get);
    zframe_send(&f, raw, 0);
    // The socket closes right after the get, so its answer has no one to go to.
    zsock_destroy(&raw);
    const aLinkRef after = Client();
    Get(after, 4);
    EXPECT_EQ(Reply(after), 4);
    Get(owner_, 5);
    EXPECT_EQ(Reply(owner_), 5);
}

struct ServerFree {
    void operator()(aServer* server) const { aServer_Destroy(&server); }
};
using ServerPtr = std::unique_ptr<aServer, ServerFree>;

// The reference lives on the heap so it can sit in a unique_ptr; declared before the servers, the
// links are destroyed after them.
struct LinkFree {
    void operator()(aLinkRef* id) const
    {
        aLink_Destroy(id);
        delete id;
    }
};
using LinkPtr = std::unique_ptr<aLinkRef, LinkFree>;

// Shortens the probe reply wait to 300 ms while it lives; the destructor restores
// value-initialized timings, after both servers are gone.
struct ShortProbe {
    ShortProbe()
    {
        aDiscoveryTimings timings;
        timings.probeReplyMs = 300;
        aDiscovery_SetTimings(timings);
    }
    ~ShortProbe() { aDiscovery_SetTimings(aDiscoveryTimings{}); }
};

// The records among those found that name one of these serial numbers
// (other servers on this host are not this test's).
std::vector<linkSpec> Mine(const std::vector<linkSpec>& found, std::initializer_list<uint32_t> serials)
{
    std::vector<linkSpec> mine;
    for (const linkSpec& spec : found) {
        if (std::find(serials.begin(), serials.end(), spec.serialNumber) != serials.end()) {
            mine.push_back(spec);
        }
    }
    return mine;
}

TEST(SharingServers, TwoServersTakeConsecutivePortsAndAnswerOnlyOnceTheyKnowTheirModel)
{
    ModuleScript scriptA, scriptB;
    TcpModule a(scriptA), b(scriptB);
    LinkPtr linkA(new aLinkRef(aLink_CreateTCPIP(0xA1, TcpModule::Loopback(), a.Port())));
    LinkPtr linkB(new aLinkRef(aLink_CreateTCPIP(0xB2, TcpModule::Loopback(), b.Port())));
    ASSERT_NE(*linkA, 0u);
    ASSERT_NE(*linkB, 0u);
    ShortProbe shortProbe;
    ServerPtr first(aServer_Create(*linkA, 0, true));
    ServerPtr second(aServer_Create(*linkB, 0, true));
    ASSERT_EQ(aServer_Start(first.get()), aErrNone);
    ASSERT_EQ(aServer_Start(second.get()), aErrNone);
    uint16_t p1 = 0, p2 = 0;
    aServer_GetProbePort(first.get(), &p1);
    aServer_GetProbePort(second.get(), &p2);
    EXPECT_EQ(p2, p1 + 1);
    std::printf("probe ports: %u and %u (answers on %u and %u)\n", p1, p2, p1 + 100u, p2 + 100u);
    std::vector<linkSpec> found;
    // Copies every record found into the vector behind ref.
    auto collect = [](const linkSpec* spec, bool* ok, void* ref) {
        static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
        *ok = true;
        return true;
    };
    aDiscovery_ProbeLoopback(true, collect, &found);
    // With no model set yet, neither server may appear among the records.
    EXPECT_TRUE(Mine(found, {0xA1, 0xB2}).empty()) << "answered before the model was known";
    // Only the first server gets a module address, which the record then reports as module 2.
    aServer_SetModuleAddress(first.get(), 2);
    aServer_SetModel(first.get(), 9);
    aServer_SetModel(second.get(), 10);
    found.clear();
    aDiscovery_ProbeLoopback(true, collect, &found);
    const std::vector<linkSpec> mine = Mine(found, {0xA1, 0xB2});
    ASSERT_EQ(mine.size(), 2u);
    uint16_t frontend = 0;
    aServer_GetPort(first.get(), &frontend);
    // mine[0] being the 0xA1 server relies on the probe reporting the servers in port order.
    EXPECT_EQ(mine[0].type, static_cast<uint32_t>(CLIENT_TCPIP));
    EXPECT_EQ(mine[0].serialNumber, 0xA1u);
    EXPECT_EQ(mine[0].model, 9u);
    EXPECT_EQ(mine[0].module, 2u);
    EXPECT_EQ(mine[0].t.ip.ipAddress, TcpModule::Loopback());
    EXPECT_EQ(mine[0].t.ip.ipPort, frontend);
    EXPECT_EQ(mine[1].serialNumber, 0xB2u);
    // After a successful destroy the pointer is null, and a second destroy of that null reports
    // aErrParam.
    aServer* raw = first.release();
    EXPECT_EQ(aServer_Destroy(&raw), aErrNone);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(aServer_Destroy(&raw), aErrParam);
}

} // namespace

namespace {

// Counts every entry, "." and ".." included, or 0 when the directory cannot be opened; only
// comparisons between counts are used.
size_t Entries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d) != nullptr) {
            n++;
        }
        closedir(d);
    }
    return n;
}

// One round: a shared module, two clients that put requests and are
// destroyed before the answers come, then the owner.
void ShareAndDropMidRequest()
{
    ModuleScript script;
    script.Set(kModule, 3, 8, 0, Entry{1, kModel, {}, 0});
    // Each five-byte kCommand request is answered after 30 ms with its own index byte echoed back
    // and a value of 1.
    script.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() == 5 && p[2] == kCommand) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // answers are slow
            out.insert(out.end(), {kModule, 4, kCommand, kOption, p[4], 1});
            return true;
        }
        return false;
    });
    TcpModule module(script);
    aLinkRef real = aLink_CreateTCPIP(kSerial, TcpModule::Loopback(), module.Port());
    ASSERT_NE(real, 0u);
    uint16_t port = 0;
    uint32_t networkInterface = TcpModule::Loopback();
    aLinkRef owner = aLink_CreateServer(real, &port, &networkInterface, true);
    ASSERT_NE(owner, 0u);
    // Two clients each put five gets, with PutPacket's result ignored, and are destroyed at once,
    // before any 30 ms answer can come.
    for (int c = 0; c < 2; c++) {
        aLinkRef client = aLink_CreateClient(networkInterface, port, 0);
        ASSERT_NE(client, 0u);
        for (uint8_t i = 0; i < 5; i++) {
            const uint8_t data[] = {kCommand, kOption | aUEI_OPTION_GET, static_cast<uint8_t>(0x20 | i)};
            Packet p(aPacket_CreateWithData(kModule, sizeof data, data));
            aLink_PutPacket(client, p.get());
        }
        aLink_Destroy(&client);
    }
    // Requests reach the module: its slow answers are on their way when the owner goes.
    EXPECT_TRUE(script.WaitFor([](const std::vector<Bytes>& r) {
        return std::any_of(r.begin(), r.end(), [](const Bytes& p) { return p.size() == 5 && p[2] == kCommand; });
    }));
    // real is never destroyed by hand; the zero count expects the owner's destruction to remove it
    // too.
    aLink_Destroy(&owner);
    EXPECT_EQ(aLink_Count(), 0u);
}

TEST(SharingShutdown, DestroyingWhilePacketsAreInFlightLeavesNothingBehind)
{
    ShareAndDropMidRequest(); // ZeroMQ's own context threads start once, here
    // The baseline is taken after the first round, so later rounds must return to it exactly.
    const size_t threads = Entries("/proc/self/task");
    const size_t descriptors = Entries("/proc/self/fd");
    for (int round = 0; round < 3; round++) {
        ShareAndDropMidRequest();
    }
    // czmq's worker threads are detached: each signals its end an instant
    // before it is gone, so give them a moment.
    WaitUntil([&] { return Entries("/proc/self/task") == threads && Entries("/proc/self/fd") == descriptors; });
    EXPECT_EQ(Entries("/proc/self/task"), threads);
    EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
}

} // namespace
