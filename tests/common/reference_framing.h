// Textbook CRC-8 (bit by bit) and COBS, written apart from the library so
// that tests compare the library against an independent model.
#pragma once

#include <cstdint>
#include <vector>

namespace reference {

inline uint8_t crc8(const std::vector<uint8_t>& bytes)
{
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        for (int bit = 0; bit < 8; bit++) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc >>= 1;
            if (mix) {
                crc ^= 0x8C;
            }
            byte >>= 1;
        }
    }
    return crc;
}

// Blocks of at most 254 data bytes; a block that ends at a zero carries
// code = length + 1, a full block of 254 non-zero bytes code 0xFF.
inline std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& input)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> block;
    auto flush = [&](uint8_t code) {
        out.push_back(code);
        out.insert(out.end(), block.begin(), block.end());
        block.clear();
    };
    for (uint8_t byte : input) {
        if (byte == 0) {
            flush(static_cast<uint8_t>(block.size() + 1));
            continue;
        }
        block.push_back(byte);
        if (block.size() == 254) {
            flush(0xFF);
        }
    }
    flush(static_cast<uint8_t>(block.size() + 1));
    return out;
}

// One frame on the serial wire: COBS(packet bytes + CRC-8) followed by 0x00.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& packetBytes)
{
    std::vector<uint8_t> withCrc = packetBytes;
    withCrc.push_back(crc8(packetBytes));
    std::vector<uint8_t> out = cobsEncode(withCrc);
    out.push_back(0x00);
    return out;
}

} // namespace reference
