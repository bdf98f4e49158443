// Link benchmark over TCP loopback, in one run on one machine:
//  - round trip of a UEI get through the link (Module + SystemClass) against
//    a raw ping-pong of the same request and reply bytes over a TCP loopback
//    socket (no library), both answered by the same module thread and
//    measured in alternating blocks: median and p99;
//  - UEI gets per second, one after the other;
//  - CPU time of this process while it holds one idle, synchronised link.
// Prints figures; asserts nothing.
//
// Usage: link_bench [round trips] [idle seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ferrovane/EntityClass.h"
#include "raw_socket.h"

using namespace Halcyrix::Ferrovane;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 2;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kModel = 0x1B;
constexpr size_t kDefaultTrips = 20000;
constexpr size_t kBlock = 500; // round trips per block of each measurement
constexpr unsigned kDefaultIdleSeconds = 10;
constexpr int kPollMs = 1000;
// The exchange both measurements move: a get of the system model.
constexpr uint8_t kRequest[] = {kModule, 3, kSystem, kModelOption | 0x40, 0x20};
constexpr uint8_t kReply[] = {kModule, 4, kSystem, kModelOption, 0x00, kModel};

// A minimal module on a TCP listener: answers Sync requests with its
// address and the model get with kReply; ignores everything else. One thread
// serves every connection, the link's and the raw ping-pong's, in the same
// way, so both measurements pay the same on the module's side and meet the
// same placement of threads on CPUs.
class BenchModule {
public:
    BenchModule()
    {
        listener_ = bench::ListenLoopback(&port_);
        if (listener_ < 0) {
            perror("listen");
            exit(1);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BenchModule()
    {
        stop_ = true;
        thread_.join();
        for (const Connection& c : connections_) {
            close(c.fd);
        }
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    struct Connection {
        int fd;
        std::vector<uint8_t> pending;
    };

    // Answers what arrived; false when the peer is gone.
    static bool serve(Connection& c)
    {
        uint8_t buffer[4096];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (n < 0) {
            return true;
        }
        c.pending.insert(c.pending.end(), buffer, buffer + n);
        std::vector<uint8_t> out;
        size_t at = 0;
        while (c.pending.size() - at >= 2 && c.pending.size() - at >= 2u + c.pending[at + 1]) {
            const uint8_t* p = c.pending.data() + at;
            if (p[0] == 0xAD) {
                out.insert(out.end(), {kModule, 0});
            } else if (p[0] == kModule && p[1] == 3 && p[2] == kSystem && p[3] == (kModelOption | 0x40)) {
                out.insert(out.end(), kReply, kReply + sizeof kReply);
            }
            at += 2u + p[1];
        }
        c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(at));
        return out.empty() || bench::SendAll(c.fd, out.data(), out.size());
    }

    void run()
    {
        std::vector<pollfd> entries;
        while (!stop_) {
            entries.assign(1, pollfd{listener_, POLLIN, 0});
            for (const Connection& c : connections_) {
                entries.push_back(pollfd{c.fd, POLLIN, 0});
            }
            if (poll(entries.data(), entries.size(), kPollMs) <= 0) {
                continue;
            }
            for (size_t i = connections_.size(); i-- > 0;) {
                if (entries[i + 1].revents != 0 && !serve(connections_[i])) {
                    close(connections_[i].fd);
                    connections_.erase(connections_.begin() + static_cast<long>(i));
                }
            }
            if (entries[0].revents != 0) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    bench::NoDelay(fd);
                    connections_.push_back(Connection{fd, {}});
                }
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Connection> connections_; // the serving thread's own
};

double percentile(const std::vector<double>& sorted, double p)
{
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[index];
}

void report(const char* what, std::vector<double>& us)
{
    std::sort(us.begin(), us.end());
    printf("%-44s median %7.1f us   p99 %7.1f us   (%zu round trips)\n", what, percentile(us, 0.5),
           percentile(us, 0.99), us.size());
}

// The same bytes over a plain TCP loopback socket to the same module
// thread, sent and received here with blocking calls (no library).
class RawPingPong {
public:
    explicit RawPingPong(uint16_t port) : fd_(bench::ConnectLoopback(port))
    {
        if (fd_ < 0) {
            perror("connect");
            exit(1);
        }
    }
    ~RawPingPong() { close(fd_); }
    void trip()
    {
        uint8_t reply[sizeof kReply];
        if (!bench::SendAll(fd_, kRequest, sizeof kRequest) || !bench::ReceiveAll(fd_, reply, sizeof reply)) {
            fprintf(stderr, "raw ping-pong failed\n");
            exit(1);
        }
    }

private:
    int fd_ = -1;
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t trips = argc > 1 ? strtoul(argv[1], nullptr, 10) : kDefaultTrips;
    const unsigned idleSeconds = argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : kDefaultIdleSeconds;
    if (trips == 0) {
        fprintf(stderr, "usage: %s [round trips] [idle seconds]\n", argv[0]);
        return 2;
    }
    aStream_EnableSocketDiagnostics(false);
    BenchModule peer;
    Module module(kModule, false, 0);
    aRelayConfig config = aRelayConfig_Default();
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x42;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = peer.port();
    if (module.connectFromSpec(spec) != aErrNone) {
        fprintf(stderr, "no link to the bench module\n");
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);

    // Warm-up, then the measured gets.
    uint8_t model = 0;
    for (size_t i = 0; i < std::min<size_t>(trips / 10 + 1, 1000); i++) {
        system.getModel(&model);
    }
    // The two measurements alternate in blocks, so that both meet the same
    // conditions (load, where the scheduler puts the threads) over the run.
    RawPingPong raw(peer.port());
    std::vector<double> linkUs;
    std::vector<double> rawUs;
    linkUs.reserve(trips);
    rawUs.reserve(trips);
    double linkSeconds = 0;
    for (size_t done = 0; done < trips;) {
        const size_t block = std::min(kBlock, trips - done);
        const auto start = Clock::now();
        for (size_t i = 0; i < block; i++) {
            const auto t0 = Clock::now();
            if (system.getModel(&model) != aErrNone || model != kModel) {
                fprintf(stderr, "UEI get failed at %zu\n", done + i);
                return 1;
            }
            linkUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        linkSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (size_t i = 0; i < block; i++) {
            const auto t0 = Clock::now();
            raw.trip();
            rawUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        done += block;
    }

    report("UEI get through the link (TCP loopback):", linkUs);
    report("Raw ping-pong, same bytes (TCP loopback):", rawUs);
    const double linkMedian = percentile(linkUs, 0.5);
    const double rawMedian = percentile(rawUs, 0.5);
    printf("Link median / raw median: %.2fx (goal: within 2x)\n", linkMedian / rawMedian);
    printf("UEI gets per second, one after the other: %.0f\n", static_cast<double>(trips) / linkSeconds);

    if (idleSeconds > 0) {
        aLink_Sync(module.getLink()->linkId());
        const double cpu0 = cpuSeconds();
        const auto idle0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const double wall = std::chrono::duration<double>(Clock::now() - idle0).count();
        const double cpu = cpuSeconds() - cpu0;
        printf("Idle synchronised link (status %d): %.4f s CPU in %.1f s = %.3f%% of one core (goal: under 1%%)\n",
               module.getStatus(), cpu, wall, 100.0 * cpu / wall);
    }
    return 0;
}
