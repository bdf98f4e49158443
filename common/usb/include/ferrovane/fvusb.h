// USB device layer: opens one Ferrovane module by its serial number and moves
// bytes over its bulk endpoints, either through the per-module kernel driver
// node (when a platform driver provides one) or directly through libusb.
//
// Use (as a byte stream does): fvusb_is_kernel_driver_installed(serial);
// fvusb_create_usb(installed ? FVUSB_KIND_DRIVER_NODE : FVUSB_KIND_LIBUSB);
// fvusb_open_ferrovane_device with the serial as "%08X"; then
// fvusb_get_from_device (never blocks; aErrNotReady when idle) with
// fvusb_wait_for_input to sleep until input comes, and fvusb_write_to_device;
// at the end fvusb_destroy (which closes).
//
// Return codes. Every fvusb_ function returns an aErr unless it says
// otherwise, never throws, never aborts and prints nothing except the
// permission hint described at fvusb_access_denied_message().
//
// Threads. One fvusb_device belongs to one stream: one reader at a time may call
// fvusb_get_from_device / fvusb_wait_for_input while one writing thread calls
// fvusb_write_to_device. Open, close and destroy must not run while either of
// those is in progress. The libusb context is shared by every thread; its
// creation and ending are serialised by an internal lock.
//
// Counted failures (libusb kind only). Transfer failures that suggest a broken
// device (a halt that can't be cleared, a transfer error, a vanished device)
// are counted while they come in a row: any read, wait or write call that
// ends without one (bytes moved, nothing arrived yet, an empty write, a write
// that gave up with aErrWrite) resets the count. The fifth counted
// failure in a row puts the device into FVUSB_STATE_FAILED and returns aErrIO;
// from then on every transfer call is a counted failure returning aErrIO until
// the device is opened again. A tolerated (first to fourth) counted failure
// returns aErrNotReady from reads and aErrNone from a write that still sent
// every byte, so the caller simply retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ferrovane/aError.h"

struct libusb_context;

// ---- Module identity --------------------------------------------------------

constexpr uint16_t FERROVANE_USB_VENDOR_ID = 0x24FF;
// Product ids with this bit set belong to other devices of the vendor.
constexpr uint16_t FERROVANE_USB_PRODUCT_NOT_MODULE_BIT = 0x8000;
// The module's vendor interface.
constexpr uint8_t FERROVANE_USB_INTERFACE_CLASS = 0xFF;
constexpr uint8_t FERROVANE_USB_INTERFACE_SUBCLASS = 0x88;
constexpr uint8_t FERROVANE_USB_INTERFACE_PROTOCOL = 0x10;
// A module's serial-number string: eight upper-case hexadecimal digits.
constexpr size_t FERROVANE_USB_SERIAL_DIGITS = 8;

// True for a module: vendor 0x24FF and a product id below 0x8000.
bool is_ferrovane_device(uint16_t idVendor, uint16_t idProduct);

// ---- Limits -----------------------------------------------------------------

constexpr size_t FVUSB_SERIAL_SIZE = 256;        // serial text, NUL included
constexpr size_t FVUSB_READ_BUFFER_SIZE = 1024;  // bytes fetched per IN transfer
constexpr unsigned FVUSB_WRITE_TIMEOUT_MS = 50;  // per OUT chunk
constexpr unsigned FVUSB_READ_TIMEOUT_MS = 1000; // the customary input wait
constexpr unsigned FVUSB_MAX_WRITE_FAILURES = 10; // failed chunks before a write gives up
constexpr unsigned FVUSB_MAX_COUNTED_FAILURES = 5;
// Chunks of exactly this size are cut by one byte (a 512-byte chunk would end
// on a packet boundary and need a zero-length packet the module never expects).
constexpr size_t FVUSB_AVOIDED_CHUNK_SIZE = 512;

// ---- Kernel driver node -----------------------------------------------------

// The node a platform driver provides for each module: directory, then
// "ferrovane." and the serial number as "%08X".
#define FVUSB_NODE_DIRECTORY "/dev"
#define FVUSB_NODE_PREFIX "ferrovane."

// True when the driver node of the module with this serial number exists.
bool fvusb_is_kernel_driver_installed(uint32_t serial);

// For tests only: look for driver nodes in directory instead of /dev (null
// or "" restores /dev). Not thread-safe; call before any device is created.
void fvusb_test_set_node_directory(const char* directory);

// ---- udev rules / permission --------------------------------------------------

// Installed by `cmake --install` into the udev rules directory.
#define FVUSB_UDEV_RULES_FILE "70-ferrovane.rules"

// What the user should do when opening a module was refused (aErrPermission):
// a fixed, NUL-terminated text that names the udev rules file. Static storage.
// The layer writes it once to standard error itself the first time such a
// refusal happens in a process (the library's only print), so that a user
// sees it even when the application only reports the error code.
const char* fvusb_access_denied_message();

// ---- libusb context -----------------------------------------------------------

// The process-wide libusb context, created on first use; null when libusb
// can't be initialised (no USB at all). Valid until Ferrovane_libusb_exit.
libusb_context* Ferrovane_libusb_context();
// Same as Ferrovane_libusb_context.
libusb_context* Ferrovane_libusb_init();
// Ends the process-wide context; the next use creates a new one. Devices that
// are still open keep the old context alive until they are closed.
void Ferrovane_libusb_exit();

// ---- Devices -----------------------------------------------------------------

enum fvusb_kind : uint32_t {
    FVUSB_KIND_DRIVER_NODE = 0, // through the kernel driver node
    FVUSB_KIND_LIBUSB = 1,      // directly through libusb
};

enum fvusb_state : uint32_t {
    FVUSB_STATE_NONE = 0,
    FVUSB_STATE_CREATED = 1,
    FVUSB_STATE_CLOSED = 2,  // after a close or a failed open
    FVUSB_STATE_OPENING = 3, // handle obtained, interface not yet claimed
    FVUSB_STATE_READY = 4,   // interface claimed; transfers run
    FVUSB_STATE_FAILED = 5,  // after five counted failures in a row
};

struct fvusb_device;

// A new device record of that kind in FVUSB_STATE_CREATED; null when memory
// runs out. Any kind value is accepted; opening an unknown kind gives aErrMode.
fvusb_device* fvusb_create_usb(uint32_t kind);

// Opens the module whose serial-number string is exactly serial (the stream
// passes "%08X" of the serial number; "0a1b2c3d" does not match "0A1B2C3D").
// An already open device is closed first.
//  aErrParam        null device or serial; serial longer than 255 characters;
//                   for the driver node, serial not eight hex digits
//  aErrMode         unknown kind
// Driver node:
//  aErrBusy         the node is in use (EBUSY)
//  aErrIO           any other failure to open the node
// libusb:
//  aErrInitialization  libusb can't be initialised
//  aErrNotFound     no device list, or no module with that serial string
//  aErrPermission   the module could not be opened or claimed for lack of
//                   permission (see fvusb_access_denied_message)
//  aErrConfiguration  the vendor interface, a bulk IN or a bulk OUT endpoint
//                   is missing, or a descriptor can't be read or is unusable
//  aErrBusy         the interface is claimed elsewhere, or the device vanished
//  aErrMemory       no memory for the input transfer
//  aErrUnknown      any other claim failure
// On every failure no handle or descriptor is held. A refused argument
// changes nothing; a driver node that can't be opened leaves the device
// FVUSB_STATE_CLOSED; through libusb, a device that was open or whose module
// was found is left FVUSB_STATE_CLOSED, while no such module leaves the
// state as it was. On success it is FVUSB_STATE_READY.
aErr fvusb_open_ferrovane_device(fvusb_device* device, const char* serial);

// Writes length bytes.
// Driver node: aErrIO when the node refuses bytes or they can't all be written
// within the write bound; aErrMode when the node isn't open.
// libusb: by state: closed aErrConnection; created/opening aErrNotReady;
// failed: counted failure. When ready, sends chunks of at most the OUT
// endpoint's packet size (never exactly 512 bytes), each within
// FVUSB_WRITE_TIMEOUT_MS; bytes a timed-out chunk did deliver are not sent
// again. A stalled endpoint has its halt cleared and the chunk retried.
// aErrWrite when bytes remain after FVUSB_MAX_WRITE_FAILURES failed chunks;
// a vanished device or a halt that can't be cleared is a counted failure.
// A zero length succeeds at once. aErrParam for a null device or null bytes
// with a non-zero length.
aErr fvusb_write_to_device(fvusb_device* device, const uint8_t* bytes, size_t length);

// The driver-node half of fvusb_write_to_device; aErrMode for other kinds.
aErr fvusb_write_to_kernel_device(fvusb_device* device, const uint8_t* bytes, size_t length);

// Hands out one received byte without waiting.
//  aErrNone      *byte holds the next byte
//  aErrNotReady  nothing has arrived (the normal idle answer), the IN
//                endpoint stalled (its halt is cleared), or a tolerated
//                counted failure
//  aErrConnection  (libusb) the device is closed
//  aErrIO        driver node: read failure or hang-up; libusb: fifth counted
//                failure or failed state
//  aErrMode      driver node not open
//  aErrParam     null argument
// Received bytes are kept in order; at most FVUSB_READ_BUFFER_SIZE bytes are
// fetched ahead, so a flooding device is held off by the endpoint itself.
aErr fvusb_get_from_device(fvusb_device* device, uint8_t* byte);

// Blocks (without spinning) until a byte is ready or timeout_ms passes; does
// not consume the byte.
//  aErrNone      fvusb_get_from_device will hand out a byte
//  aErrNotReady  timeout_ms passed with nothing received, the IN endpoint
//                stalled (its halt is cleared), or a tolerated counted failure
//  other codes   the failures fvusb_get_from_device reports, reported here
//                instead (driver node: a hang-up gives aErrIO)
// The customary bound is FVUSB_READ_TIMEOUT_MS. Returns early rather than
// late: a caller loops on aErrNotReady until its own deadline.
aErr fvusb_wait_for_input(fvusb_device* device, uint32_t timeout_ms);

// Releases the interface and closes the handle (libusb), or closes the node;
// the device is then FVUSB_STATE_CLOSED and may be opened again. A driver
// node that isn't open is left as it is (aErrNone).
// aErrMode for libusb without a handle or an unknown kind; aErrCancel when
// closing the node fails; aErrParam for null.
aErr fvusb_close_ferrovane_device(fvusb_device* device);

// Closes what is still open (a libusb handle without releasing its
// interface first: closing gives it up), frees the record and sets *device
// to null.
// aErrParam for a null pointer; a null *device is harmless (aErrNone).
aErr fvusb_destroy(fvusb_device** device);

// The device's state; FVUSB_STATE_NONE for null.
fvusb_state fvusb_get_state(const fvusb_device* device);
// Consecutive counted failures so far (saturates at 255); 0 for null.
uint8_t fvusb_get_error_count(const fvusb_device* device);

// Owning handle for C++ callers: destroys the device when it goes.
struct fvusb_device_deleter {
    void operator()(fvusb_device* device) const { fvusb_destroy(&device); }
};
using fvusb_device_ptr = std::unique_ptr<fvusb_device, fvusb_device_deleter>;
