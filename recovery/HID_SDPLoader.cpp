/*
 * Talks to a USB HID device through hidapi for the boot ROM loader interface. init starts hidapi
 * once per object and opens the device by vendor and product. writeData sends one report, and
 * readData appends reports until a read times out or a byte or time cap is reached.
 * getDataFromBuffer takes a little-endian word out of a complete reply, and the destructor
 * releases the handle and the library that init acquired.
 */
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <chrono>

#include "Log.h"

HID_SDPLoader::~HID_SDPLoader()
{
    if (handle != nullptr) {
        hid_close(reinterpret_cast<hid_device*>(handle));
        handle = nullptr;
    }
    // hid_exit runs only if this object's own init got hid_init to succeed.
    if (hidStarted) {
        hid_exit();
    }
}

bool HID_SDPLoader::init()
{
    // A second call reuses the open device; after a failed open, a new call retries hid_open
    // without starting hidapi again.
    if (handle != nullptr) {
        return true;
    }
    if (!hidStarted) {
        if (hid_init() != 0) {
            return false;
        }
        hidStarted = true;
    }
    handle = reinterpret_cast<hid_device_*>(hid_open(vendor, product, nullptr));
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    if (handle == nullptr || packet.empty()) {
        return -1;
    }
    return hid_write(reinterpret_cast<hid_device*>(handle), packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& buffer, int timeoutMs)
{
    if (handle == nullptr) {
        return -1;
    }
    // With timeoutMs 200, collecting stops no later than 1200 ms after the call, even while
    // reports keep arriving.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs + MAX_READ_TIME_MS);
    ssize_t total = 0;
    uint8_t report[REPORT_MAX];
    while (static_cast<size_t>(total) < MAX_READ_BYTES && std::chrono::steady_clock::now() < deadline) {
        const int n = hid_read_timeout(reinterpret_cast<hid_device*>(handle), report, sizeof report, timeoutMs);
        if (n <= 0) {
            break;
        }
        // The security-mode report carries 4 bytes after its id, whatever its length.
        const size_t counted = report[0] == REPORT_SECURITY ? SECURITY_REPORT_SIZE : static_cast<size_t>(n);
        for (size_t i = 0; i < counted; ++i) {
            // A short security report is padded with zeros to 5 bytes and a longer one is cut to
            // 5, so a security report plus one 65-byte report add up to REPLY_SIZE.
            buffer.push_back(i < static_cast<size_t>(n) ? report[i] : 0);
        }
        total += static_cast<ssize_t>(counted);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t index, uint32_t* out)
{
    constexpr size_t kWordOffset = 6;
    // index is a byte offset past byte 6, not a word number: index 0 reads bytes 6 to 9. The word
    // is ORed into *out, so whatever the caller put there first stays in the result.
    if (buffer.size() != REPLY_SIZE || index > 15 || kWordOffset + index + 4 > buffer.size()) {
        return false;
    }
    const size_t at = kWordOffset + index;
    *out |= static_cast<uint32_t>(buffer[at]) | static_cast<uint32_t>(buffer[at + 1]) << 8 |
            static_cast<uint32_t>(buffer[at + 2]) << 16 | static_cast<uint32_t>(buffer[at + 3]) << 24;
    return true;
}
