// The usbfs request handler of an emulated USB device.
#include "UsbfsHandler.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace usbmock {

namespace {

// A control URB's buffer starts with the 8-byte setup packet, and reply bytes are written after
// it.
constexpr size_t kSetupPacketSize = 8;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint16_t kLanguageEnglishUS = 0x0409;
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

// Builds a string descriptor: a length byte, a type byte, then each char's unsigned byte value as
// a 16-bit little-endian unit, so "AB" gives {6, 3, 'A', 0, 'B', 0}.
std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text.size()), descriptor::kTypeString};
    for (char c : text) {
        descriptor::Put16(out, static_cast<uint8_t>(c));
    }
    return out;
}

// Gives the negative errno the host reads from urb->status on reap; a value outside the enum falls
// back to -EPROTO.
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

} // namespace

void descriptor::Put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Drops the refs of every URB still queued, then the ioctl base if one was set.
EmulatedUsbDevice::Handler::~Handler()
{
    for (auto& urb : urbs) {
        release(urb);
    }
    if (base != nullptr) {
        g_object_unref(base);
    }
}

// Drops only the three refs the entry holds; callers erase the entry from urbs themselves.
void EmulatedUsbDevice::Handler::release(Urb& urb)
{
    g_object_unref(urb.client);
    g_object_unref(urb.urb);
    g_object_unref(urb.buffer);
}

// TakeOver/HandOver bracket the work so ThreadSanitizer sees the hand-over; TRUE tells umockdev
// the ioctl was handled here.
gboolean EmulatedUsbDevice::Handler::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    TakeOver(self);
    static_cast<Handler*>(self)->handle(client);
    HandOver(self);
    return TRUE;
}

// Frees the queued URBs of a client that went away, so their refs do not outlive it.
void EmulatedUsbDevice::Handler::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    TakeOver(self);
    static_cast<Handler*>(self)->dropClient(client);
    HandOver(self);
}

void EmulatedUsbDevice::Handler::dropClient(UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lock(mutex);
    // erase returns the next iterator, so the loop advances by hand only when nothing was removed.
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
bool EmulatedUsbDevice::Handler::readUnsigned(UMockdevIoctlData* arg, unsigned* value)
{
    GError* error = nullptr;
    // On a pointer that cannot be resolved, the error is cleared and false returned; the caller
    // answers EFAULT.
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
    if (data == nullptr) {
        g_clear_error(&error);
        return false;
    }
    memcpy(value, data->data, sizeof *value);
    g_object_unref(data);
    return true;
}

void EmulatedUsbDevice::Handler::handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Held for the whole request except around peer calls, which submit, reap and the clear-halt
    // branch make unlocked.
    std::unique_lock<std::mutex> lock(mutex);
    // Once unplugged, every request fails with ENODEV before it is even decoded.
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
        // A nonzero claimErrno makes every claim fail with it; claims counts only claims that
        // succeeded, while releases counts every release.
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
        // Only the endpoint's low byte reaches the peer; a false answer becomes EPROTO.
        const bool ok = peer->HandleClearHalt(static_cast<uint8_t>(endpoint));
        umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EPROTO);
        return;
    }
    case USBDEVFS_GETDRIVER:
        umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver bound
        return;
    // Accepted without any effect on the emulated device.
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
    // Runs with the lock still held by this frame's unique_lock, since discard never calls the
    // peer.
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        return;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return;
    }
}

void EmulatedUsbDevice::Handler::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock)
{
    GError* error = nullptr;
    // The URB struct is resolved first, then its buffer through the pointer field inside it; both
    // refs pass to the entry, or are dropped on failure.
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urbData == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // A negative buffer_length is taken as 0, giving an empty buffer.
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

    // Control URBs finish at once, OUT bulk/interrupt URBs go to the peer now, IN URBs stay
    // pending until a reap polls the peer, and any other type finishes with -EINVAL.
    switch (entry.type) {
    case USBDEVFS_URB_TYPE_CONTROL:
        control(entry);
        break;
    case USBDEVFS_URB_TYPE_BULK:
    case USBDEVFS_URB_TYPE_INTERRUPT:
        if ((entry.endpoint & kDirectionIn) == 0) {
            // The entry is not in urbs yet, so nothing else can reach it while unlocked.
            lock.unlock();
            const OutReply reply = peer->HandleOut(entry.endpoint, buffer->data, length);
            lock.lock();
            // actual is capped at the submitted length: a peer accepting 100 of 64 bytes reports
            // 64. A held OUT URB stays pending, since pollIn skips OUT endpoints, until DISCARDURB
            // marks it done.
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
    // Also reached when control() matched unplugOnString; the URB is then never queued.
    if (unplugged) { // the peer pulled the plug meanwhile
        release(entry);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    // Submit itself succeeds; the transfer's outcome reaches the host later through reap.
    urbs.push_back(entry);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Answers GET_DESCRIPTOR for strings (and the device/configuration
// descriptors); stalls every other request.
void EmulatedUsbDevice::Handler::control(Urb& entry)
{
    // Starts as a stall, so each early return below stalls the request.
    entry.done = true;
    entry.status = -EPIPE;
    if (entry.length < kSetupPacketSize) {
        return;
    }
    const uint8_t* setup = entry.buffer->data;
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    // wValue and wLength are little-endian; wValue's high byte is the descriptor type and its low
    // byte the index.
    const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    const uint16_t wanted = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    if (requestType != kDirectionIn || request != kRequestGetDescriptor) {
        return;
    }
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t index = static_cast<uint8_t>(value & 0xFF);
    std::vector<uint8_t> reply;
    if (type == descriptor::kTypeString) {
        // unplugOnString of -1 never equals a uint8_t index; for 0-255 this request unplugs the
        // device, and submit then completes it with ENODEV.
        if (unplugOnString == index) {
            unplugged = true;
            return;
        }
        switch (index) {
        // Index 0 lists the supported languages: here only US English.
        case 0:
            reply = {4, descriptor::kTypeString};
            descriptor::Put16(reply, kLanguageEnglishUS);
            break;
        case descriptor::kStringManufacturer:
            reply = stringDescriptor(spec.manufacturer);
            break;
        case descriptor::kStringProduct:
            reply = stringDescriptor(spec.productName);
            break;
        case descriptor::kStringSerial:
            // A raw serial descriptor is sent as given and wins over serial text; with neither,
            // the request stalls.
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
    } else if (type == descriptor::kTypeDevice || type == descriptor::kTypeConfiguration) {
        // The first 18 bytes are served as the device descriptor and the rest as the
        // configuration; a shorter result is all served as the device reply, leaving the
        // configuration reply empty.
        const std::vector<uint8_t> all = spec.Descriptors();
        const size_t deviceLength = std::min<size_t>(18, all.size());
        if (type == descriptor::kTypeDevice) {
            reply.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(deviceLength));
        } else {
            reply.assign(all.begin() + static_cast<std::ptrdiff_t>(deviceLength), all.end());
        }
    } else {
        return;
    }
    // Example: reply 18 bytes, wLength 9, buffer 72 gives n = min(18, 9, 64) = 9. An empty reply
    // still succeeds, with actual 0.
    const size_t n = std::min({reply.size(), static_cast<size_t>(wanted), entry.length - kSetupPacketSize});
    memcpy(entry.buffer->data + kSetupPacketSize, reply.data(), n);
    entry.actual = static_cast<int>(n); // the setup packet is not counted
    entry.status = 0;
}

// Asks the peer for data for pending IN URBs of this client, in order.
void EmulatedUsbDevice::Handler::pollIn(UMockdevIoctlClient* client, std::unique_lock<std::mutex>& lock)
{
    // At most one URB is served per call: the first pending IN bulk/interrupt URB of this client.
    for (auto& entry : urbs) {
        if (entry.client != client || entry.done || entry.type == USBDEVFS_URB_TYPE_CONTROL ||
            (entry.endpoint & kDirectionIn) == 0) {
            continue;
        }
        const uint8_t endpoint = entry.endpoint;
        const size_t length = entry.length;
        lock.unlock();
        // No reply means no data yet: the URB stays pending, and reap answers EAGAIN unless
        // another URB is done.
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
            // An overflow reply moves no data; otherwise at most the URB's length is copied, so
            // 600 bytes for a 512-byte URB give actual 512 and the rest is not kept.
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

void EmulatedUsbDevice::Handler::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock)
{
    // unplugged is checked again after polling because the lock was dropped around the peer call.
    pollIn(client, lock);
    if (unplugged) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    // Reaps this client's first done URB in submission order, which need not be the one just
    // polled.
    auto it = std::find_if(urbs.begin(), urbs.end(), [&](const Urb& u) { return u.client == client && u.done; });
    if (it == urbs.end()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    GError* error = nullptr;
    // The argument points to where the host wants the finished URB's address; set_ptr stores there
    // the client address of the resolved urb.
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (target == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
    // Results go into the client's URB struct before its address is handed back.
    urb->actual_length = it->actual;
    urb->status = it->status;
    umockdev_ioctl_data_set_ptr(target, 0, it->urb);
    g_object_unref(target);
    // Copied out so release, which drops the client ref, runs only after the client is completed.
    Urb done = *it;
    urbs.erase(it);
    umockdev_ioctl_client_complete(client, 0, 0);
    release(done);
}

void EmulatedUsbDevice::Handler::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    gulong address = 0;
    // For DISCARDURB the argument's value is the URB's address, so its bytes are read directly, at
    // most sizeof(gulong) of them.
    memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
    for (auto& entry : urbs) {
        if (entry.client == client && entry.urb->client_addr == address) {
            // A URB that already finished cannot be discarded and falls through to EINVAL.
            if (entry.done) {
                break;
            }
            entry.done = true;
            entry.status = -ENOENT; // reaped as cancelled, with what was moved
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // Reached when this client has no such URB or it was already done.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

} // namespace usbmock
