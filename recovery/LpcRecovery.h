// Recovery through an NXP LPC boot ROM: reading the processor's fingerprint
// and rebuilding the flash from a BIRD file's firmware blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BirdFile.h"
#include "Events.h"

// The rate the fingerprint query synchronises the boot ROM at, when the
// caller does not say otherwise.
constexpr uint32_t LPC_FINGERPRINT_RATE = 115200;

// Connects to port at rate, synchronises and reads the device identity into
// words[0..3]. False (words untouched) when the port does not open, the boot
// ROM does not synchronise, or its identity is not four numbers after a
// return code 0. The port is closed on return; the boot ROM stays
// synchronised at the rate used. why (when non-null) gets what failed.
bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, uint32_t (&words)[4], std::string* why = nullptr);

// Why a BIRD file's firmware cannot be written into an LPC17xx flash, or ""
// when it can: every check the transfer needs, made before anything is erased.
std::string _check_firmware_lpc(const BirdFile& file);

// Writes the (already descrambled) firmware blocks of file into the flash:
// steps Validate (the image fits), Erase, WriteFirmware (chunks of
// MAX_COPY_LENGTH through RAM; the last chunk of a block is padded with
// 0xFF) and Start. syncRate is the rate the boot ROM was synchronised at by
// the fingerprint query; the flash is written at that rate (the boot ROM
// understands no other without a new synchronisation), whatever rate the
// user asked for. A file that cannot be written leaves the flash
// untouched. The failure carries the user's message ("Firmware file cannot
// be written to this device: ..." or "Recovery Error transfering data to
// device ==> [CODE, NAME]") and its step, block and chunk.
Failure _recover_firmware_lpc(const BirdFile& file, const std::string& port, uint32_t rate, uint32_t syncRate,
                              EventSink& events);

class Recoverer;
// The LPC recoverer for a boot ROM on port synchronised at syncRate that
// answered with words; it writes at writeRate's place (see above).
std::unique_ptr<Recoverer> MakeLpcRecoverer(const std::string& port, uint32_t writeRate, uint32_t syncRate,
                                            const uint32_t (&words)[4]);
