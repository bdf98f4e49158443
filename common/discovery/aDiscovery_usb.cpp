// USB enumeration: every attached module as a USB linkSpec.
#include "aDiscovery_internal.h"

#include "fvusb_context.h"
#include "ferrovane/fvusb.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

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
    uint8_t found = 0;
    bool refused = false;
    fvusb_internal::VisitModules(context->get(), [&](fvusb_internal::ModuleCandidate& module) {
        uint32_t serial = 0;
        if (!parseSerial(module.serial, module.serialLength, &serial)) {
            return true;
        }
        aLinkSpec_ptr spec(aLinkSpec_Create(USB));
        if (!spec) {
            return false;
        }
        spec->serialNumber = serial;
        spec->model = module.descriptor.idProduct & kModelMask;
        spec->t.usb.usbId = serial;
        bool flag = false;
        const bool goOn = callback(spec.get(), &flag, reference);
        if (flag) {
            ++found;
        }
        return goOn;
    }, &refused);
    if (refused) {
        // A module the user may not open would otherwise just be missing.
        fvusb_internal::ReportAccessDenied();
    }
    return found;
}
