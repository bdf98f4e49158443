// The i.MX boot ROM as an emulated USB HID device (a hidraw node on a
// umockdev testbed) that hidapi's hidraw backend opens like the real one:
// vendor 0x1FC9, product 0x0130. Reports 1 (command) and 2 (data) go in;
// report 3 (security mode, 4 bytes) and report 4 (status or data, 64 bytes)
// come out. For programs running under umockdev-wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ImxBootRom.h"

namespace usbmock {
class Testbed;
}

namespace imxsim {

class HidBootRom {
public:
    static constexpr uint16_t kVendor = 0x1FC9;
    static constexpr uint16_t kProduct = 0x0130;

    // onJump runs on the emulation thread after JUMP_ADDRESS: the hand-over
    // to whatever the started loader becomes. Throws std::runtime_error when
    // the device cannot be added.
    HidBootRom(usbmock::Testbed& testbed, uint64_t uid, const Faults& faults,
               std::function<void(uint32_t)> onJump = nullptr);
    ~HidBootRom();
    HidBootRom(const HidBootRom&) = delete;
    HidBootRom& operator=(const HidBootRom&) = delete;

    const std::string& DevNode() const;
    // Copies, taken under the emulation's lock.
    std::map<uint32_t, std::vector<uint8_t>> Loaded() const;
    bool Jumped() const;
    // Reports of a kind other than 1 and 2, and commands while data was due.
    unsigned Strays() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace imxsim
