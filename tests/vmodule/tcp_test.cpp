// A virtual module over TCP, spoken to with hand-written bytes on a socket.
#include "ByteHost.h"
#include "ModuleHost.h"

#include "vmodule/Transports.h"

namespace vmtest {
namespace {

using namespace std::chrono_literals;
using vmodule::Faults;
using vmodule::ModuleState;
using vmodule::TcpModule;
using vmodule::VirtualModule;

// The quiet time both Start and the reboot timing checks rely on.
constexpr auto kQuiet = 300ms;

// EXPECT rather than ASSERT, since an ASSERT cannot return from a function that yields a value; a
// bad fault text fails the test but still hands back whatever was parsed.
Faults Parsed(const std::string& text)
{
    Faults faults;
    std::string error;
    EXPECT_TRUE(faults.Parse(text, error)) << error;
    return faults;
}

class TcpTransport : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so Port() is checked non-zero to show the
    // listener is bound.
    void Start(ModuleState state = {}, const std::string& faults = "")
    {
        module_ = std::make_unique<VirtualModule>(state, Parsed(faults), "", log_.log);
        module_->SetHeartbeatInterval(0ms);
        module_->SetQuietTime(kQuiet);
        tcp_ = std::make_unique<TcpModule>(*module_, "127.0.0.1", 0);
        std::string error;
        ASSERT_TRUE(tcp_->Start(error)) << error;
        ASSERT_NE(tcp_->Port(), 0);
    }
    // tcp_ holds a reference to *module_, so it must go first.
    void TearDown() override
    {
        tcp_.reset();
        module_.reset();
    }

    CapturedLog log_;
    std::unique_ptr<VirtualModule> module_;
    std::unique_ptr<TcpModule> tcp_;
};

TEST_F(TcpTransport, AnswersSyncsAndPooledRequests)
{
    Start();
    ByteHost host = ByteHost::Connect(tcp_->Port());
    ASSERT_TRUE(host.Ok());
    // Over TCP packets go raw, with no COBS or CRC: six syncs of AD 00 back to back, each answered
    // 02 00.
    host.Send({0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00});
    EXPECT_EQ(host.Receive(12), (Bytes{2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0}));
    // Two requests in one write, the second split across two more.
    host.Send({0x02, 0x03, 0x03, 0x48, 0x20, 0x02, 0x02});
    host.Send({0x49, 0xFF});
    // The 49 FF reply ends in the running build, as the reboot test shows with 0x2A after build
    // 41.
    EXPECT_EQ(host.Receive(14), (Bytes{0x02, 0x04, 0x03, 0x08, 0x00, 0x13,
                                       0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x13, 0x88}));
}

TEST_F(TcpTransport, SurvivesGarbageAndAnswersTheNextSync)
{
    Start();
    ByteHost host = ByteHost::Connect(tcp_->Port());
    ASSERT_TRUE(host.Ok());
    Bytes garbage;
    uint32_t x = 12345;
    for (int i = 0; i < 2000; ++i) {
        // Fixed-seed linear congruential bytes taken from bits 16..23, so every run sends the same
        // garbage.
        x = x * 1103515245 + 12345;
        garbage.push_back(static_cast<uint8_t>(x >> 16));
    }
    host.Send(garbage);
    // Drains whatever answers the garbage caused, so the sync reply below is read alone.
    host.Receive(4096, 300ms); // whatever the garbage happened to ask for
    host.Send({0xAD, 0x00});
    EXPECT_EQ(host.Receive(2), (Bytes{0x02, 0x00}));
    EXPECT_GT(module_->Stats().problems, 0U);
}

TEST_F(TcpTransport, RebootResetsTheLinkStaysAwayAndComesBackWithTheNewBuild)
{
    ModuleState state;
    state.running = vmodule::Running::Loader;
    state.writeBlockSize = 2;
    state.build = 41;
    Start(state);
    ByteHost host = ByteHost::Connect(tcp_->Port());
    ASSERT_TRUE(host.Ok());
    // PREPARE at address 0, laid out as in UpgradeHost::Prepare: status 0, then write block size
    // 0x0002 taken from state.writeBlockSize.
    host.Send({0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(host.Receive(7), (Bytes{0x02, 0x05, 0x5F, 0x07, 0x00, 0x00, 0x02}));
    host.Send({0x02, 0x04, 0x5F, 0x01, 0xBE, 0xEF});
    // WRITE of 2 bytes after DATA BE EF; the replies are DATA's count (01 02) and WRITE's status 0
    // (07 00).
    host.Send({0x02, 0x04, 0x5F, 0x05, 0x00, 0x02});
    EXPECT_EQ(host.Receive(10), (Bytes{0x02, 0x03, 0x5F, 0x01, 0x02, 0x02, 0x03, 0x5F, 0x07, 0x00}));
    // Taken just before REBOOT (5F 06), so the reconnect can be checked against the quiet time.
    const auto sent = Clock::now();
    host.Send({0x02, 0x02, 0x5F, 0x06});
    EXPECT_TRUE(host.DroppedWithin(2000ms));
    // Refused while restarting; a loaded machine may stall this thread past
    // the quiet time, and then the module is rightly back.
    const bool connected = ByteHost::Connect(tcp_->Port()).Ok();
    const bool reachable = tcp_->Reachable();
    EXPECT_TRUE((!connected && !reachable) || Clock::now() - sent >= kQuiet)
        << "refused while restarting: connected " << connected << ", reachable " << reachable;
    ByteHost again = ByteHost::ConnectWithin(tcp_->Port(), 3000ms);
    ASSERT_TRUE(again.Ok());
    EXPECT_GE(Clock::now() - sent, kQuiet);
    again.Send({0x02, 0x02, 0x49, 0xFF});
    // Build 41 comes back as 42 (0x2A).
    EXPECT_EQ(again.Receive(8), (Bytes{0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x00, 0x2A}));
    EXPECT_EQ(module_->State().flash.Read(0, 2), (Bytes{0xBE, 0xEF}));
}

TEST_F(TcpTransport, AModuleInUseResetsNewConnections)
{
    Start();
    ByteHost first = ByteHost::Connect(tcp_->Port());
    ASSERT_TRUE(first.Ok());
    first.Send({0xAD, 0x00});
    ASSERT_EQ(first.Receive(2), (Bytes{0x02, 0x00}));
    ByteHost second = ByteHost::Connect(tcp_->Port());
    // One host at a time: a second connection is reset while the first is open.
    EXPECT_TRUE(second.DroppedWithin(2000ms)) << "a second host is turned away";
    first.Send({0xAD, 0x00});
    EXPECT_EQ(first.Receive(2), (Bytes{0x02, 0x00})) << "the first keeps its link";
    first.Close();
    // Waits, since releasing the first link may not be seen at once.
    ByteHost third = ByteHost::ConnectWithin(tcp_->Port(), 1000ms);
    third.Send({0xAD, 0x00});
    EXPECT_EQ(third.Receive(2), (Bytes{0x02, 0x00})) << "free again once the first let go";
}

TEST_F(TcpTransport, BusyFaultResetsEveryConnection)
{
    Start({}, "busy");
    ByteHost host = ByteHost::Connect(tcp_->Port());
    EXPECT_TRUE(host.DroppedWithin(2000ms));
    EXPECT_TRUE(log_.Contains("module in use"));
}

TEST_F(TcpTransport, UnplugResetsMidTransferAndNeverComesBack)
{
    ModuleState state;
    state.running = vmodule::Running::Loader;
    // The first DATA is still answered; the second drops the link, and even after the quiet time
    // the module stays unreachable.
    Start(state, "unplug-after=2");
    ByteHost host = ByteHost::Connect(tcp_->Port());
    ASSERT_TRUE(host.Ok());
    host.Send({0x02, 0x03, 0x5F, 0x01, 0x11});
    EXPECT_EQ(host.Receive(5), (Bytes{0x02, 0x03, 0x5F, 0x01, 0x01}));
    host.Send({0x02, 0x03, 0x5F, 0x01, 0x22});
    EXPECT_TRUE(host.DroppedWithin(2000ms));
    std::this_thread::sleep_for(kQuiet + 200ms);
    EXPECT_FALSE(ByteHost::Connect(tcp_->Port()).Ok());
    EXPECT_FALSE(tcp_->Reachable());
}

TEST_F(TcpTransport, SendsHeartbeatsAndCountsTheAnswers)
{
    Start();
    // Set after Start, which had turned heartbeats off.
    module_->SetHeartbeatInterval(100ms);
    ByteHost host = ByteHost::Connect(tcp_->Port());
    host.Send({0xAD, 0x00});
    ASSERT_EQ(host.Receive(2), (Bytes{0x02, 0x00}));
    EXPECT_EQ(host.Receive(4), (Bytes{0x02, 0x02, 0x00, 0x00}));
    // The host's answer to a heartbeat; it counts once and the heartbeats keep coming.
    host.Send({0x02, 0x02, 0x00, 0x02});
    EXPECT_EQ(host.Receive(4), (Bytes{0x02, 0x02, 0x00, 0x00})) << "and keeps sending them";
    EXPECT_EQ(module_->Stats().heartbeatAnswers, 1U);
}

} // namespace
} // namespace vmtest
