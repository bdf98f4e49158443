/*
 * Checks the base64 encoder and decoder against known vectors, malformed text and random round
 * trips. Both calls hand back heap buffers that the helpers below wrap in unique_ptr with Freer.
 * The decode helper turns a refusal into the text "<null>", so a test can compare it like any
 * decoded result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "base64.h"

namespace {

// Deleter for unique_ptr, so the codec's buffers are released with free rather than delete.
struct Freer {
    void operator()(void* p) const { free(p); }
};

std::string encode(const std::string& bytes)
{
    size_t n = 0;
    std::unique_ptr<char, Freer> text(
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &n));
    EXPECT_NE(text, nullptr);
    // The reported length must equal strlen, so the text ends in a NUL and the count leaves that
    // NUL out.
    EXPECT_EQ(n, strlen(text.get()));
    return std::string(text.get(), n);
}

// The decoded bytes, or "<null>" when refused.
std::string decode(const std::string& text)
{
    // Preset to a value no result here has, so a call that forgets to set the length shows up in
    // the comparison.
    size_t n = 12345;
    std::unique_ptr<unsigned char, Freer> bytes(base64_decode(text.c_str(), text.size(), &n));
    if (bytes == nullptr) {
        return "<null>";
    }
    EXPECT_EQ(bytes.get()[n], 0) << "a NUL follows the bytes";
    return std::string(reinterpret_cast<char*>(bytes.get()), n);
}

TEST(Base64, KnownVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes);
    }
}

TEST(Base64, Refusals)
{
    const char* refused[] = {
        "Zg=",      // length not a multiple of 4
        "Zm9vY",    // likewise
        "Zm9v\n",   // a line end is not part of the text
        "Zm 9",     // blank
        "Zm9*",     // outside the alphabet
        "Z===",     // three pad characters
        "Zg==Zm9v", // padding in the middle
        "=Zm9",     // padding first
        "Zm=v",     // pad before a data character
    };
    for (const char* text : refused) {
        EXPECT_EQ(decode(text), "<null>") << text;
    }
    size_t n = 1;
    // A null text of length zero is refused, and the out length is still cleared.
    EXPECT_EQ(base64_decode(nullptr, 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Base64, RandomRoundTrips)
{
    std::mt19937 rng(20261212);
    for (int round = 0; round < 300; ++round) {
        std::string bytes(rng() % 200, '\0');
        for (char& c : bytes) {
            c = char(rng());
        }
        std::string text = encode(bytes);
        // Padded output takes four characters for each started group of three bytes: 5 bytes give
        // 4 * ((5 + 2) / 3) = 8.
        EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
        EXPECT_EQ(decode(text), bytes);
    }
}

} // namespace
