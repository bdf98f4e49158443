// Recovery of a module whose firmware no longer starts, through its
// processor's boot ROM. What answered on the port decides how: an NXP LPC
// boot ROM takes the firmware itself (LpcRecoverer); an i.MX boot ROM only
// takes a recovery loader, which then enumerates as a USB module and takes
// the firmware through the upgrade protocol (ImxRecoverer).
//
// A recovery runs: ProbeRecoverer (step Probe: the processor's
// fingerprint), the caller's Fetch (what the server assigns to that
// fingerprint, and the BIRD file), then Recoverer::Write (the steps of
// the processor family). Nothing is kept between two probes: each call
// gets its own Recoverer. Reports through an EventSink; never prints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "Events.h"
#include "ImxRecovery.h"

// A processor's identity as read from its boot ROM (LPC: the four answers
// of its identification command; i.MX: the recovery loader's processor
// identifier).
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

class Recoverer {
public:
    virtual ~Recoverer() = default;

    // Protocol::LpcIsp or Protocol::ImxSdp.
    virtual Protocol protocol() const = 0;
    const Fingerprint& fingerprint() const { return fingerprint_; }

    // Writes the firmware blocks of file (as stored: the LPC recoverer
    // descrambles them with the fingerprint first) and starts the new
    // firmware. The failure names the step, the block and the link.
    virtual Failure Write(BirdFile& file, EventSink& events) = 0;

protected:
    Fingerprint fingerprint_;
};

// The i.MX probe's recovery image for a serial number (the default one
// when none was given); a failure with its messages when there is none.
using RecoveryImageSource = std::function<Failure(unsigned serialNumber, BirdFile& image)>;

struct RecoveryOptions {
    std::string port;            // a serial device, or IMX_USB_PORT for the i.MX USB HID boot ROM
    uint32_t probeRate = 0;      // the LPC synchronisation rate (0: LPC_FINGERPRINT_RATE)
    uint32_t writeRate = 0;      // the rate asked for the LPC write (the synchronised one is used)
    unsigned serialNumber = 0;   // 0: unknown (the i.MX loader is then looked for under the default one)
    bool reset = false;          // i.MX: reset the recovery loader after reading its identifier
    bool ueiBytes = false;       // i.MX: try the byte-array path for the firmware
    RecoveryImageSource image;   // i.MX: the recovery image
    SDPTransportFactory transport = DefaultSDPTransport;
};

// Step Probe. Tries an LPC boot ROM on the port first; when it does not
// answer, the i.MX path: the recovery image's loader goes to the boot ROM
// (step WriteLoader), the started loader is reached over USB (step
// Reattach) and its identifier read. On success out holds the recoverer
// of what answered, with its fingerprint.
Failure ProbeRecoverer(const RecoveryOptions& options, EventSink& events, std::unique_ptr<Recoverer>& out);

// The i.MX half of ProbeRecoverer, for when no LPC boot ROM answered.
Failure ProbeImx(const RecoveryOptions& options, EventSink& events, std::unique_ptr<Recoverer>& out);
