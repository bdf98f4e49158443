// Every fault switch, parsed from its text and shown on the module core
// (the transport-level ones, busy and unplug, are in the transport tests).
#include "ModuleHost.h"

#include "vmodule/Faults.h"
#include "vmodule/Session.h"

namespace vmtest {
namespace {

using vmodule::Faults;
using vmodule::ModuleState;
using vmodule::Running;
using vmodule::VirtualModule;
using Wires = std::vector<Bytes>;

// Tests vmodule::Faults. Parse reads a comma-separated list into fields that ToString writes back
// as the same text. Each switch is then shown on a VirtualModule driven through ModuleHost or, for
// timing and stray bytes, through a Session that frames replies as the byte stream carries them.
// Loader-side cases start from InLoader with a 4-byte write block, so kPrepare, kData4, kSum and
// kWrite4 form one complete block write.
TEST(VmoduleFaultText, ParsesEveryFaultAndRefusesBadOnes)
{
    Faults faults;
    std::string error;
    const std::string all = "drop-every=3,data-count=once,bad-sum,prepare-status=5,write-status=9,no-load-reply,"
                            "no-link-drop,unplug-after=7,default-serial,slow=40,garbage-every=2,"
                            "odd-address-every=4,stall-every=6,busy";
    ASSERT_TRUE(faults.Parse(all, error)) << error;
    EXPECT_EQ(faults.ToString(), all);
    EXPECT_EQ(faults.dropEvery, 3U);
    EXPECT_EQ(faults.slowMs, 40U);
    EXPECT_EQ(faults.prepareStatus, 5);

    // Parse adds to what an object already holds instead of replacing it.
    Faults more;
    ASSERT_TRUE(more.Parse("data-count=always", error));
    ASSERT_TRUE(more.Parse("bad-sum", error)) << "options add up";
    EXPECT_EQ(more.ToString(), "data-count=always,bad-sum");

    const char* bad[] = {"drop-every=0", "drop-every=", "slow=abc", "nonsense", "bad-sum=1", "data-count=twice",
                         "prepare-status=256", "write-status=-1", "unplug-after"};
    // Each bad item follows a good one, slow=5; ToString staying "busy" shows that a refused list
    // applies none of its items.
    for (const char* text : bad) {
        Faults f;
        ASSERT_TRUE(f.Parse("busy", error));
        EXPECT_FALSE(f.Parse(std::string("slow=5,") + text, error)) << text;
        EXPECT_EQ(f.ToString(), "busy") << "a refused list changes nothing: " << text;
    }
}

// The loader is running, with a write block of 4 bytes, the length of kData4.
ModuleState InLoader()
{
    ModuleState s;
    s.running = Running::Loader;
    s.writeBlockSize = 4;
    return s;
}

Faults Parsed(const std::string& text)
{
    Faults faults;
    std::string error;
    // A refused text fails the test and returns a default Faults.
    EXPECT_TRUE(faults.Parse(text, error)) << error;
    return faults;
}

// Class 0x5F upgrade packets with one step byte each: prepare 0x03 at address 0, four data bytes
// summing to 10 on 0x01, sum 0x04, write of length 4 on 0x05, load 0x02 and reboot 0x06.
const Bytes kPrepare{0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kData4{0x02, 0x06, 0x5F, 0x01, 0x01, 0x02, 0x03, 0x04};
const Bytes kSum{0x02, 0x02, 0x5F, 0x04};
const Bytes kWrite4{0x02, 0x04, 0x5F, 0x05, 0x00, 0x04};
const Bytes kLoad{0x02, 0x02, 0x5F, 0x02};
const Bytes kReboot{0x02, 0x02, 0x5F, 0x06};
// System-entity gets of the model and of the serial number.
const Bytes kGetModel{0x02, 0x03, 0x03, 0x48, 0x20};
const Bytes kGetSerial{0x02, 0x03, 0x03, 0x49, 0x20};

TEST(VmoduleFaults, DropEveryNthReply)
{
    VirtualModule module({}, Parsed("drop-every=2"));
    ModuleHost host(module);
    EXPECT_EQ(host.Send(kGetModel).size(), 1U);
    // With drop-every=2, the second and fourth replies vanish.
    EXPECT_TRUE(host.Send(kGetModel).empty());
    EXPECT_EQ(host.Send(kGetModel).size(), 1U);
    EXPECT_TRUE(host.Send(kGetModel).empty());
    EXPECT_EQ(host.Send({0xAD, 0x00}).size(), 1U) << "sync answers are never dropped";
    EXPECT_EQ(module.Stats().repliesDropped, 2U);
}

TEST(VmoduleFaults, DataCountDiffersOnceOrAlways)
{
    VirtualModule once(InLoader(), Parsed("data-count=once"));
    ModuleHost host(once);
    host.Send(kPrepare);
    // The first data reply reports 3 for the 4 bytes sent; the repeat reports 4.
    EXPECT_EQ(host.Send(kData4), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x03}}));
    EXPECT_EQ(host.Send(kData4), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x04}}));
    EXPECT_EQ(host.Send(kWrite4), (Wires{{0x02, 0x03, 0x5F, 0x07, 0x00}})) << "the refused copy was not taken";
    // Only the second copy reached flash.
    EXPECT_EQ(once.State().flash.Read(0, 4), (Bytes{1, 2, 3, 4}));

    VirtualModule always(InLoader(), Parsed("data-count=always"));
    ModuleHost host2(always);
    host2.Send(kPrepare);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host2.Send(kData4), (Wires{{0x02, 0x03, 0x5F, 0x01, 0x03}}));
    }
}

TEST(VmoduleFaults, StatusAndSumFaults)
{
    struct Case {
        const char* fault;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"bad-sum", kSum, {0x02, 0x07, 0x5F, 0x07, 0x00, 0x00, 0x00, 0x00, 0x0B}},
        {"prepare-status=5", kPrepare, {0x02, 0x05, 0x5F, 0x07, 0x05, 0x00, 0x04}},
        {"write-status=9", kWrite4, {0x02, 0x03, 0x5F, 0x07, 0x09}},
    };
    for (const Case& c : cases) {
        VirtualModule module(InLoader(), Parsed(c.fault));
        ModuleHost host(module);
        // For the prepare fault a sync replaces the setup prepare, so the prepare under test is
        // the first one.
        host.Send(kPrepare == c.request ? Bytes{0xAD, 0x00} : kPrepare);
        host.Send(kData4); // sum 10
        // bad-sum reports 11 for the true 10; prepare-status=5 puts 5 in the status byte before
        // write block 0x0004; write-status=9 puts 9 in the write status.
        EXPECT_EQ(host.Send(c.request), (Wires{c.reply})) << c.fault;
        // Flash stays empty in each case, because no write succeeds.
        EXPECT_TRUE(module.State().flash.Empty()) << c.fault;
    }
}

TEST(VmoduleFaults, NoLoadReplyHoldsTheReplyUntilTheNewConnectionSynced)
{
    VirtualModule module({}, Parsed("no-load-reply"));
    module.SetHeartbeatInterval(Millis(0));
    ModuleHost host(module);
    const auto load = host.Exchange(kLoad);
    EXPECT_TRUE(ModuleHost::Wires(load).empty());
    EXPECT_TRUE(ModuleHost::Has(load, Output::Kind::Restart));
    module.Connected(host.now);
    // Ticks advance host.now; with heartbeats off, only the held reply can come out.
    EXPECT_TRUE(host.Tick(Millis(1000)).empty()) << "not before the host synchronised";
    host.Send({0xAD, 0x00});
    EXPECT_TRUE(host.Tick(Millis(100)).empty());
    // The held reply appears between 100 and 250 ms after the sync.
    EXPECT_EQ(host.Tick(Millis(150)), (Wires{{0x02, 0x02, 0x5F, 0x02}}));
    EXPECT_TRUE(host.Tick(Millis(1000)).empty()) << "held reply sent once";
}

TEST(VmoduleFaults, NoLinkDropRestartsInPlace)
{
    ModuleState state = InLoader();
    state.build = 10;
    VirtualModule module(state, Parsed("no-link-drop"));
    ModuleHost host(module);
    host.Send(kPrepare);
    host.Send(kData4);
    host.Send(kWrite4);
    const auto reboot = host.Exchange(kReboot);
    EXPECT_FALSE(ModuleHost::Has(reboot, Output::Kind::Restart));
    // The reboot takes the loader straight to firmware without a Restart output, and the build
    // goes from 10 to 11.
    EXPECT_EQ(module.State().build, 11U);
    EXPECT_EQ(module.State().running, Running::Firmware);
}

TEST(VmoduleFaults, UnplugAfterTheNthDataPacket)
{
    VirtualModule module(InLoader(), Parsed("unplug-after=2"));
    ModuleHost host(module);
    host.Send(kPrepare);
    EXPECT_EQ(host.Send(kData4).size(), 1U);
    const auto second = host.Exchange(kData4);
    EXPECT_TRUE(ModuleHost::Wires(second).empty());
    // The second data packet yields Unplug instead of a reply.
    EXPECT_TRUE(ModuleHost::Has(second, Output::Kind::Unplug));
}

TEST(VmoduleFaults, DefaultSerialWhileTheLoaderRuns)
{
    ModuleState state;
    state.serial = 0x0A1B2C3D;
    VirtualModule module(state, Parsed("default-serial"));
    ModuleHost host(module);
    host.Exchange(kLoad);
    // While the loader runs, the presented serial differs from the one in the state, and a serial
    // get reports it.
    EXPECT_EQ(module.PresentedSerial(), 0xBFFEEBDEU);
    EXPECT_EQ(host.Send(kGetSerial), (Wires{{0x02, 0x07, 0x03, 0x09, 0x00, 0xBF, 0xFE, 0xEB, 0xDE}}));
    host.Exchange(kReboot);
    EXPECT_EQ(module.PresentedSerial(), 0x0A1B2C3DU);
    EXPECT_EQ(module.State().serial, 0x0A1B2C3DU) << "the state keeps the real serial number";
}

// Through a Session: what the host's byte stream actually carries.
struct StreamCase {
    const char* fault;
    Bytes expected; // the bytes due right after a get of the model
};

TEST(VmoduleFaults, SlowRepliesArriveLateInOrder)
{
    VirtualModule module({}, Parsed("slow=40"));
    vmodule::Session session(module, vmodule::Framing::Counted);
    const Clock::time_point t0{};
    session.Begin(t0);
    session.Feed(kGetModel.data(), kGetModel.size(), t0);
    session.Feed(kGetSerial.data(), kGetSerial.size(), t0 + Millis(10));
    // slow=40 holds each reply 40 ms from the arrival of its request: the model reply is due at
    // 40, not 39, and the serial reply fed at 10 is due at 50.
    EXPECT_TRUE(session.TakeDue(t0 + Millis(39)).bytes.empty());
    EXPECT_EQ(session.TakeDue(t0 + Millis(40)).bytes, (Bytes{0x02, 0x04, 0x03, 0x08, 0x00, 0x13}));
    EXPECT_EQ(session.TakeDue(t0 + Millis(50)).bytes.size(), 9U);
    const Bytes sync{0xAD, 0x00};
    session.Feed(sync.data(), sync.size(), t0 + Millis(60));
    EXPECT_EQ(session.TakeDue(t0 + Millis(60)).bytes, (Bytes{0x02, 0x00})) << "sync answers are not slowed";
}

TEST(VmoduleFaults, StrayBytesAndOddAddressesBeforeReplies)
{
    const StreamCase cases[] = {
        {"garbage-every=2", {0x00, 0xFF, 0x5A, 0x02, 0x04, 0x03, 0x08, 0x00, 0x13}},
        {"odd-address-every=2", {0x03, 0x00, 0x02, 0x04, 0x03, 0x08, 0x00, 0x13}},
    };
    for (const StreamCase& c : cases) {
        VirtualModule module({}, Parsed(c.fault));
        vmodule::Session session(module, vmodule::Framing::Counted);
        const Clock::time_point t0{};
        session.Begin(t0);
        session.Feed(kGetModel.data(), kGetModel.size(), t0);
        // The first reply is clean; the fault acts on every second one.
        EXPECT_EQ(session.TakeDue(t0).bytes, (Bytes{0x02, 0x04, 0x03, 0x08, 0x00, 0x13})) << c.fault;
        session.Feed(kGetModel.data(), kGetModel.size(), t0);
        // garbage-every=2 puts three stray bytes first; odd-address-every=2 puts an empty packet
        // to odd address 3 first.
        EXPECT_EQ(session.TakeDue(t0).bytes, c.expected) << c.fault;
    }
}

} // namespace
} // namespace vmtest
