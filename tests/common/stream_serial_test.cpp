// Serial streams on a pseudo-terminal pair: raw settings, byte transparency,
// readiness waits, hang-up, and COBS frames in both directions.
#include "ferrovane/aPacket.h"
#include "ferrovane/aStream.h"
#include "pty_pair.h"
#include "reference_framing.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

using StreamPtr = aStream_ptr;

// Opens the pty's slave path, by default at 115200 baud with 8 data bits, no parity and 1 stop
// bit. The result goes into aStream_ptr, which destroys the stream when the wrapper goes; a failed
// open records a test failure and returns an empty wrapper.
StreamPtr openSerial(const PtyPair& pty, uint32_t baud = aSTREAM_BAUD_115200, bool parity = false,
                     uint32_t dataBits = aSTREAM_DATABITS_8, uint32_t stopBits = aSTREAM_STOPBITS_1)
{
    aStreamRef stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(pty.slave(), baud, parity, dataBits, stopBits, &stream), aErrNone);
    return StreamPtr(stream);
}

StreamPtr openPacketized(const PtyPair& pty)
{
    aStreamRef stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial_Packetized(pty.slave(), aSTREAM_BAUD_115200, false, aSTREAM_DATABITS_8,
                                              aSTREAM_STOPBITS_1, &stream),
              aErrNone);
    return StreamPtr(stream);
}

// Reads n bytes, waiting (boundedly) for them to arrive.
aErr readWaiting(aStreamRef stream, uint8_t* buffer, size_t n)
{
    // At most 20 rounds of a read followed by a 100 ms wait, about two seconds in all. A wait
    // error other than aErrNotReady, such as aErrConnection after a hang-up, ends the loop early.
    for (int round = 0; round < 20; round++) {
        const aErr err = aStream_Read(stream, buffer, n);
        if (err != aErrNotReady) {
            return err;
        }
        const aErr waited = aStream_WaitReadable(stream, 100);
        if (waited != aErrNone && waited != aErrNotReady) {
            return waited;
        }
    }
    return aErrTimeout;
}

// Reads the two-byte header, then exactly header[1] data bytes. Any failure returns an empty
// vector, which never equals a packet, since every packet has at least its two header bytes.
Bytes readPacket(aStreamRef stream)
{
    uint8_t header[2];
    if (readWaiting(stream, header, 2) != aErrNone) {
        return {};
    }
    Bytes packet(header, header + 2);
    packet.resize(2 + header[1]);
    // An empty packet needs no second read.
    if (header[1] > 0 && readWaiting(stream, packet.data() + 2, header[1]) != aErrNone) {
        return {};
    }
    return packet;
}

class Serial : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    // Reads the settings through the observer descriptor the PtyPair keeps open on the slave. The
    // terminal's settings are shared by every descriptor on it, so this sees what the library
    // applied.
    termios settings() const
    {
        termios t{};
        tcgetattr(pty.observer(), &t);
        return t;
    }
    PtyPair pty;
};

TEST_F(Serial, AppliesRawSettings)
{
    StreamPtr stream = openSerial(pty);
    ASSERT_TRUE(stream);
    const termios t = settings();
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INLCR | ISTRIP), 0u);
    EXPECT_NE(t.c_iflag & IGNBRK, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & (CLOCAL | CREAD), 0u);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    // VMIN and VTIME of 0 make a read return at once with whatever has arrived, even nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST_F(Serial, StopBitsParityInputAndSpeedTable)
{
    StreamPtr stream = openSerial(pty, aSTREAM_BAUD_2400, true, aSTREAM_DATABITS_7, aSTREAM_STOPBITS_2);
    ASSERT_TRUE(stream);
    termios t = settings();
    // The pty driver itself forces 8 data bits without parity, so only the
    // settings it keeps can be checked here.
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_iflag & IGNPAR, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    stream.reset();

    stream = openSerial(pty, aSTREAM_BAUD_230400);
    // Assigning to t inside the call refreshes it with the settings of the newly opened stream
    // before its speed is read.
    EXPECT_EQ(cfgetospeed(&(t = settings())), static_cast<speed_t>(B230400));
    stream.reset();
    stream = openSerial(pty, 9); // outside the table
    EXPECT_EQ(cfgetospeed(&(t = settings())), static_cast<speed_t>(B0));
}

TEST_F(Serial, RefusesBadArgumentsBeforeOpening)
{
    aStreamRef stream = reinterpret_cast<aStreamRef>(0x1);
    // Bad argument combinations, a null path and a null out-pointer all yield aErrResource. A path
    // that does not exist gives aErrNotFound, and one that is not a terminal gives aErrIO.
    EXPECT_EQ(aStream_CreateSerial(pty.slave(), 6, false, 0, 2, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSerial(pty.slave(), 6, false, 2, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(pty.slave(), 6, false, 0, 0, nullptr), aErrResource);
    EXPECT_EQ(aStream_CreateSerial("/nonexistent/tty", 6, false, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 0, 0, &stream), aErrIO); // not a terminal
    EXPECT_EQ(aStream_CreateSerial_Packetized(pty.slave(), 6, false, 0, 2, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    // A path of exactly aSTREAM_SERIAL_PATH_MAX characters is refused.
    const std::string longPath(aSTREAM_SERIAL_PATH_MAX, 'x');
    EXPECT_EQ(aStream_CreateSerial(longPath.c_str(), 6, false, 0, 0, &stream), aErrResource);
}

TEST_F(Serial, DiscardsStaleInputAndPassesEveryByteUnchanged)
{
    termios quiet = settings();
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO); // no echo of the stale bytes back to the device
    // Otherwise the echoed stale bytes would wait on the master and come before the 256 bytes that
    // pty.receive checks below.
    tcsetattr(pty.observer(), TCSANOW, &quiet);
    pty.send({'s', 't', 'a', 'l', 'e'});
    StreamPtr stream = openSerial(pty);
    ASSERT_TRUE(stream);
    uint8_t byte = 0;
    // Bytes sent before the open are discarded, so the first read finds nothing.
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);

    // All 256 byte values, including carriage return and the flow-control characters that a
    // terminal in its usual mode would translate or swallow.
    Bytes all(256);
    for (size_t i = 0; i < all.size(); i++) {
        all[i] = static_cast<uint8_t>(i);
    }
    pty.send(all);
    Bytes got(all.size());
    ASSERT_EQ(readWaiting(stream.get(), got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, all);

    ASSERT_EQ(aStream_Write(stream.get(), all.data(), all.size()), aErrNone);
    EXPECT_EQ(pty.receive(all.size()), all);
}

TEST_F(Serial, WaitReadableBlocksUntilBytesArrive)
{
    StreamPtr stream = openSerial(pty);
    ASSERT_TRUE(stream);
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 20), aErrNotReady);
    // The byte arrives 30 ms later, so the 5000 ms wait has to block across the gap and wake on
    // arrival.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pty.send({0x42});
    });
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 5000), aErrNone);
    device.join();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x42);
}

TEST_F(Serial, HangUpIsReportedWithoutSpinning)
{
    StreamPtr stream = openSerial(pty);
    ASSERT_TRUE(stream);
    pty.send({0x01, 0x02});
    uint8_t two[2];
    ASSERT_EQ(readWaiting(stream.get(), two, 2), aErrNone);
    // Closing the master gives the slave side a hang-up.
    pty.closeMaster();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 50), aErrConnection);
    // The wait took its time instead of returning at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    uint8_t byte = 0;
    // After the hang-up, a read still reports aErrNotReady, while a write fails.
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
    EXPECT_NE(aStream_Write(stream.get(), two, 2), aErrNone);
}

// ---- Packet-framed serial stream -------------------------------------------

Bytes packetBytes(uint8_t address, const Bytes& data)
{
    // A packet is its address, a length byte and the data. The size is cast to eight bits, so
    // callers keep data well under 256 bytes.
    Bytes bytes{address, static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

TEST_F(Serial, PacketsGoOutAsCobsFrames)
{
    StreamPtr stream = openPacketized(pty);
    ASSERT_TRUE(stream);
    const Bytes packets[] = {
        packetBytes(0x04, {}),
        packetBytes(0x04, {0x10, 0x41, 0x00, 0x00, 0x07}),
        packetBytes(0xAD, {}),
        packetBytes(0x02, Bytes(26, 0x00)),
        packetBytes(0x02, Bytes(26, 0xA5)),
    };
    for (const Bytes& packet : packets) {
        ASSERT_EQ(aStream_Write(stream.get(), packet.data(), packet.size()), aErrNone);
        const Bytes frame = reference::frame(packet);
        // Each write must appear on the wire exactly as the independent model frames it.
        EXPECT_EQ(pty.receive(frame.size()), frame) << testing::PrintToString(packet);
    }
    // Seven wire bytes of a five-byte packet: 7 + CRC + 1 code byte + delimiter.
    EXPECT_EQ(reference::frame(packets[1]).size(), 10u);

    // Two packets in one write: two frames.
    Bytes both = packets[0];
    both.insert(both.end(), packets[1].begin(), packets[1].end());
    ASSERT_EQ(aStream_Write(stream.get(), both.data(), both.size()), aErrNone);
    Bytes expected = reference::frame(packets[0]);
    const Bytes second = reference::frame(packets[1]);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(pty.receive(expected.size()), expected);
}

TEST_F(Serial, FullPacketsGoOutWholeAndMalformedOnesAreRefused)
{
    StreamPtr stream = openPacketized(pty);
    ASSERT_TRUE(stream);
    // 27 and 28 data bytes: a full byte-array chunk must reach the module.
    for (uint8_t size : {27, 28}) {
        const Bytes big = packetBytes(0x02, Bytes(size, 0x33));
        ASSERT_EQ(aStream_Write(stream.get(), big.data(), big.size()), aErrNone) << int(size);
        const Bytes bigFrame = reference::frame(big);
        EXPECT_EQ(pty.receive(bigFrame.size()), bigFrame) << int(size);
    }
    // Address 0x00 is refused with aErrPacket.
    const Bytes badAddress{0x00, 0x01, 0x02};
    EXPECT_EQ(aStream_Write(stream.get(), badAddress.data(), badAddress.size()), aErrPacket);
    // A length of 29 is one more than the largest packet the other tests send, and is refused as
    // well.
    const Bytes badSize{0x02, 29, 0x02};
    EXPECT_EQ(aStream_Write(stream.get(), badSize.data(), badSize.size()), aErrPacket);
    // Neither refusal puts anything on the wire within 50 ms.
    EXPECT_TRUE(pty.receive(1, 50).empty());

    // Refusals leave the stream in step: the next packet goes out whole.
    const Bytes good = packetBytes(0x06, {0x01});
    ASSERT_EQ(aStream_Write(stream.get(), good.data(), good.size()), aErrNone);
    const Bytes frame = reference::frame(good);
    EXPECT_EQ(pty.receive(frame.size()), frame);
}

TEST_F(Serial, FramesComeInAsPacketBytes)
{
    StreamPtr stream = openPacketized(pty);
    ASSERT_TRUE(stream);
    const Bytes first = packetBytes(0x04, {0x03, 0x48, 0x20, 0x00});
    const Bytes full = packetBytes(0x06, Bytes(28, 0x5C)); // largest legal packet
    const Bytes empty = packetBytes(0x04, {});
    Bytes burst{0x00, 0x00}; // stray delimiters are ignored
    // The three frames go out as one burst, so the stream has to split them at their delimiters
    // itself.
    for (const Bytes* packet : std::initializer_list<const Bytes*>{&first, &full, &empty}) {
        const Bytes frame = reference::frame(*packet);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    pty.send(burst);
    EXPECT_EQ(readPacket(stream.get()), first);
    EXPECT_EQ(readPacket(stream.get()), full);
    EXPECT_EQ(readPacket(stream.get()), empty);
    uint8_t byte = 0;
    // All three packets were delivered, and nothing is left over.
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
}

TEST_F(Serial, BadFramesAreDroppedAndTheNextFrameDelivered)
{
    StreamPtr stream = openPacketized(pty);
    ASSERT_TRUE(stream);
    const Bytes good = packetBytes(0x08, {0x11, 0x00, 0x22});

    Bytes badCrc = good;
    // The CRC is flipped in its lowest bit and the bytes are COBS-encoded by hand, because frame()
    // would append the correct CRC.
    badCrc.push_back(static_cast<uint8_t>(reference::crc8(good) ^ 0x01));
    Bytes badCrcFrame = reference::cobsEncode(badCrc);
    badCrcFrame.push_back(0);

    Bytes wrongLength = packetBytes(0x08, {0x11});
    // The CRC is valid, so only the length check can catch the one data byte that follows a header
    // claiming five.
    wrongLength[1] = 5; // claims five data bytes
    Bytes wrongLengthFrame = reference::frame(wrongLength);

    // One byte plus its CRC is shorter than a packet header.
    const Bytes tooShort = reference::frame({0x08});
    // The largest legal frame is 30 packet bytes, plus 1 CRC byte, plus 1 COBS code byte, plus the
    // delimiter: 33 wire bytes. Forty non-zero bytes cannot be a legal frame.
    Bytes overlong(40, 0x17);
    overlong.push_back(0);
    const Bytes badCode{0x09, 0x01, 0x02, 0x00}; // code byte points past the frame

    for (const Bytes* bad : std::initializer_list<const Bytes*>{&badCrcFrame, &wrongLengthFrame, &tooShort, &overlong, &badCode}) {
        Bytes traffic = *bad;
        const Bytes frame = reference::frame(good);
        traffic.insert(traffic.end(), frame.begin(), frame.end());
        pty.send(traffic);
        // The good frame after each bad one is what makes the stream readable.
        ASSERT_EQ(aStream_WaitReadable(stream.get(), 1000), aErrNone);
        uint8_t byte = 0;
        // The first read reports the dropped frame as aErrPacket, and the good packet follows
        // intact.
        EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrPacket) << testing::PrintToString(*bad);
        EXPECT_EQ(readPacket(stream.get()), good) << testing::PrintToString(*bad);
    }
}

TEST_F(Serial, WaitReadableWaitsForAWholeFrame)
{
    StreamPtr stream = openPacketized(pty);
    ASSERT_TRUE(stream);
    const Bytes packet = packetBytes(0x0A, {0x01, 0x02});
    const Bytes frame = reference::frame(packet);
    // Half a frame is not enough to be readable.
    pty.send(Bytes(frame.begin(), frame.begin() + 3));
    // Three bytes without a delimiter leave the stream not readable for the whole 30 ms.
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 30), aErrNotReady);
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pty.send(Bytes(frame.begin() + 3, frame.end()));
    });
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 5000), aErrNone);
    device.join();
    // The four-byte packet is read in one call once the wait has reported the whole frame.
    Bytes got(packet.size());
    EXPECT_EQ(aStream_Read(stream.get(), got.data(), got.size()), aErrNone); // no idle answer on the way
    EXPECT_EQ(got, packet);
}

} // namespace
