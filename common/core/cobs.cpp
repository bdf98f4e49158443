// COBS encoding and decoding.
#include "ferrovane/cobs.h"

#include <cassert>
#include <cstring>

namespace {

constexpr uint8_t kFullBlockCode = 0xFF; // 254 data bytes, no zero follows
constexpr uint8_t kFirstCode = 1;

// The encoder; with output null it only counts. When it takes input byte i,
// its write position is i + 1 + (full blocks so far), never past
// i + overhead: so it may run with output == input - overhead, the whole
// overhead of the encoding (see cobs_encode_inplace).
size_t encode(const uint8_t* input, size_t length, uint8_t* output)
{
    size_t codePosition = 0;
    size_t writePosition = 1;
    uint8_t code = kFirstCode;
    for (size_t i = 0; i < length; i++) {
        const uint8_t byte = input[i];
        if (byte == 0) {
            if (output != nullptr) {
                output[codePosition] = code;
            }
            code = kFirstCode;
            codePosition = writePosition++;
            continue;
        }
        if (output != nullptr) {
            output[writePosition] = byte;
        }
        writePosition++;
        if (code++ == kFullBlockCode - 1) {
            if (output != nullptr) {
                output[codePosition] = kFullBlockCode;
            }
            code = kFirstCode;
            codePosition = writePosition++;
        }
    }
    if (output != nullptr) {
        output[codePosition] = code;
    }
    return writePosition;
}

} // namespace

size_t cobs_encode(const uint8_t* inputData, size_t length, uint8_t* outputData)
{
    assert(inputData != NULL);
    assert(outputData != NULL);
    return encode(inputData, length, outputData);
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length)
{
    assert(buffer != NULL);
    const size_t encoded = encode(buffer, length, nullptr);
    // With the input moved up by the whole overhead, the encoder's write
    // position never passes the byte it is about to read.
    const size_t overhead = encoded - length;
    memmove(buffer + overhead, buffer, length);
    return encode(buffer + overhead, length, buffer);
}

size_t cobs_decode(const uint8_t* inputData, size_t length, uint8_t* outputData)
{
    assert(inputData != NULL);
    assert(outputData != NULL);
    size_t read = 0;
    size_t written = 0;
    while (read < length) {
        const uint8_t code = inputData[read];
        if (code != 1 && read + code > length) {
            return 0;
        }
        const size_t blockEnd = read + (code <= 1 ? 1 : code);
        if (code > 1) {
            // memmove: the in-place form decodes onto itself (written <= read).
            memmove(outputData + written, inputData + read + 1, code - 1u);
            written += code - 1u;
        }
        if (code != kFullBlockCode && blockEnd != length) {
            outputData[written++] = 0;
        }
        read = blockEnd;
    }
    return written;
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length)
{
    assert(buffer != NULL);
    return cobs_decode(buffer, length, buffer);
}
