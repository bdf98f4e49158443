// The ways a host reaches virtual modules. Each transport serves one module
// on its own thread (the USB one also on umockdev's handler thread) and
// stops that thread in its destructor. Link actions of the module:
//   restart: the link drops, the module stays away for its quiet time, then
//            comes back under a new connection;
//   unplug:  the link drops for good.
#pragma once

#include "vmodule/PacketLog.h"
#include "vmodule/Session.h"
#include "vmodule/VirtualModule.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbmock {
class Testbed;
class EmulatedUsbDevice;
} // namespace usbmock

namespace usbgadget {
class Gadget;
} // namespace usbgadget

namespace vmodule {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release();
    void Reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A pipe that wakes a transport's thread out of its poll (at stop).
class WakePipe {
public:
    bool Open(std::string& error);
    // The end to poll for POLLIN.
    int ReadEnd() const { return ends_[0].Get(); }
    void Signal() const;

private:
    Fd ends_[2];
};

// TCP: listens on an IPv4 address and port, one host connection at a time
// (a second one is reset at once, as a module held by another program).
// A restart resets the connection and closes the listener for the quiet
// time, so that connects are refused; an unplug closes both for good.
class TcpModule {
public:
    TcpModule(VirtualModule& module, std::string address, uint16_t port);
    ~TcpModule();
    TcpModule(const TcpModule&) = delete;
    TcpModule& operator=(const TcpModule&) = delete;

    // Binds and starts serving. Port 0 picks a free port (see Port()).
    bool Start(std::string& error);
    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    // False while the module is restarting or pulled out.
    bool Reachable() const { return reachable_; }
    VirtualModule& Module() { return module_; }

private:
    bool Reserve(std::string& error);
    bool Listen(std::string& error);
    void Run();
    void DropConnection();

    VirtualModule& module_;
    std::string address_;
    uint16_t port_;
    Session session_;
    Fd reserved_; // bound, not listening: the port while the module is away
    Fd listener_;
    Fd connection_;
    WakePipe wake_;
    std::atomic<bool> reachable_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Direct-Ethernet discovery: answers the 16-byte request sent to 232.2.2.2
// port 9888 with one 16-byte reply per reachable TCP module, sent to the
// requester's address, port 9889. Joins the group on one interface only,
// given by its IPv4 address, so nothing is announced on other networks.
class DiscoveryResponder {
public:
    static constexpr uint16_t kRequestPort = 9888;
    static constexpr uint16_t kReplyPort = 9889;
    static constexpr const char* kGroup = "232.2.2.2";
    static constexpr size_t kDatagram = 16;

    DiscoveryResponder(std::vector<TcpModule*> modules, std::shared_ptr<PacketLog> log);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    bool Start(const std::string& interfaceAddress, std::string& error);
    // The reply a module gives: byte 1 address, 2-3 port (little-endian),
    // 4-7 serial number (little-endian), 12 model, the rest 0.
    static Bytes Reply(const VirtualModule& module, uint16_t port);

private:
    void Run();

    std::vector<TcpModule*> modules_;
    std::shared_ptr<PacketLog> log_;
    Fd socket_;
    WakePipe wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Serial: a pseudo-terminal whose slave the host opens as a serial port,
// with COBS frames and CRC-8 around each packet. A restart makes the module
// ignore and send nothing for the quiet time; an unplug for good.
class SerialModule {
public:
    // linkPath: a symbolic link made to the slave device ("" for none).
    SerialModule(VirtualModule& module, std::string linkPath = {});
    ~SerialModule();
    SerialModule(const SerialModule&) = delete;
    SerialModule& operator=(const SerialModule&) = delete;

    bool Start(std::string& error);
    // The device the host opens (the link path when one was given).
    std::string Path() const;
    VirtualModule& Module() { return module_; }

private:
    void Run();

    VirtualModule& module_;
    std::string linkPath_;
    std::string slavePath_;
    Session session_;
    Fd master_;
    Fd slave_; // held open so the master never sees a hang-up
    WakePipe wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// USB: an emulated device on a usbmock testbed with vendor 0x24FF, product
// id = model, the serial number as eight upper-case hex digits, and the
// vendor interface 0xFF/0x88/0x10 with bulk IN 0x81 and OUT 0x02.
// A restart pulls the device out and adds a new one after the quiet time
// (with the serial number the module then presents); an unplug pulls it out
// for good. Being pulled looks to the host as it does from a kernel: its
// transfers fail (EPROTO) until it stops asking, then every request fails
// with ENODEV. umockdev never completes a request that is in flight when a
// device goes, nor answers a host that has a removed node open, so the
// pipes fail first and a pulled device stays on the bus, unopenable, until
// the UsbModule goes.
class UsbModule {
public:
    static constexpr uint16_t kVendor = 0x24FF;
    static constexpr uint8_t kInEndpoint = 0x81;
    static constexpr uint8_t kOutEndpoint = 0x02;

    UsbModule(VirtualModule& module, usbmock::Testbed& testbed);
    ~UsbModule();
    UsbModule(const UsbModule&) = delete;
    UsbModule& operator=(const UsbModule&) = delete;

    bool Start(std::string& error);
    // True while the device is on the bus.
    bool Present() const;
    VirtualModule& Module() { return module_; }

    struct Shared; // state shared with the umockdev handler thread

private:
    void Plug();
    void Run();

    VirtualModule& module_;
    usbmock::Testbed& testbed_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<usbmock::EmulatedUsbDevice> device_;
    std::vector<std::unique_ptr<usbmock::EmulatedUsbDevice>> retired_;
    std::thread thread_;
};

// USB through the kernel: a configfs gadget on a USB device controller
// (dummy_hcd in the test guest) with the same identity and vendor interface
// as UsbModule, served through FunctionFS with asynchronous I/O on its two
// bulk endpoints. A restart unbinds the gadget from its controller for the
// quiet time and binds it again (with the identity the module then
// presents): the host sees a disconnect and a new enumeration under a new
// device address. An unplug unbinds it for good (Replug brings it back).
// Needs root and the gadget modules (see tools/kernel-usb).
//
// The gadget never sees a host claim or release its interface. A host that
// leaves without reading (its program ended) is noticed when output waits
// unread for kHostGone: the output is dropped and a new connection begins.
class GadgetModule {
public:
    static constexpr uint16_t kVendor = 0x24FF;
    static constexpr Millis kHostGone{2000};

    // name: unique among the machine's gadgets.
    GadgetModule(VirtualModule& module, std::string name);
    ~GadgetModule();
    GadgetModule(const GadgetModule&) = delete;
    GadgetModule& operator=(const GadgetModule&) = delete;

    bool Start(std::string& error);
    // True while the gadget is bound to its controller.
    bool Present() const;
    // Pulls the device out now (as the unplug fault does), or plugs it in
    // again after an unplug.
    void Unplug();
    void Replug();
    // Binds and unbinds so far (a restart counts one of each).
    unsigned Binds() const;
    VirtualModule& Module() { return module_; }

    struct Io; // the gadget's files and asynchronous requests

private:
    void Run();

    VirtualModule& module_;
    std::string name_;
    std::unique_ptr<Io> io_;
    WakePipe wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> present_{false};
    std::atomic<int> request_{0}; // 1: unplug, 2: replug
    std::atomic<unsigned> binds_{0};
    std::thread thread_;
};

} // namespace vmodule
