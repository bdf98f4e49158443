// Module: one module at an address, reached through the Link it owns; the
// module-level queries (command 73) and the echo test (command 23).
//
// Networking mode (on by default): after each connection the module's
// address is learnt from the module itself (Link::getModuleAddress, up to
// four attempts 5 ms apart) and replaces the stored one when it differs.
//
// Every operation returns an aErr: aErrConnection when the link is not
// running, aErrTimeout when the module does not answer within
// UEI_REPLY_TIMEOUT_MS, aErrUnknown for a reply that does not echo the
// request. Threads: as Link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ferrovane/Link.h"

namespace Halcyrix::Ferrovane {

// The serial number a module's loader presents when it lost its own (a
// recovery loader, or a loader after a failed update).
constexpr uint32_t MODULE_DEFAULT_SERIAL_NUMBER = 0xBFFEEBDE;

// How Module::reattach looks for a module that restarted (into its loader,
// or a recovery loader that enumerates on USB). Each attempt tries, in
// order and until one connects: the same link specification and route
// (sameLink), then a search on transport under serialNumber and under
// MODULE_DEFAULT_SERIAL_NUMBER (defaultSerial), the default one first when
// defaultFirst. A serial number of 0 is not searched.
struct ReattachPolicy {
    enum class Step { Attempt, Missed, UsbReset };

    bool sameLink = false;
    linkType transport = USB;
    uint32_t serialNumber = 0;
    bool defaultSerial = false;
    bool defaultFirst = false;
    // On USB, reset the process's USB context (Ferrovane_libusb_exit)
    // before every Nth attempt; 0 never. Only safe while no other USB link
    // of the process is open.
    unsigned usbResetEvery = 0;
    unsigned attempts = 15;
    unsigned delayMs = 1000; // after each attempt that found nothing
    // Back-off: the first pause is firstDelayMs, each next one twice as long,
    // up to delayMs; 0: every pause is delayMs.
    unsigned firstDelayMs = 0;
    // The searches (a whole discovery window each when nothing answers) are
    // made only from attempt searchFrom on (numbered from 1), and then at
    // every searchEvery-th; the same link is tried at every attempt.
    unsigned searchFrom = 1;
    unsigned searchEvery = 1;
    // Told before each attempt (numbered from 1), after each that found
    // nothing, and before a USB context reset; for the caller's log. May be
    // empty. Called on the calling thread.
    std::function<void(Step step, unsigned attempt)> observer;
};

constexpr uint8_t MODULE_QUERY_COMMAND = 73;
constexpr uint8_t MODULE_DEBUG_COMMAND = 23;
constexpr int MODULE_ADDRESS_ATTEMPTS = 4;
constexpr uint32_t MODULE_ADDRESS_RETRY_MS = 5;

class Module {
public:
    Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // aErrParam for serial number 0; else discoverAndConnect.
    aErr connect(linkType type, uint32_t serialNumber);
    // Link::discoverAndConnect with this module's model, then address learning.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // aErrBusy when connected; stores spec, connects, learns the address.
    aErr connectFromSpec(const linkSpec& spec);
    // Reaches this module through the router's link (one more use of it),
    // with the router's spec and sharing configuration; networking mode is
    // switched off so the address given here is kept. aErrInitialization
    // when the router has no link.
    aErr connectThroughLinkModule(Module& router);
    aErr reconnect();
    // Reaches the module again after it restarted, as policy says: the
    // module is disconnected first (a link that dropped is still held until
    // then), then at most policy.attempts attempts policy.delayMs apart.
    // aErrNone once connected; otherwise the code of the last try (the
    // module is left unconnected). Blocks for up to attempts x delayMs plus
    // the searches.
    aErr reattach(const ReattachPolicy& policy);
    aErr disconnect();
    bool isConnected() const;
    int getStatus() const;

    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    void setNetworkingMode(bool on);

    aErr getConfig(aRelayConfig* config) const;
    aErr setConfig(const aRelayConfig& config);
    Link* getLink();
    aErr getLinkSpecifier(linkSpec* spec) const;

    // Query 0xFF: the firmware build. aErrSize for a reply of another size;
    // aErrParam for a null output.
    aErr getBuild(uint32_t* build);
    // Query 1: the module's answer code for that UEI (aErrNone: it has it).
    // aErrParam for flags with any of bits 0-5 set, or with both 0x80 and 0x40.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t command, uint8_t* count);
    aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
    // Echo test: the reply must carry the same bytes. aErrIO otherwise;
    // aErrParam above LINK_MAX_RAW_DATA bytes.
    aErr debug(const uint8_t* bytes, uint8_t length);

    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    aErr learnAddress(aErr connected);
    // Sends request (after command 73) and takes the first reply starting
    // with 73 and the echo bytes; *size receives its data size.
    aErr query(const uint8_t* request, uint8_t length, uint8_t echo, uint8_t* reply, uint8_t* size);
    // A query whose reply is 73, the request echoed, and one value byte;
    // aErrUnknown when the reply is not that.
    aErr valueQuery(const uint8_t* request, uint8_t length, uint8_t* value);

    std::unique_ptr<Link> link_;
    uint8_t address_;
    bool networking_;
    uint8_t model_;
};

} // namespace Halcyrix::Ferrovane
