// The sharing server's routing (see aServer_internal.h).
#include <algorithm>

#include "aServer_internal.h"

namespace ferrovane::sharing {

namespace {

constexpr int kPoolTimeToLive = 2000;
constexpr uint8_t kSubscribeCommand = 93;
constexpr uint8_t kSubscribeOption = 0x81;
constexpr uint8_t kSubscribeSize = 7;
constexpr uint8_t kFullChunkSize = 28;

std::vector<uint8_t> wireOf(const aPacket* packet)
{
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) {
        return {};
    }
    return std::vector<uint8_t>(wire, wire + length);
}

} // namespace

void Router::onClientFrame(const std::string& identity, const uint8_t* bytes, size_t length)
{
    if (identity.empty() || identity.size() > kMaxIdentity || !IsPacketFrame(bytes, length)) {
        return; // garbage from a client
    }
    aPacket* packet = aPacket_CreateWithData(bytes[0], bytes[1], bytes + aPACKET_HEADER_SIZE);
    if (packet == nullptr) {
        return;
    }
    onClientPacket(identity, packet);
    aPacket_Destroy(&packet);
}

// A place in the reply queue for one more request of this client; false when
// the client (or all clients together) already wait for as many as allowed.
bool Router::enqueue(const std::string& identity)
{
    if (replyQueue_.size() >= kMaxQueued ||
        static_cast<size_t>(std::count(replyQueue_.begin(), replyQueue_.end(), identity)) >= kMaxQueuedPerClient) {
        return false;
    }
    replyQueue_.push_back(identity);
    return true;
}

void Router::onClientPacket(const std::string& identity, const aPacket* packet)
{
    if (packet->dataSize == kSubscribeSize && packet->data[0] == kSubscribeCommand &&
        packet->data[1] == kSubscribeOption && subscribers_.size() < kMaxSubscribers &&
        std::find(subscribers_.begin(), subscribers_.end(), identity) == subscribers_.end()) {
        subscribers_.push_back(identity);
    }
    if (IsUeiPayload(packet) && collect(identity, packet)) {
        return;
    }
    if (packet->address == aPACKET_ROUTE_ADDRESS) {
        return; // the module's route is the owner's, not a client's
    }
    // A full chunk that says more follow gets no reply of its own: no place
    // in the queue, or every later reply would go to the wrong client.
    const bool answered = !(IsUeiPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet));
    if (answered && !enqueue(identity)) {
        return; // too many of its requests are waiting: this one is dropped
    }
    const std::vector<uint8_t> wire = wireOf(packet);
    toModule_(wire.data(), wire.size());
}

// Byte-array chunks are gathered per client and handed on together, so that
// no other client's request lands between them. True: consumed.
bool Router::collect(const std::string& identity, const aPacket* packet)
{
    for (auto it = pools_.begin(); it != pools_.end();) {
        it = it->timeToLive-- == 0 ? pools_.erase(it) : it + 1;
    }
    return collectInto(identity, packet);
}

bool Router::collectInto(const std::string& identity, const aPacket* packet)
{
    auto pool = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& p) { return p.identity == identity; });
    if (pool != pools_.end()) {
        const uint8_t sequence = aUEI_getBytesSequence(packet);
        const std::vector<uint8_t>& opening = pool->packets.front();
        const bool sameTransfer =
            packet->data[0] == opening[2] && packet->data[1] == opening[3] && packet->data[2] == opening[4];
        if (!sameTransfer || sequence != ((pool->lastSequence + 1) & aUEI_BYTES_SEQUENCE_MASK)) {
            // Not the next chunk: the transfer was abandoned. Forget it and
            // treat this packet as any other.
            pools_.erase(pool);
            return collectInto(identity, packet);
        }
        const bool more = aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
        if (more && pool->packets.size() >= kMaxPoolChunks) {
            pools_.erase(pool); // longer than any byte array: not passed on
            return true;
        }
        pool->packets.push_back(wireOf(packet));
        if (more) {
            pool->lastSequence = sequence;
            return true;
        }
        if (enqueue(identity)) {
            for (const std::vector<uint8_t>& chunk : pool->packets) {
                toModule_(chunk.data(), chunk.size());
            }
        }
        pools_.erase(pool);
        return true;
    }
    if (packet->dataSize == kFullChunkSize && aUEI_getBytesContinue(packet) && aUEI_getBytesSequence(packet) == 0) {
        if (pools_.size() >= kMaxPools) {
            return true; // too many transfers under way: this one is dropped
        }
        Pool fresh;
        fresh.identity = identity;
        fresh.timeToLive = kPoolTimeToLive;
        fresh.packets.push_back(wireOf(packet));
        pools_.push_back(std::move(fresh));
        return true;
    }
    return false;
}

void Router::onSyncFrame(const uint8_t* bytes, size_t length)
{
    if (length == 4 && bytes[0] == kTagCommand) {
        if (replyQueue_.empty()) {
            return;
        }
        const std::string identity = replyQueue_.front();
        replyQueue_.pop_front();
        if (bytes[1] != kCmdIncomingPackets) {
            return; // dropped packet (or an unknown command): the client waits no more
        }
        const uint16_t n = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
        if (n == 0 || n > kMaxReplyChunks || replyQueue_.size() + n > kMaxQueued + kMaxReplyChunks) {
            expected_ = 0;
            return; // more than a reply can hold (or the queue can take): refused, the client is dropped
        }
        replyQueue_.insert(replyQueue_.begin(), n, identity);
        expected_ = n;
    } else if (length > 1 && bytes[0] == kTagReply && !replyQueue_.empty()) {
        const std::string identity = replyQueue_.front();
        replyQueue_.pop_front();
        toClient_(identity, bytes + 1, length - 1);
        if (expected_ > 0) {
            expected_--;
        }
    }
}

void Router::onStreamFrame(const uint8_t* bytes, size_t length)
{
    for (const std::string& identity : subscribers_) {
        toClient_(identity, bytes, length);
    }
}

void Router::flush()
{
    replyQueue_.clear();
    expected_ = 0;
}

size_t Router::heldBytes() const
{
    size_t held = 0;
    for (const std::string& identity : replyQueue_) {
        held += identity.size();
    }
    for (const std::string& identity : subscribers_) {
        held += identity.size();
    }
    for (const Pool& pool : pools_) {
        held += pool.identity.size();
        for (const auto& packet : pool.packets) {
            held += packet.size();
        }
    }
    return held;
}

} // namespace ferrovane::sharing
