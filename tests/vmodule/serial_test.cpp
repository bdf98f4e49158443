// A virtual module on a pseudo-terminal: COBS frames with CRC-8, written
// out by hand.
#include "ByteHost.h"
#include "ModuleHost.h"

#include "TempDir.h"

#include "vmodule/Transports.h"

#include <sys/stat.h>

namespace vmtest {
namespace {

using namespace std::chrono_literals;
using vmodule::SerialModule;
using vmodule::VirtualModule;

// Frames of these packets: wire bytes, CRC-8, COBS, 0x00.
const Bytes kSyncFrame{0x02, 0xAD, 0x02, 0x67, 0x00};                          // AD 00
// With the packet 02 03 03 48 20 going out, byte 6 of this frame (0x21) is the CRC-8, just before
// the delimiter; the bad-CRC test flips its low bit there, so the COBS layout stays valid and only
// the check fails.
const Bytes kSyncAnswerFrame{0x02, 0x02, 0x02, 0x91, 0x00};                    // 02 00
const Bytes kGetModelFrame{0x07, 0x02, 0x03, 0x03, 0x48, 0x20, 0x21, 0x00};    // 02 03 03 48 20
const Bytes kModelFrame{0x05, 0x02, 0x04, 0x03, 0x08, 0x03, 0x13, 0xA3, 0x00}; // 02 04 03 08 00 13
const Bytes kResetFrame{0x07, 0x02, 0x03, 0x03, 0x8B, 0x20, 0xC0, 0x00};       // 02 03 03 8B 20
const Bytes kResetReplyFrame{0x05, 0x02, 0x03, 0x03, 0xCB, 0x02, 0x78, 0x00};  // 02 03 03 CB 00

class SerialTransport : public ::testing::Test {
protected:
    // A zero heartbeat interval goes with these tests reading only answers off the line; the 300ms
    // quiet time is what StaysSilentWhileRestarting measures against.
    void SetUp() override
    {
        module_.SetHeartbeatInterval(0ms);
        module_.SetQuietTime(300ms);
        std::string error;
        ASSERT_TRUE(serial_.Start(error)) << error;
        // The host opens the link path, not the pty behind it, so the first test also proves the
        // link resolves.
        host_ = ByteHost::OpenSerial(serial_.Path());
        ASSERT_TRUE(host_.Ok());
    }

    // Members initialise in this order and are destroyed in reverse: serial_ needs dir_ and
    // module_, module_ logs into log_, so moving one above what it uses would hand it an
    // unconstructed object.
    TempDir dir_{"vmserial"};
    CapturedLog log_;
    VirtualModule module_{{}, {}, "", log_.log};
    SerialModule serial_{module_, dir_ / "ttyVM0"};
    ByteHost host_;
};

TEST_F(SerialTransport, AnswersFramedRequestsThroughTheLinkPath)
{
    struct stat info{};
    // lstat, not stat, so the mode is that of the link itself rather than of the terminal it
    // points at.
    ASSERT_EQ(lstat(serial_.Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    host_.Send(kSyncFrame);
    EXPECT_EQ(host_.Receive(kSyncAnswerFrame.size()), kSyncAnswerFrame);
    host_.Send(kGetModelFrame);
    EXPECT_EQ(host_.Receive(kModelFrame.size()), kModelFrame);
}

TEST_F(SerialTransport, IgnoresBadFramesAndAnswersTheNextGoodOne)
{
    Bytes badCrc = kGetModelFrame;
    badCrc[6] ^= 0x01;
    host_.Send(badCrc);
    // A code byte of 0x01 stands for a lone zero, so after the delimiter this frame decodes to a
    // single byte.
    host_.Send({0x01, 0x01, 0x00});               // decodes to one byte: too short
    host_.Send(Bytes(100, 0x42));                 // no delimiter for far too long
    // This lone delimiter ends the overlong run, so the next good frame starts fresh and gets its
    // answer.
    host_.Send({0x00});
    host_.Send(kGetModelFrame);
    EXPECT_EQ(host_.Receive(kModelFrame.size()), kModelFrame);
    EXPECT_TRUE(log_.Contains("bad serial frames"));
}

TEST_F(SerialTransport, StaysSilentWhileRestarting)
{
    host_.Send(kResetFrame);
    EXPECT_EQ(host_.Receive(kResetReplyFrame.size()), kResetReplyFrame);
    // Timing against the 300ms quiet time: 100ms of sleep plus up to 150ms of waiting keeps the
    // sync inside it, and the 200ms sleep after it puts the second sync past it at about 450ms.
    std::this_thread::sleep_for(100ms);
    host_.Send(kSyncFrame);
    EXPECT_TRUE(host_.Receive(1, 150ms).empty()) << "nothing during the quiet time";
    std::this_thread::sleep_for(200ms);
    host_.Send(kSyncFrame);
    EXPECT_EQ(host_.Receive(kSyncAnswerFrame.size()), kSyncAnswerFrame);
}

} // namespace
} // namespace vmtest
