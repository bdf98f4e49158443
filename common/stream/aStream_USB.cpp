// USB stream kind: a module's bulk endpoints through the USB device layer.
#include <cstdio>
#include <memory>
#include <new>

#include "ferrovane/aStream.h"
#include "ferrovane/fvusb.h"

namespace {

// Check word that every USB operation verifies through stateOf; state without it is refused with
// aErrParam.
constexpr uint16_t kUsbCheck = 0xDEAD;
constexpr size_t kSerialTextSize = 9; // "%08X" and its NUL

struct UsbState {
    uint16_t check = kUsbCheck;
    uint32_t serialNumber = 0;
    fvusb_device* device = nullptr;
};

UsbState* stateOf(void* state)
{
    auto* usb = static_cast<UsbState*>(state);
    return usb != nullptr && usb->check == kUsbCheck ? usb : nullptr;
}

aErr usbGet(uint8_t* byte, void* state)
{
    UsbState* usb = stateOf(state);
    if (usb == nullptr) {
        return aErrParam;
    }
    return fvusb_get_from_device(usb->device, byte);
}

aErr usbWrite(const uint8_t* bytes, size_t length, void* state)
{
    UsbState* usb = stateOf(state);
    if (usb == nullptr) {
        return aErrParam;
    }
    return fvusb_write_to_device(usb->device, bytes, length);
}

aErr usbPut(uint8_t byte, void* state)
{
    return usbWrite(&byte, 1, state);
}

// Unlike get, this is the one USB operation that blocks, for at most timeoutMs, so a reader loop
// can idle without spinning.
aErr usbWait(void* state, uint32_t timeoutMs)
{
    UsbState* usb = stateOf(state);
    if (usb == nullptr) {
        return aErrParam;
    }
    return fvusb_wait_for_input(usb->device, timeoutMs);
}

aErr usbDelete(void* state)
{
    UsbState* usb = stateOf(state);
    if (usb == nullptr) {
        return aErrParam;
    }
    // The module is closed before the device record is destroyed; only the destroy result is
    // returned, and the check word is cleared before the state is freed.
    fvusb_close_ferrovane_device(usb->device);
    aErr result = fvusb_destroy(&usb->device);
    usb->check = 0;
    delete usb;
    return result;
}

// Field order must follow aStreamOps: get, put, write, destroy, waitReadable.
const aStreamOps kUsbOps = {usbGet, usbPut, usbWrite, usbDelete, usbWait};

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    if (serialNumber == 0) {
        return aErrParam;
    }
    // Until release, every early return frees the state.
    std::unique_ptr<UsbState> usb(new (std::nothrow) UsbState);
    if (!usb) {
        return aErrMemory;
    }
    usb->serialNumber = serialNumber;
    const bool viaDriverNode = fvusb_is_kernel_driver_installed(serialNumber);
    // The owning handle frees the device record on every failure before it moves into usb->device.
    fvusb_device_ptr device(fvusb_create_usb(viaDriverNode ? FVUSB_KIND_DRIVER_NODE : FVUSB_KIND_LIBUSB));
    if (!device) {
        return aErrResource;
    }
    char serialText[kSerialTextSize];
    // For example, serial 0x1A2B becomes "00001A2B": eight hex digits and a NUL fill the nine
    // bytes.
    snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    if (aErr opened = fvusb_open_ferrovane_device(device.get(), serialText); opened != aErrNone) {
        return opened;
    }
    usb->device = device.release();
    *stream = aStream_CreateWithOps(&kUsbOps, usb.get());
    if (*stream == nullptr) {
        // usbDelete closes and destroys the device and frees the state, so the state is released
        // from the unique_ptr first to avoid freeing it twice.
        usbDelete(usb.release());
        return aErrMemory;
    }
    usb.release(); // the stream owns it now
    return aErrNone;
}
