// Firmware-phase throughput over TCP loopback, in one run, against a virtual
// module already running its loader (1 MiB image by default):
//  - bound: one 26-byte DATA packet per round trip, measured on the same
//    link and socket (DATA into a write block, SUM and WRITE only every
//    write block, so the module never runs out of room: their two round
//    trips per write block are left out of the bound);
//  - the standard path: PREPARE, then DATA packets, SUM and WRITE per write
//    block (UpdaterEntity::FirmwareTransfer);
//  - the byte-array path (-m): one option-10 array per write block, with
//    pooled packets on the link.
// Prints figures; asserts nothing.
//
// Usage: update_bench [KIB]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "UpdaterEntity.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

using namespace Halcyrix::Ferrovane;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDefaultKiB = 1024;
constexpr uint32_t kAddress = 0x00010000;
constexpr uint16_t kWriteBlock = 256;

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// A virtual module in its loader on a fresh TCP port, and a link to it.
struct Rig {
    std::unique_ptr<vmodule::VirtualModule> module;
    std::unique_ptr<vmodule::TcpModule> tcp;
    std::unique_ptr<Module> host;

    bool Start()
    {
        vmodule::ModuleState state;
        state.running = vmodule::Running::Loader;
        state.writeBlockSize = kWriteBlock;
        module = std::make_unique<vmodule::VirtualModule>(state);
        module->SetHeartbeatInterval(std::chrono::milliseconds(0));
        tcp = std::make_unique<vmodule::TcpModule>(*module, "127.0.0.1", 0);
        std::string error;
        if (!tcp->Start(error)) {
            std::fprintf(stderr, "update_bench: %s\n", error.c_str());
            return false;
        }
        host = std::make_unique<Module>(2, uint8_t(0));
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0;
        config.fallback = 0;
        host->setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = state.serial;
        spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.t.ip.ipPort = tcp->Port();
        return host->connectFromSpec(spec) == aErrNone;
    }
};

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Bytes per second of bare DATA round trips.
double Bound(Rig& rig, size_t bytes)
{
    Link* link = rig.host->getLink();
    const uint8_t address = rig.host->getModuleAddress();
    uint8_t prepare[6] = {0x03, 0x00, 0x00, 0x01, 0x00, 0x00};
    uint8_t reply[32];
    uint8_t size = 0;
    const uint8_t status[2] = {0x5F, 0x07};
    link->sendPacket(address, 0x5F, sizeof(prepare), prepare);
    size = 2;
    link->receivePacket(address, status, &size, reply, sizeof(reply));
    uint8_t data[27] = {0x01};
    const uint8_t match[2] = {0x5F, 0x01};
    const size_t packets = bytes / UpdaterEntity::DATA_CHUNK;
    const size_t perBlock = kWriteBlock / UpdaterEntity::DATA_CHUNK;
    double timed = 0;
    size_t sent = 0;
    while (sent < packets) {
        const auto started = Clock::now();
        size_t inBlock = 0;
        for (; inBlock < perBlock && sent < packets; ++inBlock, ++sent) {
            link->sendPacket(address, 0x5F, sizeof(data), data);
            size = 2;
            if (link->receivePacket(address, match, &size, reply, sizeof(reply)) != aErrNone || size < 3 ||
                reply[2] != UpdaterEntity::DATA_CHUNK) {
                std::fprintf(stderr, "update_bench: DATA round trip failed\n");
                return 0;
            }
        }
        timed += Seconds(started);
        // Empty the module's write block (not timed).
        const uint8_t sum[1] = {0x04};
        link->sendPacket(address, 0x5F, 1, sum);
        size = 2;
        link->receivePacket(address, status, &size, reply, sizeof(reply));
        const unsigned n = unsigned(inBlock * UpdaterEntity::DATA_CHUNK);
        const uint8_t write[3] = {0x05, uint8_t(n >> 8), uint8_t(n)};
        link->sendPacket(address, 0x5F, sizeof(write), write);
        size = 2;
        link->receivePacket(address, status, &size, reply, sizeof(reply));
    }
    return double(sent * UpdaterEntity::DATA_CHUNK) / timed;
}

double Transfer(bool byteArray, bool pooled, const std::vector<uint8_t>& block, bool& ok)
{
    Rig rig;
    ok = rig.Start();
    if (!ok) {
        return 0;
    }
    UpdaterEntity entity;
    entity.init(rig.host.get(), 0, true, false);
    if (byteArray && entity.CheckUEIDataSupport() == aErrNone && pooled) {
        entity.CheckPooledPacketsSupport();
    }
    QuietDisplay display;
    const auto started = Clock::now();
    unsigned short blockSize = 0;
    aErr err = entity.TransferPrepare(block.data(), unsigned(block.size()), 0, blockSize);
    if (err == aErrNone) {
        err = entity.FirmwareTransfer(block.data(), unsigned(block.size()), blockSize, display);
    }
    const double seconds = Seconds(started);
    ok = err == aErrNone && entity.usesUEIData() == byteArray;
    if (err != aErrNone) {
        std::fprintf(stderr, "update_bench: transfer failed: %s\n", aError_GetErrorText(err));
    }
    return double(block.size() - UpdaterEntity::ADDRESS_BYTES) / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t kib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : kDefaultKiB;
    const size_t bytes = (kib > 0 ? kib : kDefaultKiB) * 1024;
    std::vector<uint8_t> block(UpdaterEntity::ADDRESS_BYTES + bytes);
    block[1] = uint8_t(kAddress >> 16);
    uint32_t x = 1;
    for (size_t i = UpdaterEntity::ADDRESS_BYTES; i < block.size(); ++i) {
        x = x * 1103515245u + 12345u;
        block[i] = uint8_t(x >> 16);
    }

    Rig boundRig;
    if (!boundRig.Start()) {
        return 1;
    }
    const double bound = Bound(boundRig, bytes);
    bool standardOk = false;
    bool arrayOk = false;
    bool unpooledOk = false;
    const double standard = Transfer(false, false, block, standardOk);
    const double array = Transfer(true, true, block, arrayOk);
    const double unpooled = Transfer(true, false, block, unpooledOk);

    std::printf("update_bench: %zu KiB firmware block over TCP loopback, write block %u\n", kib, kWriteBlock);
    std::printf("  bound (one 26-byte DATA per round trip): %8.1f KiB/s\n", bound / 1024);
    std::printf("  standard path:                           %8.1f KiB/s  (%.0f%% of the bound)%s\n", standard / 1024,
                bound > 0 ? 100 * standard / bound : 0.0, standardOk ? "" : "  FAILED");
    std::printf("  byte-array path with pooled packets (-m): %7.1f KiB/s  (%.1fx the standard path)%s\n",
                array / 1024, standard > 0 ? array / standard : 0.0, arrayOk ? "" : "  FAILED");
    std::printf("  byte-array path, packets one by one:      %7.1f KiB/s  (%.1fx the standard path)%s\n",
                unpooled / 1024, standard > 0 ? unpooled / standard : 0.0, unpooledOk ? "" : "  FAILED");
    return standardOk && arrayOk && unpooledOk ? 0 : 1;
}
