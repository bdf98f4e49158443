// Fixture for tests on emulated USB devices: a fresh testbed per test and a
// fresh process-wide libusb context, so that each test's host sees exactly
// the devices the test added.
#pragma once

#include "ferrovane/fvusb.h"
#include "usbmock/EmulatedUsbDevice.h"
#include "usbmock/Testbed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace fvtest {

constexpr uint16_t kModuleProduct = 0x0001;
constexpr uint8_t kModuleIn = 0x81;
constexpr uint8_t kModuleOut = 0x02;

// A module's usual layout: the vendor interface with bulk IN and OUT.
inline usbmock::UsbDeviceSpec ModuleSpec(const std::string& serial, uint16_t product = kModuleProduct,
                                         uint16_t maxPacket = 512)
{
    usbmock::UsbDeviceSpec spec;
    spec.vendor = FERROVANE_USB_VENDOR_ID;
    spec.product = product;
    spec.serial = serial;
    spec.productName = "Ferrovane module";
    usbmock::UsbInterface interface;
    interface.interfaceClass = FERROVANE_USB_INTERFACE_CLASS;
    interface.subclass = FERROVANE_USB_INTERFACE_SUBCLASS;
    interface.protocol = FERROVANE_USB_INTERFACE_PROTOCOL;
    interface.endpoints = {{kModuleIn, usbmock::UsbEndpoint::kBulk, maxPacket},
                           {kModuleOut, usbmock::UsbEndpoint::kBulk, maxPacket}};
    spec.interfaces = {interface};
    return spec;
}

class EmulatedUsb : public ::testing::Test {
protected:
    void SetUp() override { usbmock::RequireMockEnvironment(); }
    void TearDown() override { Ferrovane_libusb_exit(); }

    std::unique_ptr<usbmock::EmulatedUsbDevice> Add(usbmock::UsbDeviceSpec spec,
                                                    std::shared_ptr<usbmock::UsbPeer> peer = nullptr)
    {
        if (!peer) {
            peer = std::make_shared<usbmock::BytePipe>();
        }
        return std::make_unique<usbmock::EmulatedUsbDevice>(testbed_, std::move(spec), std::move(peer));
    }

    usbmock::Testbed testbed_;
};

} // namespace fvtest
