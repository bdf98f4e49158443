// A whole upgrade over TCP, the host side written out by hand in the order
// the updater uses: the loader blocks of a BIRD file, LOAD, reconnection to
// the loader, the firmware blocks write block by write block, REBOOT, and
// reconnection to the new build. The state file then holds the firmware
// blocks' images byte for byte.
#include "ByteHost.h"
#include "ModuleHost.h"
#include "TempDir.h"

#include "birdgen.h"
#include "vmodule/Transports.h"

namespace vmtest {
namespace {

using namespace std::chrono_literals;
using vmodule::ModuleState;
using vmodule::TcpModule;
using vmodule::VirtualModule;

constexpr uint8_t kModule = 0x02;
constexpr uint8_t kUpgrade = 0x5F;
constexpr size_t kDataChunk = 26;

uint32_t Be32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The host's side of one connection, step by step.
class UpgradeHost {
public:
    explicit UpgradeHost(uint16_t port) : link_(ByteHost::ConnectWithin(port, 3000ms)) {}
    bool Ok() const { return link_.Ok(); }

    // A request and the reply of the given size.
    Bytes Exchange(const Bytes& data, size_t replySize)
    {
        Bytes packet{kModule, static_cast<uint8_t>(data.size())};
        packet.insert(packet.end(), data.begin(), data.end());
        link_.Send(packet);
        const Bytes reply = link_.Receive(replySize + 2);
        return reply.size() == replySize + 2 ? Bytes(reply.begin() + 2, reply.end()) : Bytes{};
    }
    // PREPARE for a block (its first four bytes are the address); the write block size.
    uint16_t Prepare(const Bytes& block)
    {
        const Bytes reply = Exchange({kUpgrade, 0x03, 0x00, block[0], block[1], block[2], block[3]}, 5);
        EXPECT_EQ(reply.size(), 5U);
        EXPECT_EQ(reply[2], 0) << "PREPARE status";
        return static_cast<uint16_t>((reply[3] << 8) | reply[4]);
    }
    // DATA packets of up to 26 bytes, then SUM, which must match.
    void Transfer(const uint8_t* bytes, size_t length)
    {
        uint32_t sum = 0;
        for (size_t at = 0; at < length; at += kDataChunk) {
            const size_t n = std::min(kDataChunk, length - at);
            Bytes data{kUpgrade, 0x01};
            data.insert(data.end(), bytes + at, bytes + at + n);
            ASSERT_EQ(Exchange(data, 3), (Bytes{kUpgrade, 0x01, static_cast<uint8_t>(n)}));
            for (size_t i = 0; i < n; ++i) {
                sum += bytes[at + i];
            }
        }
        const Bytes reply = Exchange({kUpgrade, 0x04}, 7);
        ASSERT_EQ(reply.size(), 7U);
        EXPECT_EQ(reply[2], 0);
        EXPECT_EQ(Be32(reply, 3), sum);
    }
    void Write(size_t length)
    {
        EXPECT_EQ(Exchange({kUpgrade, 0x05, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}, 3),
                  (Bytes{kUpgrade, 0x07, 0x00}));
    }
    void SendOnly(const Bytes& data)
    {
        Bytes packet{kModule, static_cast<uint8_t>(data.size())};
        packet.insert(packet.end(), data.begin(), data.end());
        link_.Send(packet);
    }
    bool Dropped() { return link_.DroppedWithin(2000ms); }

private:
    ByteHost link_;
};

TEST(VmoduleUpgrade, WritesTheBirdFirmwareBlocksAndRunsTheNewBuild)
{
    TempDir dir("vmupgrade");
    const std::string statePath = dir / "module.state";
    const birdgen::Block loader = birdgen::loader(0x20000000, birdgen::pattern(60, 1));
    const std::vector<birdgen::Block> firmware = {birdgen::firmware(0x00001000, birdgen::pattern(1000, 2)),
                                                  birdgen::firmware(0x00008000, birdgen::pattern(300, 3))};
    ModuleState state;
    state.build = 5000;
    state.nextBuild = 5001;
    state.writeBlockSize = 256;
    CapturedLog log;
    VirtualModule module(state, {}, statePath, log.log);
    module.SetHeartbeatInterval(0ms);
    module.SetQuietTime(200ms);
    TcpModule tcp(module, "127.0.0.1", 0);
    std::string error;
    ASSERT_TRUE(tcp.Start(error)) << error;

    {
        UpgradeHost host(tcp.Port());
        ASSERT_TRUE(host.Ok());
        const Bytes init = host.Exchange({kUpgrade, 0x00}, 6);
        ASSERT_EQ(init.size(), 6U);
        host.Prepare(loader.data);
        host.Transfer(loader.data.data() + 4, loader.data.size() - 4);
        EXPECT_EQ(host.Exchange({kUpgrade, 0x02}, 2), (Bytes{kUpgrade, 0x02}));
        EXPECT_TRUE(host.Dropped()) << "the module restarts into its loader";
    }
    {
        UpgradeHost host(tcp.Port());
        ASSERT_TRUE(host.Ok());
        for (const birdgen::Block& block : firmware) {
            const uint16_t blockSize = host.Prepare(block.data);
            ASSERT_EQ(blockSize, 256);
            const size_t length = block.data.size() - 4;
            for (size_t at = 0; at < length; at += blockSize) {
                const size_t n = std::min<size_t>(blockSize, length - at);
                host.Transfer(block.data.data() + 4 + at, n);
                host.Write(n);
            }
        }
        host.SendOnly({kUpgrade, 0x06});
        EXPECT_TRUE(host.Dropped()) << "REBOOT drops the link";
    }
    UpgradeHost host(tcp.Port());
    ASSERT_TRUE(host.Ok());
    EXPECT_EQ(host.Exchange({0x49, 0xFF}, 6), (Bytes{0x49, 0xFF, 0x00, 0x00, 0x13, 0x89})) << "runs build 5001";

    ModuleState saved;
    ASSERT_TRUE(ModuleState::Load(statePath, saved, error)) << error;
    EXPECT_EQ(saved.build, 5001U);
    EXPECT_EQ(saved.running, vmodule::Running::Firmware);
    EXPECT_EQ(saved.loader.Read(0x20000000, 60), Bytes(loader.data.begin() + 4, loader.data.end()));
    for (const birdgen::Block& block : firmware) {
        const Bytes image(block.data.begin() + 4, block.data.end());
        EXPECT_EQ(saved.flash.Read(Be32(block.data, 0), image.size()), image);
    }
    EXPECT_EQ(saved.flash.Runs().size(), 2U) << "nothing written outside the blocks";
}

} // namespace
} // namespace vmtest
