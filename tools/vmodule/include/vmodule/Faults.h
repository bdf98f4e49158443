// Faults a virtual module can be told to show, one table per module. The
// same text form serves the command line (--fault) and tests:
//
//   drop-every=N         every Nth reply packet is not sent
//   data-count=once|always
//                        a DATA reply reports one byte fewer than was sent
//                        (and the packet's bytes are not taken)
//   bad-sum              every SUM reply carries the sum plus one
//   prepare-status=S     PREPARE replies carry status S (1-255)
//   write-status=S       WRITE replies carry status S (1-255)
//   no-load-reply        LOAD gets no reply before the restart into the
//                        loader; the loader sends it on the new connection
//   no-link-drop         REBOOT restarts in place: the link stays up
//   unplug-after=N       the Nth DATA packet pulls the module out (USB
//                        device removed, TCP connection reset, serial silent)
//   default-serial       after LOAD the loader presents serial 0xBFFEEBDE
//   stay-away            after LOAD the module never comes back (its
//                        loader does not start)
//   ack-every-probe      a router acknowledges an I2C write to every bus
//                        address, also where no module answers
//   other-identity       after LOAD another module answers in its place:
//                        serial 0x0BADF00D and another model (a hijacked
//                        address)
//   slow=MS              every reply is sent MS milliseconds late
//   garbage-every=N      before every Nth reply, three stray bytes
//   odd-address-every=N  before every Nth reply, an empty packet from an odd address
//   stall-every=N        USB only: every Nth transfer of the module's output
//                        meets a halted IN endpoint first (the host's read
//                        fails with a stall; once the host clears the halt
//                        the output follows)
//   busy                 the module is held by another program (USB claim
//                        fails with EBUSY, TCP connections are reset at once;
//                        a pseudo-terminal cannot refuse root, so serial
//                        modules ignore it)
//
// Several faults are given as a comma-separated list or one per option.
#pragma once

#include <cstdint>
#include <string>

namespace vmodule {

enum class Repeat { Never, Once, Always };

struct Faults {
    unsigned dropEvery = 0;
    Repeat dataCount = Repeat::Never;
    bool badSum = false;
    uint8_t prepareStatus = 0;
    uint8_t writeStatus = 0;
    bool noLoadReply = false;
    bool noLinkDrop = false;
    unsigned unplugAfter = 0;
    bool defaultSerial = false;
    bool stayAway = false;
    bool otherIdentity = false;
    bool ackEveryProbe = false;
    unsigned slowMs = 0;
    unsigned garbageEvery = 0;
    unsigned oddAddressEvery = 0;
    unsigned stallEvery = 0;
    bool busy = false;

    // Adds the faults of text to this table. False (table unchanged, error
    // set) for an unknown name or a bad value.
    bool Parse(const std::string& text, std::string& error);
    // The text form of every fault that is switched on.
    std::string ToString() const;
};

} // namespace vmodule
