// The module's own CRC-8, COBS and packet cutting against byte vectors
// written out by hand, the same vectors the library's framing must meet.
#include "vmodule/Wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vmodule::Bytes;
using vmodule::Clock;
using vmodule::Packet;

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(VmoduleCrc8, MatchesKnownCheckValues)
{
    EXPECT_EQ(vmodule::Crc8(Text("123456789").data(), 9), 0xA1);
    EXPECT_EQ(vmodule::Crc8(Text("abc").data(), 3), 0x42);
    EXPECT_EQ(vmodule::Crc8(nullptr, 0), 0x00);
}

TEST(VmoduleCobs, EncodesAndDecodesByteVectors)
{
    struct Case {
        Bytes plain;
        Bytes encoded;
    };
    Bytes run254(254, 0x11);
    Bytes run254Encoded{0xFF};
    run254Encoded.insert(run254Encoded.end(), run254.begin(), run254.end());
    run254Encoded.push_back(0x01);
    const Case cases[] = {
        {{}, {0x01}},
        {{0x11, 0x00}, {0x02, 0x11, 0x01}},
        {{0x00}, {0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {run254, run254Encoded},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vmodule::CobsEncode(c.plain), c.encoded) << vmodule::Hex(c.plain);
        EXPECT_EQ(vmodule::CobsDecode(c.encoded), c.plain) << vmodule::Hex(c.encoded);
    }
    EXPECT_FALSE(vmodule::CobsDecode({0x05, 0x11}).has_value()) << "code byte past the end";
}

TEST(VmoduleSerialFrame, FramesFiveDataBytesInTenBytes)
{
    // Address 4, 5 data bytes: 7 wire bytes, CRC, one code byte, delimiter.
    const Packet packet{0x04, {0x03, 0x08, 0x00, 0x13, 0x01}};
    const Bytes frame = vmodule::SerialFrame(packet);
    ASSERT_EQ(frame.size(), 10U);
    EXPECT_EQ(frame.back(), 0x00);
    Bytes wire = packet.Wire();
    const uint8_t crc = vmodule::Crc8(wire.data(), wire.size());
    // The data byte 0x00 splits the run: code 05 covers 04 05 03 08, code 04 covers 13 01 crc.
    const Bytes expected{0x05, 0x04, 0x05, 0x03, 0x08, 0x04, 0x13, 0x01, crc, 0x00};
    EXPECT_EQ(frame, expected);
}

TEST(VmoduleSerialDeframer, DropsBadFramesAndDeliversTheNextGoodOne)
{
    vmodule::SerialDeframer deframer;
    const Packet good{0x02, {0x03, 0x48, 0x20}};
    Bytes bad = vmodule::SerialFrame(good);
    bad[bad.size() - 2] ^= 0x01; // the CRC byte (last before the delimiter) no longer matches
    Bytes stream = bad;
    const Bytes shortFrame{0x02, 0x02, 0x00}; // decodes to 2 bytes: too short
    stream.insert(stream.end(), shortFrame.begin(), shortFrame.end());
    const Bytes goodFrame = vmodule::SerialFrame(good);
    stream.insert(stream.end(), goodFrame.begin(), goodFrame.end());
    std::vector<Packet> got;
    for (uint8_t b : stream) {
        if (auto p = deframer.Feed(b)) {
            got.push_back(*p);
        }
    }
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], good);
    EXPECT_EQ(deframer.TakeBadFrames(), 2U);
}

TEST(VmoduleCountedCollector, SkipsGarbageAndDropsTruncatedPackets)
{
    vmodule::CountedCollector collector(std::chrono::milliseconds(100));
    Clock::time_point t{};
    auto feed = [&](const Bytes& bytes) {
        std::vector<Packet> got;
        for (uint8_t b : bytes) {
            if (auto p = collector.Feed(b, t)) {
                got.push_back(*p);
            }
        }
        return got;
    };
    // A zero where an address belongs and a size above 28 are skipped.
    auto got = feed({0x00, 0x02, 0x1D, 0xAD, 0x00, 0x02, 0x02, 0x49, 0xFF});
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], (Packet{0xAD, {}}));
    EXPECT_EQ(got[1], (Packet{0x02, {0x49, 0xFF}}));
    EXPECT_EQ(collector.TakeDropped(), 3U);
    // A packet cut short is given up after the gap, not glued to what follows.
    EXPECT_TRUE(feed({0x02, 0x05, 0x03}).empty());
    t += std::chrono::milliseconds(150);
    got = feed({0xAD, 0x00});
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], (Packet{0xAD, {}}));
    EXPECT_EQ(collector.TakeDropped(), 3U);
}

} // namespace
