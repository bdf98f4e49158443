// A virtual module on the emulated USB bus, seen through libusb itself (not
// the device-link library): its identity, bulk traffic, and the link
// actions of restarts, unplugging and a module held by another program.
#include "ModuleHost.h"
#include "WaitUntil.h"

#include "usbmock/Testbed.h"
#include "vmodule/Transports.h"

#include <libusb.h>

#include <atomic>
#include <thread>

namespace vmtest {
namespace {

using namespace std::chrono_literals;
using vmodule::Faults;
using vmodule::ModuleState;
using vmodule::UsbModule;
using vmodule::VirtualModule;

// Timeout for each bulk transfer made by Opened::Send and Receive. It keeps an idle read short, so
// Receive's default of ten reads gives up after about two seconds on an empty endpoint.
constexpr unsigned kTransferMs = 200;

// What ListDevices records of one device: the IDs from its device descriptor, its serial string
// (empty when the device cannot be opened or read), and the class codes and endpoint addresses of
// alternate setting 0 of interface 0.
struct Seen {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string serial;
    uint8_t interfaceClass = 0, subclass = 0, protocol = 0;
    std::vector<uint8_t> endpoints;
};

// Every device on the bus, through a fresh libusb context (which scans anew).
std::vector<Seen> ListDevices()
{
    std::vector<Seen> seen;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return seen;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor device{};
        libusb_get_device_descriptor(list[i], &device);
        Seen s;
        s.vendor = device.idVendor;
        s.product = device.idProduct;
        libusb_device_handle* handle = nullptr;
        // Reading the serial needs an open handle. A device that cannot be opened is still listed,
        // with an empty serial.
        if (libusb_open(list[i], &handle) == 0) {
            unsigned char text[64] = {};
            if (libusb_get_string_descriptor_ascii(handle, device.iSerialNumber, text, sizeof text) > 0) {
                s.serial = reinterpret_cast<char*>(text);
            }
            libusb_close(handle);
        }
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(list[i], 0, &config) == 0) {
            // A configuration without interfaces or alternate settings leaves the class codes at
            // zero and the endpoint list empty.
            if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
                const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
                s.interfaceClass = alt.bInterfaceClass;
                s.subclass = alt.bInterfaceSubClass;
                s.protocol = alt.bInterfaceProtocol;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    s.endpoints.push_back(alt.endpoint[e].bEndpointAddress);
                }
            }
            libusb_free_config_descriptor(config);
        }
        seen.push_back(s);
    }
    // A negative count is a libusb error, and then there is no list to free. The 1 also drops the
    // list's references to the devices.
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    return seen;
}

// Polls with WaitUntil. Each try goes through ListDevices and so a fresh context, which lets a
// device that left and came back be found by its serial.
bool ListedWithin(const std::string& serial, std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&serial] {
            for (const Seen& s : ListDevices()) {
                if (s.serial == serial) {
                    return true;
                }
            }
            return false;
        },
        limit);
}

// A host that opened the module by its serial number.
class Opened {
public:
    // Opens the first device with the module's vendor ID whose serial string matches, then claims
    // interface 0. With no match, handle_ stays null and claim keeps LIBUSB_ERROR_NOT_FOUND. A
    // failed claim keeps the handle open and leaves its error in claim for the test to check.
    explicit Opened(const std::string& serial)
    {
        libusb_init(&context_);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < count && handle_ == nullptr; ++i) {
            libusb_device_descriptor device{};
            libusb_get_device_descriptor(list[i], &device);
            libusb_device_handle* handle = nullptr;
            if (device.idVendor != UsbModule::kVendor || libusb_open(list[i], &handle) != 0) {
                continue;
            }
            unsigned char text[64] = {};
            libusb_get_string_descriptor_ascii(handle, device.iSerialNumber, text, sizeof text);
            if (serial == reinterpret_cast<char*>(text)) {
                handle_ = handle;
            } else {
                libusb_close(handle);
            }
        }
        if (count >= 0) {
            libusb_free_device_list(list, 1);
        }
        if (handle_ != nullptr) {
            claim = libusb_claim_interface(handle_, 0);
        }
    }
    // Releases the interface only if the claim succeeded, and closes the handle before the context
    // is ended.
    ~Opened()
    {
        if (handle_ != nullptr) {
            if (claim == 0) {
                libusb_release_interface(handle_, 0);
            }
            libusb_close(handle_);
        }
        libusb_exit(context_);
    }
    // True only when a device was found and its interface claimed.
    bool Ok() const { return handle_ != nullptr && claim == 0; }

    // Sends a copy because libusb_bulk_transfer takes a non-const buffer. Returns the libusb
    // status, not the number of bytes sent.
    int Send(const Bytes& bytes)
    {
        int sent = 0;
        Bytes copy = bytes;
        return libusb_bulk_transfer(handle_, UsbModule::kOutEndpoint, copy.data(), static_cast<int>(copy.size()), &sent,
                                    kTransferMs);
    }
    // Up to count bytes from bulk IN, within a bounded number of reads.
    Bytes Receive(size_t count, int reads = 10)
    {
        Bytes out;
        // A timeout uses up one read, so an endpoint that sends nothing yields an empty result
        // once the reads run out. Bytes from a read that failed are still appended.
        for (int i = 0; i < reads && out.size() < count; ++i) {
            unsigned char buffer[512];
            int got = 0;
            lastRead = libusb_bulk_transfer(handle_, UsbModule::kInEndpoint, buffer, sizeof buffer, &got, kTransferMs);
            out.insert(out.end(), buffer, buffer + got);
            // Any error other than a timeout, such as a device that is gone, ends the loop at
            // once. lastRead keeps that status for the test.
            if (lastRead != 0 && lastRead != LIBUSB_ERROR_TIMEOUT) {
                break;
            }
        }
        return out;
    }

    // One bulk IN transfer, as a reader thread makes it.
    int Read(unsigned char* buffer, int length, int& got, unsigned timeoutMs)
    {
        return libusb_bulk_transfer(handle_, UsbModule::kInEndpoint, buffer, length, &got, timeoutMs);
    }

    // Public so tests can read the claim result. Starts as NOT_FOUND, so a host that found no
    // device reports that.
    int claim = LIBUSB_ERROR_NOT_FOUND;
    int lastRead = 0;

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

class UsbTransport : public ::testing::Test {
protected:
    void SetUp() override { usbmock::RequireMockEnvironment(); }
    // Builds the virtual module with the parsed faults, no heartbeat and a 300 ms quiet time, then
    // puts it on the testbed's bus. An ASSERT here returns only from Start, so after a failure
    // usb_ may be unset.
    void Start(ModuleState state = {}, const std::string& faults = "")
    {
        Faults parsed;
        std::string error;
        ASSERT_TRUE(parsed.Parse(faults, error)) << error;
        module_ = std::make_unique<VirtualModule>(state, parsed, "", log_.log);
        module_->SetHeartbeatInterval(0ms);
        module_->SetQuietTime(300ms);
        usb_ = std::make_unique<UsbModule>(*module_, testbed_);
        ASSERT_TRUE(usb_->Start(error)) << error;
    }
    void TearDown() override
    {
        // The USB side goes first because it was built on *module_.
        usb_.reset();
        module_.reset();
    }

    usbmock::Testbed testbed_;
    CapturedLog log_;
    std::unique_ptr<VirtualModule> module_;
    std::unique_ptr<UsbModule> usb_;
};

TEST_F(UsbTransport, AppearsWithTheModulesUsbIdentity)
{
    ModuleState state;
    state.serial = 0x0A1B2C3D;
    state.model = 0x13;
    Start(state);
    const std::vector<Seen> seen = ListDevices();
    // Exactly one device, the module, is on the testbed's bus.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].vendor, 0x24FF);
    // The product ID is the model widened to 16 bits, and the serial string is the 32-bit serial
    // as eight uppercase hex digits.
    EXPECT_EQ(seen[0].product, 0x0013);
    EXPECT_EQ(seen[0].serial, "0A1B2C3D");
    EXPECT_EQ(seen[0].interfaceClass, 0xFF);
    EXPECT_EQ(seen[0].subclass, 0x88);
    EXPECT_EQ(seen[0].protocol, 0x10);
    EXPECT_EQ(seen[0].endpoints, (std::vector<uint8_t>{0x81, 0x02}));
}

TEST_F(UsbTransport, AnswersOverTheBulkEndpoints)
{
    Start();
    Opened host("40F5849A");
    ASSERT_TRUE(host.Ok());
    ASSERT_EQ(host.Send({0xAD, 0x00, 0xAD, 0x00, 0x02, 0x03, 0x03, 0x48, 0x20}), 0);
    EXPECT_EQ(host.Receive(10), (Bytes{0x02, 0x00, 0x02, 0x00, 0x02, 0x04, 0x03, 0x08, 0x00, 0x13}));
}

TEST_F(UsbTransport, AModuleHeldElsewhereCannotBeClaimed)
{
    Start({}, "busy");
    Opened host("40F5849A");
    // With the "busy" fault, the device opens but claiming its interface fails with
    // LIBUSB_ERROR_BUSY.
    EXPECT_EQ(host.claim, LIBUSB_ERROR_BUSY);
}

TEST_F(UsbTransport, LoadRemovesTheDeviceAndTheLoaderReturnsUnderTheDefaultSerial)
{
    Start({}, "default-serial");
    {
        Opened host("40F5849A");
        ASSERT_TRUE(host.Ok());
        ASSERT_EQ(host.Send({0x02, 0x02, 0x5F, 0x02}), 0);
        EXPECT_EQ(host.Receive(4), (Bytes{0x02, 0x02, 0x5F, 0x02})) << "the reply is read before the drop";
        EXPECT_TRUE(WaitUntil([this] { return !usb_->Present(); }, 2s));
    }
    EXPECT_TRUE(ListedWithin("BFFEEBDE", 3000ms));
    Opened loader("BFFEEBDE");
    ASSERT_TRUE(loader.Ok());
    ASSERT_EQ(loader.Send({0x02, 0x03, 0x03, 0x49, 0x20}), 0);
    // The last four reply bytes carry the serial BFFEEBDE that the loader is listed under.
    EXPECT_EQ(loader.Receive(9), (Bytes{0x02, 0x07, 0x03, 0x09, 0x00, 0xBF, 0xFE, 0xEB, 0xDE}));
}

TEST_F(UsbTransport, ARestartEndsTheTransfersOfAHostThatKeepsReading)
{
    // Like the device-link library's reader: one read after another, giving
    // up after five failures in a row.
    Start();
    Opened host("40F5849A");
    ASSERT_TRUE(host.Ok());
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::atomic<int> lastError{0};
    Bytes received;
    std::thread reader([&] {
        int failures = 0;
        reading = true;
        // A success or a timeout resets the count, so only five errors in a row end the loop.
        while (failures < 5) {
            unsigned char buffer[1024];
            int got = 0;
            const int rc = host.Read(buffer, sizeof buffer, got, 1000);
            received.insert(received.end(), buffer, buffer + got);
            if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
                failures = 0;
            } else {
                ++failures;
                lastError = rc;
            }
        }
        done = true;
    });
    // Waiting until the reader has started makes sure the reset's reply is taken by its transfers.
    ASSERT_TRUE(WaitUntil([&] { return reading.load(); })); // the reader reads from here on
    ASSERT_EQ(host.Send({0x02, 0x03, 0x03, 0x8B, 0x20}), 0); // system reset
    if (!WaitUntil([&] { return done.load(); }, 5s)) {
        ADD_FAILURE() << "the reader's transfer never ended";
        // A reader still stuck in a transfer cannot be joined, and destroying a joinable
        // std::thread would terminate. _Exit ends the process without that.
        std::_Exit(1); // it cannot be joined
    }
    reader.join();
    EXPECT_EQ(received, (Bytes{0x02, 0x03, 0x03, 0xCB, 0x00})) << "the reply came before the drop";
    // A transfer cut by the drop may end as an I/O error or as no device.
    EXPECT_TRUE(lastError == LIBUSB_ERROR_IO || lastError == LIBUSB_ERROR_NO_DEVICE) << lastError;
    EXPECT_TRUE(ListedWithin("40F5849A", 3000ms)) << "back after the quiet time";
}

TEST_F(UsbTransport, UnplugRemovesTheDeviceForGood)
{
    ModuleState state;
    state.running = vmodule::Running::Loader;
    // With "unplug-after=1", the first packet received pulls the module out for good.
    Start(state, "unplug-after=1");
    Opened host("40F5849A");
    ASSERT_TRUE(host.Ok());
    const int sent = host.Send({0x02, 0x03, 0x5F, 0x01, 0x11});
    EXPECT_TRUE(sent == LIBUSB_ERROR_IO || sent == LIBUSB_ERROR_NO_DEVICE) << "pulled out by this packet: " << sent;
    // Five reads at most, each ending in an error or timeout, give back nothing.
    EXPECT_TRUE(host.Receive(1, 5).empty());
    EXPECT_NE(host.lastRead, 0) << "reads fail once the device is gone";
    EXPECT_TRUE(WaitUntil([this] { return !usb_->Present(); }, 2s)) << "the device goes";
    // ... and stays away past the quiet time after which a restarting module is back.
    EXPECT_FALSE(ListedWithin("40F5849A", 700ms)) << "no device answers under its serial number";
    EXPECT_FALSE(usb_->Present());
}

} // namespace
} // namespace vmtest
