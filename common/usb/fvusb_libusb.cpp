// USB device layer, libusb backend: finds the module by its serial-number
// string, claims its vendor interface and moves bytes over its bulk
// endpoints, keeping one IN transfer pending so reads never block.
#include "fvusb_backend.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

using fvusb_internal::Clock;
using std::chrono::milliseconds;

namespace fvusb_internal {

// The one pending IN transfer of an open libusb device. The completion
// callback may run on any thread that handles libusb events (the writer's
// synchronous transfers do too), so it only raises `completed`.
struct InTransfer {
    libusb_transfer* transfer = nullptr;
    int completed = 0; // libusb's completion-flag contract: set by the callback
    bool submitted = false;
    uint8_t buffer[FVUSB_READ_BUFFER_SIZE] = {};

    ~InTransfer()
    {
        if (transfer != nullptr) {
            libusb_free_transfer(transfer);
        }
    }
};

void InTransferDeleter::operator()(InTransfer* in) const
{
    delete in;
}

} // namespace fvusb_internal

namespace {

using fvusb_internal::InTransfer;

// How long closing waits for a cancelled IN transfer to come back.
constexpr unsigned kCancelTimeoutMs = 1000;
constexpr uint8_t kErrorCountMax = 255;
// bmAttributes bit that bulk (2) and interrupt (3) endpoints share.
constexpr uint8_t kEndpointBulkOrInterruptBit = 0x02;

void LIBUSB_CALL inTransferDone(libusb_transfer* transfer)
{
    auto* in = static_cast<InTransfer*>(transfer->user_data);
    __atomic_store_n(&in->completed, 1, __ATOMIC_RELEASE);
}

bool inTransferCompleted(InTransfer& in)
{
    return __atomic_load_n(&in.completed, __ATOMIC_ACQUIRE) != 0;
}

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

// One counted failure of the current call (marked in counted): aErrIO and
// the failed state on the fifth in a row, aErrNotReady (a tolerated failure)
// before that; once failed, always aErrIO.
aErr countedFailure(fvusb_device* device, bool& counted)
{
    counted = true;
    uint8_t previous = device->error_count.load();
    while (!device->error_count.compare_exchange_weak(
        previous, previous == kErrorCountMax ? previous : static_cast<uint8_t>(previous + 1))) {
    }
    if (device->state == FVUSB_STATE_FAILED || previous + 1U >= FVUSB_MAX_COUNTED_FAILURES) {
        device->state = FVUSB_STATE_FAILED;
        return aErrIO;
    }
    return aErrNotReady;
}

// ---- Opening and closing ----------------------------------------------------

// Waits (bounded) for a cancelled IN transfer to come back.
void cancelInput(fvusb_device* device)
{
    InTransfer* in = device->in.get();
    if (in == nullptr || !in->submitted) {
        return;
    }
    if (!inTransferCompleted(*in) && libusb_cancel_transfer(in->transfer) == LIBUSB_SUCCESS) {
        const auto deadline = Clock::now() + milliseconds(kCancelTimeoutMs);
        while (!inTransferCompleted(*in) && Clock::now() < deadline) {
            timeval tv = toTimeval(deadline - Clock::now());
            if (libusb_handle_events_timeout_completed(device->context->get(), &tv, &in->completed) != 0) {
                break;
            }
        }
    }
    // A transfer that never came back is unlinked by libusb_close; only then
    // may it be freed (closeLibusb frees it after closing the handle).
    in->submitted = false;
}

aErr closeLibusb(fvusb_device* device, bool releaseInterface)
{
    if (device->handle == nullptr) {
        return aErrMode;
    }
    cancelInput(device);
    const uint32_t state = device->state.load();
    if (releaseInterface && (state == FVUSB_STATE_READY || state == FVUSB_STATE_FAILED)) {
        libusb_release_interface(device->handle, device->interface_number);
    }
    libusb_close(device->handle);
    device->handle = nullptr;
    device->in.reset();
    device->interface_number = 0;
    device->in_endpoint = 0;
    device->out_endpoint = 0;
    fvusb_internal::ClearReadBuffer(device);
    device->state = FVUSB_STATE_CLOSED;
    return aErrNone;
}

aErr closeOpenLibusb(fvusb_device* device)
{
    return closeLibusb(device, true);
}

// Closing the handle gives the interface up: no release first.
void releaseLibusb(fvusb_device* device)
{
    if (device->handle != nullptr) {
        closeLibusb(device, false);
    }
}

// A machine without USB still gets a record; opening reports it.
void createdLibusb(fvusb_device* device)
{
    device->context = fvusb_internal::AcquireContext();
}

// Finds the vendor interface and its endpoints in configuration 0.
aErr readEndpoints(fvusb_device* device, libusb_device* usbDevice)
{
    libusb_config_descriptor* raw = nullptr;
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
            if (setting.bInterfaceClass != FERROVANE_USB_INTERFACE_CLASS ||
                setting.bInterfaceSubClass != FERROVANE_USB_INTERFACE_SUBCLASS ||
                setting.bInterfaceProtocol != FERROVANE_USB_INTERFACE_PROTOCOL) {
                continue;
            }
            found = true;
            device->interface_number = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & kEndpointBulkOrInterruptBit) == 0) {
                    continue;
                }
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

aErr openLibusb(fvusb_device* device, const char* serial)
{
    if (device->handle != nullptr) {
        closeLibusb(device, true);
    }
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
        if (refused) {
            fvusb_internal::ReportAccessDenied();
            return aErrPermission;
        }
        return aErrNotFound;
    }

    snprintf(device->serial, sizeof device->serial, "%s", serial);
    device->handle = handle.release();
    device->state = FVUSB_STATE_OPENING;

    aErr result = readEndpoints(device, usbDevice);
    if (result == aErrNone) {
        device->in.reset(new (std::nothrow) InTransfer);
        if (!device->in || (device->in->transfer = libusb_alloc_transfer(0)) == nullptr) {
            result = aErrMemory;
        }
    }
    if (result == aErrNone) {
        const int rc = libusb_claim_interface(device->handle, device->interface_number);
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
    fvusb_internal::ClearReadBuffer(device);
    device->error_count = 0;
    device->state = FVUSB_STATE_READY;
    return aErrNone;
}

// ---- Input ------------------------------------------------------------------

// Gets bytes into read_buffer: keeps one IN transfer pending and handles
// libusb events until it completes or the deadline passes. Call only in the
// ready state with an empty read_buffer.
aErr fetchInput(fvusb_device* device, uint32_t timeoutMs, bool& counted)
{
    InTransfer& in = *device->in;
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
                if (transfer->actual_length > 0) {
                    const size_t length = std::min(static_cast<size_t>(transfer->actual_length), sizeof in.buffer);
                    memcpy(device->read_buffer, in.buffer, length);
                    device->read_count = static_cast<uint32_t>(length);
                    device->read_cursor = device->read_buffer;
                    return aErrNone;
                }
                break; // an empty packet: fetch again
            case LIBUSB_TRANSFER_STALL:
                if (libusb_clear_halt(device->handle, device->in_endpoint) != LIBUSB_SUCCESS) {
                    return countedFailure(device, counted);
                }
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
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED) {
            return countedFailure(device, counted);
        }
    }
}

// State gate shared by reads and writes: aErrNone when ready.
aErr stateGate(fvusb_device* device, bool& counted)
{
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

// Ends a read or write call: failures count only while they come in a row,
// so a call without a counted failure starts the count again.
aErr endCall(fvusb_device* device, aErr result, bool counted)
{
    if (!counted) {
        device->error_count = 0;
    }
    return result;
}

aErr readLibusb(fvusb_device* device, uint8_t* byte, uint32_t timeoutMs, bool consume)
{
    bool counted = false;
    if (device->read_count == 0) {
        const aErr gate = stateGate(device, counted);
        if (gate != aErrNone) {
            return endCall(device, gate, counted);
        }
        const aErr fetched = fetchInput(device, timeoutMs, counted);
        if (fetched != aErrNone) {
            return endCall(device, fetched, counted);
        }
    }
    if (consume) {
        fvusb_internal::HandOut(device, byte);
    }
    return endCall(device, aErrNone, counted);
}

// ---- Output -----------------------------------------------------------------

aErr writeLibusb(fvusb_device* device, const uint8_t* bytes, size_t length)
{
    bool counted = false;
    const aErr gate = stateGate(device, counted);
    if (gate != aErrNone) {
        return endCall(device, gate, counted);
    }
    if (length == 0) {
        return endCall(device, aErrNone, counted);
    }
    size_t sent = 0;
    unsigned failures = 0;
    bool broken = false; // a halt that couldn't be cleared, or the device went
    while (sent < length && failures < FVUSB_MAX_WRITE_FAILURES) {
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
            sent += std::min(static_cast<size_t>(transferred), chunk);
        }
        if (rc == LIBUSB_SUCCESS) {
            continue;
        }
        ++failures;
        if (rc == LIBUSB_ERROR_PIPE) {
            if (libusb_clear_halt(device->handle, device->out_endpoint) != LIBUSB_SUCCESS) {
                broken = true;
            }
        } else if (rc == LIBUSB_ERROR_NO_DEVICE) {
            broken = true;
            break;
        }
    }
    if (broken && countedFailure(device, counted) == aErrIO) {
        return aErrIO;
    }
    return endCall(device, sent < length ? aErrWrite : aErrNone, counted);
}

} // namespace

const fvusb_internal::Backend fvusb_internal::kLibusbBackend = {
    createdLibusb, openLibusb, closeOpenLibusb, releaseLibusb, readLibusb, writeLibusb,
};
