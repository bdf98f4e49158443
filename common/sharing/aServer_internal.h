// What the sharing server reads in the packets it passes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/aPacket.h"

namespace ferrovane::sharing {

// A frame as a packet's wire form: 2 to 30 bytes and a data size that matches
// the length exactly.
inline bool IsPacketFrame(const uint8_t* bytes, size_t length)
{
    return length >= aPACKET_HEADER_SIZE && length <= aPACKET_MAX_WIRE && bytes[1] <= aPACKET_MAX_DATA &&
           length == static_cast<size_t>(bytes[1]) + aPACKET_HEADER_SIZE;
}

// Commands of the module protocol that are not UEI payloads.
inline bool IsUeiPayload(const aPacket* packet)
{
    if (packet->dataSize < 3) {
        return false;
    }
    switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
        return false;
    default:
        return true;
    }
}

inline bool IsStreamSample(const aPacket* packet)
{
    return packet->dataSize > 4 && IsUeiPayload(packet) && packet->data[1] < aUEI_OPTION_GET &&
           (packet->data[2] & aUEI_SPECIFIER_STREAM) != 0;
}

} // namespace ferrovane::sharing

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace ferrovane::sharing {

// Frames from the sync worker to the broker start with a tag byte, so a
// server command can never be taken for a short reply.
constexpr uint8_t kTagCommand = 0xC0;
constexpr uint8_t kTagReply = 0x52;
constexpr uint8_t kCmdDroppedPacket = 0;
constexpr uint8_t kCmdIncomingPackets = 1;

// Most reply packets one request can bring (a byte array's 128 chunks and
// some slack); an incoming-packets count above it is refused.
constexpr size_t kMaxReplyChunks = 130;

// What one client (and all clients together) may hold in the broker, so a
// client can grow the owner's memory only by a bounded amount:
constexpr size_t kMaxQueuedPerClient = 8;     // requests awaiting their reply
constexpr size_t kMaxQueued = 256;            // all clients' waiting requests
constexpr size_t kMaxPools = 32;              // byte arrays being gathered
constexpr size_t kMaxPoolChunks = 128;        // chunks in one gathered byte array
constexpr size_t kMaxSubscribers = 64;        // clients receiving the sample stream
constexpr size_t kMaxIdentity = 255;          // bytes of a client identity (ZeroMQ's own limit)

// The broker's routing, apart from its sockets: which client's request goes
// to the module next, which client a reply belongs to, the byte arrays being
// gathered per client and the stream subscribers. Frames from clients and
// from the sync worker are hostile input: every one is checked, and what it
// can make the router hold is bounded by the limits above. One thread.
class Router {
public:
    using ToModule = std::function<void(const uint8_t* bytes, size_t length)>;
    using ToClient = std::function<void(const std::string& identity, const uint8_t* bytes, size_t length)>;

    Router(ToModule toModule, ToClient toClient) : toModule_(std::move(toModule)), toClient_(std::move(toClient)) {}

    // One frame from a client (a packet's wire form).
    void onClientFrame(const std::string& identity, const uint8_t* bytes, size_t length);
    // One frame from the sync worker (tagged command or reply).
    void onSyncFrame(const uint8_t* bytes, size_t length);
    // One batch of stream samples: to every subscriber.
    void onStreamFrame(const uint8_t* bytes, size_t length);
    // Forgets every waiting client.
    void flush();

    size_t queued() const { return replyQueue_.size(); }
    size_t pools() const { return pools_.size(); }
    size_t subscribers() const { return subscribers_.size(); }
    uint16_t expected() const { return expected_; }
    // Bytes held for clients (identities and gathered chunks), for checks.
    size_t heldBytes() const;

private:
    struct Pool {
        std::string identity;
        int timeToLive = 0;
        uint8_t lastSequence = 0;
        std::vector<std::vector<uint8_t>> packets;
    };

    void onClientPacket(const std::string& identity, const aPacket* packet);
    bool collect(const std::string& identity, const aPacket* packet);
    bool collectInto(const std::string& identity, const aPacket* packet);
    bool enqueue(const std::string& identity);

    ToModule toModule_;
    ToClient toClient_;
    std::vector<std::string> subscribers_;
    std::deque<std::string> replyQueue_;
    std::vector<Pool> pools_;
    uint16_t expected_ = 0;
};

// The client addresses of other hosts that servers shared on a network
// interface admit (aServer_AllowClients).
std::vector<uint32_t> AllowedClients();

} // namespace ferrovane::sharing
