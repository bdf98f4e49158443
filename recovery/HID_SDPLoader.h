// USB HID transport of the i.MX boot ROM, over hidapi (hidraw backend).
// Replies: report 3 (security mode, counted as 5 bytes) and report 4 (1 + 64
// bytes); a complete reply is 70 bytes, its word little-endian at byte 6.
#pragma once

#include "SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader final : public SDPLoader_Interface {
public:
    static constexpr uint16_t DEFAULT_VENDOR = 0x1FC9;
    static constexpr uint16_t DEFAULT_PRODUCT = 0x0130;
    static constexpr size_t REPLY_SIZE = 70;
    static constexpr size_t REPORT_MAX = 65;
    static constexpr uint8_t REPORT_SECURITY = 3;
    static constexpr size_t SECURITY_REPORT_SIZE = 5;
    static constexpr size_t MAX_READ_BYTES = 4096; // one read never collects more
    static constexpr int MAX_READ_TIME_MS = 1000;  // nor runs longer than this past its timeout

    HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendor(vendorId), product(productId) {}
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& buffer, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t index, uint32_t* out) override;

private:
    hid_device_* handle = nullptr;
    bool hidStarted = false;
    uint16_t vendor;
    uint16_t product;
};
