// Router scan benchmark over TCP loopback, in one run on one machine: the
// time of the listing's scan of a routing module's I2C bus (125 addresses,
// the router's own excepted, a few of them answering and queried) against
// the raw round trip of one I2C probe: the same request and reply bytes over
// a plain socket to the same virtual router, without the library.
// Prints figures; asserts nothing.
//
// Usage: router_scan_bench [scans] [raw probes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "UpdaterDiscovery.h"
#include "ferrovane/EntityClass.h"
#include "raw_socket.h"
#include "vmodule/Transports.h"

using Halcyrix::Ferrovane::Module;
using Halcyrix::Ferrovane::SystemClass;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRouter = 2;
constexpr uint8_t kEmptyAddress = 100; // nobody on the bus there
constexpr uint8_t kBusAddresses[] = {4, 60, 200};
constexpr int kDefaultScans = 5;
constexpr int kDefaultProbes = 2000;
constexpr int kPollMs = 1000;
// An I2C write of two zero bytes to kEmptyAddress and the router's refusal
// (not acknowledged), as wire packets: address, size, data.
constexpr uint8_t kProbe[] = {kRouter, 7, 8, 0, kEmptyAddress, 2, 3, 0, 0};
constexpr size_t kReplySize = 7;
// Even addresses 2 to 252 without the router's own.
constexpr int kScannedAddresses = (ROUTER_SCAN_LAST - ROUTER_SCAN_FIRST) / 2 + 1 - 1;

class NullDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double Percentile99(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double UsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Reads packets until the probe's reply; other packets (heartbeats) are
// skipped. False on a closed socket or a second without input.
bool AwaitProbeReply(int fd)
{
    uint8_t packet[2 + 32];
    for (;;) {
        size_t have = 0;
        size_t need = 2;
        while (have < need) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, kPollMs) <= 0) {
                return false;
            }
            const ssize_t n = recv(fd, packet + have, need - have, 0);
            if (n <= 0) {
                return false;
            }
            have += size_t(n);
            if (have == 2) {
                need = 2 + packet[1];
            }
        }
        if (have == kReplySize && packet[2] == 8 && packet[4] == kEmptyAddress) {
            return true;
        }
    }
}

std::vector<double> RawProbes(uint16_t port, int count)
{
    std::vector<double> samples;
    const int fd = bench::ConnectLoopback(port);
    if (fd < 0) {
        perror("connect");
        return samples;
    }
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (send(fd, kProbe, sizeof kProbe, MSG_NOSIGNAL) != ssize_t(sizeof kProbe) || !AwaitProbeReply(fd)) {
            std::fprintf(stderr, "raw probe %d got no reply\n", i);
            break;
        }
        samples.push_back(UsSince(start));
    }
    close(fd);
    return samples;
}

} // namespace

int main(int argc, char** argv)
{
    const int scans = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultScans;
    const int probes = argc > 2 ? std::max(1, atoi(argv[2])) : kDefaultProbes;

    auto log = std::make_shared<vmodule::PacketLog>();
    vmodule::ModuleState state;
    state.serial = 0xD272031D;
    state.address = kRouter;
    state.router = kRouter;
    vmodule::VirtualModule router(state, {}, "", log);
    for (uint8_t address : kBusAddresses) {
        vmodule::ModuleState bus;
        bus.serial = 0x21810000u + address;
        bus.address = address;
        router.AddBusModule(bus);
    }
    vmodule::TcpModule tcp(router, "127.0.0.1", 0);
    std::string error;
    if (!tcp.Start(error)) {
        std::fprintf(stderr, "virtual router: %s\n", error.c_str());
        return 1;
    }

    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = state.serial;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = tcp.Port();
    NullDisplay display;
    std::vector<double> scanUs;
    std::vector<double> probeUs;
    size_t found = 0;
    {
        Module module(kRouter, 0);
        if (_disableEther(module, display) != aErrNone || module.connectFromSpec(spec) != aErrNone) {
            std::fprintf(stderr, "cannot connect to the virtual router\n");
            return 1;
        }
        SystemClass system;
        system.init(&module, 0);
        if (system.routeToMe(1) != aErrNone) {
            std::fprintf(stderr, "routeToMe refused\n");
            return 1;
        }
        for (int i = 0; i < scans; ++i) {
            const auto start = Clock::now();
            found = _scan_router_bus(module, spec, state.serial, TCPIP, display).size();
            scanUs.push_back(UsSince(start));
        }
        // The probes alone, through the library: 125 writes to an empty address.
        Halcyrix::Ferrovane::I2CClass i2c;
        i2c.init(&module, 0);
        i2c.setSpeed(ROUTER_SCAN_SPEED);
        const uint8_t zeros[2] = {0, 0};
        for (int i = 0; i < scans; ++i) {
            const auto start = Clock::now();
            for (int a = 0; a < kScannedAddresses; ++a) {
                i2c.write(kEmptyAddress, sizeof zeros, zeros);
            }
            probeUs.push_back(UsSince(start));
        }
        system.routeToMe(0);
        module.disconnect();
    }
    // The virtual router serves one connection at a time: let it see the
    // library's go before the raw socket connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<double> rawUs = RawProbes(tcp.Port(), probes);

    const double scan = Median(scanUs);
    const double raw = Median(rawUs);
    const int addresses = kScannedAddresses;
    std::printf("router scan over TCP loopback, %d scans, %zu modules found on the bus\n", scans, found);
    std::printf("  scan of %d addresses, median:     %10.1f us (%.1f us per address)\n", addresses, scan,
                scan / addresses);
    std::printf("  %d probes alone, library, median: %10.1f us (%.1f us per probe)\n", addresses,
                Median(probeUs), Median(probeUs) / addresses);
    std::printf("  raw I2C probe round trip, median: %10.1f us, p99 %.1f us (%zu probes)\n", raw,
                Percentile99(rawUs), rawUs.size());
    if (raw > 0) {
        std::printf("  scan / (%d x raw probe):          %10.2f\n", addresses, scan / (addresses * raw));
    }
    return 0;
}
