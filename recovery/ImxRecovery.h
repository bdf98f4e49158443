// Recovery through an i.MX RT boot ROM: the recovery loader of a BIRD file
// goes into the processor and is started; the loader then enumerates as a
// USB module (under the default serial number, or the module's own) whose
// processor identifier is the fingerprint, and takes the firmware through
// the upgrade protocol.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "Events.h"
#include "SDPLoader_Interface.h"
#include "ferrovane/aError.h"

constexpr uint32_t IMX_DEFAULT_START_ADDRESS = 0x20000400;
constexpr const char* IMX_USB_PORT = "USB"; // port text that selects the USB HID boot ROM

// Makes the transport for a port text: HID for "USB", serial otherwise.
// Tests replace it to point the flow at a simulator.
using SDPTransportFactory = std::function<std::unique_ptr<SDPLoader_Interface>(const std::string& port)>;
std::unique_ptr<SDPLoader_Interface> DefaultSDPTransport(const std::string& port);

// With bootRomId, first reads the processor's 64-bit unique identifier from
// the boot ROM into it (a boot ROM that will not tell is aErrConnection, no
// write). Then writes every BLOCK_LOADER block (BE32 load address, then the image) and
// jumps to the start address (the first BLOCK_START_ADDRESS word, else
// IMX_DEFAULT_START_ADDRESS).
//   aErrNone        the loader was written and started;
//   aErrParam       no loader block, or one without an image: refused
//                   before the transport is even opened;
//   aErrNotReady    the transport would not open;
//   aErrConnection  the boot ROM refused or did not confirm a block (no jump).
// failedBlock (when non-null) gets the 1-based loader block that failed.
aErr _transfer_recovery_loader(const BirdFile& file, const std::string& port,
                               const SDPTransportFactory& factory = DefaultSDPTransport,
                               uint64_t* bootRomId = nullptr, uint32_t* failedBlock = nullptr);
