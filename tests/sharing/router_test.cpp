// The sharing server's routing against clients that send what they like:
// every frame is checked, and nothing a client sends makes the router hold
// more than its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aServer_internal.h"

using namespace ferrovane::sharing;

namespace {

struct Routed {
    std::vector<std::vector<uint8_t>> toModule;
    std::vector<std::string> toClient;
    Router router{[this](const uint8_t* b, size_t n) { toModule.emplace_back(b, b + n); },
                  [this](const std::string& id, const uint8_t*, size_t) { toClient.push_back(id); }};
    void client(const std::string& id, std::vector<uint8_t> frame) { router.onClientFrame(id, frame.data(), frame.size()); }
    void sync(std::vector<uint8_t> frame) { router.onSyncFrame(frame.data(), frame.size()); }
};

const std::vector<uint8_t> kGet = {2, 3, 11, 0x42, 0x21};
const std::vector<uint8_t> kReply = {kTagReply, 2, 4, 11, 2, 1, 101};

std::vector<uint8_t> chunk(uint8_t sequence, bool more)
{
    std::vector<uint8_t> frame = {2, 28, 11, 0x05, 0x21};
    frame.resize(2 + 27, 0xAA);
    frame.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | sequence));
    return frame;
}

} // namespace

TEST(Router, AReplyCountAboveWhatAReplyCanHoldIsRefused)
{
    Routed r;
    r.client("a", kGet);
    ASSERT_EQ(r.router.queued(), 1u);
    r.sync({kTagCommand, kCmdIncomingPackets, 0xFF, 0xFF});
    EXPECT_EQ(r.router.queued(), 0u);
    EXPECT_EQ(r.router.expected(), 0u);
    r.sync(kReply);
    EXPECT_TRUE(r.toClient.empty());
    // A count a reply can hold still works.
    r.client("a", kGet);
    r.sync({kTagCommand, kCmdIncomingPackets, 0, 2});
    r.sync(kReply);
    r.sync(kReply);
    EXPECT_EQ(r.toClient, (std::vector<std::string>{"a", "a"}));
    // Counts that keep coming before their replies cannot grow the queue
    // (a fuzz finding: each count put up to 130 more places in it).
    Routed repeated;
    repeated.client("a", kGet);
    for (int i = 0; i < 1000; i++) {
        repeated.sync({kTagCommand, kCmdIncomingPackets, 0, 98});
        ASSERT_LE(repeated.router.queued(), kMaxQueued + kMaxReplyChunks);
    }
}

TEST(Router, WhatClientsCanMakeItHoldIsBounded)
{
    Routed r;
    for (int i = 0; i < 1000; i++) {
        r.client("greedy", kGet);
    }
    EXPECT_EQ(r.router.queued(), kMaxQueuedPerClient);
    EXPECT_EQ(r.toModule.size(), kMaxQueuedPerClient);
    for (int i = 0; i < 1000; i++) {
        const std::string id = "client-" + std::to_string(i);
        r.client(id, kGet);
        r.client(id, chunk(0, true)); // opens a byte-array pool
        r.client(id, {93, 0x81}); // not a packet frame: dropped
        r.client(id, {2, 7, 93, 0x81, 0, 0, 0, 0, 1}); // subscribes
    }
    EXPECT_LE(r.router.queued(), kMaxQueued);
    EXPECT_LE(r.router.pools(), kMaxPools);
    EXPECT_LE(r.router.subscribers(), kMaxSubscribers);
    // One pool cannot grow past a byte array's chunks either.
    Routed one;
    for (int i = 0; i < 1000; i++) {
        one.client("long", chunk(static_cast<uint8_t>(i & 0x7F), true));
    }
    EXPECT_LE(one.router.heldBytes(), kMaxPoolChunks * 32 + 16);
    EXPECT_LE(r.router.heldBytes(), (kMaxQueued + kMaxSubscribers + kMaxPools) * 16 + kMaxPools * 32);
}

TEST(Router, APacketThatGetsNoReplyTakesNoPlaceInTheReplyQueue)
{
    Routed r;
    r.client("a", chunk(5, true)); // a stray full chunk that says more follow: passed on, never answered
    r.client("b", kGet);
    EXPECT_EQ(r.toModule.size(), 2u);
    r.sync({kTagCommand, kCmdIncomingPackets, 0, 1});
    r.sync(kReply);
    EXPECT_EQ(r.toClient, std::vector<std::string>{"b"});
}

TEST(Router, FramesThatAreNotPacketsAreDropped)
{
    Routed r;
    const std::vector<std::vector<uint8_t>> bad = {{}, {2}, {2, 5, 1}, {2, 29, 0}, {0xC0, 1, 0xFF, 0xFF}};
    for (const auto& frame : bad) {
        r.client("a", frame);
    }
    r.client(std::string(300, 'x'), kGet); // longer than any ZeroMQ identity
    r.client("", kGet);
    EXPECT_TRUE(r.toModule.empty());
    EXPECT_EQ(r.router.queued(), 0u);
}
