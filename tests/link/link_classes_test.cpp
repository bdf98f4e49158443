// Link, Module and the entity classes against a scripted module over TCP
// loopback: connecting, UEI gets, sets and calls of each width, byte arrays
// in chunks both ways, malformed replies, raw packets and module queries,
// routing through another module, and time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>

#include "ferrovane/EntityClass.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "aLink_internal.h"
#include "scripted_module.h"

using namespace Halcyrix::Ferrovane;

namespace linktest {
namespace {

using Clock = std::chrono::steady_clock;
// Serial number put into every TCP spec this file builds.
constexpr uint32_t kSerial = 0x0BADCAFE;

// Whole milliseconds elapsed on the steady clock, truncated. The tests use it to bound waits from
// above and below.
int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Value-initialisation zeroes every field the spec does not set. The tests connect to the scripted
// module's loopback port, or to port 1, where nothing listens.
linkSpec TcpSpec(uint16_t port)
{
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = TcpModule::Loopback();
    spec.t.ip.ipPort = port;
    return spec;
}

// Default relay configuration with relaying and its fallback both off. With it, a CLIENT spec is
// refused with aErrConfiguration, as the last test checks.
aRelayConfig Unshared()
{
    aRelayConfig config = aRelayConfig_Default();
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

// Each test starts with a Module connected over TCP to a scripted module, a SystemClass bound to
// it at index 0, and startup traffic already settled.
class Classes : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcp_ = std::make_unique<TcpModule>(script_);
        module_ = std::make_unique<Module>(4); // networking mode learns address 2
        ASSERT_EQ(module_->setConfig(Unshared()), aErrNone);
        ASSERT_EQ(module_->connectFromSpec(TcpSpec(tcp_->Port())), aErrNone);
        // After the connect, the module reports the address it learned, not the 4 passed to the
        // constructor.
        ASSERT_EQ(module_->getModuleAddress(), kModule);
        system_.init(module_.get(), 0);
        // Without this, a test's first await could meet late sync answers or the route request's
        // reply instead of its own.
        settle();
    }
    void TearDown() override
    {
        // The Module goes first, so its use of the link is released while the peer still exists.
        // The count check then catches any link a test leaked.
        module_.reset();
        tcp_.reset();
        EXPECT_EQ(aLink_Count(), 0u);
    }
    // Late sync answers, the route request and whatever else the module sent
    // are out of the way: a module query goes out after the route request,
    // and its answer comes in after everything the module sent before it.
    // The test's reply hook is taken out first.
    void settle()
    {
        // The query must get the script's own answer, not one a test's hook made up.
        script_.SetHook(nullptr);
        const aLinkRef id = module_->getLink()->linkId();
        const uint8_t query[] = {73, 0xFF};
        aPacket_ptr request(aPacket_CreateWithData(kModule, sizeof query, query));
        ASSERT_EQ(aLink_PutPacket(id, request.get()), aErrNone);
        // The answer is recognised by its first two data bytes echoing the query, 73 and 0xFF.
        aPacket_ptr answer(aLink_AwaitFirst(
            id, [](const aPacket* p, void*) { return p->dataSize >= 2 && p->data[0] == 73 && p->data[1] == 0xFF; },
            nullptr, 2000));
        ASSERT_TRUE(answer);
        // Then left-over UEI replies and every other queued packet are thrown away, so later
        // awaits see only answers to later requests.
        module_->getLink()->dropMatchingUEIPackets(kModule, 0, 0, 0);
        aLink_DrainPackets(id, [](const aPacket*, void*) { return true; }, nullptr);
    }
    // The last packet the module received.
    Bytes lastRequest()
    {
        // Received returns the packets in arrival order, so the back is the newest. With none yet,
        // an empty Bytes is returned.
        const std::vector<Bytes> r = script_.Received();
        return r.empty() ? Bytes() : r.back();
    }
    // The hook answers every packet to kModule that has data with answer's bytes, put on the wire
    // as they are. A reply can therefore hold several packets or be malformed. Anything else is
    // left to the script, which returns false from the hook.
    void replyWith(std::function<Bytes(const Bytes&)> answer)
    {
        script_.SetHook([answer](const Bytes& p, Bytes& out) {
            // Byte 0 is the address and byte 1 the data length.
            if (p[0] != kModule || p[1] < 1) {
                return false;
            }
            const Bytes reply = answer(p);
            out.insert(out.end(), reply.begin(), reply.end());
            return true;
        });
    }

    // Declared first, so it is built before and outlives tcp_, which is built from it.
    ModuleScript script_;
    std::unique_ptr<TcpModule> tcp_;
    std::unique_ptr<Module> module_;
    // Bound to module_ by pointer in SetUp. A test that replaces module_ must not use it
    // afterwards.
    SystemClass system_;
};

TEST_F(Classes, GetsOfEachWidthSendTheRequestAndReadTheValue)
{
    script_.Set(kModule, 3, 8, 0, Entry{1, 0x1B, {}, 0});
    script_.Set(kModule, 3, 5, 0, Entry{2, 0xBEEF, {}, 0});
    script_.Set(kModule, 3, 9, 0, Entry{4, 0xDEADBEEF, {}, 0});
    uint8_t model = 0;
    EXPECT_EQ(system_.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x1B);
    // The get request carries option 8 with 0x40 set, which is 0x48. Set requests carry 0x80
    // instead, such as 0x84 for option 4 in the next test.
    EXPECT_EQ(lastRequest(), Bytes({kModule, 3, 3, 0x48, 0x20}));
    uint16_t wide = 0;
    EXPECT_EQ(system_.getUEI16(5, &wide), aErrNone);
    EXPECT_EQ(wide, 0xBEEF);
    uint32_t serial = 0;
    EXPECT_EQ(system_.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0xDEADBEEFu);
    // The subindex forms put the subindex after the specifier.
    EXPECT_EQ(system_.getUEI8(8, 7, &model), aErrNone);
    // The subindex 7 is appended, and the length byte grows from 3 to 4.
    EXPECT_EQ(lastRequest(), Bytes({kModule, 4, 3, 0x48, 0x20, 7}));
    EXPECT_EQ(system_.getUEI16(5, 7, &wide), aErrNone);
    EXPECT_EQ(system_.getUEI32(9, 7, &serial), aErrNone);
}

TEST_F(Classes, SetsAndCallsSendTheValueAndWaitForTheSetReply)
{
    struct Case {
        const char* name;
        std::function<aErr()> call;
        Bytes request; // data bytes
    };
    script_.Set(kModule, 3, 4, 0, Entry{1, 0, {}, 0});
    script_.Set(kModule, 3, 34, 0, Entry{4, 0, {}, 0});
    script_.Set(kModule, 3, 60, 0, Entry{2, 0, {}, 0});
    script_.Set(kModule, 3, 10, 0, Entry{0, 0, {}, 0});
    const std::vector<Case> cases = {
        {"8", [&] { return system_.setLED(1); }, {3, 0x84, 0x20, 0x01}},
        {"16", [&] { return system_.setUEI16(60, 0x1234); }, {3, 0xBC, 0x20, 0x12, 0x34}},
        {"32", [&] { return system_.setPowerLimitMax(0x01020304); }, {3, 0xA2, 0x20, 1, 2, 3, 4}},
        {"8 with subindex", [&] { return system_.setUEI8(4, 9, 1); }, {3, 0x84, 0x20, 9, 1}},
        {"16 with subindex", [&] { return system_.setUEI16(60, 9, 0x1234); }, {3, 0xBC, 0x20, 9, 0x12, 0x34}},
        {"32 with subindex", [&] { return system_.setUEI32(34, 9, 5); }, {3, 0xA2, 0x20, 9, 0, 0, 0, 5}},
        {"call", [&] { return system_.save(); }, {3, 0x8A, 0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), aErrNone);
        // Expected packet: address, length, then data. For the 32-bit case that is kModule, 7, 3,
        // 0xA2, 0x20, 1, 2, 3, 4, with the value sent high byte first.
        Bytes expected = {kModule, static_cast<uint8_t>(c.request.size())};
        expected.insert(expected.end(), c.request.begin(), c.request.end());
        EXPECT_EQ(lastRequest(), expected);
    }
    uint32_t limit = 0;
    EXPECT_EQ(system_.getPowerLimitMax(&limit), aErrNone);
    // A get afterwards returns whatever the script now holds for option 34.
    EXPECT_EQ(limit, script_.Get(kModule, 3, 34, 0).value);
}

TEST_F(Classes, ModuleRefusalsAndMalformedRepliesLeaveTheOutputAlone)
{
    // The entry's last field makes the script refuse option 8 with this error, for gets and sets
    // alike.
    script_.Set(kModule, 3, 8, 0, Entry{1, 0, {}, aErrInvalidOption});
    uint8_t value = 0xEE;
    EXPECT_EQ(system_.getModel(&value), aErrInvalidOption);
    EXPECT_EQ(value, 0xEE);
    EXPECT_EQ(system_.setUEI8(8, 1), aErrInvalidOption);

    struct Case {
        const char* name;
        Bytes reply;
        aErr expected;
    };
    // Every reply is for option 9, the serial number. A good one carries four value bytes after
    // the status byte, and 0x80 in that byte flags an error.
    const std::vector<Case> cases = {
        {"error bit without a code", {kModule, 3, 3, 9, 0x80}, aErrPacket},
        {"error bit with code 0", {kModule, 4, 3, 9, 0x80, 0}, aErrPacket},
        {"one byte for a 32-bit get", {kModule, 4, 3, 9, 0, 0x42}, aErrSize},
        {"odd size", {kModule, 6, 3, 9, 0, 1, 2, 3}, aErrSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replyWith([&](const Bytes&) { return c.reply; });
        // A sentinel value, so that any write to the output on failure would show.
        uint32_t serial = 0x55555555;
        EXPECT_EQ(system_.getSerialNumber(&serial), c.expected);
        EXPECT_EQ(serial, 0x55555555u);
    }
}

// A stream sample for the same entity and option is not a reply.
TEST_F(Classes, StreamSamplesAreNotTakenAsReplies)
{
    // The first packet has 0x40 where a reply has 0, so it is a stream sample to skip. The second
    // is the reply, whose value 0, 0, 0, 7 reads as 7.
    replyWith([](const Bytes&) { return Bytes({kModule, 7, 3, 9, 0x40, 9, 9, 9, 9, kModule, 7, 3, 9, 0, 0, 0, 0, 7}); });
    uint32_t serial = 0;
    EXPECT_EQ(system_.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 7u);
}

// Byte i is i*7+1 modulo 256, for example 1, 8, 15. Because 7 is odd, the pattern repeats only
// every 256 bytes.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return b;
}

TEST_F(Classes, ByteArraysTravelInChunksBothWays)
{
    // 50 bytes: 24 + 24 + 2; 3100 bytes: 130 chunks, the sequence wraps at 128.
    for (size_t n : {size_t{50}, size_t{3100}}) {
        SCOPED_TRACE(n);
        // The entry is reset for each size, so bytes stored by the earlier size cannot pass the
        // check after setName.
        script_.Set(kModule, 3, 32, 0, Entry{-1, 0, {}, 0});
        const Bytes out = Pattern(n);
        // Only packets from this setName are inspected below.
        const size_t before = script_.Received().size();
        EXPECT_EQ(system_.setName(out.data(), out.size()), aErrNone);
        EXPECT_EQ(script_.Get(kModule, 3, 32, 0).bytes, out);
        const std::vector<Bytes> sent = script_.Received();
        if (n == 50) {
            ASSERT_EQ(sent.size(), before + 3);
            // The last byte of each outgoing chunk: 0x80 marks that more follows, and the low bits
            // count the chunks 0, 1 and 2.
            EXPECT_EQ(sent[before].back(), 0x80);
            EXPECT_EQ(sent[before + 1].back(), 0x81);
            EXPECT_EQ(sent[before + 2].back(), 0x02);
        }
        // The buffer has 10 spare bytes, so count alone must tell the length.
        Bytes in(n + 10);
        size_t count = 0;
        EXPECT_EQ(system_.getName(in.data(), in.size(), &count), aErrNone);
        ASSERT_EQ(count, n);
        in.resize(count);
        EXPECT_EQ(in, out);
    }
    Bytes small(10);
    size_t count = 0;
    // 10 bytes of room for the 3100 bytes stored is refused as a whole.
    EXPECT_EQ(system_.getName(small.data(), small.size(), &count), aErrMemory);
}

TEST_F(Classes, MalformedChunkStreamsAreRefused)
{
    Bytes buffer(8);
    size_t count = 0;
    // The 3-byte reply stops before the chunk's sequence byte.
    replyWith([](const Bytes&) { return Bytes({kModule, 3, 3, 32, 0}); });
    EXPECT_EQ(system_.getName(buffer.data(), buffer.size(), &count), aErrPacket) << "shorter than a chunk header";

    // "More follows" for ever, without bytes: refused after capacity + 1 chunks.
    replyWith([](const Bytes&) {
        Bytes out;
        for (uint8_t s = 0; s < 40; s++) {
            ModuleScript::push(out, kModule, {3, 32, 0, static_cast<uint8_t>(0x80 | s)});
        }
        return out;
    });
    const auto start = Clock::now();
    EXPECT_EQ(system_.getName(buffer.data(), buffer.size(), &count), aErrOverrun);
    // The refusal comes from the chunk count, well before the get's time-out.
    EXPECT_LT(msSince(start), 1000);
    // Clears the chunks still queued and removes the hook before the next case.
    settle();

    // A chunk out of sequence is not taken: the get times out.
    replyWith([](const Bytes&) { return Bytes({kModule, 5, 3, 32, 0, 0x41, 0x01}); });
    EXPECT_EQ(system_.getName(buffer.data(), buffer.size(), &count), aErrTimeout);
}

TEST_F(Classes, RawPacketsMatchAddressAndCapacity)
{
    Link* link = module_->getLink();
    const uint8_t request[] = {0xFF};
    // Address 0 and odd address 5 are refused before anything is sent.
    EXPECT_EQ(link->sendPacket(0, 73, 1, request), aErrPacket);
    EXPECT_EQ(link->sendPacket(5, 73, 1, request), aErrPacket);
    uint8_t big[28] = {};
    // 28 data bytes exceed a packet's capacity, a parameter error rather than a packet error.
    EXPECT_EQ(link->sendPacket(kModule, 73, 28, big), aErrParam);
    uei record;
    record.module = 5;
    EXPECT_EQ(link->sendUEI(record), aErrPacket);

    // Another module's reply on the same link is not taken.
    replyWith([](const Bytes&) { return Bytes({kRouted, 3, 73, 0xFF, 6, kModule, 3, 73, 0xFF, 2}); });
    ASSERT_EQ(link->sendPacket(kModule, 73, 1, request), aErrNone);
    const uint8_t match[] = {73};
    uint8_t length = 1;
    uint8_t reply[28];
    // length is in and out. It enters as the length of the match prefix {73} and comes back as the
    // reply's data length, 3.
    EXPECT_EQ(link->receivePacket(kModule, match, &length, reply, sizeof reply), aErrNone);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(reply[2], 2);
    // Reset, because the call above overwrote it with 3.
    length = 1;
    EXPECT_EQ(link->receivePacket(kRouted, match, &length, reply, 2), aErrOverrun) << "3 bytes, room for 2";
}

TEST_F(Classes, ModuleQueries)
{
    script_.Set(kModule, 3, 20, 0, Entry{1, 0, {}, 0});
    script_.Set(kModule, 3, 45, 0, Entry{4, 0x11, {}, 0});
    // Option 20 exists in the script and option 21 does not. Flag bytes 0xC0 and 0x01 are refused
    // as parameters.
    EXPECT_EQ(module_->hasUEI(3, 20, 0, 0x80), aErrNone);
    EXPECT_EQ(module_->hasUEI(3, 21, 0, 0x80), aErrInvalidOption);
    EXPECT_EQ(module_->hasUEI(3, 20, 0, 0xC0), aErrParam);
    EXPECT_EQ(module_->hasUEI(3, 20, 0, 0x01), aErrParam);
    uint32_t build = 0;
    EXPECT_EQ(module_->getBuild(&build), aErrNone);
    // The build value comes from the script's answer to query 73.
    EXPECT_EQ(build, 0x00010203u);
    EXPECT_EQ(system_.routeToMe(1), aErrNone);
    uint32_t features = 0;
    EXPECT_EQ(system_.getProtocolFeatures(&features), aErrNone);
    EXPECT_EQ(features, 0x11u);

    // Only 1, 2, 3 follow 73 and 0xFF: too short for a 32-bit build, so build keeps 9.
    replyWith([](const Bytes&) { return Bytes({kModule, 5, 73, 0xFF, 1, 2, 3}); });
    build = 9;
    EXPECT_EQ(module_->getBuild(&build), aErrSize);
    EXPECT_EQ(build, 9u);
    // The echo comes back as 1, 2, 4 instead of 1, 2, 3, with the request's own length byte, 4.
    replyWith([](const Bytes& p) { return Bytes({kModule, p[1], 23, 1, 2, 4}); });
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(module_->debug(echo, sizeof echo), aErrIO);
}

TEST_F(Classes, I2CReadTrustsNoMoreThanCameAndWasAsked)
{
    I2CClass i2c;
    i2c.init(module_.get(), 0);
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    ASSERT_EQ(i2c.setSpeed(2), aErrNone);
    // The device claims 200 bytes and sends 3.
    replyWith([](const Bytes& p) { return Bytes({kModule, 8, 8, p[3], p[4], 200, 0, 0xA1, 0xA2, 0xA3}); });
    uint8_t buffer[4] = {0, 0, 0, 0x77};
    uint8_t count = 0;
    EXPECT_EQ(i2c.read(0x50, 4, buffer, &count), aErrNone);
    EXPECT_EQ(count, 3);
    // Address 0x50 goes out as 0x51, and 4 bytes are asked for.
    EXPECT_EQ(lastRequest(), Bytes({kModule, 5, 8, 0, 0x51, 4, 2}));
    // Only three bytes arrived, so the fourth slot keeps its 0x77.
    EXPECT_EQ(buffer[3], 0x77);
    uint8_t two[2] = {};
    // Three bytes came but two were asked for, so count stops at 2.
    EXPECT_EQ(i2c.read(0x50, 2, two, &count), aErrNone);
    EXPECT_EQ(count, 2);
    // Asking for 24 bytes is refused with aErrSize.
    EXPECT_EQ(i2c.read(0x50, 24, buffer, &count), aErrSize);

    // Status 0x80 | 12 is a device error, reported as aErrPermission.
    replyWith([](const Bytes& p) { return Bytes({kModule, 5, 8, p[3], p[4], 0, 0x80 | 12}); });
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(i2c.write(0x50, 2, data), aErrPermission);
    replyWith([](const Bytes& p) { return Bytes({kModule, 4, 8, p[3], p[4], 0}); });
    EXPECT_EQ(i2c.setPullup(true), aErrPacket) << "a reply without its status byte";
}

// A module behind a router shares the router's link: one more use of it,
// released by whichever module goes last.
TEST_F(Classes, ModuleThroughARouterSharesTheLink)
{
    // The scripted module now answers for both addresses on the one connection.
    script_.SetAddresses({kModule, kRouted});
    script_.Set(kRouted, 3, 8, 0, Entry{1, 0x33, {}, 0});
    script_.Set(kModule, 3, 8, 0, Entry{1, 0x22, {}, 0});
    auto routed = std::make_unique<Module>(kRouted);
    ASSERT_EQ(routed->connectThroughLinkModule(*module_), aErrNone);
    const aLinkRef id = module_->getLink()->linkId();
    EXPECT_EQ(routed->getLink()->linkId(), id);
    // The routed module adds a use to the link instead of opening a connection of its own.
    EXPECT_EQ(aLink_UseCount(id), 2);
    EXPECT_EQ(routed->getModuleAddress(), kRouted);
    SystemClass behind;
    behind.init(routed.get(), 0);
    uint8_t model = 0;
    EXPECT_EQ(behind.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x33);
    EXPECT_EQ(system_.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x22);
    // Dropping the router's Module releases only its own use; the routed module keeps talking.
    module_.reset();
    EXPECT_EQ(aLink_UseCount(id), 1);
    EXPECT_EQ(behind.getModel(&model), aErrNone);
    routed.reset();
    EXPECT_EQ(aLink_Count(), 0u);
    // An unconnected Module lets TearDown's reset and its link-count check run as usual.
    module_ = std::make_unique<Module>(kModule);
}

TEST_F(Classes, SilenceTimesOutAndAVanishedPeerEndsTheWaitAtOnce)
{
    script_.SetSilent(true);
    uint32_t value = 3;
    auto start = Clock::now();
    // With no reply, the get ends at its time-out of about one second and leaves value alone.
    EXPECT_EQ(system_.getUptime(&value), aErrTimeout);
    EXPECT_GE(msSince(start), 900);
    EXPECT_EQ(value, 3u);

    aErr result = aErrNone;
    std::thread waiter([&] { result = system_.getUptime(&value); });
    // The drop must reach a wait already in progress, so the thread is first seen inside an await.
    EXPECT_TRUE(WaitUntil([this] { return ferrovane::link::AwaitingThreads(module_->getLink()->linkId()) > 0; }));
    start = Clock::now();
    tcp_->StopListening();
    tcp_->Drop(true);
    waiter.join();
    EXPECT_EQ(result, aErrTimeout);
    // The wait ends promptly, long before a second full time-out.
    EXPECT_LT(msSince(start), 700);
    EXPECT_FALSE(module_->isConnected());
    // Once the link is gone, calls fail at once with aErrConnection.
    EXPECT_EQ(system_.getUptime(&value), aErrConnection);
}

TEST_F(Classes, PacketLogFileRecordsTrafficBothWays)
{
    TempDir dir;
    const std::string path = dir / "packets.log";
    script_.Set(kModule, 3, 8, 0, Entry{1, 0x1B, {}, 0});
    ASSERT_EQ(module_->enablePacketLog(path.c_str()), aErrNone);
    uint8_t model = 0;
    ASSERT_EQ(system_.getModel(&model), aErrNone);
    // '>' marks sent bytes and '<' received ones, written as hex without padding. The START line
    // carries a NUL before its line end.
    const std::string lines[] = {std::string("6 < START") + '\0' + "\r\n", "5 > 0x2 0x3 0x3 0x48 0x20 \r\n",
                                 "6 < 0x2 0x4 0x3 0x8 0x0 0x1B \r\n"};
    auto fileText = [&path] {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    auto hasAll = [&] {
        const std::string log = fileText();
        return std::all_of(std::begin(lines), std::end(lines),
                           [&log](const std::string& line) { return log.find(line) != std::string::npos; });
    };
    EXPECT_TRUE(WaitUntil(hasAll)) << fileText(); // the writer takes each entry as it comes
    ASSERT_EQ(module_->disablePacketLog(), aErrNone);
}

// An unconnected Module, for failures that need no peer.
TEST(ClassesWithoutModule, ArgumentAndConnectionFailures)
{
    Module module(2, false, 0);
    aRelayConfig config = Unshared();
    ASSERT_EQ(module.setConfig(config), aErrNone);
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    EXPECT_EQ(module.discoverAndConnect(USB, 0x12345678), aErrNotFound);
    EXPECT_EQ(module.reconnect(), aErrConfiguration) << "no spec yet";
    // Before any connect, the status reports a queue error.
    EXPECT_EQ(module.getStatus(), aLINK_STATUS_QUEUE_ERROR);
    linkSpec spec = TcpSpec(1); // nothing listens there
    EXPECT_EQ(module.connectFromSpec(spec), aErrConnection);
    spec.type = CLIENT;
    EXPECT_EQ(module.connectFromSpec(spec), aErrConfiguration) << "client links need sharing enabled";
    // 9 is no known link type.
    spec.type = 9;
    EXPECT_EQ(module.connectFromSpec(spec), aErrMode);
    SystemClass orphan;
    uint8_t value = 0;
    // A class never given a module refuses every call with aErrResource.
    EXPECT_EQ(orphan.getModel(&value), aErrResource);
    EXPECT_EQ(orphan.setLED(1), aErrResource);
    size_t count = 5;
    // Converts a byte count into a count of 4-byte elements: 8 becomes 2, and 5, not a multiple of
    // 4, is refused.
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrMemory);
    count = 8;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrNone);
    EXPECT_EQ(count, 2u);
    Module router(2, false, 0);
    // Routing through a module that is not connected is refused.
    EXPECT_EQ(module.connectThroughLinkModule(router), aErrInitialization);
    // None of the failed connects left a link behind.
    EXPECT_EQ(aLink_Count(), 0u);
}

} // namespace
} // namespace linktest
