// Serial-port transport of the i.MX boot ROM: the SDP command without its
// report id, 115200 8N1 raw. A reply is 4 + 4 bytes, its word
// little-endian at byte 4. Writes and reads are bounded by bytes and time,
// so a port that vanishes or never stops talking ends the call.
#pragma once

#include <memory>
#include <string>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader final : public SDPLoader_Interface {
public:
    static constexpr int SETTLE_MS = 1000;          // after opening, before the flush
    static constexpr int WRITE_TIME_LIMIT_MS = 2000; // one packet must go out within this
    static constexpr size_t MAX_READ_BYTES = 4096;
    static constexpr int MAX_READ_TIME_MS = 1000;   // past the timeout, while bytes keep coming
    static constexpr size_t REPLY_SIZE = 8;

    explicit Serial_SDPLoader(const std::string& path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // The settle time can be shortened for tests against a simulator.
    void setSettleMs(int ms) { settleMs = ms; }

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& buffer, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t index, uint32_t* out) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> p;
    int settleMs = SETTLE_MS;
};
