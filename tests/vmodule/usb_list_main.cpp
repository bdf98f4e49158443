// Lists the USB devices libusb sees, one line each: "vendor:product serial".
// Run as the command of `vmodule --usb ... --` to show that a second process
// in the same umockdev environment sees the virtual modules.
#include <libusb.h>

#include <cstdio>

int main()
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fprintf(stderr, "libusb_init failed\n");
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor device{};
        libusb_get_device_descriptor(list[i], &device);
        unsigned char serial[64] = {};
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) == 0) {
            libusb_get_string_descriptor_ascii(handle, device.iSerialNumber, serial, sizeof serial);
            libusb_close(handle);
        }
        std::printf("%04x:%04x %s\n", device.idVendor, device.idProduct, reinterpret_cast<char*>(serial));
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    return count > 0 ? 0 : 1;
}
