// Socket streams against a real TCP peer on 127.0.0.1.
#include "ferrovane/aStream.h"
#include "tcp_peer.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

using StreamPtr = aStream_ptr;

class Socket : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer.port(), 0);
        aStreamRef raw = nullptr;
        ASSERT_EQ(aStream_CreateSocket(TcpPeer::loopback(), peer.port(), &raw), aErrNone);
        stream.reset(raw);
        ASSERT_TRUE(peer.accept());
    }

    // Reads n bytes, waiting boundedly.
    aErr readWaiting(uint8_t* buffer, size_t n)
    {
        for (int round = 0; round < 20; round++) {
            const aErr err = aStream_Read(stream.get(), buffer, n);
            if (err != aErrNotReady) {
                return err;
            }
            aStream_WaitReadable(stream.get(), 100);
        }
        return aErrTimeout;
    }

    TcpPeer peer;
    StreamPtr stream;
};

TEST(SocketConnect, NobodyListeningIsAResourceError)
{
    uint16_t port = 0;
    {
        TcpPeer closed;
        port = closed.port();
    }
    aStreamRef stream = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateSocket(TcpPeer::loopback(), port, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSocket(TcpPeer::loopback(), port, nullptr), aErrResource);
}

// A connect failure other than a refusal or a time-out is reported on
// standard output in the stream's diagnostic format. The child runs in a
// network namespace of its own whose loopback is down, so that connecting
// fails with "network unreachable".
TEST(SocketConnect, UnhandledConnectErrorPrintsItsDiagnostic)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private network namespace";
    }
    const std::string expected = "Error in File; common/aStreamsocket on line; [0-9]+, "
                                 "Unhandled socket connect error: " + std::to_string(ENETUNREACH);
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNET) != 0) {
                _exit(2);
            }
            dup2(STDERR_FILENO, STDOUT_FILENO); // the death test reads standard error
            aStreamRef stream = nullptr;
            const aErr err = aStream_CreateSocket(TcpPeer::loopback(), 9, &stream);
            fflush(stdout);
            _exit(err == aErrResource && stream == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), expected);
}

TEST_F(Socket, BytesBothWays)
{
    Bytes block(3000);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<uint8_t>(i % 251);
    }
    ASSERT_TRUE(peer.send(block));
    ASSERT_EQ(aStream_WaitReadable(stream.get(), 2000), aErrNone);
    Bytes got(block.size());
    for (size_t i = 0; i < got.size(); i++) { // the link reader's way: one byte per read
        ASSERT_EQ(readWaiting(&got[i], 1), aErrNone) << i;
    }
    EXPECT_EQ(got, block);

    Bytes large(200000, 0x5A);
    ASSERT_EQ(aStream_Write(stream.get(), large.data(), large.size()), aErrNone);
    EXPECT_EQ(peer.receive(large.size()).size(), large.size());
}

TEST_F(Socket, ReadOfFourWithTwoAvailableWaitsForAllFour)
{
    ASSERT_TRUE(peer.send({1, 2}));
    ASSERT_EQ(aStream_WaitReadable(stream.get(), 2000), aErrNone);
    uint8_t four[4] = {};
    EXPECT_EQ(aStream_Read(stream.get(), four, 4), aErrNotReady);
    ASSERT_TRUE(peer.send({3, 4}));
    ASSERT_EQ(readWaiting(four, 4), aErrNone);
    EXPECT_EQ(Bytes(four, four + 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(Socket, IdleWaitTimesOut)
{
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 20), aErrNotReady);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
}

TEST_F(Socket, PeerCloseThenWriteReconnects)
{
    peer.drop();
    uint8_t byte = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(aStream_WaitReadable(stream.get(), 30), aErrConnection);
        EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
    }
    // The first write after the close goes to a new connection, not into the void.
    const Bytes hello{'h', 'i'};
    ASSERT_EQ(aStream_Write(stream.get(), hello.data(), hello.size()), aErrNone);
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.receive(2), hello);
    ASSERT_TRUE(peer.send({0x77}));
    ASSERT_EQ(readWaiting(&byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x77);
}

TEST_F(Socket, WaitOnAClosedConnectionEndsWhenTheWriterReconnects)
{
    peer.drop();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady); // sees the close
    aErr waited = aErrUnknown;
    std::thread reader([&] { waited = aStream_WaitReadable(stream.get(), 10000); });
    const Bytes ping{0x01};
    ASSERT_EQ(aStream_Write(stream.get(), ping.data(), ping.size()), aErrNone);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send({0x99}));
    reader.join();
    EXPECT_EQ(waited, aErrNone); // a time-out would have said aErrConnection
    EXPECT_EQ(readWaiting(&byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x99);
}

TEST_F(Socket, ResetConnectionIsReconnectedByTheReader)
{
    peer.drop(true);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 200), aErrNotReady);
    ASSERT_TRUE(peer.accept()); // the reader reconnected
    ASSERT_TRUE(peer.send({0x31}));
    ASSERT_EQ(readWaiting(&byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x31);
}

// A wait blocked in its receive when the peer resets, with a write racing
// it: one of them reconnects, and the wait ends with the new connection's
// input, well within its bound.
TEST_F(Socket, ABlockedWaitFollowsTheConnectionThroughAReset)
{
    aErr waited = aErrUnknown;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] { waited = aStream_WaitReadable(stream.get(), 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // in its receive
    peer.drop(true);
    const Bytes ping{0x01};
    aStream_Write(stream.get(), ping.data(), ping.size());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send({0x5A}));
    reader.join();
    EXPECT_EQ(waited, aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    uint8_t byte = 0;
    EXPECT_EQ(readWaiting(&byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(Socket, VanishedServerGivesConnectionErrors)
{
    peer.drop();
    peer.stopListening();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrNotReady);
    const Bytes data{1, 2, 3};
    EXPECT_EQ(aStream_Write(stream.get(), data.data(), data.size()), aErrConnection);
    EXPECT_EQ(aStream_Write(stream.get(), data.data(), data.size()), aErrConnection);
    EXPECT_EQ(aStream_Read(stream.get(), &byte, 1), aErrConnection);
    EXPECT_EQ(aStream_WaitReadable(stream.get(), 20), aErrConnection);
}

TEST(SocketWrite, GivingUpWithBytesUnsentIsAWriteError)
{
    TcpPeer peer(4096); // a small receive window that nobody drains
    aStreamRef raw = nullptr;
    ASSERT_EQ(aStream_CreateSocket(TcpPeer::loopback(), peer.port(), &raw), aErrNone);
    StreamPtr stream(raw);
    ASSERT_TRUE(peer.accept());
    const Bytes flood(32 * 1024 * 1024, 0x42);
    EXPECT_EQ(aStream_Write(stream.get(), flood.data(), flood.size()), aErrWrite);
}

} // namespace
