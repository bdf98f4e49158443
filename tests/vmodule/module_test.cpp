// The module core answers hand-written byte vectors: sync, heartbeats, the
// system entity, module queries, the upgrade protocol, routing to modules
// on its I2C bus, and it survives malformed input.
#include "ModuleHost.h"

#include "vmodule/Session.h"
#include "vmodule/State.h"

#include <string>

namespace vmtest {
namespace {

using vmodule::ModuleState;
using vmodule::Hex;
using vmodule::Running;
using vmodule::VirtualModule;
using Wires = std::vector<Bytes>;

// Tests VirtualModule through ModuleHost with byte vectors written out in full: each request is
// address, size and data, and each expected reply is the wire form of the module's answer.
// ModuleCore and its subclasses build the module from Identity, optionally in the loader or with a
// bus module, and capture its log. The cases take in sync and heartbeats, system-entity options,
// chunked byte arrays, module queries, the upgrade steps from prepare to reboot, I2C routing and
// malformed input. A second block feeds seeded random packets and bytes and checks that the module
// keeps answering.
ModuleState Identity()
{
    ModuleState s;
    s.serial = 0x40F5849A;
    s.model = 0x13;
    s.address = 2;
    s.router = 2;
    s.version = 0x2C000000; // 2.12.0
    s.build = 5000;
    s.name = "vmodule";
    return s;
}

class ModuleCore : public ::testing::Test {
protected:
    // Members initialise in declaration order: log_ before module_, which takes its log, and
    // module_ before host_, whose constructor calls Connected on it.
    explicit ModuleCore(ModuleState state = Identity()) : module_(state, {}, "", log_.log), host_(module_) {}

    CapturedLog log_;
    VirtualModule module_;
    ModuleHost host_;
};

TEST_F(ModuleCore, AnswersEachSyncRequestWithItsAddress)
{
    for (int i = 0; i < 6; ++i) {
        // A sync reply is the module's address 0x02 with size 0, every time.
        EXPECT_EQ(host_.Send({0xAD, 0x00}), (Wires{{0x02, 0x00}}));
    }
}

TEST_F(ModuleCore, AnswersSystemEntityGetsAndSets)
{
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // In these replies a get clears 0x40 from the option byte (0x48 to 0x08) and a set adds it
    // (0x84 to 0xC4). The next byte is 0x00 on success; on failure 0x80 is set in it (0x81 for
    // entity index 1) and an error code follows. Build 5000 comes back as 0x00001388, highest byte
    // first.
    const Case cases[] = {
        {"model", {0x02, 0x03, 0x03, 0x48, 0x20}, {0x02, 0x04, 0x03, 0x08, 0x00, 0x13}},
        {"module address", {0x02, 0x03, 0x03, 0x41, 0x20}, {0x02, 0x04, 0x03, 0x01, 0x00, 0x02}},
        {"router address", {0x02, 0x03, 0x03, 0x42, 0x20}, {0x02, 0x04, 0x03, 0x02, 0x00, 0x02}},
        {"version", {0x02, 0x03, 0x03, 0x47, 0x20}, {0x02, 0x07, 0x03, 0x07, 0x00, 0x2C, 0x00, 0x00, 0x00}},
        {"serial number", {0x02, 0x03, 0x03, 0x49, 0x20}, {0x02, 0x07, 0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
        {"build", {0x02, 0x03, 0x03, 0x6B, 0x20}, {0x02, 0x07, 0x03, 0x2B, 0x00, 0x00, 0x00, 0x13, 0x88}},
        {"protocol features", {0x02, 0x03, 0x03, 0x6D, 0x20}, {0x02, 0x07, 0x03, 0x2D, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {"name", {0x02, 0x03, 0x03, 0x60, 0x20}, {0x02, 0x0B, 0x03, 0x20, 0x00, 'v', 'm', 'o', 'd', 'u', 'l', 'e', 0x00}},
        {"set LED", {0x02, 0x04, 0x03, 0x84, 0x20, 0x01}, {0x02, 0x03, 0x03, 0xC4, 0x00}},
        {"routeToMe", {0x02, 0x04, 0x03, 0x94, 0x20, 0x01}, {0x02, 0x03, 0x03, 0xD4, 0x00}},
        {"unknown option", {0x02, 0x03, 0x03, 0x7E, 0x20}, {0x02, 0x04, 0x03, 0x3E, 0x80, 0x1D}},
        {"get of a call", {0x02, 0x03, 0x03, 0x4B, 0x20}, {0x02, 0x04, 0x03, 0x0B, 0x80, 0x1D}},
        {"set without its byte", {0x02, 0x03, 0x03, 0x84, 0x20}, {0x02, 0x04, 0x03, 0xC4, 0x80, 0x1B}},
        {"entity index 1", {0x02, 0x03, 0x03, 0x48, 0x21}, {0x02, 0x04, 0x03, 0x08, 0x81, 0x1A}},
        {"unknown class", {0x02, 0x03, 0x10, 0x48, 0x20}, {0x02, 0x04, 0x10, 0x08, 0x80, 0x1C}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_.Send(c.request), (Wires{c.reply})) << c.what;
    }
}

// A recovery loader reports the processor identifier on option 39, one word
// per subindex, highest word first; a module without one refuses the option.
TEST(ModuleIdentifier, SubindexJGivesWordThreeMinusJ)
{
    ModuleState state = Identity();
    state.hasFingerprint = true;
    // Word 3 is 0x44444444, so subindex 0 answers with it.
    state.fingerprint = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    VirtualModule module(state);
    ModuleHost host(module);
    struct Case {
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {{0x02, 0x04, 0x03, 0x67, 0x20, 0x00}, {0x02, 0x07, 0x03, 0x27, 0x00, 0x44, 0x44, 0x44, 0x44}},
        {{0x02, 0x04, 0x03, 0x67, 0x20, 0x01}, {0x02, 0x07, 0x03, 0x27, 0x00, 0x33, 0x33, 0x33, 0x33}},
        {{0x02, 0x04, 0x03, 0x67, 0x20, 0x03}, {0x02, 0x07, 0x03, 0x27, 0x00, 0x11, 0x11, 0x11, 0x11}},
        {{0x02, 0x04, 0x03, 0x67, 0x20, 0x04}, {0x02, 0x04, 0x03, 0x27, 0x80, 0x0E}}, // no fifth word
        {{0x02, 0x03, 0x03, 0x67, 0x20}, {0x02, 0x04, 0x03, 0x27, 0x80, 0x1B}},       // no subindex
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host.Send(c.request), (Wires{c.reply}));
    }
    VirtualModule plain(Identity());
    ModuleHost plainHost(plain);
    // Without a fingerprint, option 39 is refused with code 0x1D.
    EXPECT_EQ(plainHost.Send({0x02, 0x04, 0x03, 0x67, 0x20, 0x00}), (Wires{{0x02, 0x04, 0x03, 0x27, 0x80, 0x1D}}));
}

TEST(ModuleName, OnlyFirmwareFrom2_10_4OnHasOne)
{
    struct Case {
        uint32_t version;
        bool hasName;
    };
    // 0x2A000004 is the first version with a name. 0x2A000003 and 0x29FFFFFF just below it are
    // refused, as is 0x1F000000, while 0x2F020F01 above it is not.
    const Case cases[] = {{0x2A000003, false}, {0x2A000004, true}, {0x29FFFFFF, false}, {0x2F020F01, true},
                          {0x1F000000, false}};
    for (const Case& c : cases) {
        ModuleState state = Identity();
        state.version = c.version;
        VirtualModule module(state);
        ModuleHost host(module);
        const auto reply = host.Send({0x02, 0x03, 0x03, 0x60, 0x20});
        ASSERT_EQ(reply.size(), 1U);
        // Anything but the 0x1D refusal counts as having a name.
        const bool refused = reply[0] == Bytes{0x02, 0x04, 0x03, 0x20, 0x80, 0x1D};
        EXPECT_EQ(!refused, c.hasName) << std::hex << c.version;
    }
}

TEST_F(ModuleCore, AnswersModuleQueriesAndEcho)
{
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"build query", {0x02, 0x02, 0x49, 0xFF}, {0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x13, 0x88}},
        {"has upgrade data UEI", {0x02, 0x06, 0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80},
         {0x02, 0x06, 0x49, 0x01, 0x5F, 0x0A, 0x00, 0x00}},
        {"has no such UEI", {0x02, 0x06, 0x49, 0x01, 0x5F, 0x0B, 0x00, 0x80},
         {0x02, 0x06, 0x49, 0x01, 0x5F, 0x0B, 0x00, 0x03}},
        {"class quantity", {0x02, 0x03, 0x49, 0x04, 0x03}, {0x02, 0x04, 0x49, 0x04, 0x03, 0x01}},
        {"echo", {0x02, 0x04, 0x17, 0x01, 0x00, 0xFE}, {0x02, 0x04, 0x17, 0x01, 0x00, 0xFE}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_.Send(c.request), (Wires{c.reply})) << c.what;
    }
}

TEST_F(ModuleCore, SendsAndTakesByteArraysInSequencedChunks)
{
    // A 30-byte name goes out as 24 + 6 bytes with sequence bytes 0x80, 0x01.
    const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";
    // Size 0x1C is 28: class, option and index, 24 name bytes, and the sequence byte.
    Bytes set1{0x02, 0x1C, 0x03, 0xA0, 0x20};
    set1.insert(set1.end(), name30.begin(), name30.begin() + 24);
    set1.push_back(0x80);
    // Size 0x0A is 10: the same three bytes, the last 6 name bytes and sequence byte 0x01.
    Bytes set2{0x02, 0x0A, 0x03, 0xA0, 0x20};
    set2.insert(set2.end(), name30.begin() + 24, name30.end());
    set2.push_back(0x01);
    // The first chunk gets no reply; the set is answered only when the array is complete.
    EXPECT_TRUE(host_.Send(set1).empty());
    EXPECT_EQ(host_.Send(set2), (Wires{{0x02, 0x03, 0x03, 0xE0, 0x00}}));
    EXPECT_EQ(module_.State().name, name30);

    // The get reply is sent as the same two chunks, sizes and sequence bytes included.
    Bytes get1 = set1, get2 = set2;
    get1[3] = get2[3] = 0x20; // a get reply carries the plain option
    get1[4] = get2[4] = 0x00;
    EXPECT_EQ(host_.Send({0x02, 0x03, 0x03, 0x60, 0x20}), (Wires{get1, get2}));

    // A chunk out of sequence is refused with aErrPacket and the array dropped.
    EXPECT_EQ(host_.Send({0x02, 0x05, 0x03, 0xA0, 0x20, 'x', 0x05}), (Wires{{0x02, 0x04, 0x03, 0xE0, 0x80, 0x18}}));
    // The refused chunk leaves the stored name unchanged.
    EXPECT_EQ(module_.State().name, name30);
}

TEST_F(ModuleCore, SendsHeartbeatsOnceSettledAndChecksTheirAnswers)
{
    module_.SetHeartbeatInterval(Millis(1000));
    host_.Send({0xAD, 0x00});
    EXPECT_TRUE(host_.Tick(Millis(100)).empty()) << "no heartbeat right after a sync";
    // The first heartbeat has arrived by 1100 ms after the sync: address 2, size 2, data 0x00
    // 0x00.
    EXPECT_EQ(host_.Tick(Millis(1000)), (Wires{{0x02, 0x02, 0x00, 0x00}}));
    // An answer whose second data byte is 0x02 is accepted and draws no reply.
    EXPECT_TRUE(host_.Send({0x02, 0x02, 0x00, 0x02}).empty());
    EXPECT_EQ(host_.Tick(Millis(1000)), (Wires{{0x02, 0x02, 0x00, 0x00}}));
    host_.Send({0x02, 0x02, 0x00, 0x03}); // the answer to a "down" heartbeat: wrong here
    EXPECT_EQ(host_.Tick(Millis(1000)).size(), 1U);
    EXPECT_EQ(host_.Tick(Millis(1000)).size(), 1U); // the one before went unanswered
    const vmodule::ModuleStats stats = module_.Stats();
    // Four were sent, one answered well, one answered wrongly and one not answered.
    EXPECT_EQ(stats.heartbeatsSent, 4U);
    EXPECT_EQ(stats.heartbeatAnswers, 1U);
    EXPECT_EQ(stats.heartbeatBadAnswers, 1U);
    EXPECT_EQ(stats.heartbeatsMissed, 1U);
    EXPECT_TRUE(log_.Contains("heartbeat not answered"));
    // Three missed in a row: the host is taken to be gone until it speaks.
    EXPECT_EQ(host_.Tick(Millis(1000)).size(), 1U);
    // After the fifth heartbeat goes out, no more are sent, even 5 s later, until the host speaks.
    EXPECT_TRUE(host_.Tick(Millis(1000)).empty());
    EXPECT_TRUE(host_.Tick(Millis(5000)).empty());
    host_.Send({0xAD, 0x00});
    // The sync restarts them one interval later.
    EXPECT_EQ(host_.Tick(Millis(1000)), (Wires{{0x02, 0x02, 0x00, 0x00}}));
}

TEST_F(ModuleCore, ReceivesALoaderAndRestartsIntoItOnLoad)
{
    // From firmware, a prepare at 0x2000 reports write block 0x0100, and the data go to the loader
    // image.
    EXPECT_EQ(host_.Send({0x02, 0x02, 0x5F, 0x00}), (Wires{{0x02, 0x06, 0x5F, 0x00, 0x10, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(host_.Send({0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x20, 0x00}),
              (Wires{{0x02, 0x05, 0x5F, 0x07, 0x00, 0x01, 0x00}}));
    EXPECT_EQ(host_.Send({0x02, 0x05, 0x5F, 0x01, 0xA1, 0xA2, 0xA3}), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x03}}));
    // The sum of 0xA1, 0xA2 and 0xA3 is 486, or 0x000001E6.
    EXPECT_EQ(host_.Send({0x02, 0x02, 0x5F, 0x04}), (Wires{{0x02, 0x07, 0x5F, 0x07, 0x00, 0x00, 0x00, 0x01, 0xE6}}));
    const auto load = host_.Exchange({0x02, 0x02, 0x5F, 0x02});
    EXPECT_EQ(ModuleHost::Wires(load), (Wires{{0x02, 0x02, 0x5F, 0x02}}));
    // Load answers with its own packet and also asks for a restart, after which the module runs
    // the loader, which holds the received bytes at 0x2000.
    EXPECT_TRUE(ModuleHost::Has(load, Output::Kind::Restart));
    const ModuleState state = module_.State();
    EXPECT_EQ(state.running, Running::Loader);
    EXPECT_EQ(state.loader.Read(0x2000, 3), (Bytes{0xA1, 0xA2, 0xA3}));
    EXPECT_TRUE(state.flash.Empty());
}

class LoaderCore : public ModuleCore {
protected:
    static ModuleState InLoader(uint16_t writeBlock)
    {
        ModuleState s = Identity();
        s.running = Running::Loader;
        s.writeBlockSize = writeBlock;
        // The build the firmware has after a reboot from the loader.
        s.nextBuild = 5100;
        return s;
    }
    explicit LoaderCore(uint16_t writeBlock = 8) : ModuleCore(InLoader(writeBlock)) {}
};

class WideLoaderCore : public LoaderCore {
protected:
    WideLoaderCore() : LoaderCore(32) {}
};

TEST_F(LoaderCore, WritesFirmwareBlockByBlockAndRunsTheNewBuildAfterReboot)
{
    // Prepare at 0x1000 reports status 0 and the 8-byte write block.
    EXPECT_EQ(host_.Send({0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00}),
              (Wires{{0x02, 0x05, 0x5F, 0x07, 0x00, 0x00, 0x08}}));
    EXPECT_EQ(host_.Send({0x02, 0x0A, 0x5F, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x08}}));
    // The sum of 1 to 8 is 36, 0x24; the write of length 8 then succeeds.
    EXPECT_EQ(host_.Send({0x02, 0x02, 0x5F, 0x04}), (Wires{{0x02, 0x07, 0x5F, 0x07, 0x00, 0x00, 0x00, 0x00, 0x24}}));
    EXPECT_EQ(host_.Send({0x02, 0x04, 0x5F, 0x05, 0x00, 0x08}), (Wires{{0x02, 0x03, 0x5F, 0x07, 0x00}}));
    // The second write block continues where the first ended.
    EXPECT_EQ(host_.Send({0x02, 0x04, 0x5F, 0x01, 9, 10}), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x02}}));
    // 9 + 10 is 19, 0x13.
    EXPECT_EQ(host_.Send({0x02, 0x02, 0x5F, 0x04}), (Wires{{0x02, 0x07, 0x5F, 0x07, 0x00, 0x00, 0x00, 0x00, 0x13}}));
    // Data beyond the write block is not taken (count 0).
    EXPECT_EQ(host_.Send({0x02, 0x0A, 0x5F, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x00}}));
    // A WRITE whose length differs from what arrived is refused with aErrSize.
    EXPECT_EQ(host_.Send({0x02, 0x04, 0x5F, 0x05, 0x00, 0x03}), (Wires{{0x02, 0x03, 0x5F, 0x07, 0x0E}}));
    EXPECT_EQ(host_.Send({0x02, 0x04, 0x5F, 0x05, 0x00, 0x02}), (Wires{{0x02, 0x03, 0x5F, 0x07, 0x00}}));
    // The block of 8 is followed by the two-byte block; unwritten flash reads 0xFF.
    EXPECT_EQ(module_.State().flash.Read(0x1000, 11), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF}));

    const auto reboot = host_.Exchange({0x02, 0x02, 0x5F, 0x06});
    EXPECT_TRUE(ModuleHost::Wires(reboot).empty()) << "REBOOT has no reply";
    EXPECT_TRUE(ModuleHost::Has(reboot, Output::Kind::Restart));
    const ModuleState state = module_.State();
    EXPECT_EQ(state.running, Running::Firmware);
    EXPECT_EQ(state.build, 5100U);
    // The build query now answers 5100, 0x13EC.
    EXPECT_EQ(host_.Send({0x02, 0x02, 0x49, 0xFF}), (Wires{{0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x13, 0xEC}}));
}

TEST_F(WideLoaderCore, TakesAWriteBlockAsAByteArrayOnOption10)
{
    // Prepare at address 0 with a 32-byte write block, room for all 30 bytes.
    host_.Send({0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00});
    Bytes block;
    for (uint8_t i = 0; i < 30; ++i) {
        block.push_back(static_cast<uint8_t>(0xC0 + i));
    }
    // Option 0x0A is set as 0x8A, sent in 24 + 6 byte chunks as the name was.
    Bytes chunk1{0x02, 0x1C, 0x5F, 0x8A, 0x20};
    chunk1.insert(chunk1.end(), block.begin(), block.begin() + 24);
    chunk1.push_back(0x80);
    Bytes chunk2{0x02, 0x0A, 0x5F, 0x8A, 0x20};
    chunk2.insert(chunk2.end(), block.begin() + 24, block.end());
    chunk2.push_back(0x01);
    EXPECT_TRUE(host_.Send(chunk1).empty());
    EXPECT_EQ(host_.Send(chunk2), (Wires{{0x02, 0x03, 0x5F, 0xCA, 0x00}}));
    // 30 × 0xC0 plus 0 + … + 29 is 5760 + 435 = 6195, 0x1833, so the upper two bytes of the sum
    // are zero.
    uint32_t sum = 0;
    for (uint8_t b : block) {
        sum += b;
    }
    EXPECT_EQ(host_.Send({0x02, 0x02, 0x5F, 0x04}),
              (Wires{{0x02, 0x07, 0x5F, 0x07, 0x00, 0x00, 0x00, static_cast<uint8_t>(sum >> 8),
                      static_cast<uint8_t>(sum)}}));
    // Write length 0x1E is the 30 bytes of the array.
    EXPECT_EQ(host_.Send({0x02, 0x04, 0x5F, 0x05, 0x00, 0x1E}), (Wires{{0x02, 0x03, 0x5F, 0x07, 0x00}}));
    EXPECT_EQ(module_.State().flash.Read(0, 30), block);
}

class RouterCore : public ModuleCore {
protected:
    RouterCore()
    {
        ModuleState bus;
        bus.serial = 0x11223344;
        bus.model = 0x0D;
        bus.address = 4;
        bus.build = 777;
        bus.version = 0x2A000003;
        // The bus module answers at 4 with build 777 (0x0309) and model 0x0D.
        module_.AddBusModule(bus);
    }
};

TEST_F(RouterCore, ProbesItsBusAndRoutesPacketsWhileRoutingIsOn)
{
    // I2C write of two zero bytes: acknowledged at 4, nobody at 6 (aErrNotFound).
    EXPECT_EQ(host_.Send({0x02, 0x07, 0x08, 0x00, 0x04, 0x02, 0x03, 0x00, 0x00}),
              (Wires{{0x02, 0x05, 0x08, 0x00, 0x04, 0x00, 0x00}}));
    EXPECT_EQ(host_.Send({0x02, 0x07, 0x08, 0x00, 0x06, 0x02, 0x03, 0x00, 0x00}),
              (Wires{{0x02, 0x05, 0x08, 0x00, 0x06, 0x00, 0x83}}));
    const Bytes getSerial{0x04, 0x03, 0x03, 0x49, 0x20};
    EXPECT_TRUE(host_.Send(getSerial).empty()) << "replies stay on the bus until routed";
    // 0xAF with data 0x01 turns routing on; the request itself gets no reply.
    EXPECT_TRUE(host_.Send({0xAF, 0x01, 0x01}).empty());
    EXPECT_EQ(host_.Send(getSerial), (Wires{{0x04, 0x07, 0x03, 0x09, 0x00, 0x11, 0x22, 0x33, 0x44}}));
    // The bus module reports the router's address 2 as its router.
    EXPECT_EQ(host_.Send({0x04, 0x03, 0x03, 0x42, 0x20}), (Wires{{0x04, 0x04, 0x03, 0x02, 0x00, 0x02}}));
    EXPECT_EQ(host_.Send({0x04, 0x02, 0x49, 0xFF}), (Wires{{0x04, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x03, 0x09}}));
    // Data 0x00 turns routing off again.
    EXPECT_TRUE(host_.Send({0xAF, 0x01, 0x00}).empty());
    EXPECT_TRUE(host_.Send(getSerial).empty());
    // routeToMe on the router's system entity routes as well.
    host_.Send({0x02, 0x04, 0x03, 0x94, 0x20, 0x01});
    EXPECT_EQ(host_.Send({0x04, 0x03, 0x03, 0x48, 0x20}), (Wires{{0x04, 0x04, 0x03, 0x08, 0x00, 0x0D}}));
}

TEST_F(ModuleCore, IgnoresMalformedInputAndLogsIt)
{
    // Each entry is malformed in a different way; each adds exactly one to the problem count and
    // draws no reply.
    const Bytes cases[] = {
        {0x02, 0x00},                         // empty packet to the module
        {0x02, 0x01, 0x03},                   // UEI shorter than 3 bytes
        {0x02, 0x03, 0x03, 0x08, 0x20},       // neither get nor set
        {0x03, 0x00},                         // odd address
        {0xAD, 0x01, 0x00},                   // sync request with data
        {0xAF, 0x00},                         // route request without its byte
        {0x02, 0x01, 0x5F},                   // upgrade without a step
        {0x02, 0x02, 0x5F, 0x09},             // unknown upgrade step
        {0x02, 0x02, 0x01, 0x00},             // raw command that is not served
        {0x08, 0x03, 0x03, 0x48, 0x20},       // nobody at address 8
        {0x02, 0x03, 0x49, 0x07, 0x07},       // unknown module query
        {0x02, 0x03, 0x00, 0x02, 0x00},       // heartbeat answer of 3 bytes
        {0x02, 0x05, 0x08, 0x00, 0x04, 0x00, 0x00}, // I2C on a module without a bus
    };
    unsigned expected = 0;
    for (const Bytes& wire : cases) {
        EXPECT_TRUE(host_.Send(wire).empty()) << Hex(wire);
        EXPECT_EQ(module_.Stats().problems, ++expected) << Hex(wire);
    }
    EXPECT_TRUE(log_.Contains("problem: odd or zero address: 03 00"));
    // Still answering afterwards.
    EXPECT_EQ(host_.Send({0xAD, 0x00}), (Wires{{0x02, 0x00}}));
}

TEST(ModuleLog, ShowsEveryPacketInBothDirectionsWhenVerbose)
{
    CapturedLog log;
    log.log->SetVerbose(true);
    VirtualModule module(Identity(), {}, "", log.log);
    ModuleHost host(module);
    host.Send({0x02, 0x03, 0x03, 0x48, 0x20});
    // Verbose lines start with the serial in hex, then host> for what arrived and module< for what
    // was sent.
    EXPECT_TRUE(log.Contains("40F5849A host> 02 03 03 48 20"));
    EXPECT_TRUE(log.Contains("40F5849A module< 02 04 03 08 00 13"));
}

} // namespace
} // namespace vmtest

namespace vmtest {
namespace {

// Reproducible pseudo-random bytes.
struct Noise {
    uint32_t state;
    uint8_t Next()
    {
        // A linear congruential step with the constants of the C standard's example rand; bits 16
        // to 23 become the byte, and a fixed seed repeats the same sequence.
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    }
};

TEST(ModuleRobustness, RandomPacketsAndBytesNeverBreakTheModule)
{
    CapturedLog log;
    ModuleState state = Identity();
    state.running = Running::Loader; // WRITE and the data paths are live
    VirtualModule module(state, {}, "", log.log);
    ModuleState bus;
    bus.address = 4;
    module.AddBusModule(bus);
    ModuleHost host(module);
    // Routing is on, so packets for the bus module at 4 are passed through too.
    host.Send({0xAF, 0x01, 0x01});
    Noise noise{7};
    const uint8_t addresses[] = {0x02, 0x04, 0xAD, 0xAF, 0x03, 0x00};
    const uint8_t commands[] = {0x00, 0x03, 0x08, 0x17, 0x49, 0x5F, 0x01, 0x04};
    for (int i = 0; i < 20000; ++i) {
        Packet packet;
        // Every seventh packet gets a fully random address, the rest one from the list, which
        // includes sync, route, odd and zero.
        packet.address = (i % 7 == 0) ? noise.Next() : addresses[noise.Next() % sizeof addresses];
        // Sizes run from 0 to kMaxData.
        const size_t size = noise.Next() % (vmodule::kMaxData + 1);
        for (size_t b = 0; b < size; ++b) {
            // Except on every fifth packet, the first data byte comes from the class list, so the
            // handlers for those classes see most packets.
            packet.data.push_back(b == 0 && i % 5 != 0 ? commands[noise.Next() % sizeof commands] : noise.Next());
        }
        module.Receive(packet, host.now);
    }
    // Raw bytes through both framings.
    for (vmodule::Framing framing : {vmodule::Framing::Counted, vmodule::Framing::Serial}) {
        vmodule::Session session(module, framing);
        session.Begin(host.now);
        for (int i = 0; i < 20000; ++i) {
            const uint8_t byte = noise.Next();
            session.Feed(&byte, 1, host.now);
        }
        // Taking what is due an hour later drains any delayed output.
        session.TakeDue(host.now + std::chrono::hours(1));
    }
    // After a fresh connection a sync must still be answered, and at least one problem must have
    // been logged.
    module.Connected(host.now);
    EXPECT_EQ(host.Send({0xAD, 0x00}), (std::vector<Bytes>{{0x02, 0x00}})) << "still answering";
    EXPECT_GT(module.Stats().problems, 0U);
}

} // namespace
} // namespace vmtest
