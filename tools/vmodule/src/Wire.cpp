/*
 * Builds and parses packets laid out as an address byte, a count byte and the data. For a serial
 * line, SerialFrame appends a CRC-8, COBS-encodes the result and adds a delimiter, and
 * SerialDeframer undoes and checks that byte by byte. CountedCollector rebuilds packets from an
 * unframed stream using only the count byte and a time gap. Both receivers tally what they discard
 * until a Take call reads the tally and zeroes it.
 */
#include "vmodule/Wire.h"

#include <cstdio>

namespace vmodule {

// Example: address 2 with data 10 20 gives 02 02 10 20.
Bytes Packet::Wire() const
{
    Bytes out;
    out.reserve(data.size() + 2);
    out.push_back(address);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        if (i != 0) {
            text += ' ';
        }
        text += cell;
    }
    return text;
}

uint8_t Crc8(const uint8_t* data, size_t length)
{
    // Bitwise on purpose: the library uses a table, so the two differ in how
    // they compute and agree only on the result.
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // This is the right-shifting form with 0x8C, starting from 0 and with no final XOR, so
            // empty input gives 0.
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
        }
    }
    return crc;
}

Bytes CobsEncode(const Bytes& input)
{
    Bytes out;
    out.reserve(input.size() + input.size() / 254 + 1);
    // codeAt marks the placeholder for the current block's code byte. It is filled in when the
    // block ends at a zero, after 254 data bytes (code 0xFF), or at the end of input. Example: 11
    // 00 22 encodes to 02 11 02 22, and empty input encodes to 01.
    size_t codeAt = 0;
    out.push_back(0);
    uint8_t code = 1;
    for (uint8_t byte : input) {
        if (byte == 0) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
            continue;
        }
        out.push_back(byte);
        if (++code == 0xFF) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[codeAt] = code;
    return out;
}

std::optional<Bytes> CobsDecode(const Bytes& input)
{
    Bytes out;
    size_t at = 0;
    while (at < input.size()) {
        const uint8_t code = input[at];
        if (code == 0) {
            return std::nullopt;
        }
        if (at + code > input.size() && code != 1) {
            return std::nullopt;
        }
        for (size_t i = 1; i < code; ++i) {
            out.push_back(input[at + i]);
        }
        at += code;
        // A zero is restored between blocks, but not after a 0xFF block and not after the last
        // block, so 02 11 02 22 decodes to 11 00 22.
        if (code != 0xFF && at < input.size()) {
            out.push_back(0);
        }
    }
    return out;
}

Bytes SerialFrame(const Packet& packet)
{
    Bytes wire = packet.Wire();
    wire.push_back(Crc8(wire.data(), wire.size()));
    Bytes frame = CobsEncode(wire);
    frame.push_back(kCobsDelimiter);
    return frame;
}

std::optional<Packet> CountedCollector::Feed(uint8_t byte, Clock::time_point now)
{
    // A gap longer than gapLimit_ makes the partial packet stale, and its bytes count as dropped.
    if (!pending_.empty() && now - last_ > gapLimit_) {
        dropped_ += pending_.size();
        pending_.clear();
    }
    last_ = now;
    if (pending_.empty()) {
        if (byte == 0) {
            ++dropped_;
            return std::nullopt;
        }
        pending_.push_back(byte);
        return std::nullopt;
    }
    // The second byte is the data count. A count that is too large is dropped together with the
    // address before it.
    if (pending_.size() == 1 && byte > kMaxData) {
        dropped_ += 2;
        pending_.clear();
        return std::nullopt;
    }
    pending_.push_back(byte);
    // The packet is complete at address, count and count data bytes, so 02 02 10 20 finishes on
    // its fourth byte.
    if (pending_.size() == static_cast<size_t>(pending_[1]) + 2) {
        Packet packet{pending_[0], Bytes(pending_.begin() + 2, pending_.end())};
        pending_.clear();
        return packet;
    }
    return std::nullopt;
}

void CountedCollector::Reset()
{
    pending_.clear();
}

size_t CountedCollector::TakeDropped()
{
    const size_t n = dropped_;
    dropped_ = 0;
    return n;
}

std::optional<Packet> SerialDeframer::Feed(uint8_t byte)
{
    if (byte != kCobsDelimiter) {
        if (frame_.size() < kMaxFrame) {
            frame_.push_back(byte);
        } else {
            overlong_ = true;
        }
        return std::nullopt;
    }
    // Back-to-back delimiters give an empty frame, which is skipped without counting as bad.
    if (frame_.empty()) {
        return std::nullopt;
    }
    Bytes frame;
    frame.swap(frame_);
    const bool overlong = overlong_;
    overlong_ = false;
    const std::optional<Bytes> decoded = overlong ? std::nullopt : CobsDecode(frame);
    if (!decoded || decoded->size() < 3 || decoded->size() != static_cast<size_t>((*decoded)[1]) + 3 ||
        (*decoded)[1] > kMaxData || Crc8(decoded->data(), decoded->size() - 1) != decoded->back()) {
        ++bad_;
        return std::nullopt;
    }
    return Packet{(*decoded)[0], Bytes(decoded->begin() + 2, decoded->end() - 1)};
}

void SerialDeframer::Reset()
{
    frame_.clear();
    overlong_ = false;
}

size_t SerialDeframer::TakeBadFrames()
{
    const size_t n = bad_;
    bad_ = 0;
    return n;
}

} // namespace vmodule
