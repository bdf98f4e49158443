// What an i.MX boot ROM answers over its serial download protocol: the
// handshake status, register reads (fingerprint), the replies around a
// loader write and whatever it says unasked, read by SDPLoader and the
// reply decoding of both real transports (USB HID reports, serial bytes).
//
// Input: byte 0 bit 0 picks the serial transport's decoding (else HID), bits
// 1-2 the operation; then replies, each one length byte and that many bytes
// (what one read hands over). Reads after the last reply find nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

class ScriptedTransport final : public SDPLoader_Interface {
public:
    ScriptedTransport(const uint8_t* data, size_t size, bool serial) : data_(data), size_(size)
    {
        if (serial) {
            decoder_ = std::make_unique<Serial_SDPLoader>("/nonexistent");
        } else {
            decoder_ = std::make_unique<HID_SDPLoader>(0, 0);
        }
    }
    bool init() override { return true; }
    ssize_t writeData(const std::vector<uint8_t>& packet) override { return static_cast<ssize_t>(packet.size()); }
    ssize_t readData(std::vector<uint8_t>& buffer, int) override
    {
        if (at_ >= size_) {
            return 0;
        }
        size_t n = data_[at_++];
        if (n > size_ - at_) {
            n = size_ - at_;
        }
        buffer.insert(buffer.end(), data_ + at_, data_ + at_ + n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t index, uint32_t* out) override
    {
        return decoder_->getDataFromBuffer(buffer, index, out);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::unique_ptr<SDPLoader_Interface> decoder_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    SDPLoader loader;
    if (!loader.setLoader(std::make_unique<ScriptedTransport>(data + 1, size - 1, (data[0] & 1) != 0)) ||
        loader.init() != 0) {
        abort();
    }
    switch ((data[0] >> 1) & 3) {
    case 0: {
        uint64_t fingerprint = 0;
        (void)loader.getFingerprint(&fingerprint);
        break;
    }
    case 1: {
        const std::vector<uint8_t> image(3000, 0x5A);
        (void)loader.writeLoader(image, 0x20000000);
        break;
    }
    case 2:
        loader.startLoader(0x20000000);
        break;
    default:
        (void)loader._isConnectionAlive();
        break;
    }
    return 0;
}
