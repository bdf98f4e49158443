// Recovery through an NXP LPC boot ROM: reading the processor's fingerprint
// and rebuilding the flash from a BIRD file's firmware blocks.
#pragma once

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"

// The rate the fingerprint query synchronises the boot ROM at, when the
// caller does not say otherwise.
constexpr uint32_t LPC_FINGERPRINT_RATE = 115200;

// Connects to port at rate, synchronises and reads the device identity into
// words[0..3]. False (words untouched) when the port does not open, the boot
// ROM does not synchronise, or its identity is not four numbers after a
// return code 0. The port is closed on return; the boot ROM stays
// synchronised at the rate used.
bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, uint32_t (&words)[4]);

// Why a BIRD file's firmware cannot be written into an LPC17xx flash, or ""
// when it can: every check the transfer needs, made before anything is erased.
std::string _check_firmware_lpc(const BirdFile& file);

// Writes the (already descrambled) firmware blocks of file into the flash.
// syncRate is the rate the boot ROM was synchronised at by the fingerprint
// query; the flash is written at that rate (the boot ROM understands no
// other without a new synchronisation), whatever rate the user asked for.
// The image is checked before Unlock/Erase: a file that cannot be written
// leaves the flash untouched. The last chunk of a block is padded with 0xFF.
// Prints its own failure message; true when the module was rebuilt and
// started.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& port,
                           uint32_t rate, uint32_t syncRate, const uint32_t (&words)[4]);
