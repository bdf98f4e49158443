// USB device layer: the module identity test, the fvusb_device records and
// the public operations, which check their arguments and hand the work to
// the record's backend (driver node or libusb; one file each).
#include "fvusb_backend.h"

#include <cstring>
#include <new>

namespace fvusb_internal {

// Maps a record's kind to its backend. The static_cast lets the switch name the enum values. Any
// other value falls through to null, which the public operations turn into aErrMode.
const Backend* BackendOf(uint32_t kind)
{
    switch (static_cast<fvusb_kind>(kind)) {
    case FVUSB_KIND_DRIVER_NODE:
        return &kDriverNodeBackend;
    case FVUSB_KIND_LIBUSB:
        return &kLibusbBackend;
    }
    return nullptr;
}

// Resets the count and the cursor together, so the next fill or HandOut starts at the front of
// read_buffer.
void ClearReadBuffer(fvusb_device* device)
{
    device->read_count = 0;
    device->read_cursor = device->read_buffer;
}

// Takes the byte under the cursor and advances. When the last buffered byte goes out, the cursor
// snaps back to read_buffer. For example, a fill of 3 bytes gives three true results, then false,
// with the cursor back at the start.
bool HandOut(fvusb_device* device, uint8_t* byte)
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

// Rounds up: 0.2 ms left gives 1, so a poll given this value still waits. A deadline already
// passed gives a negative difference and is clamped to 0, which callers take as time up.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace fvusb_internal

using fvusb_internal::BackendOf;

bool is_ferrovane_device(uint16_t idVendor, uint16_t idProduct)
{
    // The vendor must match and the product id must have the not-module bit clear; a product id
    // with that bit set is rejected even from the matching vendor.
    return idVendor == FERROVANE_USB_VENDOR_ID && (idProduct & FERROVANE_USB_PRODUCT_NOT_MODULE_BIT) == 0;
}

fvusb_device* fvusb_create_usb(uint32_t kind)
{
    // nothrow new yields null on allocation failure instead of throwing.
    auto* device = new (std::nothrow) fvusb_device;
    if (device == nullptr) {
        return nullptr;
    }
    device->kind = kind;
    // Gives the cursor a valid position before any read uses it.
    device->read_cursor = device->read_buffer;
    const fvusb_internal::Backend* backend = BackendOf(kind);
    // For a kind without a backend, a record is still made in the created state, and later
    // operations on it answer aErrMode.
    if (backend != nullptr && backend->created != nullptr) {
        backend->created(device);
    }
    device->state = FVUSB_STATE_CREATED;
    return device;
}

fvusb_state fvusb_get_state(const fvusb_device* device)
{
    // A null record reads as FVUSB_STATE_NONE; state is atomic, so this is a plain atomic load.
    return device == nullptr ? FVUSB_STATE_NONE : static_cast<fvusb_state>(device->state.load());
}

uint8_t fvusb_get_error_count(const fvusb_device* device)
{
    return device == nullptr ? 0 : device->error_count.load();
}

aErr fvusb_open_ferrovane_device(fvusb_device* device, const char* serial)
{
    // strlen must be strictly below FVUSB_SERIAL_SIZE so the serial and its terminator fit the
    // record's serial field.
    if (device == nullptr || serial == nullptr || strlen(serial) >= FVUSB_SERIAL_SIZE) {
        return aErrParam;
    }
    const fvusb_internal::Backend* backend = BackendOf(device->kind);
    return backend != nullptr ? backend->open(device, serial) : aErrMode;
}

aErr fvusb_write_to_device(fvusb_device* device, const uint8_t* bytes, size_t length)
{
    // A null buffer is accepted only with length 0, so an empty write still reaches the backend.
    if (device == nullptr || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    const fvusb_internal::Backend* backend = BackendOf(device->kind);
    return backend != nullptr ? backend->write(device, bytes, length) : aErrMode;
}

aErr fvusb_get_from_device(fvusb_device* device, uint8_t* byte)
{
    if (device == nullptr || byte == nullptr) {
        return aErrParam;
    }
    const fvusb_internal::Backend* backend = BackendOf(device->kind);
    // Fetching a byte is the backend read with a zero timeout and consume set.
    return backend != nullptr ? backend->read(device, byte, 0, true) : aErrMode;
}

aErr fvusb_wait_for_input(fvusb_device* device, uint32_t timeout_ms)
{
    if (device == nullptr) {
        return aErrParam;
    }
    const fvusb_internal::Backend* backend = BackendOf(device->kind);
    // Passes no byte and consume false: input is fetched into read_buffer and left there for
    // fvusb_get_from_device.
    return backend != nullptr ? backend->read(device, nullptr, timeout_ms, false) : aErrMode;
}

aErr fvusb_close_ferrovane_device(fvusb_device* device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    const fvusb_internal::Backend* backend = BackendOf(device->kind);
    return backend != nullptr ? backend->close(device) : aErrMode;
}

// Takes the caller's pointer by address so it can null it. A null *device is a no-op that returns
// aErrNone.
aErr fvusb_destroy(fvusb_device** device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    if (*device != nullptr) {
        fvusb_device* d = *device;
        const fvusb_internal::Backend* backend = BackendOf(d->kind);
        if (backend != nullptr) {
            // The backend closes whatever is still open before delete runs the members'
            // destructors (fd, context, in).
            backend->release(d);
        }
        delete d;
        *device = nullptr;
    }
    return aErrNone;
}
