// SDPLoader: its wire format against a scripted transport, and the serial
// transport and the loader transfer against the i.MX boot-ROM simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <deque>
#include <filesystem>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "ImxRecovery.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "birdgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A transport that records packets and hands out scripted replies (one per
// read; an empty one is silence).
class ScriptedTransport final : public SDPLoader_Interface {
public:
    // init always succeeds and records that it ran.
    bool init() override { return opened = true; }
    ssize_t writeData(const Bytes& packet) override
    {
        // Keeps every packet in order, so the test can compare them.
        written.push_back(packet);
        return static_cast<ssize_t>(packet.size());
    }
    ssize_t readData(Bytes& buffer, int timeoutMs) override
    {
        // A zero timeout is a poll that never consumes a scripted reply; an empty queue is
        // silence.
        if (timeoutMs == 0 || replies.empty()) {
            return 0;
        }
        // An empty scripted reply is still popped and returns 0, so it costs the caller one read
        // attempt. HandshakeTakesFiveAttempts relies on this.
        const Bytes reply = replies.front();
        replies.pop_front();
        buffer.insert(buffer.end(), reply.begin(), reply.end());
        return static_cast<ssize_t>(reply.size());
    }
    bool getDataFromBuffer(const Bytes& buffer, size_t index, uint32_t* out) override
    {
        if (buffer.size() < 8) {
            return false;
        }
        *out |= static_cast<uint32_t>(buffer[4 + index]) | static_cast<uint32_t>(buffer[5 + index]) << 8 |
                static_cast<uint32_t>(buffer[6 + index]) << 16 | static_cast<uint32_t>(buffer[7 + index]) << 24;
        return true;
    }

    bool opened = false;
    std::vector<Bytes> written;
    std::deque<Bytes> replies;
};

Bytes Reply(uint32_t word)
{
    // Four header bytes, then the word little-endian: the layout that getDataFromBuffer reads with
    // index 0.
    return {0x56, 0x78, 0x78, 0x56, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

std::unique_ptr<SDPLoader_Interface> FastSerial(const std::string& port)
{
    auto serial = std::make_unique<Serial_SDPLoader>(port);
    // A 10 ms settle time keeps the simulator tests fast.
    serial->setSettleMs(10);
    return serial;
}

} // namespace

TEST(SDPPackets, CommandLayout)
{
    // Each command is 17 bytes: report byte 0x01, a two-byte command with both bytes equal, a
    // big-endian address, one format byte, a big-endian count (2500 is 0x09C4), then zeros.
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 2500),
              (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::_createStatusPacket(), (Bytes{0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400),
              (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A register read asks for a count of 4 with format byte 0x20.
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
              (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));

    HID_SDPLoader hid(HID_SDPLoader::DEFAULT_VENDOR, HID_SDPLoader::DEFAULT_PRODUCT);
    uint32_t word = 0;
    // The HID transport accepts only a 70-byte buffer; 69 and 71 bytes are refused.
    EXPECT_FALSE(hid.getDataFromBuffer(Bytes(69), 0, &word));
    EXPECT_FALSE(hid.getDataFromBuffer(Bytes(71), 0, &word));
    Bytes reply(70);
    reply[6] = 0x88;
    reply[9] = 0x12;
    EXPECT_TRUE(hid.getDataFromBuffer(reply, 0, &word));
    // With index 0 the word is read little-endian from bytes 6 to 9: 0x88 at byte 6 and 0x12 at
    // byte 9 give 0x12000088.
    EXPECT_EQ(word, 0x12000088u);
    // Only getDataFromBuffer is used here; init is never called on this path.
    Serial_SDPLoader serial("/nonexistent");
    word = 0;
    EXPECT_TRUE(serial.getDataFromBuffer(Reply(0x88888888), 0, &word));
    EXPECT_EQ(word, 0x88888888u);
    // A buffer shorter than 8 bytes is refused.
    EXPECT_FALSE(serial.getDataFromBuffer(Bytes(7), 0, &word));
}

TEST(SDPLoaderScripted, ImageGoesInPacketsAfterOneWriteFile)
{
    auto transport = std::make_unique<ScriptedTransport>();
    ScriptedTransport* t = transport.get();
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(std::move(transport)));
    // A loader that is already set refuses another, and nullptr is refused too.
    EXPECT_FALSE(sdp.setLoader(std::make_unique<ScriptedTransport>()));
    EXPECT_FALSE(sdp.setLoader(nullptr));
    ASSERT_EQ(sdp.init(), 0);
    // One reply for each read that writeLoader makes: 0xF0F0F0F0 first, then 0x88888888.
    t->replies = {Reply(0xF0F0F0F0), Reply(0x88888888)};
    EXPECT_EQ(sdp.writeLoader(birdgen::pattern(2500, 1), 0x20000000), 0);
    ASSERT_EQ(t->written.size(), 5u); // status, WRITE_FILE, three data packets
    EXPECT_EQ(t->written[1], SDPLoader::_createWriteFilePacket(0x20000000, 2500));
    // 2500 bytes go as 1024 + 1024 + 452, each with one leading report byte: 1025, 1025 and 453.
    EXPECT_EQ(t->written[2].size(), 1025u);
    EXPECT_EQ(t->written[3].size(), 1025u);
    EXPECT_EQ(t->written[4].size(), 453u);
    EXPECT_EQ(t->written[4][0], SDPLoader::REPORT_DATA);

    SDPLoader empty;
    // init with no transport set returns 1.
    EXPECT_EQ(empty.init(), 1);
}

TEST(SDPLoaderScripted, HandshakeTakesFiveAttempts)
{
    for (int answered : {4, 6}) {
        auto transport = std::make_unique<ScriptedTransport>();
        ScriptedTransport* t = transport.get();
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(std::move(transport)));
        // answered - 1 silent reads come before the real reply. The expectation says the link is
        // alive exactly when that reply falls within HANDSHAKE_ATTEMPTS reads: the 4th counts, the
        // 6th does not.
        for (int i = 1; i < answered; ++i) {
            t->replies.push_back({});
        }
        t->replies.push_back(Reply(0xF0F0F0F0));
        EXPECT_EQ(sdp._isConnectionAlive(), answered <= SDPLoader::HANDSHAKE_ATTEMPTS) << answered;
    }
}

class SDPSim : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& extra = {})
    {
        // The simulator gets its identifier in hex, which is read back below as
        // 0x0123456789ABCDEF.
        std::vector<std::string> args{IMXSDP_SIM, "--uid", "0123456789ABCDEF"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
        ASSERT_TRUE(sdp.setLoader(FastSerial(sim->pty())));
        ASSERT_EQ(sdp.init(), 0);
    }
    std::unique_ptr<SimProcess> sim;
    SDPLoader sdp;
};

TEST_F(SDPSim, LoadsReadsIdentifierAndStarts)
{
    start();
    uint64_t uid = 0;
    EXPECT_EQ(sdp.getFingerprint(&uid), 0);
    EXPECT_EQ(uid, 0x0123456789ABCDEFull);
    EXPECT_EQ(sdp.writeLoader(birdgen::pattern(5000, 2), 0x20000000), 0);
    // Events give addresses in decimal: 536870912 is 0x20000000 and 536871936 is 0x20000400.
    EXPECT_TRUE(sim->sawEventStarting("LOADED 536870912 5000", 500));
    sdp.startLoader(0x20000400);
    EXPECT_TRUE(sim->sawEventStarting("STARTED 536871936", 500));
}

TEST_F(SDPSim, NoiseBeforeTheFirstCommandIsForgotten)
{
    // An LPC synchronisation attempt on the same port comes first.
    std::vector<std::string> args{IMXSDP_SIM};
    // start() is bypassed so that a stray byte reaches the port before any transport opens it.
    sim = std::make_unique<SimProcess>(args);
    ASSERT_TRUE(sim->ok());
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        const int fd = open(sim->pty().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "?", 1), 1);
        close(fd);
    }
    // Gives the simulator time to take in the byte before the loader opens the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(sdp.setLoader(FastSerial(sim->pty())));
    ASSERT_EQ(sdp.init(), 0);
    uint64_t uid = 0;
    EXPECT_EQ(sdp.getFingerprint(&uid), 0);
}

TEST_F(SDPSim, BootRomFaultsGiveTheirCodesInBoundedTime)
{
    // An abort is seen between packets (3) or, when the packets were all
    // queued before the boot ROM spoke, as the final status (4).
    struct Case {
        const char* fault;
        std::vector<int> codes;
    };
    // Each fault lists the codes writeLoader may return. For cases whose first code is 2, the
    // fingerprint is checked as well.
    const Case cases[] = {{"silence", {2}}, {"abort", {3, 4}}, {"bad-status", {4}}, {"garbage", {2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The previous simulator is ended before the next one starts.
        sim.reset();
        SDPLoader fresh;
        std::vector<std::string> args{IMXSDP_SIM, "--fault", c.fault};
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
        ASSERT_TRUE(fresh.setLoader(FastSerial(sim->pty())));
        ASSERT_EQ(fresh.init(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        // 20000 bytes span many packets, so a fault can strike between them.
        const int code = fresh.writeLoader(birdgen::pattern(20000, 3), 0x20000000);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
        uint64_t uid = 0;
        const int silentOrJunk = fresh.getFingerprint(&uid);
        if (c.codes.front() == 2) {
            EXPECT_EQ(silentOrJunk, 2);
            EXPECT_EQ(uid, 0u);
        }
        // The limit covers writeLoader and getFingerprint together.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
                  3000);
    }
}

TEST_F(SDPSim, EndlessOrVanishingPortEndsTheTransfer)
{
    // Both fault names are passed to the simulator as they stand. Either way writeLoader must fail
    // within 8 s.
    for (const char* fault : {"chatter", "vanish:1500"}) {
        SCOPED_TRACE(fault);
        sim.reset();
        SDPLoader fresh;
        sim = std::make_unique<SimProcess>(std::vector<std::string>{IMXSDP_SIM, "--fault", fault});
        ASSERT_TRUE(sim->ok());
        ASSERT_TRUE(fresh.setLoader(FastSerial(sim->pty())));
        ASSERT_EQ(fresh.init(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(fresh.writeLoader(birdgen::pattern(20000, 4), 0x20000000), 0);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
                  8000);
    }
}

TEST(RecoveryLoaderTransfer, WritesEveryLoaderBlockAndHandsOver)
{
    TempDir dir{"imxflow"};
    // The simulator's --on-start command creates this file; its existence shows the command ran.
    const std::string marker = dir / "handed-over";
    SimProcess sim({IMXSDP_SIM, "--on-start", "echo started > " + marker});
    ASSERT_TRUE(sim.ok());
    birdgen::File f;
    f.blocks.push_back(birdgen::loader(0x20000000, birdgen::pattern(3000, 5)));
    f.blocks.push_back(birdgen::loader(0x20010000, birdgen::pattern(100, 6)));
    f.blocks.push_back(birdgen::startAddress(0x20000100));
    BirdFile file;
    const Bytes image = birdgen::build(f);
    ASSERT_TRUE(file.LoadFromMemory(image.data(), image.size()));
    // FastSerial serves as the factory for the transport on the given port.
    EXPECT_EQ(_transfer_recovery_loader(file, sim.pty(), FastSerial), aErrNone);
    EXPECT_TRUE(sim.sawEventStarting("LOADED 536870912 3000", 500));
    EXPECT_TRUE(sim.sawEventStarting("LOADED 536936448 100", 500));
    // In decimal, the three addresses are 0x20000000, 0x20010000 and 0x20000100. Each loader block
    // is loaded, and the jump goes to the start block's address.
    EXPECT_TRUE(sim.sawEventStarting("STARTED 536871168", 500));
    // Polls up to 100 times at 20 ms, about 2 s, for the shell command to create the marker.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(RecoveryLoaderTransfer, RefusesBeforeAnyWriteWithoutALoader)
{
    for (bool emptyLoader : {false, true}) {
        birdgen::File f;
        f.blocks.push_back(birdgen::firmware(0, birdgen::pattern(64, 1)));
        if (emptyLoader) {
            // A loader-type block whose whole content is four bytes.
            f.blocks.push_back(birdgen::raw(birdgen::TYPE_LOADER, {0x20, 0, 0, 0}));
        }
        BirdFile file;
        const Bytes image = birdgen::build(f);
        ASSERT_TRUE(file.LoadFromMemory(image.data(), image.size()));
        int made = 0;
        auto factory = [&](const std::string&) -> std::unique_ptr<SDPLoader_Interface> {
            ++made;
            return std::make_unique<ScriptedTransport>();
        };
        EXPECT_EQ(_transfer_recovery_loader(file, "USB", factory), aErrParam);
        // The factory is never called: the file is refused before any transport exists.
        EXPECT_EQ(made, 0);
    }
}

TEST(RecoveryLoaderTransfer, BootRomThatRefusesTheLoaderIsNotStarted)
{
    SimProcess sim({IMXSDP_SIM, "--fault", "bad-status"});
    ASSERT_TRUE(sim.ok());
    birdgen::File f;
    f.blocks.push_back(birdgen::loader(0x20000000, birdgen::pattern(2000, 5)));
    BirdFile file;
    const Bytes image = birdgen::build(f);
    ASSERT_TRUE(file.LoadFromMemory(image.data(), image.size()));
    // A bad status from the ROM gives aErrConnection, and no STARTED event appears within 200 ms.
    EXPECT_EQ(_transfer_recovery_loader(file, sim.pty(), FastSerial), aErrConnection);
    EXPECT_FALSE(sim.sawEventStarting("STARTED", 200));
    // A port that does not exist gives aErrNotReady.
    EXPECT_EQ(_transfer_recovery_loader(file, "/nonexistent/tty", FastSerial), aErrNotReady);
}
