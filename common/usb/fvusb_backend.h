// The USB device layer's record of one module and the operations record
// behind which each way to a module (backend) lives: one source file per
// backend (fvusb_driver_node.cpp, fvusb_libusb.cpp); fvusb.cpp checks
// arguments and dispatches through the record; fvusb_context.cpp holds the
// process-wide libusb context.
#pragma once

#include "fvusb_context.h"
#include "ferrovane/aFile.h"
#include "ferrovane/fvusb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace fvusb_internal {

// The libusb backend's pending IN transfer; defined in fvusb_libusb.cpp.
struct InTransfer;
struct InTransferDeleter {
    void operator()(InTransfer* in) const;
};

} // namespace fvusb_internal

// Fields follow the layer's record of one module; the libusb extras (context
// holder and pending IN transfer) keep the handle's context alive and let
// reads run without blocking.
struct fvusb_device {
    uint32_t kind = FVUSB_KIND_LIBUSB;
    char serial[FVUSB_SERIAL_SIZE] = {};
    aFileDescriptor fd; // the driver node (driver-node backend)
    libusb_device_handle* handle = nullptr;
    std::atomic<uint32_t> state{FVUSB_STATE_NONE};
    uint8_t interface_number = 0;
    uint8_t out_endpoint = 0;
    uint8_t in_endpoint = 0;
    uint8_t read_buffer[FVUSB_READ_BUFFER_SIZE] = {};
    uint32_t read_count = 0;
    uint8_t* read_cursor = nullptr;
    std::atomic<uint8_t> error_count{0};
    uint16_t in_max_packet = 0;
    uint16_t out_max_packet = 0;

    std::shared_ptr<fvusb_internal::UsbContext> context;
    std::unique_ptr<fvusb_internal::InTransfer, fvusb_internal::InTransferDeleter> in;
};

namespace fvusb_internal {

// One backend. The public functions check their arguments (null device,
// null bytes, over-long serial) before they call an operation, and answer
// aErrMode for a kind without a backend.
struct Backend {
    // A new record of this kind was made (in FVUSB_STATE_CREATED).
    void (*created)(fvusb_device* device);
    // fvusb_open_ferrovane_device: closes an open device first.
    aErr (*open)(fvusb_device* device, const char* serial);
    // fvusb_close_ferrovane_device.
    aErr (*close)(fvusb_device* device);
    // fvusb_destroy: closes whatever is still open before the record goes.
    void (*release)(fvusb_device* device);
    // Reads: waits up to timeoutMs for input, then hands out one byte into
    // *byte when consume is set (byte may be null otherwise).
    aErr (*read)(fvusb_device* device, uint8_t* byte, uint32_t timeoutMs, bool consume);
    // fvusb_write_to_device.
    aErr (*write)(fvusb_device* device, const uint8_t* bytes, size_t length);
};

extern const Backend kDriverNodeBackend;
extern const Backend kLibusbBackend;

// The backend of a kind; null for an unknown kind.
const Backend* BackendOf(uint32_t kind);

// ---- Helpers shared by the backends ---------------------------------------

using Clock = std::chrono::steady_clock;

// Empties the read buffer.
void ClearReadBuffer(fvusb_device* device);
// Hands out the next buffered byte; false when the buffer is empty.
bool HandOut(fvusb_device* device, uint8_t* byte);
// Whole milliseconds left until deadline, rounded up so that a wait never
// ends early; 0 once it has passed.
int RemainingMs(Clock::time_point deadline);

} // namespace fvusb_internal
