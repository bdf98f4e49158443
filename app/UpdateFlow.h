// -U for a module that runs its firmware, as a sequence of named steps
// (UpdateFlow.cpp, in this order):
//   resolve-image   the store entry, the build (given, the server's latest
//                   if stored, the latest download, the latest transfer),
//                   the image, the serial number patched in
//   open            sharing off, connect directly (USB, else TCPIP) or
//                   through the routing module on the module's I2C bus
//   validate        the image fits the module (skipped with -OVERRIDE)
//   write-loader    the loader blocks, then LOAD (detach)
//   reattach        the module back, running its loader
//   write-firmware  the firmware blocks, then REBOOT (attach)
//   record          the transfer in the module's history; the update time
// A failure prints the step's messages and, on the next line, where it
// happened.
#pragma once

#include <cstdint>
#include <string>

#include "FlowContext.h"

struct UpdateRequest {
    unsigned serialNumber = 0;
    unsigned build = 0;            // 0: chosen by the flow
    std::string birdFile;          // "": the image comes from the store
    uint8_t moduleAddress = 0;     // 0: found by the flow (through a router)
    unsigned routerSerialNumber = 0; // 0: direct connection
    bool override = false;         // -OVERRIDE: no validation
};

bool UpdateFirmware(const FlowContext& context, const UpdateRequest& request);
