// The process-wide libusb context shared by the USB device layer and USB
// enumeration, the walk over attached modules, and the permission hint.
#include "fvusb_context.h"
#include "ThreadAnnotations.h"
#include "ferrovane/fvusb.h"

#include <cstdio>
#include <mutex>
#include <new>

namespace {

// Serialises creation and ending of the context.
fv::Mutex _libusbContextLock;
// Shared, so records that took the context through AcquireContext keep it alive after
// Ferrovane_libusb_exit drops this copy.
std::shared_ptr<fvusb_internal::UsbContext> _libusbContext FV_GUARDED_BY(_libusbContextLock);

// Lets ReportAccessDenied print the hint only once per process.
std::once_flag accessReportOnce;

constexpr const char kAccessDeniedMessage[] =
    "Permission denied opening a Ferrovane USB module. Install the udev rules file "
    FVUSB_UDEV_RULES_FILE " (`cmake --install` puts it into the udev rules directory, "
    "or copy packaging/udev/" FVUSB_UDEV_RULES_FILE " to /etc/udev/rules.d/), run "
    "`udevadm control --reload-rules`, then unplug and replug the module.";

} // namespace

namespace fvusb_internal {

// The first caller under the lock runs libusb_init; later callers get the same pointer. After
// Ferrovane_libusb_exit, the next call makes a fresh context.
std::shared_ptr<UsbContext> AcquireContext()
{
    fv::MutexLock lock(_libusbContextLock);
    if (!_libusbContext) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != LIBUSB_SUCCESS) {
            return nullptr;
        }
        _libusbContext = std::shared_ptr<UsbContext>(new (std::nothrow) UsbContext(context));
        if (!_libusbContext) {
            // No UsbContext owns the raw context yet, so it is ended here by hand.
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

bool VisitModules(libusb_context* context, const std::function<bool(ModuleCandidate&)>& visit, bool* refused)
{
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context, &raw);
    // Wrapped before the error check, so a list libusb did return is freed on every path.
    DeviceList list(raw);
    if (count < 0 || raw == nullptr) {
        return false;
    }
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(raw[i], &descriptor) != LIBUSB_SUCCESS ||
            !is_ferrovane_device(descriptor.idVendor, descriptor.idProduct)) {
            continue;
        }
        libusb_device_handle* opened = nullptr;
        const int rc = libusb_open(raw[i], &opened);
        // An access refusal is recorded but the walk goes on; other open errors only skip that
        // module.
        if (rc == LIBUSB_ERROR_ACCESS) {
            *refused = true;
        }
        if (rc != LIBUSB_SUCCESS) {
            continue;
        }
        // Closes the module after the visit unless the visitor moved the handle out.
        Handle handle(opened);
        unsigned char text[FVUSB_SERIAL_SIZE] = {};
        // -1 when the device names no serial string; otherwise libusb's byte count or negative
        // error code.
        const int length = descriptor.iSerialNumber == 0
                               ? -1
                               : libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text,
                                                                    sizeof text);
        ModuleCandidate candidate{raw[i], descriptor, handle, text, length};
        goOn = visit(candidate);
    }
    // True even when no module matched; false only when the list could not be got.
    return true;
}

} // namespace fvusb_internal

libusb_context* Ferrovane_libusb_context()
{
    // The temporary holder drops at return, so the raw pointer stays valid only while the global
    // or a record still holds the context.
    auto context = fvusb_internal::AcquireContext();
    return context ? context->get() : nullptr;
}

libusb_context* Ferrovane_libusb_init()
{
    return Ferrovane_libusb_context();
}

void Ferrovane_libusb_exit()
{
    std::shared_ptr<fvusb_internal::UsbContext> ending;
    {
        fv::MutexLock lock(_libusbContextLock);
        // Takes the global out under the lock; the last reference drops when ending goes out of
        // scope, after the lock is released.
        ending.swap(_libusbContext);
    }
    // libusb_exit runs here, outside the lock, unless an open device still
    // holds the context.
}

const char* fvusb_access_denied_message()
{
    // The same text ReportAccessDenied writes to standard error.
    return kAccessDeniedMessage;
}
