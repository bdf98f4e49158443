// The USB stream kind on emulated modules: packets through aStream_Read and
// aStream_Write, the readiness wait, and creation failures.
#include "EmulatedModule.h"

#include <vector>

#include "ferrovane/aStream.h"
#include "usbmock/UsbPeer.h"

namespace fvtest {
namespace {

// Checks the USB stream on an emulated module. A stream created by serial number sends one packet
// to an echoing pipe and reads it back with aStream_Read, waiting with aStream_WaitReadable
// whenever a read reports aErrNotReady. Destroying the stream must release the module once, and
// failed creations must claim nothing and set the output to null.
constexpr uint32_t kSerialNumber = 0x0A1B2C3D;
constexpr uint32_t kWaitMs = 5000;

// Destroys the stream when the test leaves scope, so an ASSERT that returns early still closes it.
struct StreamCloser {
    aStreamRef stream = nullptr;
    ~StreamCloser() { aStream_Destroy(&stream); }
};

class UsbStream : public EmulatedUsb {};

TEST_F(UsbStream, PacketsGoOutAndEchoBackThroughTheStream)
{
    auto pipe = std::make_shared<usbmock::BytePipe>();
    pipe->SetEcho(true);
    auto module = Add(ModuleSpec("0A1B2C3D"), pipe);
    StreamCloser s;
    ASSERT_EQ(aStream_CreateUSB(kSerialNumber, &s.stream), aErrNone);
    ASSERT_NE(s.stream, nullptr);

    // The wire form of a packet: address, size, data.
    const std::vector<uint8_t> packet = {0x04, 0x03, 0x49, 0xFF, 0x00};
    ASSERT_EQ(aStream_Write(s.stream, packet.data(), packet.size()), aErrNone);
    std::vector<uint8_t> back(packet.size());
    // Starts as aErrNotReady so the loop runs; up to ten read attempts, each followed by a bounded
    // wait, allow for the echo arriving late.
    aErr rc = aErrNotReady;
    for (int round = 0; round < 10 && rc == aErrNotReady; ++round) {
        rc = aStream_Read(s.stream, back.data(), back.size());
        if (rc == aErrNotReady) {
            EXPECT_NE(aStream_WaitReadable(s.stream, kWaitMs), aErrConnection);
        }
    }
    ASSERT_EQ(rc, aErrNone);
    EXPECT_EQ(back, packet);

    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(s.stream, &byte, 1), aErrNotReady) << "nothing more was sent";
    EXPECT_EQ(aStream_WaitReadable(s.stream, 100), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&s.stream), aErrNone);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(module->ReleaseCount(), 1U) << "destroying the stream closes the module";
}

TEST_F(UsbStream, CreationFailuresLeaveNothingOpen)
{
    auto module = Add(ModuleSpec("0a1b2c3d"));
    // A non-null start value, so the check below shows that a failed create writes nullptr.
    aStreamRef stream = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateUSB(kSerialNumber, &stream), aErrNotFound) << "serial text is matched exactly";
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(kSerialNumber, nullptr), aErrParam);
    EXPECT_EQ(module->ClaimCount(), 0U);
}

} // namespace
} // namespace fvtest
