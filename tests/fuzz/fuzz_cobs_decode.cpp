// COBS decoding of arbitrary frames (plain, in place, and through the
// COBS-framed stream with its CRC and length checks), and the encode/decode
// round trip of arbitrary data.
#include "ferrovane/aPacket.h"
#include "ferrovane/aStream.h"
#include "ferrovane/cobs.h"
#include "ferrovane/crc8.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            abort();          \
        }                     \
    } while (0)

namespace {

// An inner channel that serves the fuzz input in slices (as a serial port
// would), answering "not ready" between slices, and records what is written.
struct Channel {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t slice;
    size_t sliceLeft;
    std::vector<uint8_t> written;
};

aErr channelGet(uint8_t* byte, void* state)
{
    auto* channel = static_cast<Channel*>(state);
    if (channel->position == channel->size) {
        return aErrNotReady;
    }
    if (channel->sliceLeft == 0) {
        channel->sliceLeft = channel->slice;
        return aErrNotReady;
    }
    channel->sliceLeft--;
    *byte = channel->data[channel->position++];
    return aErrNone;
}

aErr channelWrite(const uint8_t* bytes, size_t length, void* state)
{
    auto* channel = static_cast<Channel*>(state);
    channel->written.insert(channel->written.end(), bytes, bytes + length);
    return aErrNone;
}

void decodeFrame(const uint8_t* data, size_t size)
{
    // One spare byte keeps every buffer non-null, even for an empty input.
    std::vector<uint8_t> out(size + 1);
    const size_t n = cobs_decode(data, size, out.data());
    FUZZ_CHECK(n <= size);
    std::vector<uint8_t> inPlace(data, data + size);
    inPlace.push_back(0);
    FUZZ_CHECK(cobs_decode_inplace(inPlace.data(), size) == n);
    FUZZ_CHECK(memcmp(inPlace.data(), out.data(), n) == 0);
}

void roundTrip(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> encoded(cobs_encoded_size_max(size));
    const size_t n = cobs_encode(data, size, encoded.data());
    FUZZ_CHECK(n <= encoded.size());
    FUZZ_CHECK(memchr(encoded.data(), 0, n) == nullptr);
    std::vector<uint8_t> decoded(n);
    FUZZ_CHECK(cobs_decode(encoded.data(), n, decoded.data()) == size);
    FUZZ_CHECK(memcmp(decoded.data(), data, size) == 0);
    std::vector<uint8_t> inPlace(data, data + size);
    inPlace.resize(cobs_encoded_size_max(size));
    FUZZ_CHECK(cobs_encode_inplace(inPlace.data(), size) == n);
    FUZZ_CHECK(memcmp(inPlace.data(), encoded.data(), n) == 0);
}

// The framed stream delivers whole packets only (address, size up to 28,
// data), reports bad frames only between packets, and every delivered packet
// written back out makes one frame that decodes to it.
void throughStream(const uint8_t* data, size_t size)
{
    const size_t slice = 1 + (size > 0 ? data[0] % 40u : 0u);
    Channel channel{data, size, 0, slice, 0, {}};
    aStreamRef stream = nullptr;
    FUZZ_CHECK(aStream_CreateCobsEncoding(channelGet, nullptr, channelWrite, nullptr, &channel, &stream) ==
               aErrNone);
    std::vector<uint8_t> packet; // bytes of the packet being delivered
    int idle = 0;
    while (channel.position < size || idle < 2) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNotReady) {
            idle = channel.position < size ? 0 : idle + 1;
            continue;
        }
        FUZZ_CHECK(err == aErrNone || err == aErrPacket);
        if (err == aErrPacket) {
            FUZZ_CHECK(packet.empty());
            continue;
        }
        packet.push_back(byte);
        if (packet.size() == 2) {
            FUZZ_CHECK(packet[1] <= aPACKET_MAX_DATA);
        }
        if (packet.size() < 2 || packet.size() < packet[1] + 2u) {
            continue;
        }
        channel.written.clear();
        const aErr sent = aStream_Write(stream, packet.data(), packet.size());
        if (packet[0] == 0) {
            FUZZ_CHECK(sent == aErrPacket && channel.written.empty());
        } else if (packet[1] > aSTREAM_COBS_MAX_DATA) {
            FUZZ_CHECK(sent == aErrSize && channel.written.empty());
        } else {
            FUZZ_CHECK(sent == aErrNone && !channel.written.empty() && channel.written.back() == 0);
            std::vector<uint8_t> decoded(channel.written.size());
            const size_t n = cobs_decode(channel.written.data(), channel.written.size() - 1, decoded.data());
            FUZZ_CHECK(n == packet.size() + 1 && memcmp(decoded.data(), packet.data(), packet.size()) == 0);
            FUZZ_CHECK(crc8_check(decoded.data(), packet.size(), decoded[packet.size()]));
        }
        packet.clear();
    }
    FUZZ_CHECK(packet.empty());
    aStream_Destroy(&stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    decodeFrame(data, size);
    roundTrip(data, size);
    throughStream(data, size);
    return 0;
}
