// 1-Wire CRC-8 through a table built at compile time.
#include "ferrovane/crc8.h"

#include <array>
#include <cassert>

namespace {

constexpr uint8_t kReflectedPolynomial = 0x8C;
constexpr size_t kTableSize = 256;
constexpr int kBitsPerByte = 8;

// Builds the table LSB-first: entry i is i shifted right eight times, with the reflected
// polynomial XORed in whenever the bit shifted out is 1.
constexpr std::array<uint8_t, kTableSize> makeTable()
{
    std::array<uint8_t, kTableSize> table{};
    for (size_t i = 0; i < kTableSize; i++) {
        auto crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < kBitsPerByte; bit++) {
            crc = (crc & 1) != 0 ? static_cast<uint8_t>((crc >> 1) ^ kReflectedPolynomial)
                                 : static_cast<uint8_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, kTableSize> kTable = makeTable();

static_assert(kTable[1] == 0x5E, "1-Wire CRC-8 table");

} // namespace

// One table step per byte: XORing the byte into the running CRC picks the entry, which already
// holds all eight shifts.
uint8_t crc8_update(uint8_t crc, uint8_t byte)
{
    return kTable[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* data, size_t length)
{
    assert(data != NULL);
    // Starts from 0, so an empty input gives 0.
    uint8_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc = crc8_update(crc, data[i]);
    }
    return crc;
}

bool crc8_check(const uint8_t* data, size_t length, uint8_t expected)
{
    return crc8_create(data, length) == expected;
}
