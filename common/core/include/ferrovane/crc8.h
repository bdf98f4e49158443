// CRC-8 of the serial framing: the 1-Wire (Dallas/Maxim) CRC, polynomial
// x^8 + x^5 + x^4 + 1 reflected (0x8C, least significant bit first), initial
// value 0, no final XOR, computed through a 256-entry table. "123456789"
// gives 0xA1. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The next CRC after byte: table[crc ^ byte].
uint8_t crc8_update(uint8_t crc, uint8_t byte);

// CRC-8 of length bytes (0 for length 0). A null data pointer is a
// programming error (assertion "data != NULL").
uint8_t crc8_create(const uint8_t* data, size_t length);

// True when crc8_create(data, length) equals expected.
bool crc8_check(const uint8_t* data, size_t length, uint8_t expected);
