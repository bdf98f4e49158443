/*
 * Converts between bytes and standard base64 text, and returns each result in a new malloc block
 * that the caller frees. Encoding takes the input three bytes at a time and packs them into a
 * 24-bit value that gives four 6-bit alphabet digits; a one- or two-byte tail is padded with '='.
 * Decoding first checks the length and counts the trailing '=' characters. It then maps each
 * character through a reverse table of the same alphabet, built at compile time, and unpacks every
 * four digits into three bytes, dropping the bytes that stand for padding.
 */
#include "base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr int8_t kInvalid = -1;

struct DecodeTable {
    int8_t value[256];
    // value() zero-fills the array first, which a constexpr constructor needs before the loops
    // run; every byte outside the alphabet, '=' included, ends as kInvalid.
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; ++i) {
            value[i] = kInvalid;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
        }
    }
};

constexpr DecodeTable kDecode;

} // namespace

char* base64_encode(const unsigned char* bytes, size_t length, size_t* outLength)
{
    if (bytes == nullptr && length > 0) {
        return nullptr;
    }
    // Rounds up to whole groups of four: 5 bytes give 4 * (7 / 3) = 8 characters, one full group
    // and then a tail group of three digits and one '='.
    size_t textLength = 4 * ((length + 2) / 3);
    char* text = static_cast<char*>(malloc(textLength + 1));
    if (text == nullptr) {
        return nullptr;
    }
    char* out = text;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (size_t rest = length - i; rest > 0) {
        uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
        *out++ = kPad;
    }
    *out = '\0';
    if (outLength != nullptr) {
        *outLength = textLength;
    }
    return text;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength)
{
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (text == nullptr || length % 4 != 0) {
        return nullptr;
    }
    size_t padding = 0;
    if (length > 0 && text[length - 1] == kPad) {
        // Two pads mean the last group holds one byte and one pad means two: "TWE=" gives 4 / 4 *
        // 3 - 1 = 2 bytes. The length is a nonzero multiple of 4 here, so text[length - 2] is in
        // range.
        padding = (text[length - 2] == kPad) ? 2 : 1;
    }
    size_t byteCount = length / 4 * 3 - padding;
    auto* bytes = static_cast<unsigned char*>(malloc(byteCount + 1));
    if (bytes == nullptr) {
        return nullptr;
    }
    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            bool inPadding = i + k >= length - padding;
            // Places inside the counted padding must hold '=' and count as zero digits; anywhere
            // else '=' decodes as kInvalid, so a stray pad is refused.
            int8_t d = inPadding ? (c == kPad ? 0 : kInvalid) : kDecode.value[c];
            if (d == kInvalid) {
                free(bytes);
                return nullptr;
            }
            v = v << 6 | uint32_t(d);
        }
        const unsigned char triple[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        // The written < byteCount guard drops the zero bytes that the padding digits produce.
        for (size_t k = 0; k < 3 && written < byteCount; ++k) {
            bytes[written++] = triple[k];
        }
    }
    bytes[byteCount] = '\0';
    if (outLength != nullptr) {
        *outLength = byteCount;
    }
    return bytes;
}
