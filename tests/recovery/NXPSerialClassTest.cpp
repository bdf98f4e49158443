// NXPSerialClass against the LPC boot-ROM simulator, and its pure helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "NXPSerialClass.h"
#include "../common/pty_pair.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SimArgs(const std::vector<std::string>& extra)
{
    std::vector<std::string> args{LPCISP_SIM};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

} // namespace

TEST(NXPSerialHelpers, EncodingAndGeometry)
{
    char line[NXPSerialClass::UUENCODED_LINE_MAX];
    const uint8_t cat[] = {0x43, 0x61, 0x74};
    // Traced for "Cat": the length character is 32 + 3 = '#', and the bits 010000 110110 000101
    // 110100 give 16, 54, 5 and 52, which plus 32 are "0V%T". The call returns the 3 bytes it
    // consumed.
    EXPECT_EQ(NXPSerialClass::uuencode(line, cat, 3), 3u);
    EXPECT_STREQ(line, "#0V%T");
    const uint8_t zero[] = {0};
    NXPSerialClass::uuencode(line, zero, 1);
    // One zero byte gives the length '!' (32 + 1). Its zero sextets come out as '`' rather than
    // space, padded to a full group of four.
    EXPECT_STREQ(line, "!````");

    std::vector<uint8_t> data(45);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    // 45 bytes fill a whole line: the length 'M' (32 + 45) plus 15 groups of four characters, 61
    // characters in all.
    NXPSerialClass::uuencode(line, data.data(), 45);
    EXPECT_EQ(line[0], 'M');
    EXPECT_EQ(strlen(line), 61u);
    std::vector<uint8_t> back(45);
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), 45, line), 45u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), 44, line), 0u); // longer than the room

    // Both waits are for 14 characters, and the lower rate gives the longer wait: 2 ms at 115200
    // and 16 ms at 9600.
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(WAIT_TIME_MS(14, 9600), 16u);
    // CopyLength rounds a byte count up to a copy size: 300 becomes 512 and 1808 becomes 4096.
    EXPECT_EQ(NXPSerialClass::CopyLength(300), 512u);
    EXPECT_EQ(NXPSerialClass::CopyLength(1808), 4096u);
    struct {
        uint32_t address, sector;
    } sectors[] = {{0x0FFF, 0}, {0xF000, 15}, {0x10000, 16}, {0x7FFFF, 29}, {0x80000, 30}};
    for (const auto& row : sectors) {
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(row.address), row.sector) << row.address;
    }
    // The text is looked up from the number at the start of the reply line. A code outside the
    // table and a negative one both give "Unknown error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("25\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1\r\n"), "Unknown error");
}

TEST(NXPSerialHelpers, ArgumentsRefusedBeforeAnythingIsSent)
{
    NXPSerialClass nxp; // not even connected: a refusal must come first
    uint8_t data[8] = {};
    // Write refuses counts of 6 and 0, and CopyToFlash refuses a destination of 0x1080 and a count
    // of 300. Prepare and Erase refuse a range whose end is below its start. Each returns
    // aErrParam with no port open.
    EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(nxp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(nxp.CopyToFlash(0x1100, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
    EXPECT_EQ(nxp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(nxp.Erase(3, 2), aErrParam);
}

TEST(NXPSerialConnect, RateTable)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct {
        uint32_t asked, used;
    } rows[] = {{100000, 115200}, {460800, 9600}, {2400, 2400}};
    for (const auto& row : rows) {
        NXPSerialClass nxp;
        ASSERT_EQ(nxp.Connect(pty.slave(), row.asked), aErrNone);
        EXPECT_EQ(nxp.baud, row.used);
    }
    NXPSerialClass nxp;
    // A port that cannot be opened gives an error and leaves the object unconnected.
    EXPECT_NE(nxp.Connect("/nonexistent/tty", 115200), aErrNone);
    EXPECT_FALSE(nxp.IsConnected());
}

TEST(NXPSerialEcho, ALineThatNeverStopsTalkingEndsTheEchoWait)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    NXPSerialClass nxp;
    ASSERT_EQ(nxp.Connect(pty.slave(), 115200), aErrNone);
    std::atomic<bool> stop{false};
    // The thread keeps bytes arriving every 10 ms for up to about 5 s. A wait that ended only on a
    // quiet line would therefore run past the 2 s limit below.
    std::thread chatter([&] {
        const std::vector<uint8_t> noise(64, 'x');
        for (int i = 0; i < 500 && !stop; ++i) { // bounded: at most about 5 s
            pty.send(noise);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    // With echo on, SendCommand waits for its command to come back. Noise that never matches must
    // still end in aErrTimeout.
    EXPECT_EQ(nxp.SendCommand("U 68859\r\n", 0), aErrTimeout);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The thread is stopped and joined before the assertion, so it never outlives pty.
    stop = true;
    chatter.join();
    EXPECT_LT(ms, 2000);
}

class NXPSerialSim : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& extra = {})
    {
        // Each simulator keeps its flash in a state file inside the test's own temporary
        // directory. The extra arguments come after these defaults, so a test's own --id follows
        // the default one.
        std::vector<std::string> args{"--state", dir.path() + "/flash.bin", "--id", "1,2,3,4"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(SimArgs(args));
        ASSERT_TRUE(sim->ok());
        ASSERT_EQ(nxp.Connect(sim->pty().c_str(), 115200), aErrNone);
    }
    // Reads the simulator's state file, which holds the flash contents as the simulator left them.
    std::vector<uint8_t> flash() { return ReadFile(dir.path() + "/flash.bin"); }

    TempDir dir{"nxp"};
    std::unique_ptr<SimProcess> sim;
    NXPSerialClass nxp;
};

TEST_F(NXPSerialSim, SyncsReadsIdentityAndFlashesASector)
{
    // 4294967295 and 0 check that each id word is parsed across the full unsigned 32-bit range.
    start({"--id", "0x26013F37,7,4294967295,0"});
    ASSERT_EQ(nxp.Sync(), aErrNone);
    ASSERT_EQ(nxp.GetDeviceID(), aErrNone);
    EXPECT_EQ(nxp.deviceId[0], 0x26013F37u);
    EXPECT_EQ(nxp.deviceId[1], 7u);
    EXPECT_EQ(nxp.deviceId[2], 0xFFFFFFFFu);
    EXPECT_EQ(nxp.deviceId[3], 0u);
    uint64_t part = 0;
    EXPECT_EQ(nxp.GetPartNumber(&part), aErrNone);
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(nxp.GetBootLoaderVersion(&major, &minor), aErrNone);

    // Echo on for the first write, off for the second: both dialogues work.
    std::vector<uint8_t> image(4096);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    // Sectors 0 to 29 are prepared and erased. Sector 1 is prepared again right before the copy
    // into it; the later copy to sector 3, which was not prepared, shows the refusal without that
    // step.
    ASSERT_EQ(nxp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(nxp.Erase(0, 29), aErrNone);
    ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data()), aErrNone);
    ASSERT_EQ(nxp.Prepare(1, 1), aErrNone);
    // By the table above, 0x1000 lies in sector 1; the later 0x2000 lies in sector 2.
    ASSERT_EQ(nxp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(nxp.Read(0x1000, 4096, back.data()), aErrNone);
    EXPECT_EQ(back, image);
    ASSERT_EQ(nxp.SetEcho(false), aErrNone);
    EXPECT_FALSE(nxp.echo);
    std::fill(back.begin(), back.end(), 0);
    // With echo off, a read of 1000 bytes, fewer than the 4096 written, still returns the same
    // data.
    ASSERT_EQ(nxp.Read(0x1000, 1000, back.data()), aErrNone);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1000, image.begin()));
    ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 256, image.data() + 256), aErrNone);
    ASSERT_EQ(nxp.Prepare(2, 2), aErrNone);
    // Copies bytes 256 to 511 of the image, written to RAM just above, into sector 2.
    ASSERT_EQ(nxp.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    // A refused command is aErrParam (copy into a sector that was not prepared).
    EXPECT_EQ(nxp.CopyToFlash(0x3000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);

    const std::vector<uint8_t> f = flash();
    // 0x80000 bytes is 512 KB, the address at which SectorFromAddress gave 30.
    ASSERT_EQ(f.size(), 0x80000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), f.begin() + 0x1000));
    EXPECT_TRUE(std::equal(image.begin() + 256, image.begin() + 512, f.begin() + 0x2000));
    // The byte just past the 256 copied is still 0xFF, as left by Erase(0, 29).
    EXPECT_EQ(f[0x2000 + 256], 0xFF);
}

TEST_F(NXPSerialSim, ResendIsHonouredAndTheThirdEndsTheCall)
{
    // The simulator numbers checksums across the session. First Write (5
    // blocks): checksum 2 is answered RESEND, the block goes again. Second
    // Write: RESEND for 7, 9 and 11, three different blocks: the third ends it.
    start({"--fault", "resend:2", "--fault", "resend:7", "--fault", "resend:9", "--fault", "resend:11"});
    ASSERT_EQ(nxp.Sync(), aErrNone);
    // Echo is turned off before both writes, so the checksum and RESEND dialogue runs without
    // echoed lines.
    ASSERT_EQ(nxp.SetEcho(false), aErrNone);
    std::vector<uint8_t> image(4096);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 31 + 3);
    }
    ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data()), aErrNone);
    // Events are the simulator's output lines after the PTY line. This one shows the fault really
    // fired during the first Write.
    EXPECT_TRUE(sim->sawEventStarting("RESEND 2"));
    // What was resent arrived whole: the copy puts it into flash unchanged.
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    ASSERT_EQ(nxp.Prepare(0, 0), aErrNone);
    ASSERT_EQ(nxp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    const std::vector<uint8_t> f = flash();
    ASSERT_GE(f.size(), 4096u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), f.begin()));

    // Once the third block is refused, the second Write ends in aErrTimeout.
    EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data()), aErrTimeout);
    EXPECT_TRUE(sim->sawEventStarting("RESEND 11"));
}

TEST_F(NXPSerialSim, GarbageGivesNoIdentity)
{
    start({"--fault", "garbage"});
    // Both calls fail and deviceId[0] stays 0, so a failed read leaves no partial identity.
    EXPECT_NE(nxp.Sync(), aErrNone);
    EXPECT_NE(nxp.GetDeviceID(), aErrNone);
    EXPECT_EQ(nxp.deviceId[0], 0u);
}

TEST_F(NXPSerialSim, SyncWithoutTheFinalOkFails)
{
    start({"--fault", "refuse-crystal"});
    // With the refuse-crystal fault, Sync reports aErrIO and the simulator never logs SYNCED.
    EXPECT_EQ(nxp.Sync(), aErrIO);
    EXPECT_FALSE(sim->sawEventStarting("SYNCED"));
}

TEST_F(NXPSerialSim, UnreadableIdentityIsRefused)
{
    start({"--fault", "bad-id"});
    ASSERT_EQ(nxp.Sync(), aErrNone);
    // Sync succeeds, but the identity reply is refused with aErrIO and deviceId[0] stays 0.
    EXPECT_EQ(nxp.GetDeviceID(), aErrIO);
    EXPECT_EQ(nxp.deviceId[0], 0u);
}

TEST_F(NXPSerialSim, SilentBootRomEndsInBoundedTime)
{
    start({"--fault", "silence"});
    const auto t0 = std::chrono::steady_clock::now();
    // A boot ROM that never answers makes Sync return aErrNotReady.
    EXPECT_EQ(nxp.Sync(), aErrNotReady);
    // No reply line at all is a time-out, never the success of a stale '0'.
    nxp.echo = false;
    EXPECT_EQ(nxp.Unlock(), aErrTimeout);
    EXPECT_EQ(nxp.GetDeviceID(), aErrTimeout);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The limit covers Sync, Unlock and GetDeviceID together.
    EXPECT_LT(ms, 3000);
}
