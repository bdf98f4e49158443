/*
 * Emulates one USB device in a umockdev testbed. The constructor takes a device number, derives
 * the sysfs path and the /dev/bus/usb node, attaches the ioctl handler to the node, then adds the
 * sysfs entry with its attributes and the hex-encoded descriptors from UsbDeviceSpec::Descriptors.
 * The Handler holds spec, peer, fault settings and counters; the public setters and counters lock
 * its mutex because requests are handled on another thread. The destructor undoes construction in
 * reverse: detach, remove, then TakeOver.
 */
#include "usbmock/EmulatedUsbDevice.h"

#include "UsbfsHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>

namespace usbmock {

namespace {

constexpr unsigned kBusNumber = 1;

// Two lowercase digits per byte, e.g. {0x12, 0x01} gives "1201", the form the H: descriptors line
// carries.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

} // namespace

std::vector<uint8_t> UsbDeviceSpec::Descriptors() const
{
    // Raw descriptors are returned as given, unchecked.
    if (rawDescriptors) {
        return *rawDescriptors;
    }
    // Device class, subclass and protocol are zero and endpoint 0 takes 64-byte packets; the
    // string indexes and one configuration follow the ids and release.
    std::vector<uint8_t> out{18, descriptor::kTypeDevice};
    descriptor::Put16(out, 0x0200); // bcdUSB
    out.insert(out.end(), {0, 0, 0, 64});
    descriptor::Put16(out, vendor);
    descriptor::Put16(out, product);
    descriptor::Put16(out, release);
    // A serial index is given only when a serial or a raw serial descriptor exists; 0 tells the
    // host there is none.
    out.insert(out.end(), {descriptor::kStringManufacturer, descriptor::kStringProduct, static_cast<uint8_t>(serial || rawSerialDescriptor ? descriptor::kStringSerial : 0), 1});

    // Configuration 1 with every interface setting and endpoint.
    std::vector<uint8_t> body;
    uint8_t interfaceCount = 0;
    for (const auto& interface : interfaces) {
        // Only settings with alternate 0 are counted, so an interface listed with settings 0 and 1
        // counts once in bNumInterfaces.
        if (interface.alternate == 0) {
            ++interfaceCount;
        }
        body.insert(body.end(), {9, descriptor::kTypeInterface, interface.number, interface.alternate,
                                 static_cast<uint8_t>(interface.endpoints.size()), interface.interfaceClass,
                                 interface.subclass, interface.protocol, 0});
        for (const auto& endpoint : interface.endpoints) {
            body.insert(body.end(), {7, descriptor::kTypeEndpoint, endpoint.address, endpoint.attributes});
            descriptor::Put16(body, endpoint.maxPacket);
            // bInterval is 1 for interrupt endpoints and 0 otherwise.
            body.push_back(endpoint.attributes == UsbEndpoint::kInterrupt ? 1 : 0);
        }
    }
    out.insert(out.end(), {9, descriptor::kTypeConfiguration});
    // wTotalLength includes this 9-byte header, e.g. one interface with two endpoints gives 9 + 9
    // + 2 * 7 = 32.
    descriptor::Put16(out, static_cast<uint16_t>(9 + body.size()));
    // Configuration value 1, no string, bmAttributes 0x80 (bus powered) and bMaxPower 50 units of
    // 2 mA.
    out.insert(out.end(), {interfaceCount, 1, 0, 0x80, 50});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}


EmulatedUsbDevice::EmulatedUsbDevice(Testbed& testbed, UsbDeviceSpec spec, std::shared_ptr<UsbPeer> peer)
    : testbed_(testbed), handler_(std::make_unique<Handler>())
{
    // Numbers come from the Testbed starting at 2, e.g. 2 gives the node /dev/bus/usb/001/002.
    const unsigned number = testbed.NextUsbDeviceNumber();
    char name[64];
    snprintf(name, sizeof name, "%u-%u", kBusNumber, number - 1);
    handler_->sysPath = std::string("/sys/devices/usbmock/usb") + std::to_string(kBusNumber) + "/" + name;
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", kBusNumber, number);
    handler_->devNode = node;
    handler_->spec = std::move(spec);
    handler_->peer = std::move(peer);

    // The handler goes on the node before the device exists, so that no
    // early request is lost.
    handler_->base = umockdev_ioctl_base_new();
    // The raw handler pointer is the signal's user data; it stays valid because handler_ lives
    // until the destructor.
    g_signal_connect(handler_->base, "handle-ioctl", G_CALLBACK(Handler::onIoctl), handler_.get());
    g_signal_connect(handler_->base, "client-vanished", G_CALLBACK(Handler::onVanished), handler_.get());
    GError* error = nullptr;
    HandOver(handler_.get());
    if (!umockdev_testbed_attach_ioctl(testbed.get(), node, handler_->base, &error)) {
        std::string message = error != nullptr ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }

    const UsbDeviceSpec& s = handler_->spec;
    char ids[128];
    snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/%x\nA: idVendor=%04x\nA: idProduct=%04x\n", s.vendor, s.product,
             s.release, s.vendor, s.product);
    // Offsets into node: "/dev/bus/usb/" is 13 characters, so for /dev/bus/usb/001/002 node + 13
    // gives "001" and node + 17 gives "002".
    std::string description = "P: " + handler_->sysPath.substr(4) + "\n" // without "/sys"
                              + "N: " + std::string(node + 5) + "\n"    // without "/dev/"
                              + "E: DEVNAME=" + node + "\n" + "E: DEVTYPE=usb_device\n" + "E: DRIVER=usb\n" +
                              "E: SUBSYSTEM=usb\n" + "E: BUSNUM=" + std::string(node + 13, 3) + "\n" +
                              "E: DEVNUM=" + std::string(node + 17, 3) + "\n" + ids +
                              "A: busnum=" + std::to_string(kBusNumber) + "\n" + "A: devnum=" +
                              std::to_string(number) + "\n" + "A: bConfigurationValue=1\n" +
                              "A: bNumConfigurations=1\n" + "A: speed=" + std::to_string(s.speedMbps) + "\n" +
                              (s.serial ? "A: serial=" + *s.serial + "\n" : std::string()) +
                              "H: descriptors=" + hex(s.Descriptors()) + "\n";
    if (!umockdev_testbed_add_from_string(testbed.get(), description.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "add_from_string failed";
        g_clear_error(&error);
        // Detached on failure so the node is not left with a handler and no device behind it.
        umockdev_testbed_detach_ioctl(testbed.get(), node, nullptr);
        throw std::runtime_error(message);
    }
}

EmulatedUsbDevice::~EmulatedUsbDevice()
{
    // The handler comes off the node before the device is removed.
    umockdev_testbed_detach_ioctl(testbed_.get(), handler_->devNode.c_str(), nullptr);
    umockdev_testbed_remove_device(testbed_.get(), handler_->sysPath.c_str());
    TakeOver(handler_.get());
}

void EmulatedUsbDevice::Unplug()
{
    // Locked because the handler thread reads this flag while serving requests.
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->unplugged = true;
}

void EmulatedUsbDevice::UnplugOnStringRequest(uint8_t index)
{
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->unplugOnString = index;
}

void EmulatedUsbDevice::SetClaimErrno(int error)
{
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->claimErrno = error;
}

const std::string& EmulatedUsbDevice::SysPath() const
{
    // Read without the mutex.
    return handler_->sysPath;
}

const std::string& EmulatedUsbDevice::DevNode() const
{
    return handler_->devNode;
}

unsigned EmulatedUsbDevice::ClaimCount() const
{
    std::lock_guard<std::mutex> lock(handler_->mutex);
    return handler_->claims;
}

unsigned EmulatedUsbDevice::ReleaseCount() const
{
    std::lock_guard<std::mutex> lock(handler_->mutex);
    return handler_->releases;
}

} // namespace usbmock
