// The module's own view of the byte stream: packets, CRC-8, COBS and the two
// ways packets are cut out of a byte stream (counted on USB and TCP, COBS
// frames with a CRC-8 on serial lines). Written independently of the
// device-link library so that each side checks the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vmodule {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxData = 28;           // data bytes in one packet
constexpr uint8_t kSyncAddress = 0xAD;    // host: sync request
constexpr uint8_t kRouteAddress = 0xAF;   // host: route request
constexpr uint8_t kCobsDelimiter = 0x00;

struct Packet {
    uint8_t address = 0;
    Bytes data;

    // Address, size, data.
    Bytes Wire() const;
    bool operator==(const Packet&) const = default;
};

// Text of the wire bytes in hex ("02 03 03 48 20"), for logs and test output.
std::string Hex(const Bytes& bytes);

// 1-Wire CRC-8 (reflected polynomial 0x8C, initial value 0).
uint8_t Crc8(const uint8_t* data, size_t length);

// COBS without the trailing delimiter.
Bytes CobsEncode(const Bytes& input);
// nullopt when a code byte points past the end.
std::optional<Bytes> CobsDecode(const Bytes& input);

// Wire bytes + CRC-8, COBS-encoded, then the 0x00 delimiter.
Bytes SerialFrame(const Packet& packet);

// Cuts packets out of a counted byte stream (USB bulk, TCP). An address byte
// of 0 or a size above kMaxData is garbage: the byte is dropped and counted.
// A packet left incomplete for longer than the gap limit is dropped too, so
// a truncated packet cannot swallow the host's next sync requests for long.
class CountedCollector {
public:
    explicit CountedCollector(std::chrono::milliseconds gapLimit = std::chrono::milliseconds(200))
        : gapLimit_(gapLimit) {}
    // A packet when this byte completed one.
    std::optional<Packet> Feed(uint8_t byte, Clock::time_point now);
    void Reset();
    // Bytes dropped as garbage or as part of a truncated packet since the last call.
    size_t TakeDropped();

private:
    std::chrono::milliseconds gapLimit_;
    Bytes pending_;
    Clock::time_point last_{};
    size_t dropped_ = 0;
};

// Cuts COBS frames out of a serial byte stream and checks their length and
// CRC-8. Frames that fail are counted, never delivered.
class SerialDeframer {
public:
    std::optional<Packet> Feed(uint8_t byte);
    void Reset();
    size_t TakeBadFrames();

private:
    static constexpr size_t kMaxFrame = 64; // longer runs without a delimiter are garbage
    Bytes frame_;
    bool overlong_ = false;
    size_t bad_ = 0;
};

} // namespace vmodule
