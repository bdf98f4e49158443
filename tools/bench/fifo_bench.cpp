// Packet FIFO benchmark: how soon a thread waiting in AwaitFirst wakes after
// a matching put (median and 99th percentile), and how many packets per
// second one FIFO moves between two threads. Prints figures; asserts nothing.
//
// Usage: fifo_bench [latency samples] [throughput packets]
#include "ferrovane/aPacketFifo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kWanted = 0x04;   // address the consumer waits for
constexpr uint8_t kOther = 0x08;    // packets that stay queued and are skipped
constexpr int kBystanders = 3;
constexpr uint32_t kWaitMs = 2000;
constexpr size_t kWindow = 500;     // throughput: packets in flight, below the FIFO's capacity
constexpr size_t kDefaultSamples = 20000;
constexpr size_t kDefaultPackets = 300000;

bool fromAddress(const aPacket* packet, void* reference)
{
    return packet->address == *static_cast<const uint8_t*>(reference);
}

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

aPacket* stamped(uint8_t address)
{
    uint8_t data[sizeof(int64_t)];
    const int64_t stamp = nowNs();
    memcpy(data, &stamp, sizeof stamp);
    return aPacket_CreateWithData(address, sizeof data, data);
}

// values must be sorted.
double percentile(const std::vector<double>& values, double p)
{
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// One packet at a time: the producer stamps and puts, the consumer wakes in
// AwaitFirst (past a few packets that do not match) and acknowledges.
void latency(size_t samples)
{
    aPacketFifoId fifo = aPacketFifo_Create();
    aPacketFifoId ack = aPacketFifo_Create();
    for (int i = 0; i < kBystanders; i++) {
        aPacket* other = stamped(kOther);
        aPacketFifo_Put(fifo, other);
        aPacket_Destroy(&other);
    }
    std::vector<double> microseconds;
    microseconds.reserve(samples);
    std::thread consumer([&] {
        uint8_t wanted = kWanted;
        for (size_t i = 0; i < samples; i++) {
            aPacket* packet = aPacketFifo_AwaitFirst(fifo, fromAddress, &wanted, kWaitMs);
            const int64_t woke = nowNs();
            if (packet == nullptr) {
                fprintf(stderr, "consumer timed out\n");
                exit(1);
            }
            int64_t stamp = 0;
            memcpy(&stamp, packet->data, sizeof stamp);
            microseconds.push_back(static_cast<double>(woke - stamp) / 1000.0);
            aPacketFifo_Put(ack, packet);
            aPacket_Destroy(&packet);
        }
    });
    for (size_t i = 0; i < samples; i++) {
        // Let the consumer go back to sleep first, as a real reply would.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        aPacket* packet = stamped(kWanted);
        aPacketFifo_Put(fifo, packet);
        aPacket_Destroy(&packet);
        aPacket* done = aPacketFifo_Await(ack, kWaitMs);
        aPacket_Destroy(&done);
    }
    consumer.join();
    std::vector<double> sorted = microseconds;
    std::sort(sorted.begin(), sorted.end());
    printf("AwaitFirst put-to-wake latency over %zu packets (%d non-matching packets queued):\n", samples,
           kBystanders);
    printf("  median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", percentile(sorted, 0.5),
           percentile(sorted, 0.9), percentile(sorted, 0.99), sorted.back());
    aPacketFifo_Destroy(&fifo);
    aPacketFifo_Destroy(&ack);
}

// Streaming: the producer keeps up to kWindow packets in flight; the consumer
// takes them with AwaitFirst and acknowledges each window.
void throughput(size_t packets)
{
    aPacketFifoId fifo = aPacketFifo_Create();
    aPacketFifoId ack = aPacketFifo_Create();
    const auto start = Clock::now();
    std::thread consumer([&] {
        uint8_t wanted = kWanted;
        for (size_t i = 1; i <= packets; i++) {
            aPacket* packet = aPacketFifo_AwaitFirst(fifo, fromAddress, &wanted, kWaitMs);
            if (packet == nullptr) {
                fprintf(stderr, "consumer timed out\n");
                exit(1);
            }
            if (i % kWindow == 0) {
                aPacketFifo_Put(ack, packet);
            }
            aPacket_Destroy(&packet);
        }
    });
    const uint8_t data[8] = {};
    aPacket* packet = aPacket_CreateWithData(kWanted, sizeof data, data);
    for (size_t i = 1; i <= packets; i++) {
        aPacketFifo_Put(fifo, packet);
        if (i % kWindow == 0 && i >= 2 * kWindow) {
            aPacket* done = aPacketFifo_Await(ack, kWaitMs); // the window before this one was taken
            aPacket_Destroy(&done);
        }
    }
    consumer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    aPacket_Destroy(&packet);
    printf("Throughput through one FIFO between two threads: %zu packets in %.3f s = %.0f packets/s\n", packets,
           seconds, static_cast<double>(packets) / seconds);
    aPacketFifo_Destroy(&fifo);
    aPacketFifo_Destroy(&ack);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t samples = argc > 1 ? strtoul(argv[1], nullptr, 10) : kDefaultSamples;
    const size_t packets = argc > 2 ? strtoul(argv[2], nullptr, 10) : kDefaultPackets;
    if (samples == 0 || packets == 0) {
        fprintf(stderr, "usage: %s [latency samples] [throughput packets]\n", argv[0]);
        return 2;
    }
    latency(samples);
    throughput(packets);
    return 0;
}
