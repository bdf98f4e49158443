// The USB device layer without emulation: the module identity test, argument
// checks, the driver-node path over a pseudo-terminal linked at a node path
// in a private directory, and enumeration on this host's own USB bus.
#include "ferrovane/aDiscovery.h"
#include "ferrovane/aStream.h"
#include "ferrovane/fvusb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kSerial = 0x0A1B2C3D;
constexpr const char* kSerialText = "0A1B2C3D";
constexpr uint32_t kQuietWaitMs = 100;
constexpr uint32_t kArrivalWaitMs = 5000;

// Expects that only vendor 0x24FF with a product below 0x8000 is a module. The pairs sit on each
// side of the 0x7FFF/0x8000 edge, and a neighbouring vendor 0x24FE is checked as well.
TEST(FvusbIdentity, VendorAndProductDecide)
{
    struct Case {
        uint16_t vendor;
        uint16_t product;
        bool module;
    };
    const Case cases[] = {
        {0x24FF, 0x0001, true}, {0x24FF, 0x0000, true},  {0x24FF, 0x7FFF, true},
        {0x24FF, 0x8000, false}, {0x24FF, 0x8001, false}, {0x24FF, 0xFFFF, false},
        {0x24FE, 0x0001, false}, {0x0000, 0x0001, false},
    };
    for (const Case& c : cases) {
        // std::hex makes a failure print the pair in hexadecimal, for example "24ff:8000".
        EXPECT_EQ(is_ferrovane_device(c.vendor, c.product), c.module) << std::hex << c.vendor << ":" << c.product;
    }
}

// A null device is refused with aErrParam and does not crash. Destroying through a pointer that
// already holds null gives aErrNone, and a null device reports FVUSB_STATE_NONE.
TEST(FvusbArguments, NullAndUnknownAreRefusedNotCrashed)
{
    uint8_t byte = 0;
    EXPECT_EQ(fvusb_open_ferrovane_device(nullptr, kSerialText), aErrParam);
    EXPECT_EQ(fvusb_write_to_device(nullptr, &byte, 1), aErrParam);
    EXPECT_EQ(fvusb_get_from_device(nullptr, &byte), aErrParam);
    EXPECT_EQ(fvusb_wait_for_input(nullptr, 0), aErrParam);
    EXPECT_EQ(fvusb_close_ferrovane_device(nullptr), aErrParam);
    EXPECT_EQ(fvusb_destroy(nullptr), aErrParam);
    fvusb_device* none = nullptr;
    EXPECT_EQ(fvusb_destroy(&none), aErrNone);
    EXPECT_EQ(fvusb_get_state(nullptr), FVUSB_STATE_NONE);

    fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_LIBUSB));
    ASSERT_TRUE(device);
    EXPECT_EQ(fvusb_get_state(device.get()), FVUSB_STATE_CREATED);
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), nullptr), aErrParam);
    // A serial text of exactly FVUSB_SERIAL_SIZE characters is refused, so accepted text must be
    // shorter than that size.
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), std::string(FVUSB_SERIAL_SIZE, 'A').c_str()), aErrParam);
    EXPECT_EQ(fvusb_write_to_device(device.get(), nullptr, 1), aErrParam);
    EXPECT_EQ(fvusb_get_from_device(device.get(), nullptr), aErrParam);
    // Not opened yet.
    EXPECT_EQ(fvusb_get_from_device(device.get(), &byte), aErrNotReady);
    EXPECT_EQ(fvusb_write_to_device(device.get(), &byte, 1), aErrNotReady);
    // For the libusb kind, closing a device that was never opened is aErrMode. The driver-node
    // kind answers aErrNone to the same call, as checked further down.
    EXPECT_EQ(fvusb_close_ferrovane_device(device.get()), aErrMode);

    // Kind 7 names no backend. Creation still returns a device, but open, write, read and close
    // all answer aErrMode.
    fvusb_device_ptr unknown(fvusb_create_usb(7));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(fvusb_open_ferrovane_device(unknown.get(), kSerialText), aErrMode);
    EXPECT_EQ(fvusb_write_to_device(unknown.get(), &byte, 1), aErrMode);
    EXPECT_EQ(fvusb_get_from_device(unknown.get(), &byte), aErrMode);
    EXPECT_EQ(fvusb_close_ferrovane_device(unknown.get()), aErrMode);
}

// ---- Driver node over a pseudo-terminal ------------------------------------------------

class DriverNode : public ::testing::Test {
protected:
    // Builds the fake driver node: a private directory holding a link named after the serial that
    // points at the slave side of a pseudo-terminal. The library's node lookup is then redirected
    // to that directory.
    void SetUp() override
    {
        char templ[] = "/tmp/fvusb-node-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so templ then holds the directory's real name.
        ASSERT_NE(mkdtemp(templ), nullptr);
        directory_ = templ;
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        // The driver node is a byte pipe: no line discipline in the way.
        termios raw{};
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
        char name[256] = {};
        ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
        // The slave descriptor is only needed to set raw mode and learn its name. The library
        // reopens the terminal through the link, and the test keeps the master end.
        close(slave);
        // The adjacent literals "/" and FVUSB_NODE_PREFIX join at compile time, so the macro must
        // be a string literal. For example, /tmp/fvusb-node-abc123/ followed by the prefix and
        // 0A1B2C3D.
        nodePath_ = directory_ + "/" FVUSB_NODE_PREFIX + kSerialText;
        ASSERT_EQ(symlink(name, nodePath_.c_str()), 0);
        fvusb_test_set_node_directory(directory_.c_str());
    }

    // The device is reset first, so the library lets go of the node before the master is closed
    // and the directory override is cleared. rmdir succeeds only once the link has been unlinked.
    void TearDown() override
    {
        device_.reset();
        fvusb_test_set_node_directory(nullptr);
        if (master_ >= 0) {
            close(master_);
        }
        unlink(nodePath_.c_str());
        rmdir(directory_.c_str());
    }

    void OpenNode()
    {
        device_.reset(fvusb_create_usb(FVUSB_KIND_DRIVER_NODE));
        ASSERT_TRUE(device_);
        ASSERT_EQ(fvusb_open_ferrovane_device(device_.get(), kSerialText), aErrNone);
        ASSERT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_READY);
    }

    // Gathers bytes until n have arrived or the deadline passes. It stops early on a poll timeout,
    // an error or end of file. Each poll may wait the full kArrivalWaitMs, so the total can run
    // past the deadline by one wait. A short result shows up as a mismatch in the caller's
    // comparison.
    std::vector<uint8_t> ReadFromMaster(size_t n)
    {
        std::vector<uint8_t> bytes;
        const auto deadline = Clock::now() + milliseconds(kArrivalWaitMs);
        while (bytes.size() < n && Clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, kArrivalWaitMs) <= 0) {
                break;
            }
            uint8_t buffer[256];
            const ssize_t got = read(master_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

    std::string directory_;
    std::string nodePath_;
    // -1 means already closed. The hang-up test sets it after closing, so TearDown does not close
    // the master a second time.
    int master_ = -1;
    fvusb_device_ptr device_;
};

TEST_F(DriverNode, InstalledOnlyForTheModuleWhoseNodeExists)
{
    EXPECT_TRUE(fvusb_is_kernel_driver_installed(kSerial));
    // A serial one above the linked one has no node.
    EXPECT_FALSE(fvusb_is_kernel_driver_installed(0x0A1B2C3E));
    // With the override cleared, lookups go back to the default node directory.
    fvusb_test_set_node_directory(nullptr);
    EXPECT_FALSE(fvusb_is_kernel_driver_installed(kSerial)); // the real /dev has none
}

TEST_F(DriverNode, MovesBytesBothWays)
{
    OpenNode();
    // 3000 bytes holding i mod 256 cycle through every byte value. That is more than one 256-byte
    // read, so ReadFromMaster has to loop.
    std::vector<uint8_t> out(3000);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(fvusb_write_to_device(device_.get(), out.data(), out.size()), aErrNone);
    EXPECT_EQ(ReadFromMaster(out.size()), out);

    // 0x0A and 0x0D come back unchanged only because the terminal is raw; a line discipline could
    // translate them.
    const std::vector<uint8_t> in = {0x00, 0x11, 0xFF, 0x0A, 0x0D};
    ASSERT_EQ(write(master_, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    std::vector<uint8_t> got;
    // Reads one byte at a time. On aErrNotReady it waits for input and tries again; any other
    // code, or a failed wait, ends the loop with a failure.
    while (got.size() < in.size()) {
        uint8_t byte = 0;
        const aErr rc = fvusb_get_from_device(device_.get(), &byte);
        if (rc == aErrNone) {
            got.push_back(byte);
        } else if (rc != aErrNotReady || fvusb_wait_for_input(device_.get(), kArrivalWaitMs) != aErrNone) {
            ADD_FAILURE() << rc;
            break;
        }
    }
    EXPECT_EQ(got, in);
}

// A USB stream prefers the module's driver node when one exists.
TEST_F(DriverNode, UsbStreamUsesTheNodeWhenItExists)
{
    // No OpenNode here: the stream is made from the numeric serial alone, so bytes reaching the
    // master show that it picked the node.
    aStreamRef stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    const std::vector<uint8_t> out = {0x04, 0x02, 0x00, 0x02};
    EXPECT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone);
    EXPECT_EQ(ReadFromMaster(out.size()), out);

    const std::vector<uint8_t> in = {0x04, 0x00};
    ASSERT_EQ(write(master_, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ASSERT_EQ(aStream_WaitReadable(stream, kArrivalWaitMs), aErrNone);
    std::vector<uint8_t> got(in.size());
    EXPECT_EQ(aStream_Read(stream, got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, in);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(DriverNode, QuietNodeGivesNotReadyAfterTheWait)
{
    OpenNode();
    uint8_t byte = 0;
    // An empty node answers at once with aErrNotReady. The wait gives the same code, but only
    // after the full quiet time has passed.
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrNotReady);
    const auto start = Clock::now();
    EXPECT_EQ(fvusb_wait_for_input(device_.get(), kQuietWaitMs), aErrNotReady);
    EXPECT_GE(Clock::now() - start, milliseconds(kQuietWaitMs));
}

TEST_F(DriverNode, HangUpGivesIOErrorWithoutWaitingOut)
{
    OpenNode();
    // Closing the master hangs up the terminal. The wait must then fail with aErrIO well before
    // its timeout, and reads and writes fail with aErrIO too.
    close(master_);
    master_ = -1;
    const auto start = Clock::now();
    EXPECT_EQ(fvusb_wait_for_input(device_.get(), kArrivalWaitMs), aErrIO);
    EXPECT_LT(Clock::now() - start, milliseconds(kArrivalWaitMs));
    uint8_t byte = 0;
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrIO);
    EXPECT_EQ(fvusb_write_to_device(device_.get(), &byte, 1), aErrIO);
}

TEST_F(DriverNode, CloseEndsTheNodeAndLaterClosesAreHarmless)
{
    OpenNode();
    EXPECT_EQ(fvusb_close_ferrovane_device(device_.get()), aErrNone);
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_CLOSED);
    uint8_t byte = 0;
    // Once closed, input and output are aErrMode, not aErrIO.
    EXPECT_EQ(fvusb_write_to_device(device_.get(), &byte, 1), aErrMode);
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrMode);
    // Nothing is left to close: harmless.
    EXPECT_EQ(fvusb_close_ferrovane_device(device_.get()), aErrNone);
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_CLOSED);
    // Closing a driver-node device that was never opened is also aErrNone and leaves it in
    // FVUSB_STATE_CREATED.
    fvusb_device_ptr unopened(fvusb_create_usb(FVUSB_KIND_DRIVER_NODE));
    EXPECT_EQ(fvusb_close_ferrovane_device(unopened.get()), aErrNone);
    EXPECT_EQ(fvusb_get_state(unopened.get()), FVUSB_STATE_CREATED);
}

TEST_F(DriverNode, SerialTextMustBeEightHexDigitsAndNodeMustExist)
{
    fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_DRIVER_NODE));
    // Refused before any lookup: empty text, 7 and 9 digits, path pieces, a slash and a non-hex
    // 'G'.
    for (const char* text : {"", "0A1B2C3", "0A1B2C3D0", "../../x", "0A1B2C3/", "0A1B2C3G"}) {
        EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), text), aErrParam) << text;
    }
    // Well-formed text whose node is missing gives aErrIO. The failed open leaves the device
    // CLOSED, not CREATED.
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), "0A1B2C3E"), aErrIO); // no such node
    EXPECT_EQ(fvusb_get_state(device.get()), FVUSB_STATE_CLOSED);
}

// ---- This host's own USB bus ----------------------------------------------------------------

bool countAll(const linkSpec*, bool* found, void* reference)
{
    *found = true;
    // Counts every module offered and marks each one found. Returning true keeps enumeration
    // going.
    ++*static_cast<unsigned*>(reference);
    return true;
}

TEST(HostUsb, EnumerationWithoutUsbBusIsEmptyAndQuick)
{
    // With a USB bus present, the test only prints the count and time, then skips the empty-bus
    // checks.
    const bool hasUsbBus = access("/sys/bus/usb", F_OK) == 0;
    unsigned calls = 0;
    const auto start = Clock::now();
    const uint8_t found = aDiscovery_EnumerateModules(USB, countAll, &calls, 0);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    // Because countAll marks every call as found, the returned count must equal the number of
    // calls.
    EXPECT_EQ(found, static_cast<uint8_t>(calls));
    printf("USB enumeration on this host: %u module(s) in %lld us\n", calls,
           static_cast<long long>(elapsed.count()));
    if (hasUsbBus) {
        GTEST_SKIP() << "this host has a USB bus";
    }
    EXPECT_EQ(calls, 0U);
    EXPECT_EQ(aDiscovery_FindFirstModule(USB, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindModule(USB, kSerial, 0), nullptr);
    fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_LIBUSB));
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), kSerialText), aErrNotFound);
    // Ending and re-creating the context works any number of times.
    Ferrovane_libusb_exit();
    Ferrovane_libusb_exit();
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, countAll, &calls, 0), 0);
}

} // namespace
