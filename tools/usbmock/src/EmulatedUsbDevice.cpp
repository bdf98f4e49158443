#include "usbmock/EmulatedUsbDevice.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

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
constexpr size_t kSetupPacketSize = 8;
constexpr uint8_t kDescriptorTypeDevice = 0x01;
constexpr uint8_t kDescriptorTypeConfiguration = 0x02;
constexpr uint8_t kDescriptorTypeString = 0x03;
constexpr uint8_t kDescriptorTypeInterface = 0x04;
constexpr uint8_t kDescriptorTypeEndpoint = 0x05;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;
constexpr uint16_t kLanguageEnglishUS = 0x0409;
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorTypeString};
    for (char c : text) {
        put16(out, static_cast<uint8_t>(c));
    }
    return out;
}

int statusErrno(UrbStatus status)
{
    switch (status) {
    case UrbStatus::Ok:
        return 0;
    case UrbStatus::Stall:
        return -EPIPE;
    case UrbStatus::Error:
        return -EPROTO;
    case UrbStatus::Overflow:
        return -EOVERFLOW;
    }
    return -EPROTO;
}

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
    if (rawDescriptors) {
        return *rawDescriptors;
    }
    std::vector<uint8_t> out{18, kDescriptorTypeDevice};
    put16(out, 0x0200); // bcdUSB
    out.insert(out.end(), {0, 0, 0, 64});
    put16(out, vendor);
    put16(out, product);
    put16(out, release);
    out.insert(out.end(), {kStringManufacturer, kStringProduct, static_cast<uint8_t>(serial || rawSerialDescriptor ? kStringSerial : 0), 1});

    // Configuration 1 with every interface setting and endpoint.
    std::vector<uint8_t> body;
    uint8_t interfaceCount = 0;
    for (const auto& interface : interfaces) {
        if (interface.alternate == 0) {
            ++interfaceCount;
        }
        body.insert(body.end(), {9, kDescriptorTypeInterface, interface.number, interface.alternate,
                                 static_cast<uint8_t>(interface.endpoints.size()), interface.interfaceClass,
                                 interface.subclass, interface.protocol, 0});
        for (const auto& endpoint : interface.endpoints) {
            body.insert(body.end(), {7, kDescriptorTypeEndpoint, endpoint.address, endpoint.attributes});
            put16(body, endpoint.maxPacket);
            body.push_back(endpoint.attributes == UsbEndpoint::kInterrupt ? 1 : 0);
        }
    }
    out.insert(out.end(), {9, kDescriptorTypeConfiguration});
    put16(out, static_cast<uint16_t>(9 + body.size()));
    out.insert(out.end(), {interfaceCount, 1, 0, 0x80, 50});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- The usbfs request handler -----------------------------------------------

struct EmulatedUsbDevice::Handler {
    struct Urb {
        UMockdevIoctlClient* client = nullptr; // ref held
        UMockdevIoctlData* urb = nullptr;      // ref held
        UMockdevIoctlData* buffer = nullptr;   // ref held
        uint8_t type = 0;
        uint8_t endpoint = 0;
        size_t length = 0;
        bool done = false;
        int status = 0;
        int actual = 0;
    };

    UsbDeviceSpec spec;
    std::shared_ptr<UsbPeer> peer;
    std::string sysPath;
    std::string devNode;
    UMockdevIoctlBase* base = nullptr;

    mutable std::mutex mutex; // guards everything below
    std::list<Urb> urbs;
    bool unplugged = false;
    int unplugOnString = -1;
    int claimErrno = 0;
    unsigned claims = 0;
    unsigned releases = 0;

    ~Handler()
    {
        for (auto& urb : urbs) {
            release(urb);
        }
        if (base != nullptr) {
            g_object_unref(base);
        }
    }

    static void release(Urb& urb)
    {
        g_object_unref(urb.client);
        g_object_unref(urb.urb);
        g_object_unref(urb.buffer);
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<Handler*>(self)->handle(client);
        return TRUE;
    }

    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<Handler*>(self)->dropClient(client);
    }

    void dropClient(UMockdevIoctlClient* client)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = urbs.begin(); it != urbs.end();) {
            if (it->client == client) {
                release(*it);
                it = urbs.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Reads the unsigned int an ioctl argument points to.
    static bool readUnsigned(UMockdevIoctlData* arg, unsigned* value)
    {
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
        if (data == nullptr) {
            g_clear_error(&error);
            return false;
        }
        memcpy(value, data->data, sizeof *value);
        g_object_unref(data);
        return true;
    }

    void handle(UMockdevIoctlClient* client)
    {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::unique_lock<std::mutex> lock(mutex);
        if (unplugged) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            GError* error = nullptr;
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
            if (caps == nullptr) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
            g_object_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (claimErrno != 0) {
                umockdev_ioctl_client_complete(client, -1, claimErrno);
                return;
            }
            ++claims;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_RELEASEINTERFACE:
            ++releases;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_CLEAR_HALT: {
            unsigned endpoint = 0;
            if (!readUnsigned(arg, &endpoint)) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            lock.unlock(); // the peer has its own lock
            const bool ok = peer->HandleClearHalt(static_cast<uint8_t>(endpoint));
            umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EPROTO);
            return;
        }
        case USBDEVFS_GETDRIVER:
            umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver bound
            return;
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_SUBMITURB:
            submit(client, arg, lock);
            return;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, arg, lock);
            return;
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            return;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
        }
    }

    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock)
    {
        GError* error = nullptr;
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urbData == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        const size_t length = urb->buffer_length > 0 ? static_cast<size_t>(urb->buffer_length) : 0;
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), length, &error);
        if (buffer == nullptr) {
            g_clear_error(&error);
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        Urb entry;
        entry.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        entry.urb = urbData;
        entry.buffer = buffer;
        entry.type = urb->type;
        entry.endpoint = urb->endpoint;
        entry.length = length;

        switch (entry.type) {
        case USBDEVFS_URB_TYPE_CONTROL:
            control(entry);
            break;
        case USBDEVFS_URB_TYPE_BULK:
        case USBDEVFS_URB_TYPE_INTERRUPT:
            if ((entry.endpoint & kDirectionIn) == 0) {
                lock.unlock();
                const OutReply reply = peer->HandleOut(entry.endpoint, buffer->data, length);
                lock.lock();
                entry.actual = static_cast<int>(std::min(reply.accepted, length));
                entry.status = statusErrno(reply.status);
                entry.done = !reply.hold;
            }
            break;
        default:
            entry.done = true;
            entry.status = -EINVAL;
            break;
        }
        if (unplugged) { // the peer pulled the plug meanwhile
            release(entry);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        urbs.push_back(entry);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Answers GET_DESCRIPTOR for strings (and the device/configuration
    // descriptors); stalls every other request.
    void control(Urb& entry)
    {
        entry.done = true;
        entry.status = -EPIPE;
        if (entry.length < kSetupPacketSize) {
            return;
        }
        const uint8_t* setup = entry.buffer->data;
        const uint8_t requestType = setup[0];
        const uint8_t request = setup[1];
        const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
        const uint16_t wanted = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
        if (requestType != kDirectionIn || request != kRequestGetDescriptor) {
            return;
        }
        const uint8_t type = static_cast<uint8_t>(value >> 8);
        const uint8_t index = static_cast<uint8_t>(value & 0xFF);
        std::vector<uint8_t> reply;
        if (type == kDescriptorTypeString) {
            if (unplugOnString == index) {
                unplugged = true;
                return;
            }
            switch (index) {
            case 0:
                reply = {4, kDescriptorTypeString};
                put16(reply, kLanguageEnglishUS);
                break;
            case kStringManufacturer:
                reply = stringDescriptor(spec.manufacturer);
                break;
            case kStringProduct:
                reply = stringDescriptor(spec.productName);
                break;
            case kStringSerial:
                if (spec.rawSerialDescriptor) {
                    reply = *spec.rawSerialDescriptor;
                } else if (spec.serial) {
                    reply = stringDescriptor(*spec.serial);
                } else {
                    return;
                }
                break;
            default:
                return;
            }
        } else if (type == kDescriptorTypeDevice || type == kDescriptorTypeConfiguration) {
            const std::vector<uint8_t> all = spec.Descriptors();
            const size_t deviceLength = std::min<size_t>(18, all.size());
            if (type == kDescriptorTypeDevice) {
                reply.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(deviceLength));
            } else {
                reply.assign(all.begin() + static_cast<std::ptrdiff_t>(deviceLength), all.end());
            }
        } else {
            return;
        }
        const size_t n = std::min({reply.size(), static_cast<size_t>(wanted), entry.length - kSetupPacketSize});
        memcpy(entry.buffer->data + kSetupPacketSize, reply.data(), n);
        entry.actual = static_cast<int>(n); // the setup packet is not counted
        entry.status = 0;
    }

    // Asks the peer for data for pending IN URBs of this client, in order.
    void pollIn(UMockdevIoctlClient* client, std::unique_lock<std::mutex>& lock)
    {
        for (auto& entry : urbs) {
            if (entry.client != client || entry.done || entry.type == USBDEVFS_URB_TYPE_CONTROL ||
                (entry.endpoint & kDirectionIn) == 0) {
                continue;
            }
            const uint8_t endpoint = entry.endpoint;
            const size_t length = entry.length;
            lock.unlock();
            std::optional<InReply> reply = peer->HandleIn(endpoint, length);
            lock.lock();
            if (!reply) {
                return; // bulk data comes in order: later URBs wait too
            }
            // The URB may have been dropped while unlocked only by a vanished
            // client, which is not this one (it is still asking).
            if (reply->status == UrbStatus::Overflow) {
                entry.actual = 0;
            } else {
                const size_t n = std::min(reply->data.size(), length);
                if (n > 0) {
                    memcpy(entry.buffer->data, reply->data.data(), n);
                }
                entry.actual = static_cast<int>(n);
            }
            entry.status = statusErrno(reply->status);
            entry.done = true;
            return;
        }
    }

    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock)
    {
        pollIn(client, lock);
        if (unplugged) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        auto it = std::find_if(urbs.begin(), urbs.end(), [&](const Urb& u) { return u.client == client && u.done; });
        if (it == urbs.end()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        GError* error = nullptr;
        UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (target == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
        urb->actual_length = it->actual;
        urb->status = it->status;
        umockdev_ioctl_data_set_ptr(target, 0, it->urb);
        g_object_unref(target);
        Urb done = *it;
        urbs.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        release(done);
    }

    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        gulong address = 0;
        memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
        for (auto& entry : urbs) {
            if (entry.client == client && entry.urb->client_addr == address) {
                if (entry.done) {
                    break;
                }
                entry.done = true;
                entry.status = -ENOENT; // reaped as cancelled, with what was moved
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }
};

EmulatedUsbDevice::EmulatedUsbDevice(Testbed& testbed, UsbDeviceSpec spec, std::shared_ptr<UsbPeer> peer)
    : testbed_(testbed), handler_(std::make_unique<Handler>())
{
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
    g_signal_connect(handler_->base, "handle-ioctl", G_CALLBACK(Handler::onIoctl), handler_.get());
    g_signal_connect(handler_->base, "client-vanished", G_CALLBACK(Handler::onVanished), handler_.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed.get(), node, handler_->base, &error)) {
        std::string message = error != nullptr ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }

    const UsbDeviceSpec& s = handler_->spec;
    char ids[128];
    snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/%x\nA: idVendor=%04x\nA: idProduct=%04x\n", s.vendor, s.product,
             s.release, s.vendor, s.product);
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
        umockdev_testbed_detach_ioctl(testbed.get(), node, nullptr);
        throw std::runtime_error(message);
    }
}

EmulatedUsbDevice::~EmulatedUsbDevice()
{
    umockdev_testbed_detach_ioctl(testbed_.get(), handler_->devNode.c_str(), nullptr);
    umockdev_testbed_remove_device(testbed_.get(), handler_->sysPath.c_str());
}

void EmulatedUsbDevice::Unplug()
{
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
