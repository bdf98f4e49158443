// Consistent Overhead Byte Stuffing, as used by the serial framing: the
// encoding has no zero byte, so a 0x00 can delimit frames. Pure functions:
// safe from any thread. Null buffers are programming errors (assertions
// "inputData != NULL" / "outputData != NULL").
#pragma once

#include <cstddef>
#include <cstdint>

// Largest encoding of length bytes: length + length/254 + 1. Size every
// encoding buffer with it.
constexpr size_t cobs_encoded_size_max(size_t length)
{
    return length + length / 254 + 1;
}

// Encodes length bytes into output (at least cobs_encoded_size_max(length)
// bytes) and returns the encoded length: length + 1 for inputs without a run
// of 254 non-zero bytes; an empty input gives the single byte 0x01.
size_t cobs_encode(const uint8_t* inputData, size_t length, uint8_t* outputData);

// Encodes the first length bytes of buffer within buffer itself, which must
// hold cobs_encoded_size_max(length) bytes. Returns the encoded length (1 for
// length 0). 0 is reserved for "cannot encode in place"; this implementation
// moves the input behind the room it needs first, so it never returns 0.
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);

// Decodes length bytes (one frame, without its 0x00 delimiter) into output,
// which must hold length bytes: the decoding is never longer than its input.
// Returns the decoded length, or 0 when a code byte points past the end of
// the input.
size_t cobs_decode(const uint8_t* inputData, size_t length, uint8_t* outputData);

// As cobs_decode, within buffer.
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);
