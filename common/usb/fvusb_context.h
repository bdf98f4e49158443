// Library-private parts of the USB device layer shared with USB enumeration.
#pragma once

#include <libusb.h>

#include <functional>
#include <memory>

namespace fvusb_internal {

// Owns one libusb context; libusb_exit runs when the last holder lets go.
class UsbContext {
public:
    explicit UsbContext(libusb_context* context) : context_(context) {}
    ~UsbContext() { libusb_exit(context_); }
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;

    libusb_context* get() const { return context_; }

private:
    libusb_context* context_;
};

// The process-wide context, created on first use under the context lock.
// Null when libusb can't be initialised. Holding the pointer keeps that
// context alive across Ferrovane_libusb_exit.
std::shared_ptr<UsbContext> AcquireContext();

// Writes the permission hint to standard error, once per process.
void ReportAccessDenied();

struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListDeleter>;

struct HandleCloser {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

struct ConfigDescriptorDeleter {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorDeleter>;

// One attached module met by VisitModules: opened, with its serial-number
// string (serialLength -1 when the device has none or it can't be read).
struct ModuleCandidate {
    libusb_device* device;
    const libusb_device_descriptor& descriptor;
    Handle& handle; // open; a visitor that keeps the module moves it out
    const unsigned char* serial;
    int serialLength;
};

// Visits every attached Ferrovane module that can be opened, in device-list
// order, until visit returns false; the handle is closed after each visit
// unless the visitor took it. *refused is set when a module could not be
// opened for lack of permission. False when there is no device list.
bool VisitModules(libusb_context* context, const std::function<bool(ModuleCandidate&)>& visit, bool* refused);

} // namespace fvusb_internal
