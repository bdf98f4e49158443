/*
 * Checks the CRC-8 functions against fixed values, a bitwise model and the rule that appending the
 * CRC gives zero. It also checks the COBS framing functions against a table of boundary cases, the
 * reference::cobsEncode model and random inputs. Each table entry is first checked against the
 * model, then run through cobs_encode, cobs_encode_inplace, cobs_decode and cobs_decode_inplace.
 * Buffers are sized to cobs_encoded_size_max or to the encoded length and shrunk to fit, so that a
 * write past the end shows up under the sanitizers.
 */
#include "ferrovane/cobs.h"
#include "ferrovane/crc8.h"
#include "reference_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of s, without a terminating zero.
Bytes text(const std::string& s)
{
    return {s.begin(), s.end()};
}

// ---- CRC-8 -------------------------------------------------------------------

TEST(Crc8, KnownValues)
{
    struct Case {
        Bytes data;
        uint8_t crc;
    };
    const Case cases[] = {
        {text("123456789"), 0xA1},
        {text("abc"), 0x42},
        {{}, 0x00},
        {{0x01}, 0x5E},
        {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2}, // a 1-Wire ROM code
    };
    for (const Case& c : cases) {
        // An empty vector's data() may be null, so empty cases pass the address of a local byte
        // instead; with a length of 0 nothing is read from it.
        const uint8_t dummy = 0;
        const uint8_t* data = c.data.empty() ? &dummy : c.data.data();
        EXPECT_EQ(crc8_create(data, c.data.size()), c.crc) << testing::PrintToString(c.data);
        EXPECT_TRUE(crc8_check(data, c.data.size(), c.crc));
        // A CRC with its low bit flipped must fail the check.
        EXPECT_FALSE(crc8_check(data, c.data.size(), static_cast<uint8_t>(c.crc ^ 1)));
    }
}

TEST(Crc8, TableMatchesBitwiseModelForEveryByteAndSeed)
{
    // Steps of 17 give the sixteen seeds 0, 17, ..., 255, each paired with all 256 byte values.
    for (int seed = 0; seed < 256; seed += 17) {
        for (int byte = 0; byte < 256; byte++) {
            // crc8_update(seed, b) is the CRC of b after a prefix whose CRC is seed.
            uint8_t bitwise = static_cast<uint8_t>(seed);
            uint8_t b = static_cast<uint8_t>(byte);
            for (int bit = 0; bit < 8; bit++, b >>= 1) {
                const bool mix = ((bitwise ^ b) & 1) != 0;
                // Low bit first: shift the CRC right and XOR in the constant when the low bits of
                // CRC and input differ, eight times per byte.
                bitwise = static_cast<uint8_t>((bitwise >> 1) ^ (mix ? 0x8C : 0));
            }
            ASSERT_EQ(crc8_update(static_cast<uint8_t>(seed), static_cast<uint8_t>(byte)), bitwise);
        }
    }
}

// Requires that the CRC over data followed by its own CRC is 0, so a receiver can check a whole
// frame in one pass.
TEST(Crc8, AppendingTheCrcGivesZero)
{
    Bytes data = text("Ferrovane");
    data.push_back(crc8_create(data.data(), data.size()));
    EXPECT_EQ(crc8_create(data.data(), data.size()), 0);
}

// ---- COBS ----------------------------------------------------------------------

Bytes run(size_t length, uint8_t first = 1)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++) {
        // Values stay in 1..255. With first = 1 the bytes run 2, 3, ..., 255, then wrap to 1 at
        // index 254, which is why run(254, 255) starting at 1 is the second half of Run508.
        bytes[i] = static_cast<uint8_t>(1 + (first + i) % 255); // never 0
    }
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

struct CobsCase {
    const char* name;
    Bytes input;
    Bytes encoded;
};

// Cases around the block limit: 253 non-zero bytes fit behind code 0xFE. 254 bytes fill a block
// with code 0xFF and need a closing 0x01. A 255th byte starts a new block with code 0x02.
std::vector<CobsCase> cobsCases()
{
    const Bytes r253 = run(253);
    const Bytes r254 = run(254);
    const Bytes r255 = run(255);
    return {
        {"Empty", {}, {0x01}},
        {"OneZero", {0x00}, {0x01, 0x01}},
        {"TwoZeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        {"ByteThenZero", {0x11, 0x00}, {0x02, 0x11, 0x01}},
        {"ZeroInside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {"NoZero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {"ZerosAtBothEnds", {0x00, 0x11, 0x22, 0x00}, {0x01, 0x03, 0x11, 0x22, 0x01}},
        {"Run253", r253, cat({{0xFE}, r253})},
        {"Run254", r254, cat({{0xFF}, r254, {0x01}})},
        {"Run255", r255, cat({{0xFF}, Bytes(r255.begin(), r255.begin() + 254), {0x02, r255[254]}})},
        {"Run254ThenZero", cat({r254, {0x00}}), cat({{0xFF}, r254, {0x01, 0x01}})},
        {"ZeroThenRun254", cat({{0x00}, r254}), cat({{0x01, 0xFF}, r254, {0x01}})},
        {"Run508", run(508), cat({{0xFF}, run(254), {0xFF}, run(254, 255), {0x01}})},
    };
}

class Cobs : public testing::TestWithParam<CobsCase> {};

TEST_P(Cobs, EncodesDecodesAndAgreesInPlace)
{
    const CobsCase& c = GetParam();
    const uint8_t dummy = 0;
    const uint8_t* input = c.input.empty() ? &dummy : c.input.data();
    // The table entry is checked against the model first, so a wrong entry stops the case before
    // any function under test is judged.
    ASSERT_EQ(reference::cobsEncode(c.input), c.encoded) << "table entry disagrees with the model";

    // Sized to the bound, then cut to the length cobs_encode returns.
    Bytes out(cobs_encoded_size_max(c.input.size()));
    const size_t encodedLength = cobs_encode(input, c.input.size(), out.data());
    out.resize(encodedLength);
    EXPECT_EQ(out, c.encoded);

    // Exactly-sized heap buffers: any write past them is caught by the sanitizers.
    Bytes inPlace = c.input;
    inPlace.resize(cobs_encoded_size_max(c.input.size()));
    inPlace.shrink_to_fit();
    // Encodes in place from a buffer holding the input followed by room up to the encoded bound.
    const size_t inPlaceLength = cobs_encode_inplace(inPlace.data(), c.input.size());
    ASSERT_EQ(inPlaceLength, c.encoded.size());
    inPlace.resize(inPlaceLength);
    EXPECT_EQ(inPlace, c.encoded);

    // A decoded frame is never longer than its encoding, so encoded.size() bytes are enough.
    Bytes decoded(c.encoded.size());
    decoded.shrink_to_fit();
    decoded.resize(cobs_decode(c.encoded.data(), c.encoded.size(), decoded.data()));
    EXPECT_EQ(decoded, c.input);

    Bytes decodedInPlace = c.encoded;
    decodedInPlace.resize(cobs_decode_inplace(decodedInPlace.data(), decodedInPlace.size()));
    EXPECT_EQ(decodedInPlace, c.input);
}

// The case name becomes the test name, so the names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Framing, Cobs, testing::ValuesIn(cobsCases()),
                         [](const testing::TestParamInfo<CobsCase>& test) { return test.param.name; });

// Each frame has a code byte promising more bytes than remain: 0x05 promises four data bytes, but
// only two follow. Decoding must return 0.
TEST(CobsDecode, CodeBytePastTheEndFails)
{
    const Bytes cases[] = {{0x05, 0x11, 0x22}, {0x02}, {0x03, 0x11, 0x22, 0x03, 0x44}, {0xFF, 0x01}};
    for (const Bytes& frame : cases) {
        Bytes out(frame.size());
        EXPECT_EQ(cobs_decode(frame.data(), frame.size(), out.data()), 0u) << testing::PrintToString(frame);
    }
}

TEST(CobsEncode, InPlaceOverManyFullBlocks)
{
    // Eleven full blocks need eleven bytes of overhead in front of the input.
    for (size_t length : {254u * 10, 254u * 11 + 3, 4000u}) {
        const Bytes input = run(length);
        Bytes buffer = input;
        buffer.resize(cobs_encoded_size_max(length));
        buffer.shrink_to_fit();
        const size_t n = cobs_encode_inplace(buffer.data(), length);
        buffer.resize(n);
        EXPECT_EQ(buffer, reference::cobsEncode(input)) << length;
    }
}

// Random inputs of varied zero density: the encoding has no zero, fits the
// documented bound, matches the model, and decodes back, in and out of place.
TEST(CobsProperty, RandomRoundTrips)
{
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(20240611);
    constexpr int kRounds = 1500;
    for (int round = 0; round < kRounds; round++) {
        const size_t length = random() % 700;
        // A quarter of the rounds have no zero bytes; the rest have up to 59 percent zeros.
        const unsigned zeroPercent = random() % 4 == 0 ? 0 : random() % 60;
        Bytes input(length);
        for (uint8_t& byte : input) {
            byte = random() % 100 < zeroPercent ? 0 : static_cast<uint8_t>(1 + random() % 255);
        }
        const uint8_t dummy = 0;
        const uint8_t* data = input.empty() ? &dummy : input.data();
        Bytes encoded(cobs_encoded_size_max(length));
        encoded.resize(cobs_encode(data, length, encoded.data()));
        ASSERT_EQ(encoded, reference::cobsEncode(input)) << "round " << round;
        // A COBS encoding may hold no zero byte, since zero is the frame delimiter.
        ASSERT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);

        Bytes decoded(encoded.size());
        decoded.resize(cobs_decode(encoded.data(), encoded.size(), decoded.data()));
        ASSERT_EQ(decoded, input) << "round " << round;

        Bytes buffer = input;
        buffer.resize(cobs_encoded_size_max(length));
        buffer.resize(cobs_encode_inplace(buffer.data(), length));
        ASSERT_EQ(buffer, encoded);
        buffer.resize(cobs_decode_inplace(buffer.data(), buffer.size()));
        ASSERT_EQ(buffer, input);
    }
}

} // namespace
