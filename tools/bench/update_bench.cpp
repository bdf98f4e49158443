// Firmware-phase throughput over TCP loopback, in one run, against a virtual
// module already running its loader (1 MiB image by default), for one or
// more write block sizes (256 by default, the virtual module's own):
//  - bound: one 26-byte DATA packet per raw round trip (no library: a plain
//    TCP socket to the same virtual module, blocking send and receive);
//    SUM and WRITE, which empty the module's write block, are left out;
//  - the standard path: PREPARE, then DATA packets, SUM and WRITE per write
//    block (UpdaterEntity::FirmwareTransfer), through the library;
//  - the byte-array path (-m): one option-10 array per write block, with
//    and without pooled packets on the link.
// Beside each figure, the ceiling that the number of exchanges per write
// block sets when every exchange costs one raw round trip.
// Prints figures; asserts nothing.
//
// With --gadget the module is a USB gadget through the kernel (vmodule's
// FunctionFS transport; root, in the guest of tools/kernel-usb/vm-run), the
// library reaches it over USB, and the bound is a raw libusb round trip to
// the same gadget (bulk OUT, then bulk IN until the reply).
//
// Usage: update_bench [--gadget] [KiB [write block ...]]
#include <libusb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UpdaterEntity.h"
#include "raw_socket.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

using namespace Halcyrix::Ferrovane;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDefaultKiB = 1024;
constexpr uint32_t kAddress = 0x00010000;
constexpr uint16_t kDefaultWriteBlock = 256;
constexpr uint8_t kModuleAddress = 2;
constexpr uint8_t kUpgrade = 0x5F;

// A virtual module in its loader on a fresh TCP port. Every measurement of
// one write block size talks to the same module (one serving thread), one
// connection after the other.
struct Rig {
    std::unique_ptr<vmodule::VirtualModule> module;
    std::unique_ptr<vmodule::TcpModule> tcp;
    std::unique_ptr<vmodule::GadgetModule> gadget;
    std::unique_ptr<Module> host;
    uint32_t serial = 0;
    bool usb = false;

    bool Start(uint16_t writeBlock)
    {
        if (usb) {
            return StartGadget(writeBlock);
        }
        vmodule::ModuleState state;
        state.running = vmodule::Running::Loader;
        state.writeBlockSize = writeBlock;
        serial = state.serial;
        module = std::make_unique<vmodule::VirtualModule>(state);
        module->SetHeartbeatInterval(std::chrono::milliseconds(0));
        tcp = std::make_unique<vmodule::TcpModule>(*module, "127.0.0.1", 0);
        std::string error;
        if (!tcp->Start(error)) {
            std::fprintf(stderr, "update_bench: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    bool StartGadget(uint16_t writeBlock)
    {
        vmodule::ModuleState state;
        state.running = vmodule::Running::Loader;
        state.writeBlockSize = writeBlock;
        serial = state.serial;
        module = std::make_unique<vmodule::VirtualModule>(state);
        module->SetHeartbeatInterval(std::chrono::milliseconds(0));
        gadget = std::make_unique<vmodule::GadgetModule>(*module, "fvbench" + std::to_string(writeBlock));
        std::string error;
        if (!gadget->Start(error)) {
            std::fprintf(stderr, "update_bench: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    // A link through the library.
    bool Connect()
    {
        if (usb) {
            linkSpec spec{};
            spec.type = USB;
            spec.serialNumber = serial;
            spec.t.usb.usbId = serial;
            // The host enumerates the gadget in its own time: try for a while.
            for (int attempt = 0; attempt < 100; ++attempt) {
                host = std::make_unique<Module>(kModuleAddress, uint8_t(0));
                if (host->connectFromSpec(spec) == aErrNone) {
                    return true;
                }
                host.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        }
        host = std::make_unique<Module>(kModuleAddress, uint8_t(0));
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0;
        config.fallback = 0;
        host->setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = serial;
        spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.t.ip.ipPort = tcp->Port();
        return host->connectFromSpec(spec) == aErrNone;
    }

    void Disconnect()
    {
        if (host) {
            host->disconnect();
            host.reset();
        }
    }
};

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A plain TCP connection to the module: packets out, replies in, no library.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) : fd_(bench::ConnectLoopback(port))
    {
        const timeval bound{2, 0}; // a module that stops answering ends the run
        ok_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
    }
    ~RawConnection()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return ok_; }

    // Sends one upgrade request and reads packets until the reply that
    // starts with 0x5F, step; its data bytes land in reply.
    bool exchange(const uint8_t* data, uint8_t size, uint8_t step, std::vector<uint8_t>& reply)
    {
        uint8_t wire[2 + 255] = {kModuleAddress, size};
        std::copy(data, data + size, wire + 2);
        if (!bench::SendAll(fd_, wire, 2u + size)) {
            return false;
        }
        for (;;) {
            uint8_t header[2];
            if (!bench::ReceiveAll(fd_, header, 2)) {
                return false;
            }
            reply.resize(header[1]);
            if (!bench::ReceiveAll(fd_, reply.data(), reply.size())) {
                return false;
            }
            if (reply.size() >= 2 && reply[0] == kUpgrade && reply[1] == step) {
                return true;
            }
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The module's vendor interface through libusb alone: packets out on bulk
// OUT, replies read from bulk IN (a 1024-byte read, as the library reads).
class RawUsbConnection {
public:
    explicit RawUsbConnection(uint32_t serial)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", serial);
        if (libusb_init(&context_) != 0) {
            return;
        }
        // The host enumerates the gadget in its own time: look for a while.
        for (int attempt = 0; attempt < 100 && handle_ == nullptr; ++attempt) {
            libusb_device** list = nullptr;
            const ssize_t n = libusb_get_device_list(context_, &list);
            for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
                libusb_device_descriptor d{};
                libusb_device_handle* h = nullptr;
                if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vmodule::GadgetModule::kVendor ||
                    libusb_open(list[i], &h) != 0) {
                    continue;
                }
                unsigned char got[64] = {};
                if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, got, sizeof got) > 0 &&
                    std::string(reinterpret_cast<char*>(got)) == text && libusb_claim_interface(h, 0) == 0) {
                    handle_ = h;
                } else {
                    libusb_close(h);
                }
            }
            libusb_free_device_list(list, 1);
            if (handle_ == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    ~RawUsbConnection()
    {
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (context_ != nullptr) {
            libusb_exit(context_);
        }
    }
    bool ok() const { return handle_ != nullptr; }

    bool exchange(const uint8_t* data, uint8_t size, uint8_t step, std::vector<uint8_t>& reply)
    {
        uint8_t wire[2 + 255] = {kModuleAddress, size};
        std::copy(data, data + size, wire + 2);
        int sent = 0;
        if (libusb_bulk_transfer(handle_, kOut, wire, 2 + size, &sent, 1000) != 0 || sent != 2 + size) {
            return false;
        }
        for (int reads = 0; reads < 100;) {
            // Whole packets in what has arrived.
            while (stream_.size() >= 2 && stream_.size() >= 2u + stream_[1]) {
                reply.assign(stream_.begin() + 2, stream_.begin() + 2 + stream_[1]);
                stream_.erase(stream_.begin(), stream_.begin() + 2 + stream_[1]);
                if (reply.size() >= 2 && reply[0] == kUpgrade && reply[1] == step) {
                    return true;
                }
            }
            uint8_t in[1024];
            int got = 0;
            const int rc = libusb_bulk_transfer(handle_, kIn, in, sizeof in, &got, 1000);
            if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
                return false;
            }
            reads += got == 0 ? 1 : 0;
            stream_.insert(stream_.end(), in, in + got);
        }
        return false;
    }

private:
    static constexpr unsigned char kOut = 0x02;
    static constexpr unsigned char kIn = 0x81;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::vector<uint8_t> stream_;
};

// Bytes per second of bare DATA round trips on a raw connection.
template <typename Raw>
double BoundOn(Rig& rig, Raw& raw, size_t bytes);

double Bound(Rig& rig, size_t bytes)
{
    if (rig.usb) {
        RawUsbConnection raw(rig.serial);
        return BoundOn(rig, raw, bytes);
    }
    RawConnection raw(rig.tcp->Port());
    return BoundOn(rig, raw, bytes);
}

template <typename Raw>
double BoundOn(Rig& rig, Raw& raw, size_t bytes)
{
    const uint16_t writeBlock = rig.module->State().writeBlockSize;
    std::vector<uint8_t> reply;
    const uint8_t prepare[] = {kUpgrade, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00};
    if (!raw.ok() || !raw.exchange(prepare, sizeof prepare, 0x07, reply)) {
        std::fprintf(stderr, "update_bench: no raw connection to the module\n");
        return 0;
    }
    uint8_t data[2 + UpdaterEntity::DATA_CHUNK] = {kUpgrade, 0x01};
    const size_t packets = bytes / UpdaterEntity::DATA_CHUNK;
    const size_t perBlock = writeBlock / UpdaterEntity::DATA_CHUNK;
    double timed = 0;
    size_t sent = 0;
    while (sent < packets) {
        const auto started = Clock::now();
        size_t inBlock = 0;
        for (; inBlock < perBlock && sent < packets; ++inBlock, ++sent) {
            if (!raw.exchange(data, sizeof data, 0x01, reply) || reply.size() < 3 ||
                reply[2] != UpdaterEntity::DATA_CHUNK) {
                std::fprintf(stderr, "update_bench: DATA round trip failed\n");
                return 0;
            }
        }
        timed += Seconds(started);
        // Empty the module's write block (not timed).
        const unsigned n = unsigned(inBlock * UpdaterEntity::DATA_CHUNK);
        const uint8_t sum[] = {kUpgrade, 0x04};
        const uint8_t write[] = {kUpgrade, 0x05, uint8_t(n >> 8), uint8_t(n)};
        if (!raw.exchange(sum, sizeof sum, 0x07, reply) || !raw.exchange(write, sizeof write, 0x07, reply)) {
            std::fprintf(stderr, "update_bench: SUM or WRITE failed\n");
            return 0;
        }
    }
    return double(sent * UpdaterEntity::DATA_CHUNK) / timed;
}

double Transfer(Rig& rig, bool byteArray, bool pooled, const std::vector<uint8_t>& block, bool& ok)
{
    UpdaterEntity entity;
    entity.init(rig.host.get(), 0, true, false);
    rig.host->getLink()->enablePooledPackets(false);
    if (byteArray && entity.CheckUEIDataSupport() == aErrNone && pooled) {
        entity.CheckPooledPacketsSupport();
    }
    NullEvents events;
    const auto started = Clock::now();
    unsigned short blockSize = 0;
    aErr err = entity.TransferPrepare(block.data(), unsigned(block.size()), 0, blockSize);
    if (err == aErrNone) {
        err = entity.FirmwareTransfer(block.data(), unsigned(block.size()), blockSize, events);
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
    bool usb = false;
    if (argc > 1 && std::string(argv[1]) == "--gadget") {
        usb = true;
        --argc;
        ++argv;
    }
    const size_t kib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : kDefaultKiB;
    const size_t bytes = (kib > 0 ? kib : kDefaultKiB) * 1024;
    std::vector<uint16_t> writeBlocks;
    for (int i = 2; i < argc; ++i) {
        const unsigned long n = std::strtoul(argv[i], nullptr, 10);
        if (n < UpdaterEntity::DATA_CHUNK || n > 0xFFFF) {
            std::fprintf(stderr, "usage: %s [KiB [write block ...]] (write blocks of %u to 65535 bytes)\n", argv[0],
                         UpdaterEntity::DATA_CHUNK);
            return 2;
        }
        writeBlocks.push_back(uint16_t(n));
    }
    if (writeBlocks.empty()) {
        writeBlocks.push_back(kDefaultWriteBlock);
    }
    std::vector<uint8_t> block(UpdaterEntity::ADDRESS_BYTES + bytes);
    block[1] = uint8_t(kAddress >> 16);
    uint32_t x = 1;
    for (size_t i = UpdaterEntity::ADDRESS_BYTES; i < block.size(); ++i) {
        x = x * 1103515245u + 12345u;
        block[i] = uint8_t(x >> 16);
    }

    bool allOk = true;
    std::printf("update_bench: %zu KiB firmware block over %s\n", kib,
                usb ? "the kernel's USB stack (FunctionFS gadget)" : "TCP loopback");
    for (const uint16_t writeBlock : writeBlocks) {
        // The bound before and after the transfers; the better one counts.
        Rig rig;
        rig.usb = usb;
        if (!rig.Start(writeBlock)) {
            return 1;
        }
        const double boundBefore = Bound(rig, bytes);
        bool standardOk = false;
        bool arrayOk = false;
        bool unpooledOk = false;
        double standard = 0;
        double array = 0;
        double unpooled = 0;
        if (rig.Connect()) {
            standard = Transfer(rig, false, false, block, standardOk);
            array = Transfer(rig, true, true, block, arrayOk);
            unpooled = Transfer(rig, true, false, block, unpooledOk);
        } else {
            std::fprintf(stderr, "update_bench: no link to the module\n");
        }
        rig.Disconnect();
        const double boundAfter = Bound(rig, bytes);
        const double bound = std::max(boundBefore, boundAfter);
        allOk = allOk && bound > 0 && standardOk && arrayOk && unpooledOk;

        // Exchanges per write block: DATA packets (the last one maybe short),
        // SUM and WRITE; the byte array, SUM and WRITE.
        const double dataPerBlock = double((writeBlock + UpdaterEntity::DATA_CHUNK - 1) / UpdaterEntity::DATA_CHUNK);
        const double boundPerBlock = double(writeBlock) / UpdaterEntity::DATA_CHUNK;
        const double standardCeiling = boundPerBlock / (dataPerBlock + 2);
        const double arrayCeiling = (dataPerBlock + 2) / 3;
        std::printf("  write block %u bytes\n", writeBlock);
        std::printf("    bound (one 26-byte DATA per raw round trip): %8.1f KiB/s  (before %.1f, after %.1f)\n",
                    bound / 1024, boundBefore / 1024, boundAfter / 1024);
        std::printf("    standard path:                   %8.1f KiB/s  (%3.0f%% of the bound; exchanges allow %.0f%%)%s\n",
                    standard / 1024, bound > 0 ? 100 * standard / bound : 0.0, 100 * standardCeiling,
                    standardOk ? "" : "  FAILED");
        std::printf("    byte array, pooled packets (-m): %8.1f KiB/s  (%.1fx the standard path; exchanges allow %.1fx)%s\n",
                    array / 1024, standard > 0 ? array / standard : 0.0, arrayCeiling, arrayOk ? "" : "  FAILED");
        std::printf("    byte array, packets one by one:  %8.1f KiB/s  (%.1fx the standard path)%s\n", unpooled / 1024,
                    standard > 0 ? unpooled / standard : 0.0, unpooledOk ? "" : "  FAILED");
    }
    return allOk ? 0 : 1;
}
