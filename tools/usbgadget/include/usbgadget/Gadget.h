// One USB gadget in configfs: device identity, one configuration, its
// functions (FunctionFS or HID), and the device controller (UDC) it is bound
// to. Binding plugs the device into the host side of the controller, which
// enumerates it; unbinding pulls it out. Needs root, configfs mounted at
// /sys/kernel/config and the libcomposite module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbgadget {

struct Identity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string manufacturer;
    std::string product_name;
    std::string serial;
};

// True when gadgets can be made here (configfs with usb_gadget, a UDC).
bool Available(std::string& why);

class Gadget {
public:
    // name: unique among this machine's gadgets (a configfs directory name).
    explicit Gadget(std::string name);
    ~Gadget(); // unbinds and removes everything it made
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;

    bool Create(const Identity& identity, std::string& error);
    // Identity of the next enumeration; only while unbound.
    bool SetIdentity(const Identity& identity, std::string& error);
    // A FunctionFS function mounted at mountPoint (made if missing); its ep0
    // takes the descriptors before the gadget can be bound.
    bool AddFunctionFs(const std::string& instance, const std::string& mountPoint, std::string& error);
    // A HID function; devNode gets its /dev/hidgN node.
    bool AddHid(const std::string& instance, uint8_t subclass, uint8_t protocol, unsigned reportLength,
                const std::vector<uint8_t>& reportDescriptor, std::string& devNode, std::string& error);
    // Binds to the controller it had before, else to the first free one.
    bool Bind(std::string& error);
    bool Unbind(std::string& error);
    bool Bound() const { return !udc_.empty(); }
    // The controller it was last bound to.
    const std::string& Controller() const { return lastUdc_; }

private:
    std::string Path(const std::string& relative = {}) const;

    std::string name_;
    bool created_ = false;
    std::vector<std::string> made_;   // configfs directories and links, in making order
    std::vector<std::string> mounts_; // FunctionFS mount points
    std::string udc_;
    std::string lastUdc_;
};

} // namespace usbgadget
