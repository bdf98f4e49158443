// The libusb path of the USB device layer against emulated modules.
#include "EmulatedModule.h"

#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace fvtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using usbmock::BytePipe;
using usbmock::UrbStatus;

// Serial of the emulated module; SerialTextMustMatchExactly adds its lower-case twin to show the
// match is exact.
constexpr const char* kSerial = "0A1B2C3D";
// Short bounds for waits that are expected to time out.
constexpr uint32_t kQuietWaitMs = 200;
// Generous bound for waits that are expected to succeed.
constexpr uint32_t kArrivalWaitMs = 5000;

// Byte i is (i × 7 + 3) mod 256, e.g. 3, 10, 17 for i = 0, 1, 2; because 7 is odd the sequence
// repeats only every 256 bytes, so a lost, doubled or shifted chunk shows up.
std::vector<uint8_t> pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// pipe_ is handed to the emulated device and kept here, so a test can feed the IN endpoint and
// inspect what reached OUT; a test that opens several modules must replace pipe_ before each
// OpenModule.
class FvusbDevice : public EmulatedUsb {
protected:
    // Adds a module with a byte pipe and opens it through libusb.
    void OpenModule(uint16_t maxPacket = 512)
    {
        module_ = Add(ModuleSpec(kSerial, kModuleProduct, maxPacket), pipe_);
        device_.reset(fvusb_create_usb(FVUSB_KIND_LIBUSB));
        ASSERT_TRUE(device_);
        // Fatal assertions here return only from OpenModule, but gtest still marks the test
        // failed.
        ASSERT_EQ(fvusb_open_ferrovane_device(device_.get(), kSerial), aErrNone);
        ASSERT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_READY);
    }

    // Reads exactly n bytes, waiting at most kArrivalWaitMs for each batch.
    std::vector<uint8_t> ReadBytes(size_t n)
    {
        // Takes bytes one at a time; on aErrNotReady it waits for more input, and on any other
        // error or a wait that fails it records a failure and returns what it has, so the caller's
        // comparison shows how far it got.
        std::vector<uint8_t> bytes;
        while (bytes.size() < n) {
            uint8_t byte = 0;
            const aErr rc = fvusb_get_from_device(device_.get(), &byte);
            if (rc == aErrNone) {
                bytes.push_back(byte);
                continue;
            }
            if (rc != aErrNotReady || fvusb_wait_for_input(device_.get(), kArrivalWaitMs) != aErrNone) {
                ADD_FAILURE() << "read stopped after " << bytes.size() << " bytes: " << rc;
                break;
            }
        }
        return bytes;
    }

    std::shared_ptr<BytePipe> pipe_ = std::make_shared<BytePipe>();
    std::unique_ptr<usbmock::EmulatedUsbDevice> module_;
    fvusb_device_ptr device_;
};

// ---- Opening ---------------------------------------------------------------------------

TEST_F(FvusbDevice, OpensModuleBySerialAndClaimsItsInterface)
{
    OpenModule();
    // One claim on open, one release on close.
    EXPECT_EQ(module_->ClaimCount(), 1U);
    EXPECT_EQ(fvusb_close_ferrovane_device(device_.get()), aErrNone);
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_CLOSED);
    EXPECT_EQ(module_->ReleaseCount(), 1U);
    // Closed: transfers report the lost connection, closing again is refused.
    uint8_t byte = 0;
    // After close, transfers report aErrConnection and a second close gives aErrMode.
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrConnection);
    EXPECT_EQ(fvusb_write_to_device(device_.get(), &byte, 1), aErrConnection);
    EXPECT_EQ(fvusb_close_ferrovane_device(device_.get()), aErrMode);
    // And it can be opened again.
    EXPECT_EQ(fvusb_open_ferrovane_device(device_.get(), kSerial), aErrNone);
}

// Destroying an open device only closes it: closing the handle gives the
// interface up, so another record can claim the module at once.
TEST_F(FvusbDevice, DestroyClosesAnOpenModuleWithoutReleasingItsInterface)
{
    OpenModule();
    device_.reset();
    EXPECT_EQ(module_->ReleaseCount(), 0U);
    fvusb_device_ptr again(fvusb_create_usb(FVUSB_KIND_LIBUSB));
    EXPECT_EQ(fvusb_open_ferrovane_device(again.get(), kSerial), aErrNone);
    // Second claim comes from the new record, right after the first record was destroyed without a
    // release.
    EXPECT_EQ(module_->ClaimCount(), 2U);
}

TEST_F(FvusbDevice, SerialTextMustMatchExactly)
{
    auto lower = Add(ModuleSpec("0a1b2c3d"));
    // Same serial text but a product other than kModuleProduct, so it must not be taken for a
    // module.
    auto notModule = Add(ModuleSpec(kSerial, 0x8001));
    fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_LIBUSB));
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), kSerial), aErrNotFound);
    // A failed search leaves the record in CREATED, not CLOSED, since it was never opened.
    EXPECT_EQ(fvusb_get_state(device.get()), FVUSB_STATE_CREATED);
    EXPECT_EQ(lower->ClaimCount() + notModule->ClaimCount(), 0U);
    // The same text as the descriptor does open it.
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), "0a1b2c3d"), aErrNone);
    EXPECT_EQ(lower->ClaimCount(), 1U);
}

// Vendor interfaces a module can't be opened with: left closed, nothing claimed.
TEST_F(FvusbDevice, UnusableInterfaceGivesConfigurationErrorAndStaysClosed)
{
    struct Case {
        const char* what;
        void (*change)(usbmock::UsbDeviceSpec&);
    };
    const Case cases[] = {
        {"no bulk IN", [](usbmock::UsbDeviceSpec& s) { s.interfaces[0].endpoints.erase(s.interfaces[0].endpoints.begin()); }},
        {"no bulk OUT", [](usbmock::UsbDeviceSpec& s) { s.interfaces[0].endpoints.pop_back(); }},
        {"OUT is isochronous", [](usbmock::UsbDeviceSpec& s) { s.interfaces[0].endpoints[1].attributes = 0x01; }},
        {"other subclass", [](usbmock::UsbDeviceSpec& s) { s.interfaces[0].subclass = 0x89; }},
        {"zero packet size", [](usbmock::UsbDeviceSpec& s) { s.interfaces[0].endpoints[1].maxPacket = 0; }},
        {"truncated configuration", [](usbmock::UsbDeviceSpec& s) {
             auto raw = s.Descriptors();
             raw.resize(18 + 9 + 5); // device, configuration header, part of an interface
             s.rawDescriptors = raw;
         }},
        {"interface descriptor of length 0", [](usbmock::UsbDeviceSpec& s) {
             auto raw = s.Descriptors();
             // Offset 27 is the first byte, the length field, of the interface descriptor that
             // follows the 18-byte device and 9-byte configuration descriptors.
             raw[18 + 9] = 0;
             s.rawDescriptors = raw;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usbmock::UsbDeviceSpec spec = ModuleSpec(kSerial);
        c.change(spec);
        auto module = Add(spec);
        fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_LIBUSB));
        EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), kSerial), aErrConfiguration);
        EXPECT_EQ(fvusb_get_state(device.get()), FVUSB_STATE_CLOSED);
        EXPECT_EQ(module->ClaimCount(), 0U);
        uint8_t byte = 0;
        // A write on a record that failed to open reports the lost connection.
        EXPECT_EQ(fvusb_write_to_device(device.get(), &byte, 1), aErrConnection);
        device.reset();
        module.reset();
        Ferrovane_libusb_exit(); // the next case's host scans afresh
    }
}

TEST_F(FvusbDevice, RefusedClaimLeavesDeviceClosed)
{
    struct Case {
        int claimErrno;
        aErr expected;
    };
    // EBUSY and ENODEV both map to aErrBusy, EIO to aErrUnknown; every case leaves the record
    // CLOSED.
    for (const Case c : {Case{EBUSY, aErrBusy}, Case{ENODEV, aErrBusy}, Case{EIO, aErrUnknown}}) {
        SCOPED_TRACE(c.claimErrno);
        auto module = Add(ModuleSpec(kSerial));
        module->SetClaimErrno(c.claimErrno);
        fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_LIBUSB));
        EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), kSerial), c.expected);
        EXPECT_EQ(fvusb_get_state(device.get()), FVUSB_STATE_CLOSED);
        device.reset();
        module.reset();
        Ferrovane_libusb_exit();
    }
}

TEST_F(FvusbDevice, DeviceVanishingWhileOpeningGivesErrorNotCrash)
{
    auto module = Add(ModuleSpec(kSerial));
    module->UnplugOnStringRequest(3);
    fvusb_device_ptr device(fvusb_create_usb(FVUSB_KIND_LIBUSB));
    // The module disappearing during open is reported as aErrNotFound; the test asks only that the
    // record is not READY.
    EXPECT_EQ(fvusb_open_ferrovane_device(device.get(), kSerial), aErrNotFound);
    EXPECT_NE(fvusb_get_state(device.get()), FVUSB_STATE_READY);
}

// ---- Writing -------------------------------------------------------------------------------

TEST_F(FvusbDevice, WritesInPacketSizedChunksNeverExactly512)
{
    struct Case {
        uint16_t maxPacket;
        size_t length;
        std::vector<size_t> chunks;
    };
    // With 512-byte packets every chunk is at most 511 bytes, e.g. 1024 goes out as 511 + 511 + 2
    // and 512 as 511 + 1; with 64-byte packets full 64-byte chunks are used, 130 as 64 + 64 + 2.
    const Case cases[] = {
        {512, 1024, {511, 511, 2}},
        {512, 512, {511, 1}},
        {512, 100, {100}},
        {64, 130, {64, 64, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // A new pipe per case keeps OutChunks to this case's writes; it must be set before
        // OpenModule, which hands pipe_ to the device.
        pipe_ = std::make_shared<BytePipe>();
        OpenModule(c.maxPacket);
        const auto bytes = pattern(c.length);
        EXPECT_EQ(fvusb_write_to_device(device_.get(), bytes.data(), bytes.size()), aErrNone);
        EXPECT_EQ(pipe_->OutChunks(), c.chunks);
        EXPECT_EQ(pipe_->Out(), bytes);
        device_.reset();
        module_.reset();
        Ferrovane_libusb_exit();
    }
}

TEST_F(FvusbDevice, ZeroLengthWriteSendsNothing)
{
    OpenModule();
    // Null data with length 0 is accepted and sends no chunk at all.
    EXPECT_EQ(fvusb_write_to_device(device_.get(), nullptr, 0), aErrNone);
    EXPECT_TRUE(pipe_->OutChunks().empty());
}

TEST_F(FvusbDevice, TimedOutChunkIsNotSentTwice)
{
    OpenModule();
    pipe_->HoldOut(1, 100); // takes 100 bytes of the first chunk, then times out
    const auto bytes = pattern(700);
    EXPECT_EQ(fvusb_write_to_device(device_.get(), bytes.data(), bytes.size()), aErrNone);
    // The 100 bytes the device took before timing out are not sent again, so OUT holds exactly the
    // 700 bytes once; the timeout adds nothing to the error count.
    EXPECT_EQ(pipe_->Out(), bytes);
    EXPECT_EQ(fvusb_get_error_count(device_.get()), 0);
}

TEST_F(FvusbDevice, StalledOutEndpointIsClearedAndWriteCompletes)
{
    OpenModule();
    pipe_->FailOut(2, UrbStatus::Stall);
    const auto bytes = pattern(40);
    EXPECT_EQ(fvusb_write_to_device(device_.get(), bytes.data(), bytes.size()), aErrNone);
    // Each of the two stalls is cleared before the chunk is retried, so all 40 bytes arrive.
    EXPECT_EQ(pipe_->ClearHaltCount(), 2U);
    EXPECT_EQ(pipe_->Out(), bytes);
}

TEST_F(FvusbDevice, DeviceThatTakesNothingEndsWriteWithinBound)
{
    OpenModule();
    // The device takes no bytes, so every chunk attempt times out.
    pipe_->HoldOut(1000, 0);
    const auto bytes = pattern(40);
    const auto start = Clock::now();
    EXPECT_EQ(fvusb_write_to_device(device_.get(), bytes.data(), bytes.size()), aErrWrite);
    // Ten chunks of 50 ms at most, with room for a slow machine.
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    // The write gives up with aErrWrite after FVUSB_MAX_WRITE_FAILURES attempts, and the timeouts
    // leave the device READY.
    EXPECT_EQ(pipe_->OutChunks().size(), FVUSB_MAX_WRITE_FAILURES);
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_READY);
}

// ---- Reading -------------------------------------------------------------------------------

TEST_F(FvusbDevice, ReadsBytesInOrderAcrossTransfers)
{
    OpenModule();
    const auto bytes = pattern(3000); // more than one 1024-byte transfer
    pipe_->PushIn(bytes);
    EXPECT_EQ(ReadBytes(bytes.size()), bytes);
    uint8_t byte = 0;
    // Once all 3000 bytes are read, nothing is left.
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrNotReady);
}

TEST_F(FvusbDevice, QuietInEndpointGivesNotReadyAfterItsTimeOut)
{
    OpenModule();
    uint8_t byte = 0;
    // With nothing buffered, a read returns aErrNotReady at once instead of blocking.
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrNotReady);
    const auto start = Clock::now();
    EXPECT_EQ(fvusb_wait_for_input(device_.get(), kQuietWaitMs), aErrNotReady);
    const auto waited = Clock::now() - start;
    // The wait lasts at least its timeout and returns aErrNotReady when nothing arrives.
    EXPECT_GE(waited, milliseconds(kQuietWaitMs));
    EXPECT_LT(waited, milliseconds(kQuietWaitMs + kArrivalWaitMs));
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrNotReady);
    // A byte that comes later is still delivered.
    pipe_->PushIn({0x5A});
    EXPECT_EQ(ReadBytes(1), std::vector<uint8_t>{0x5A});
}

TEST_F(FvusbDevice, StalledInEndpointIsClearedAndReadingGoesOn)
{
    OpenModule();
    pipe_->FailIn(1, UrbStatus::Stall);
    // The stalled transfer is cleared and reported as aErrNotReady, not as an error, and is not
    // counted.
    EXPECT_EQ(fvusb_wait_for_input(device_.get(), kArrivalWaitMs), aErrNotReady);
    EXPECT_EQ(pipe_->ClearHaltCount(), 1U);
    EXPECT_EQ(fvusb_get_error_count(device_.get()), 0);
    pipe_->PushIn({1, 2, 3});
    EXPECT_EQ(ReadBytes(3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FvusbDevice, FloodedInEndpointIsReadInOrderWithBoundedWork)
{
    OpenModule();
    // In flood mode the device keeps sending counting bytes, so byte i must equal i mod 256.
    pipe_->SetFlood(true);
    const auto bytes = ReadBytes(5000);
    ASSERT_EQ(bytes.size(), 5000U);
    for (size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
    }
    // A write still gets through while the device keeps sending.
    const auto out = pattern(10);
    EXPECT_EQ(fvusb_write_to_device(device_.get(), out.data(), out.size()), aErrNone);
    // Write and close still succeed while the device keeps sending.
    EXPECT_EQ(fvusb_close_ferrovane_device(device_.get()), aErrNone);
}

// The stream's two threads: one reads while the other writes.
TEST_F(FvusbDevice, ReaderAndWriterThreadsShareTheDevice)
{
    OpenModule();
    // In echo mode every byte written to OUT comes back on IN.
    pipe_->SetEcho(true);
    const auto bytes = pattern(20000);
    // Starts as aErrUnknown so a writer that never ran fails the check; the thread sets it to
    // aErrNone before writing.
    aErr writeResult = aErrUnknown;
    std::thread writer([&] {
        constexpr size_t kPiece = 700;
        writeResult = aErrNone;
        // 20000 bytes in 700-byte pieces: 28 full pieces and a last one of 400; the loop stops at
        // the first failing write.
        for (size_t at = 0; at < bytes.size() && writeResult == aErrNone; at += kPiece) {
            writeResult = fvusb_write_to_device(device_.get(), bytes.data() + at, std::min(kPiece, bytes.size() - at));
        }
    });
    const auto echoed = ReadBytes(bytes.size());
    // join before reading writeResult so the writer's last result is visible.
    writer.join();
    EXPECT_EQ(writeResult, aErrNone);
    EXPECT_EQ(echoed, bytes);
}

// ---- Counted failures ------------------------------------------------------------------------

// Reads until the next transfer outcome (not "nothing yet").
aErr readOutcome(fvusb_device* device)
{
    return fvusb_wait_for_input(device, kArrivalWaitMs);
}

TEST_F(FvusbDevice, FifthCountedFailureInARowFailsTheDevice)
{
    OpenModule();
    pipe_->FailIn(5, UrbStatus::Error);
    // One fewer than the limit: each failure raises the count by one and leaves the device READY.
    for (unsigned i = 1; i < FVUSB_MAX_COUNTED_FAILURES; ++i) {
        EXPECT_EQ(readOutcome(device_.get()), aErrNotReady) << i;
        EXPECT_EQ(fvusb_get_error_count(device_.get()), i);
        EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_READY);
    }
    // The failure that reaches the limit gives aErrIO and fails the device.
    EXPECT_EQ(readOutcome(device_.get()), aErrIO);
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_FAILED);
    // Failed: every transfer call now fails, even with data waiting.
    pipe_->PushIn({7});
    uint8_t byte = 0;
    EXPECT_EQ(fvusb_get_from_device(device_.get(), &byte), aErrIO);
    EXPECT_EQ(fvusb_write_to_device(device_.get(), &byte, 1), aErrIO);
    // Opening again brings it back (the failed claim is released first).
    EXPECT_EQ(fvusb_open_ferrovane_device(device_.get(), kSerial), aErrNone);
    EXPECT_EQ(module_->ReleaseCount(), 1U);
    EXPECT_EQ(module_->ClaimCount(), 2U);
    EXPECT_EQ(ReadBytes(1), std::vector<uint8_t>{7});
}

TEST_F(FvusbDevice, SuccessInBetweenResetsTheFailureCount)
{
    OpenModule();
    pipe_->FailIn(4, UrbStatus::Error);
    for (unsigned i = 1; i < FVUSB_MAX_COUNTED_FAILURES; ++i) {
        EXPECT_EQ(readOutcome(device_.get()), aErrNotReady);
    }
    EXPECT_EQ(fvusb_get_error_count(device_.get()), 4);
    pipe_->PushIn({9});
    EXPECT_EQ(ReadBytes(1), std::vector<uint8_t>{9});
    // A successful read clears the count of 4.
    EXPECT_EQ(fvusb_get_error_count(device_.get()), 0);
    pipe_->FailIn(4, UrbStatus::Overflow);
    for (unsigned i = 1; i < FVUSB_MAX_COUNTED_FAILURES; ++i) {
        EXPECT_EQ(readOutcome(device_.get()), aErrNotReady);
    }
    // The four overflows start from 0, so the device is still READY; without the reset they would
    // make eight in a row.
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_READY);
}

// Failures count only while they come in a row: any call that ends without
// one, even one that moved nothing, starts the count again.
TEST_F(FvusbDevice, CallWithoutCountedFailureResetsTheCount)
{
    OpenModule();
    const auto bytes = pattern(10);
    struct Case {
        const char* what;
        aErr (*call)(fvusb_device*, const std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"idle read", [](fvusb_device* d, const std::vector<uint8_t>&) { return fvusb_wait_for_input(d, kQuietWaitMs); }},
        {"read with nothing yet", [](fvusb_device* d, const std::vector<uint8_t>&) {
             uint8_t byte = 0;
             return fvusb_get_from_device(d, &byte);
         }},
        {"empty write", [](fvusb_device* d, const std::vector<uint8_t>&) { return fvusb_write_to_device(d, nullptr, 0); }},
        {"write", [](fvusb_device* d, const std::vector<uint8_t>& b) { return fvusb_write_to_device(d, b.data(), b.size()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two failed reads bring the count to 2 before each call under test.
        pipe_->FailIn(2, UrbStatus::Error);
        EXPECT_EQ(readOutcome(device_.get()), aErrNotReady);
        EXPECT_EQ(readOutcome(device_.get()), aErrNotReady);
        ASSERT_EQ(fvusb_get_error_count(device_.get()), 2);
        const aErr rc = c.call(device_.get(), bytes);
        // Each call may return aErrNone or aErrNotReady; either way it ends without a counted
        // failure and must clear the count.
        EXPECT_TRUE(rc == aErrNone || rc == aErrNotReady) << rc;
        EXPECT_EQ(fvusb_get_error_count(device_.get()), 0);
    }
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_READY);
}

TEST_F(FvusbDevice, HaltThatCannotBeClearedIsCounted)
{
    OpenModule();
    // The retried chunk goes through, but the halt cannot be cleared.
    pipe_->SetClearHaltFails(true);
    pipe_->FailOut(1, UrbStatus::Stall);
    const auto bytes = pattern(10);
    // The retried chunk goes through, but the failed clear is still counted.
    EXPECT_EQ(fvusb_write_to_device(device_.get(), bytes.data(), bytes.size()), aErrNone);
    EXPECT_EQ(fvusb_get_error_count(device_.get()), 1);
    EXPECT_EQ(pipe_->Out(), bytes);
}

TEST_F(FvusbDevice, VanishedDeviceEndsInFailedStateWithinBoundedCalls)
{
    OpenModule();
    module_->Unplug();
    const auto bytes = pattern(10);
    aErr rc = aErrNone;
    unsigned calls = 0;
    const auto start = Clock::now();
    // Writes and reads alternate; at most twice the failure limit of calls is allowed to reach
    // FAILED.
    while (fvusb_get_state(device_.get()) != FVUSB_STATE_FAILED && calls < 2 * FVUSB_MAX_COUNTED_FAILURES) {
        rc = (calls % 2 == 0) ? fvusb_write_to_device(device_.get(), bytes.data(), bytes.size())
                              : readOutcome(device_.get());
        ++calls;
    }
    // The call that fails the device returns aErrIO, and it must happen within kArrivalWaitMs.
    EXPECT_EQ(rc, aErrIO);
    EXPECT_EQ(fvusb_get_state(device_.get()), FVUSB_STATE_FAILED);
    EXPECT_LT(Clock::now() - start, milliseconds(kArrivalWaitMs));
    // A failed device can still be closed.
    EXPECT_EQ(fvusb_close_ferrovane_device(device_.get()), aErrNone);
}

} // namespace
} // namespace fvtest
