// USB device layer: the process-wide libusb context, the module identity test
// and the fvusb_device record with its two ways to a module (kernel driver
// node or libusb).
#include "ferrovane/fvusb.h"

#include "Ferrovane-C_internal.h"
#include "ferrovane/aFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long closing waits for a cancelled IN transfer to come back.
constexpr unsigned kCancelTimeoutMs = 1000;
// Driver node writes: at most this many write() calls, within this time.
constexpr unsigned kNodeMaxWriteCalls = 1000;
// One deadline for the whole fvusb_write_to_kernel_device call, shared by all its waits, not per
// write.
constexpr unsigned kNodeWriteTimeoutMs = 1000;
// error_count stops at this value instead of wrapping back to 0.
constexpr uint8_t kErrorCountMax = 255;
// bmAttributes bit that bulk (2) and interrupt (3) endpoints share.
constexpr uint8_t kEndpointBulkOrInterruptBit = 0x02;

// ---- libusb context (guarded by _libusbContextLock) ------------------------

std::mutex _libusbContextLock;
// Every libusb record also holds this pointer, so the context lives until the global and every
// record have let go.
std::shared_ptr<fvusb_internal::UsbContext> _libusbContext;

// Makes the access-denied hint appear at most once per process, however many opens are refused.
std::once_flag accessReportOnce;

// Driver node directory; changed only by the test hook.
std::string nodeDirectory = FVUSB_NODE_DIRECTORY;

// Built at compile time from the rules-file macro; also handed out by fvusb_access_denied_message.
constexpr const char kAccessDeniedMessage[] =
    "Permission denied opening a Ferrovane USB module. Install the udev rules file "
    FVUSB_UDEV_RULES_FILE " (`cmake --install` puts it into the udev rules directory, "
    "or copy packaging/udev/" FVUSB_UDEV_RULES_FILE " to /etc/udev/rules.d/), run "
    "`udevadm control --reload-rules`, then unplug and replug the module.";

// The one pending IN transfer of an open libusb device. The completion
// callback may run on any thread that handles libusb events (the writer's
// synchronous transfers do too), so it only raises `completed`.
struct InTransfer {
    // Allocated in openLibusb; closeLibusb destroys this record only after libusb_close, so the
    // transfer is never freed while libusb still holds it.
    libusb_transfer* transfer = nullptr;
    // Reset to 0 before each submit and passed to libusb_handle_events_timeout_completed, which
    // returns early once it is set.
    int completed = 0; // libusb's completion-flag contract: set by the callback
    // True while libusb owns the transfer; fetchInput submits again only when it is false, so a
    // pending transfer carries over from one call to the next.
    bool submitted = false;
    // Data lands here first; fetchInput copies it to read_buffer only after completion.
    uint8_t buffer[FVUSB_READ_BUFFER_SIZE] = {};

    ~InTransfer()
    {
        if (transfer != nullptr) {
            libusb_free_transfer(transfer);
        }
    }
};

void LIBUSB_CALL inTransferDone(libusb_transfer* transfer)
{
    auto* in = static_cast<InTransfer*>(transfer->user_data);
    // The release store pairs with the acquire load in inTransferCompleted, so the status, length
    // and buffer written before completion are visible to the thread that sees the flag.
    __atomic_store_n(&in->completed, 1, __ATOMIC_RELEASE);
}

bool inTransferCompleted(InTransfer& in)
{
    return __atomic_load_n(&in.completed, __ATOMIC_ACQUIRE) != 0;
}

// An empty text counts as hex. The cast keeps isxdigit away from negative char values; e.g.
// "00A1B2C3" passes, "00A1B2CG" does not.
bool isHexText(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// A zero or negative duration gives {0, 0}, so libusb only polls; 1.5 s gives 1 s and 500000 us.
timeval toTimeval(Clock::duration duration)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    timeval tv{};
    if (us > 0) {
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    return tv;
}

// Whole milliseconds left, rounded up so that a wait never ends early.
int remainingMs(Clock::time_point deadline)
{
    // E.g. 2.1 ms left gives 3; a passed deadline gives 0, which callers take as expired.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

// Fields follow the layer's record of one module; the libusb extras (context
// holder and pending IN transfer) keep the handle's context alive and let
// reads run without blocking.
struct fvusb_device {
    // Chooses between fd and handle for every operation; set once in fvusb_create_usb.
    uint32_t kind = FVUSB_KIND_LIBUSB;
    char serial[FVUSB_SERIAL_SIZE] = {};
    // -1 whenever no driver node is open; only used by the driver-node kind.
    int fd = -1;
    libusb_device_handle* handle = nullptr;
    // Written by open, close and countedFailure.
    std::atomic<uint32_t> state{FVUSB_STATE_NONE};
    uint8_t interface_number = 0;
    uint8_t out_endpoint = 0;
    uint8_t in_endpoint = 0;
    // read_count bytes starting at read_cursor are not yet handed out; the cursor returns to the
    // start whenever the count reaches 0.
    uint8_t read_buffer[FVUSB_READ_BUFFER_SIZE] = {};
    uint32_t read_count = 0;
    uint8_t* read_cursor = nullptr;
    // Counted failures in a row; endCall resets it after a call with none.
    std::atomic<uint8_t> error_count{0};
    uint16_t in_max_packet = 0;
    // Limits each OUT chunk in writeLibusb; readEndpoints guarantees it is not 0.
    uint16_t out_max_packet = 0;

    // Keeps the handle's context alive even after Ferrovane_libusb_exit drops the global
    // reference.
    std::shared_ptr<fvusb_internal::UsbContext> context;
    // Present only between a successful open and close on the libusb kind; libusbStateGate refuses
    // I/O without it.
    std::unique_ptr<InTransfer> in;
};

// ---- Context ------------------------------------------------------------------

namespace fvusb_internal {

// Creates the context on first use; on failure it returns null and leaves the global empty, so the
// next call tries again.
std::shared_ptr<UsbContext> AcquireContext()
{
    std::lock_guard<std::mutex> lock(_libusbContextLock);
    if (!_libusbContext) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != LIBUSB_SUCCESS) {
            return nullptr;
        }
        _libusbContext = std::shared_ptr<UsbContext>(new (std::nothrow) UsbContext(context));
        if (!_libusbContext) {
            // The wrapper could not be allocated, so the raw context is ended here.
            libusb_exit(context);
            return nullptr;
        }
    }
    return _libusbContext;
}

void ReportAccessDenied()
{
    std::call_once(accessReportOnce, [] { fprintf(stderr, "%s\n", kAccessDeniedMessage); });
}

// Lists and opens each device whose vendor and product pass is_ferrovane_device, giving the
// visitor each one until it returns false. Returns false only when the list can't be had. *refused
// is only ever set, never cleared, so the caller must start it false.
bool VisitModules(libusb_context* context, const std::function<bool(ModuleCandidate&)>& visit, bool* refused)
{
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context, &raw);
    DeviceList list(raw);
    if (count < 0 || raw == nullptr) {
        return false;
    }
    bool goOn = true;
    // goOn is checked before each device, so a visitor returning false stops the scan at once.
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(raw[i], &descriptor) != LIBUSB_SUCCESS ||
            !is_ferrovane_device(descriptor.idVendor, descriptor.idProduct)) {
            continue;
        }
        libusb_device_handle* opened = nullptr;
        const int rc = libusb_open(raw[i], &opened);
        // Permission failures are remembered so the caller can tell "not found" from "not
        // allowed".
        if (rc == LIBUSB_ERROR_ACCESS) {
            *refused = true;
        }
        if (rc != LIBUSB_SUCCESS) {
            continue;
        }
        Handle handle(opened);
        unsigned char text[FVUSB_SERIAL_SIZE] = {};
        // -1 when the device has no serial string; otherwise libusb's result, which is negative on
        // error, so visitors must check it before comparing.
        const int length = descriptor.iSerialNumber == 0
                               ? -1
                               : libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text,
                                                                    sizeof text);
        ModuleCandidate candidate{raw[i], descriptor, handle, text, length};
        goOn = visit(candidate);
    }
    return true;
}

} // namespace fvusb_internal

// The raw pointer stays valid after the local reference goes only because the global still holds
// the context.
libusb_context* Ferrovane_libusb_context()
{
    auto context = fvusb_internal::AcquireContext();
    return context ? context->get() : nullptr;
}

libusb_context* Ferrovane_libusb_init()
{
    return Ferrovane_libusb_context();
}

// Only the global reference is dropped; open records keep theirs, and a later AcquireContext
// creates a new context.
void Ferrovane_libusb_exit()
{
    std::shared_ptr<fvusb_internal::UsbContext> ending;
    {
        std::lock_guard<std::mutex> lock(_libusbContextLock);
        ending.swap(_libusbContext);
    }
    // libusb_exit runs here, outside the lock, unless an open device still
    // holds the context.
}

const char* fvusb_access_denied_message()
{
    return kAccessDeniedMessage;
}

bool is_ferrovane_device(uint16_t idVendor, uint16_t idProduct)
{
    // The vendor must match and the product's NOT_MODULE bit must be clear.
    return idVendor == FERROVANE_USB_VENDOR_ID && (idProduct & FERROVANE_USB_PRODUCT_NOT_MODULE_BIT) == 0;
}

// ---- Driver node ----------------------------------------------------------------

void fvusb_test_set_node_directory(const char* directory)
{
    // A null or empty directory restores the default.
    nodeDirectory = (directory == nullptr || directory[0] == '\0') ? FVUSB_NODE_DIRECTORY : directory;
}

namespace {

std::string nodePath(const char* serialText)
{
    // E.g. serial text "00A1B2C3" gives the directory, a slash, FVUSB_NODE_PREFIX, then 00A1B2C3.
    return nodeDirectory + "/" FVUSB_NODE_PREFIX + serialText;
}

} // namespace

bool fvusb_is_kernel_driver_installed(uint32_t serial)
{
    char text[FERROVANE_USB_SERIAL_DIGITS + 1];
    // Zero-padded, uppercase hex: 0xA1B2C3 becomes "00A1B2C3", matching the text openNode accepts.
    snprintf(text, sizeof text, "%08X", serial);
    // Only the node's existence is checked; it is not opened.
    return aFile_Exists(nodePath(text).c_str());
}

// ---- Records --------------------------------------------------------------------

fvusb_device* fvusb_create_usb(uint32_t kind)
{
    // Null only when the record can't be allocated; the libusb context is acquired eagerly, but a
    // null context is accepted here and retried at open.
    auto* device = new (std::nothrow) fvusb_device;
    if (device == nullptr) {
        return nullptr;
    }
    device->kind = kind;
    device->read_cursor = device->read_buffer;
    if (kind == FVUSB_KIND_LIBUSB) {
        // A machine without USB still gets a record; opening reports it.
        device->context = fvusb_internal::AcquireContext();
    }
    device->state = FVUSB_STATE_CREATED;
    return device;
}

fvusb_state fvusb_get_state(const fvusb_device* device)
{
    // A null device reads as FVUSB_STATE_NONE.
    return device == nullptr ? FVUSB_STATE_NONE : static_cast<fvusb_state>(device->state.load());
}

uint8_t fvusb_get_error_count(const fvusb_device* device)
{
    return device == nullptr ? 0 : device->error_count.load();
}

namespace {

// One counted failure of the current call (marked in counted): aErrIO and
// the failed state on the fifth in a row, aErrNotReady (a tolerated failure)
// before that; once failed, always aErrIO.
aErr countedFailure(fvusb_device* device, bool& counted)
{
    counted = true;
    // The compare-exchange loop adds one without losing concurrent updates and stops at
    // kErrorCountMax.
    uint8_t previous = device->error_count.load();
    while (!device->error_count.compare_exchange_weak(
        previous, previous == kErrorCountMax ? previous : static_cast<uint8_t>(previous + 1))) {
    }
    // previous + 1 is this call's position in the run; e.g. with a limit of 5, a counter already
    // at 4 makes this the fifth and fails the device.
    if (device->state == FVUSB_STATE_FAILED || previous + 1U >= FVUSB_MAX_COUNTED_FAILURES) {
        device->state = FVUSB_STATE_FAILED;
        return aErrIO;
    }
    return aErrNotReady;
}

void clearReadBuffer(fvusb_device* device)
{
    device->read_count = 0;
    device->read_cursor = device->read_buffer;
}

// False when nothing is buffered; callers only call it after a fill, so they ignore the result.
bool handOut(fvusb_device* device, uint8_t* byte)
{
    if (device->read_count == 0) {
        return false;
    }
    *byte = *device->read_cursor++;
    if (--device->read_count == 0) {
        device->read_cursor = device->read_buffer;
    }
    return true;
}

// ---- libusb: opening and closing ------------------------------------------------

// Waits (bounded) for a cancelled IN transfer to come back.
void cancelInput(fvusb_device* device)
{
    InTransfer* in = device->in.get();
    if (in == nullptr || !in->submitted) {
        return;
    }
    // If the transfer already finished, or the cancel is refused, there is nothing to wait for;
    // otherwise libusb events are handled until the callback sets completed or kCancelTimeoutMs
    // pass.
    if (!inTransferCompleted(*in) && libusb_cancel_transfer(in->transfer) == LIBUSB_SUCCESS) {
        const auto deadline = Clock::now() + milliseconds(kCancelTimeoutMs);
        while (!inTransferCompleted(*in) && Clock::now() < deadline) {
            timeval tv = toTimeval(deadline - Clock::now());
            // Any event-handling error ends the wait early; the transfer is still left to
            // libusb_close.
            if (libusb_handle_events_timeout_completed(device->context->get(), &tv, &in->completed) != 0) {
                break;
            }
        }
    }
    // A transfer that never came back is unlinked by libusb_close; only then
    // may it be freed (closeLibusb frees it after closing the handle).
    in->submitted = false;
}

// aErrMode when no handle is open. Order matters: cancel input, release the interface, close the
// handle, then free the transfer.
aErr closeLibusb(fvusb_device* device, bool releaseInterface)
{
    if (device->handle == nullptr) {
        return aErrMode;
    }
    cancelInput(device);
    const uint32_t state = device->state.load();
    // The interface is released only in the READY or FAILED states; openLibusb's failure path
    // passes false.
    if (releaseInterface && (state == FVUSB_STATE_READY || state == FVUSB_STATE_FAILED)) {
        libusb_release_interface(device->handle, device->interface_number);
    }
    libusb_close(device->handle);
    device->handle = nullptr;
    device->in.reset();
    device->interface_number = 0;
    device->in_endpoint = 0;
    device->out_endpoint = 0;
    clearReadBuffer(device);
    // The record can be opened again with fvusb_open_ferrovane_device.
    device->state = FVUSB_STATE_CLOSED;
    return aErrNone;
}

// Finds the vendor interface and its endpoints in configuration 0.
aErr readEndpoints(fvusb_device* device, libusb_device* usbDevice)
{
    libusb_config_descriptor* raw = nullptr;
    // Only configuration index 0 is looked at.
    if (libusb_get_config_descriptor(usbDevice, 0, &raw) != LIBUSB_SUCCESS || raw == nullptr) {
        return aErrConfiguration;
    }
    fvusb_internal::ConfigDescriptor config(raw);

    bool found = false;
    uint8_t inEndpoint = 0;
    uint8_t outEndpoint = 0;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            // Every interface and alternate setting with the vendor class, subclass and protocol
            // is scanned; when several match, the last one's endpoints win.
            if (setting.bInterfaceClass != FERROVANE_USB_INTERFACE_CLASS ||
                setting.bInterfaceSubClass != FERROVANE_USB_INTERFACE_SUBCLASS ||
                setting.bInterfaceProtocol != FERROVANE_USB_INTERFACE_PROTOCOL) {
                continue;
            }
            found = true;
            // Written before success is known; closeLibusb puts it back to 0 on the failure path.
            device->interface_number = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                // Control (0) and isochronous (1) endpoints lack this bit and are skipped.
                if ((endpoint.bmAttributes & kEndpointBulkOrInterruptBit) == 0) {
                    continue;
                }
                // The direction comes from bit 0x80 of the address: 0x81 is taken as IN, 0x02 as
                // OUT.
                if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    inEndpoint = endpoint.bEndpointAddress;
                } else {
                    outEndpoint = endpoint.bEndpointAddress;
                }
            }
        }
    }
    if (!found || inEndpoint == 0 || outEndpoint == 0) {
        return aErrConfiguration;
    }
    // A packet size of 0 would make writing loop without progress.
    const int inMax = libusb_get_max_packet_size(usbDevice, inEndpoint);
    const int outMax = libusb_get_max_packet_size(usbDevice, outEndpoint);
    if (inMax <= 0 || outMax <= 0) {
        return aErrConfiguration;
    }
    device->in_endpoint = inEndpoint;
    device->out_endpoint = outEndpoint;
    device->in_max_packet = static_cast<uint16_t>(inMax);
    device->out_max_packet = static_cast<uint16_t>(outMax);
    return aErrNone;
}

// aErrResource for a record in the NONE state. On any failure after the handle is taken,
// closeLibusb leaves the record CLOSED with no handle.
aErr openLibusb(fvusb_device* device, const char* serial)
{
    if (device->state == FVUSB_STATE_NONE) {
        return aErrResource;
    }
    if (!device->context) {
        device->context = fvusb_internal::AcquireContext();
        if (!device->context) {
            return aErrInitialization;
        }
    }
    const size_t serialLength = strlen(serial);
    bool refused = false;
    fvusb_internal::Handle handle;
    libusb_device* usbDevice = nullptr;
    // The first module whose serial matches in length and bytes is taken: "ABC" does not match a
    // module "ABCD". Returning false stops the scan.
    fvusb_internal::VisitModules(device->context->get(), [&](fvusb_internal::ModuleCandidate& module) {
        if (module.serialLength < 0 || static_cast<size_t>(module.serialLength) != serialLength ||
            memcmp(module.serial, serial, serialLength) != 0) {
            return true;
        }
        handle = std::move(module.handle);
        usbDevice = module.device;
        return false;
    }, &refused);
    if (!handle) {
        // A refusal only matters when nothing matched, since the refused device may have been the
        // one asked for.
        if (refused) {
            fvusb_internal::ReportAccessDenied();
            return aErrPermission;
        }
        return aErrNotFound;
    }

    snprintf(device->serial, sizeof device->serial, "%s", serial);
    // From here the record owns the handle; closeLibusb is what closes it.
    device->handle = handle.release();
    // OPENING makes reads and writes return aErrNotReady until setup ends.
    device->state = FVUSB_STATE_OPENING;

    aErr result = readEndpoints(device, usbDevice);
    if (result == aErrNone) {
        device->in = std::unique_ptr<InTransfer>(new (std::nothrow) InTransfer);
        if (!device->in || (device->in->transfer = libusb_alloc_transfer(0)) == nullptr) {
            result = aErrMemory;
        }
    }
    if (result == aErrNone) {
        const int rc = libusb_claim_interface(device->handle, device->interface_number);
        // A device busy elsewhere, or gone during the claim, is reported as aErrBusy.
        switch (rc) {
        case LIBUSB_SUCCESS:
            break;
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_NO_DEVICE:
            result = aErrBusy;
            break;
        case LIBUSB_ERROR_ACCESS:
            fvusb_internal::ReportAccessDenied();
            result = aErrPermission;
            break;
        default:
            result = aErrUnknown;
            break;
        }
    }
    if (result != aErrNone) {
        closeLibusb(device, false);
        return result;
    }
    clearReadBuffer(device);
    // A fresh open starts with no failures counted.
    device->error_count = 0;
    device->state = FVUSB_STATE_READY;
    return aErrNone;
}

// A serial that is not exactly FERROVANE_USB_SERIAL_DIGITS hex digits returns aErrParam before the
// record is touched.
aErr openNode(fvusb_device* device, const char* serial)
{
    if (strlen(serial) != FERROVANE_USB_SERIAL_DIGITS || !isHexText(serial, FERROVANE_USB_SERIAL_DIGITS)) {
        return aErrParam;
    }
    snprintf(device->serial, sizeof device->serial, "%s", serial);
    // Non-blocking, so reads and writes return at once and all waiting is done with poll under a
    // deadline.
    const int fd = open(nodePath(serial).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // On failure the serial stays recorded and the state becomes CLOSED; EBUSY maps to
        // aErrBusy, every other errno to aErrIO.
        device->state = FVUSB_STATE_CLOSED;
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    device->fd = fd;
    clearReadBuffer(device);
    device->state = FVUSB_STATE_READY;
    return aErrNone;
}

// A node that is not open has nothing to close: aErrNone, state unchanged.
aErr closeNode(fvusb_device* device)
{
    if (device->fd < 0) {
        return aErrNone;
    }
    // The fd is forgotten even when close fails; that failure is reported as aErrCancel.
    const int rc = close(device->fd);
    device->fd = -1;
    clearReadBuffer(device);
    device->state = FVUSB_STATE_CLOSED;
    return rc == 0 ? aErrNone : aErrCancel;
}

// ---- libusb: input -------------------------------------------------------------------

// Gets bytes into read_buffer: keeps one IN transfer pending and handles
// libusb events until it completes or the deadline passes. Call only in the
// ready state with an empty read_buffer.
aErr fetchInput(fvusb_device* device, uint32_t timeoutMs, bool& counted)
{
    InTransfer& in = *device->in;
    // With timeoutMs 0, the first pass handles events once without waiting, and the next pass
    // returns aErrNotReady, so a zero wait still gives libusb one chance.
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    bool polled = false;
    for (;;) {
        if (!in.submitted) {
            in.completed = 0;
            // No transfer time-out: the transfer stays pending until data
            // comes or close cancels it; the waits below are bounded instead.
            libusb_fill_bulk_transfer(in.transfer, device->handle, device->in_endpoint, in.buffer,
                                      static_cast<int>(sizeof in.buffer), inTransferDone, &in, 0);
            if (libusb_submit_transfer(in.transfer) != LIBUSB_SUCCESS) {
                return countedFailure(device, counted);
            }
            in.submitted = true;
        }
        if (inTransferCompleted(in)) {
            in.submitted = false;
            const libusb_transfer* transfer = in.transfer;
            switch (transfer->status) {
            case LIBUSB_TRANSFER_COMPLETED:
            case LIBUSB_TRANSFER_TIMED_OUT:
                // Any bytes delivered are taken, even with a timed-out status.
                if (transfer->actual_length > 0) {
                    // Never copies more than the buffer holds, whatever length libusb reports.
                    const size_t length = std::min(static_cast<size_t>(transfer->actual_length), sizeof in.buffer);
                    memcpy(device->read_buffer, in.buffer, length);
                    device->read_count = static_cast<uint32_t>(length);
                    device->read_cursor = device->read_buffer;
                    return aErrNone;
                }
                // A zero-length packet leaves submitted false, so the loop submits again.
                break; // an empty packet: fetch again
            case LIBUSB_TRANSFER_STALL:
                if (libusb_clear_halt(device->handle, device->in_endpoint) != LIBUSB_SUCCESS) {
                    return countedFailure(device, counted);
                }
                // A cleared stall is not counted; the next call submits a new transfer.
                return aErrNotReady;
            case LIBUSB_TRANSFER_ERROR:
            case LIBUSB_TRANSFER_CANCELLED:
            case LIBUSB_TRANSFER_NO_DEVICE:
            case LIBUSB_TRANSFER_OVERFLOW:
                return countedFailure(device, counted);
            }
            continue;
        }
        if (polled && Clock::now() >= deadline) {
            return aErrNotReady;
        }
        timeval tv = toTimeval(deadline - Clock::now());
        const int rc = libusb_handle_events_timeout_completed(device->context->get(), &tv, &in.completed);
        polled = true;
        // An interrupted event wait is not a failure; the loop just checks again.
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED) {
            return countedFailure(device, counted);
        }
    }
}

// State gate shared by libusb reads and writes: aErrNone when ready.
aErr libusbStateGate(fvusb_device* device, bool& counted)
{
    // Only READY with both a handle and a transfer lets I/O through. CLOSED, CREATED and OPENING
    // return without counting; NONE and FAILED count a failure, which for FAILED is always aErrIO.
    switch (static_cast<fvusb_state>(device->state.load())) {
    case FVUSB_STATE_READY:
        return device->handle != nullptr && device->in ? aErrNone : aErrConnection;
    case FVUSB_STATE_CLOSED:
        return aErrConnection;
    case FVUSB_STATE_CREATED:
    case FVUSB_STATE_OPENING:
        return aErrNotReady;
    case FVUSB_STATE_NONE:
    case FVUSB_STATE_FAILED:
        break;
    }
    return countedFailure(device, counted);
}

// Ends a libusb read or write call: failures count only while they come in a
// row, so a call without a counted failure starts the count again.
aErr endCall(fvusb_device* device, aErr result, bool counted)
{
    // A call with no counted failure resets the run, even when it returns an error such as
    // aErrConnection.
    if (!counted) {
        device->error_count = 0;
    }
    return result;
}

aErr readLibusb(fvusb_device* device, uint8_t* byte, uint32_t timeoutMs, bool consume)
{
    bool counted = false;
    // Bytes still buffered are handed out without checking the state or touching USB.
    if (device->read_count == 0) {
        const aErr gate = libusbStateGate(device, counted);
        if (gate != aErrNone) {
            return endCall(device, gate, counted);
        }
        const aErr fetched = fetchInput(device, timeoutMs, counted);
        if (fetched != aErrNone) {
            return endCall(device, fetched, counted);
        }
    }
    // With consume false the call only reports that a byte is ready, so byte may be null.
    if (consume) {
        handOut(device, byte);
    }
    return endCall(device, aErrNone, counted);
}

// ---- Driver node: input --------------------------------------------------------------

// endOfInput reports a read of 0 bytes.
aErr fillFromNode(fvusb_device* device, bool* endOfInput)
{
    *endOfInput = false;
    const ssize_t n = read(device->fd, device->read_buffer, sizeof device->read_buffer);
    if (n > 0) {
        // A read that fills read_buffer returns; the rest stays in the node for the next fill.
        device->read_count = static_cast<uint32_t>(n);
        device->read_cursor = device->read_buffer;
        return aErrNone;
    }
    if (n == 0) {
        // Nothing, or the end of input: a node that has hung up says so.
        pollfd p{device->fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return aErrIO;
        }
        *endOfInput = true;
        return aErrNotReady;
    }
    switch (errno) {
    // EAGAIN means nothing is buffered yet and EINTR means the read was interrupted; both are
    // worth another try.
    case EAGAIN:
    case EINTR:
    case EFAULT:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// aErrMode when the node is not open. timeoutMs 0 makes one non-blocking read and no poll.
aErr readNode(fvusb_device* device, uint8_t* byte, uint32_t timeoutMs, bool consume)
{
    if (device->fd < 0) {
        return aErrMode;
    }
    if (device->read_count == 0) {
        bool endOfInput = false;
        aErr result = fillFromNode(device, &endOfInput);
        // The deadline starts after the first read, so that read never shortens the wait.
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        while (result == aErrNotReady && timeoutMs > 0) {
            const int left = remainingMs(deadline);
            if (left == 0) {
                break;
            }
            pollfd p{device->fd, POLLIN, 0};
            const int rc = poll(&p, 1, left);
            // An interrupted poll loops, and the remaining time is computed again.
            if (rc < 0 && errno != EINTR) {
                return aErrIO;
            }
            if (rc > 0) {
                result = fillFromNode(device, &endOfInput);
                // Readable yet nothing to read: the node has hung up, and
                // waiting on would only spin.
                if (result == aErrNotReady &&
                    (endOfInput || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
                    return aErrIO;
                }
            }
        }
        if (result != aErrNone) {
            return result;
        }
    }
    if (consume) {
        handOut(device, byte);
    }
    return aErrNone;
}

aErr readAny(fvusb_device* device, uint8_t* byte, uint32_t timeoutMs, bool consume)
{
    switch (static_cast<fvusb_kind>(device->kind)) {
    case FVUSB_KIND_DRIVER_NODE:
        return readNode(device, byte, timeoutMs, consume);
    case FVUSB_KIND_LIBUSB:
        return readLibusb(device, byte, timeoutMs, consume);
    }
    // A kind outside the two known ones gets aErrMode.
    return aErrMode;
}

// ---- libusb: output ------------------------------------------------------------------

aErr writeLibusb(fvusb_device* device, const uint8_t* bytes, size_t length)
{
    bool counted = false;
    const aErr gate = libusbStateGate(device, counted);
    if (gate != aErrNone) {
        return endCall(device, gate, counted);
    }
    if (length == 0) {
        return endCall(device, aErrNone, counted);
    }
    size_t sent = 0;
    unsigned failures = 0;
    bool broken = false; // a halt that couldn't be cleared, or the device went
    // Only failed transfers count toward FVUSB_MAX_WRITE_FAILURES; successful chunks don't.
    while (sent < length && failures < FVUSB_MAX_WRITE_FAILURES) {
        // Chunks are at most out_max_packet bytes; one that would be exactly
        // FVUSB_AVOIDED_CHUNK_SIZE is sent one byte short, and that byte starts the next chunk.
        size_t chunk = std::min<size_t>(length - sent, device->out_max_packet);
        if (chunk == FVUSB_AVOIDED_CHUNK_SIZE) {
            --chunk;
        }
        int transferred = 0;
        // libusb takes a non-const buffer for both directions; OUT only reads it.
        const int rc = libusb_bulk_transfer(device->handle, device->out_endpoint, const_cast<uint8_t*>(bytes + sent),
                                            static_cast<int>(chunk), &transferred, FVUSB_WRITE_TIMEOUT_MS);
        // A chunk that timed out may still have delivered part of its bytes:
        // never send those twice.
        if (transferred > 0) {
            // Clamped so a reported length above the chunk can't push sent past length.
            sent += std::min(static_cast<size_t>(transferred), chunk);
        }
        if (rc == LIBUSB_SUCCESS) {
            continue;
        }
        ++failures;
        // A stalled endpoint is cleared and the loop tries again; if the clear fails, the write is
        // marked broken but still retries up to the failure limit.
        if (rc == LIBUSB_ERROR_PIPE) {
            if (libusb_clear_halt(device->handle, device->out_endpoint) != LIBUSB_SUCCESS) {
                broken = true;
            }
        } else if (rc == LIBUSB_ERROR_NO_DEVICE) {
            broken = true;
            break;
        }
    }
    // A broken pipe counts one failure. When that fails the device, aErrIO is returned at once and
    // the count is kept.
    if (broken && countedFailure(device, counted) == aErrIO) {
        return aErrIO;
    }
    // A short write gives aErrWrite; counted stays true after a broken pipe, so the count is not
    // reset.
    return endCall(device, sent < length ? aErrWrite : aErrNone, counted);
}

} // namespace

// ---- Public operations ------------------------------------------------------------------

aErr fvusb_open_ferrovane_device(fvusb_device* device, const char* serial)
{
    // The serial must leave room for its terminator in the record's serial field.
    if (device == nullptr || serial == nullptr || strlen(serial) >= FVUSB_SERIAL_SIZE) {
        return aErrParam;
    }
    switch (static_cast<fvusb_kind>(device->kind)) {
    case FVUSB_KIND_DRIVER_NODE:
        // An open record is closed before reopening, so a record never holds two handles or fds.
        if (device->fd >= 0) {
            closeNode(device);
        }
        return openNode(device, serial);
    case FVUSB_KIND_LIBUSB:
        if (device->handle != nullptr) {
            closeLibusb(device, true);
        }
        return openLibusb(device, serial);
    }
    return aErrMode;
}

aErr fvusb_write_to_kernel_device(fvusb_device* device, const uint8_t* bytes, size_t length)
{
    if (device == nullptr || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    // Only the driver-node kind with an open fd can be written this way.
    if (device->kind != FVUSB_KIND_DRIVER_NODE || device->fd < 0) {
        return aErrMode;
    }
    size_t written = 0;
    const auto deadline = Clock::now() + milliseconds(kNodeWriteTimeoutMs);
    // Every pass counts toward kNodeMaxWriteCalls, including interrupted writes and waits, so the
    // loop ends even if the node never drains.
    for (unsigned calls = 0; written < length && calls < kNodeMaxWriteCalls; ++calls) {
        const ssize_t n = write(device->fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return aErrIO;
        }
        // The node is full (or took nothing): wait for room, bounded.
        const int left = remainingMs(deadline);
        if (left == 0) {
            break;
        }
        pollfd p{device->fd, POLLOUT, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR) {
            return aErrIO;
        }
    }
    // length 0 returns aErrNone at once; a partial write gives aErrIO.
    return written == length ? aErrNone : aErrIO;
}

aErr fvusb_write_to_device(fvusb_device* device, const uint8_t* bytes, size_t length)
{
    if (device == nullptr || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    switch (static_cast<fvusb_kind>(device->kind)) {
    case FVUSB_KIND_DRIVER_NODE:
        return fvusb_write_to_kernel_device(device, bytes, length);
    case FVUSB_KIND_LIBUSB:
        return writeLibusb(device, bytes, length);
    }
    return aErrMode;
}

aErr fvusb_get_from_device(fvusb_device* device, uint8_t* byte)
{
    if (device == nullptr || byte == nullptr) {
        return aErrParam;
    }
    // Never waits: the node gets one non-blocking read, and libusb gets one event pass.
    return readAny(device, byte, 0, true);
}

aErr fvusb_wait_for_input(fvusb_device* device, uint32_t timeout_ms)
{
    if (device == nullptr) {
        return aErrParam;
    }
    // aErrNone means at least one byte is buffered for the next fvusb_get_from_device; nothing is
    // consumed.
    return readAny(device, nullptr, timeout_ms, false);
}

aErr fvusb_close_ferrovane_device(fvusb_device* device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    switch (static_cast<fvusb_kind>(device->kind)) {
    case FVUSB_KIND_DRIVER_NODE:
        return closeNode(device);
    case FVUSB_KIND_LIBUSB:
        return closeLibusb(device, true);
    }
    return aErrMode;
}

// aErrParam only for a null pointer-to-pointer; a null *device is already destroyed and returns
// aErrNone.
aErr fvusb_destroy(fvusb_device** device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    if (*device != nullptr) {
        fvusb_device* d = *device;
        if (d->kind == FVUSB_KIND_LIBUSB && d->handle != nullptr) {
            closeLibusb(d, false); // closing the handle gives the interface up
        } else if (d->kind == FVUSB_KIND_DRIVER_NODE && d->fd >= 0) {
            closeNode(d);
        }
        // Deleting the record also drops its context reference, which may end the libusb context
        // if it was the last one.
        delete d;
        *device = nullptr;
    }
    return aErrNone;
}
