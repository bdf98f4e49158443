// One emulated USB device in a Testbed: sysfs entry with its descriptors, a
// /dev/bus/usb node, and a handler of the usbfs requests the host makes on
// that node (capabilities, claim/release, clear halt, reset, submit, reap and
// discard of URBs, GET_DESCRIPTOR control transfers for string descriptors).
// Bulk and interrupt traffic goes to a UsbPeer.
#pragma once

#include "usbmock/Testbed.h"
#include "usbmock/UsbPeer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbmock {

struct UsbEndpoint {
    static constexpr uint8_t kBulk = 0x02;
    static constexpr uint8_t kInterrupt = 0x03;
    uint8_t address = 0;   // bit 7 set: IN
    uint8_t attributes = kBulk;
    uint16_t maxPacket = 512;
};

struct UsbInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<UsbEndpoint> endpoints;
};

struct UsbDeviceSpec {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t release = 0x0100;
    std::string manufacturer = "usbmock";
    std::string productName = "emulated device";
    std::optional<std::string> serial; // none: iSerialNumber 0
    std::vector<UsbInterface> interfaces;
    unsigned speedMbps = 480;
    // Replaces the device and configuration descriptors (for broken devices).
    std::optional<std::vector<uint8_t>> rawDescriptors;
    // Replaces the serial-number string descriptor (bLength, type, UTF-16).
    std::optional<std::vector<uint8_t>> rawSerialDescriptor;

    // Device (18 bytes) and configuration descriptors as the host reads them.
    std::vector<uint8_t> Descriptors() const;
};

class EmulatedUsbDevice {
public:
    // Adds the device to the testbed; it is visible to a host that scans
    // the bus afterwards.
    EmulatedUsbDevice(Testbed& testbed, UsbDeviceSpec spec, std::shared_ptr<UsbPeer> peer);
    // Removes the device.
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    // From now on every request fails as for a device that was pulled out
    // (ENODEV); pending URBs are lost.
    void Unplug();
    // Unplugs the device when the host asks for the string descriptor with
    // this index (a device vanishing in the middle of enumeration).
    void UnplugOnStringRequest(uint8_t index);
    // The errno with which claiming an interface fails (0: it succeeds).
    void SetClaimErrno(int error);

    const std::string& SysPath() const;
    const std::string& DevNode() const;
    unsigned ClaimCount() const;
    unsigned ReleaseCount() const;

    struct Handler; // the usbfs request handler; private

private:
    Testbed& testbed_;
    std::unique_ptr<Handler> handler_;
};

} // namespace usbmock
