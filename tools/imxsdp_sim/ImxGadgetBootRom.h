// The i.MX boot ROM as a real USB HID device: a configfs gadget with the HID
// function (usb_f_hid) on a USB device controller, vendor 0x1FC9, product
// 0x0130, the same report descriptor as the emulated one. The host's HID
// driver makes a hidraw node of it that hidapi opens as it opens the real
// boot ROM. Reports 1 (command) and 2 (data) come in on the interrupt OUT
// endpoint, reports 3 and 4 go out on interrupt IN. Needs root and the
// gadget modules (tools/kernel-usb).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ImxBootRom.h"

namespace imxsim {

class GadgetBootRom {
public:
    static constexpr uint16_t kVendor = 0x1FC9;
    static constexpr uint16_t kProduct = 0x0130;

    // onJump runs on the gadget's thread after JUMP_ADDRESS: the hand-over
    // to whatever the started loader becomes.
    GadgetBootRom(std::string name, uint64_t uid, const Faults& faults,
                  std::function<void(uint32_t)> onJump = nullptr);
    ~GadgetBootRom(); // leaves the bus and removes the gadget
    GadgetBootRom(const GadgetBootRom&) = delete;
    GadgetBootRom& operator=(const GadgetBootRom&) = delete;

    bool Start(std::string& error);
    // The ROM leaves the bus (as it does once the loader it started runs).
    void Unplug();
    std::map<uint32_t, std::vector<uint8_t>> Loaded() const;
    bool Jumped() const;
    // Reports of a kind other than 1 and 2, and commands while data was due.
    unsigned Strays() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace imxsim
