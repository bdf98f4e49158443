// -N and -U -t RECOVER: a module whose firmware no longer starts, through
// its processor's boot ROM. The steps (RecoverFlow.cpp):
//   probe   what answers on the port and its fingerprint (Recoverer.h);
//           an i.MX part first gets its recovery image's loader
//   fetch   the serial number and build the server assigns to the
//           fingerprint (unless a file was given), and the BIRD file
//   write   the recoverer's steps: LPC erase, write-firmware, start;
//           i.MX reattach, write-firmware, attach
// Each call probes afresh: nothing is kept between two calls.
#pragma once

#include <memory>
#include <string>

#include "FlowContext.h"
#include "Recoverer.h"

struct RecoverRequest {
    std::string port;
    unsigned build = 0;        // 0: the server's choice
    int baudRate = 0;          // the rate asked for the LPC write
    unsigned serialNumber = 0; // 0: unknown
    std::string birdFile;      // "": the server's choice from the store (downloaded when missing)
};

// Step probe. rate is the LPC synchronisation rate (0: the default);
// reset leaves an i.MX part's recovery loader reset afterwards; writeRate
// is the rate asked for a later LPC write (0: none given).
Failure ProbeModule(const FlowContext& context, const std::string& port, unsigned serialNumber,
                    const std::string& birdFile, int rate, bool reset, std::unique_ptr<Recoverer>& out,
                    int writeRate = 0);

// The whole recovery; prints the update time whatever the outcome.
bool RecoverFirmware(const FlowContext& context, const RecoverRequest& request);
