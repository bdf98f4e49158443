// The usbfs request handler behind one EmulatedUsbDevice: answers the
// ioctls the host makes on the device node (capabilities, claim/release,
// clear halt, reset, submit, reap and discard of URBs, GET_DESCRIPTOR control
// transfers) and hands bulk and interrupt traffic to the device's UsbPeer.
// Runs on the umockdev handler thread; its mutex guards the URB list and the
// fault settings. Private to usbmock.
#pragma once

#include "usbmock/EmulatedUsbDevice.h"

#include <umockdev.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define USBMOCK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define USBMOCK_THREAD_SANITIZER 1
#endif
#endif
#ifdef USBMOCK_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace usbmock {

// The handler passes between the test's thread and umockdev's worker thread
// through GLib (attaching it, emitting its signals, detaching it), whose
// locks ThreadSanitizer does not see. These mark those hand-overs, so that
// the handler's own accesses are still checked. No-ops without TSan.
inline void HandOver(void* handler)
{
#ifdef USBMOCK_THREAD_SANITIZER
    __tsan_release(handler);
#else
    (void)handler;
#endif
}
inline void TakeOver(void* handler)
{
#ifdef USBMOCK_THREAD_SANITIZER
    __tsan_acquire(handler);
#else
    (void)handler;
#endif
}

namespace descriptor {

constexpr uint8_t kTypeDevice = 0x01;
constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeInterface = 0x04;
constexpr uint8_t kTypeEndpoint = 0x05;
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;

// Appends a little-endian 16-bit value.
void Put16(std::vector<uint8_t>& out, uint16_t value);

} // namespace descriptor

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

    ~Handler();

    // Signal handlers of the UMockdevIoctlBase ("handle-ioctl",
    // "client-vanished"); self is the Handler.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

private:
    static void release(Urb& urb);
    static bool readUnsigned(UMockdevIoctlData* arg, unsigned* value);
    void dropClient(UMockdevIoctlClient* client);
    void handle(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock);
    void control(Urb& entry);
    void pollIn(UMockdevIoctlClient* client, std::unique_lock<std::mutex>& lock);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
};

} // namespace usbmock
