// How one module is reached (linkSpec), the kind of transport (linkType) and
// how a link is shared (aRelayConfig). A linkSpec travels whole in datagrams
// and beacons, so its 128-byte layout is a wire format: numbers are
// little-endian 32-bit, ipAddress is in network byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ferrovane/aError.h"

enum linkType : uint32_t {
    INVALID = 0,   // also a link made from an existing stream
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    CLIENT = 4,    // through a device-sharing server
    CLIENT_USB = 5,
    CLIENT_TCPIP = 6,
    CLIENT_SERIAL = 7,
};

// Not a linkType of the library: the command line's "-t RECOVER".
constexpr uint32_t LINKTYPE_RECOVER = 0xFF;

constexpr size_t LINKSPEC_SIZE = 128;
constexpr size_t LINKSPEC_PORTNAME_SIZE = 100;

struct linkSpec {
    uint32_t type; // linkType
    uint32_t serialNumber;
    uint32_t module; // even; 0 while still to be learnt
    uint32_t router;
    uint32_t routerSerialNumber;
    uint32_t model; // 0: any model when searching
    union {
        struct {
            uint32_t usbId; // USB: equal to serialNumber
        } usb;
        struct {
            uint32_t ipAddress; // network byte order
            uint32_t ipPort;
        } ip;
        struct {
            uint32_t baudRate;
            char portName[LINKSPEC_PORTNAME_SIZE]; // NUL-terminated
        } serial;
        uint8_t raw[LINKSPEC_SIZE - 24];
    } t;
};

static_assert(sizeof(linkSpec) == LINKSPEC_SIZE, "linkSpec is a 128-byte wire record");
static_assert(offsetof(linkSpec, t) == 24, "transport part starts at offset 24");
static_assert(offsetof(linkSpec, t.ip.ipPort) == 28 && offsetof(linkSpec, t.serial.portName) == 28,
              "port and port name start at offset 28");
static_assert(offsetof(linkSpec, t.serial.portName) + LINKSPEC_PORTNAME_SIZE == LINKSPEC_SIZE,
              "the port name fills the record");
// The record is sent as it lies in memory, and its numbers are little-endian
// on the wire: a big-endian host would need conversions.
static_assert(std::endian::native == std::endian::little, "linkSpec images assume a little-endian host");

// A new zero-filled record with type set; null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);
// A new byte copy of spec; null when memory runs out.
linkSpec* aLinkSpec_Copy(linkSpec spec);
// Frees *spec and sets it to null. aErrParam when spec is null.
aErr aLinkSpec_Destroy(linkSpec** spec);

// Owning handle for C++ callers: destroys the record when it goes.
struct aLinkSpec_deleter {
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using aLinkSpec_ptr = std::unique_ptr<linkSpec, aLinkSpec_deleter>;

struct aRelayConfig {
    uint8_t enabled;   // wrap links in a sharing server
    uint8_t fallback;  // retry with the other kind of link
    uint8_t localOnly; // sharing server on loopback only
    uint16_t port;     // 0: any
    uint32_t networkInterface; // IPv4, network byte order
};

// enabled 1, fallback 1, localOnly 1, port 0, interface 127.0.0.1.
aRelayConfig aRelayConfig_Default();
