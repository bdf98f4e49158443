// USB enumeration: every attached module as a USB linkSpec.
#include "aDiscovery_internal.h"

#include "Ferrovane-C_internal.h"
#include "ferrovane/fvusb.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// The serial-number string is read into this many bytes (NUL included).
constexpr int kSerialBufferSize = 32;
constexpr uint32_t kModelMask = 0xFF; // model: low byte of the product id

// Parses exactly eight hexadecimal digits; anything else is not a module's
// serial number.
bool parseSerial(const unsigned char* text, int length, uint32_t* serial)
{
    if (length != static_cast<int>(FERROVANE_USB_SERIAL_DIGITS)) {
        return false;
    }
    char digits[FERROVANE_USB_SERIAL_DIGITS + 1] = {};
    for (int i = 0; i < length; ++i) {
        if (isxdigit(text[i]) == 0) {
            return false;
        }
        digits[i] = static_cast<char>(text[i]);
    }
    *serial = static_cast<uint32_t>(strtoul(digits, nullptr, 16));
    return true;
}

} // namespace

uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference)
{
    // Holding the context keeps it alive for the whole walk.
    const auto context = fvusb_internal::AcquireContext();
    if (!context) {
        return 0;
    }
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &raw);
    if (count < 0 || raw == nullptr) {
        return 0;
    }
    fvusb_internal::DeviceList list(raw);

    uint8_t found = 0;
    bool refused = false;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(raw[i], &descriptor) != LIBUSB_SUCCESS ||
            !is_ferrovane_device(descriptor.idVendor, descriptor.idProduct)) {
            continue;
        }
        libusb_device_handle* opened = nullptr;
        const int rc = libusb_open(raw[i], &opened);
        if (rc == LIBUSB_ERROR_ACCESS) {
            refused = true;
        }
        if (rc != LIBUSB_SUCCESS) {
            continue;
        }
        fvusb_internal::Handle handle(opened);
        unsigned char text[kSerialBufferSize] = {};
        const int length = descriptor.iSerialNumber == 0
                               ? -1
                               : libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text,
                                                                    sizeof text);
        uint32_t serial = 0;
        if (!parseSerial(text, length, &serial)) {
            continue;
        }
        linkSpec* spec = aLinkSpec_Create(USB);
        if (spec == nullptr) {
            break;
        }
        spec->serialNumber = serial;
        spec->model = descriptor.idProduct & kModelMask;
        spec->t.usb.usbId = serial;
        bool flag = false;
        goOn = callback(spec, &flag, reference);
        if (flag) {
            ++found;
        }
        aLinkSpec_Destroy(&spec);
    }
    if (refused) {
        // A module the user may not open would otherwise just be missing.
        fvusb_internal::ReportAccessDenied();
    }
    return found;
}
