// The steps of an update on a connected module, as the update (-U) and the
// i.MX recovery both run them: validate the image against the module,
// write the loader and start it (detach), write the firmware and reboot
// into it (attach). Each reports through an EventSink and returns a
// Failure that names its step, the block (and write block) it failed on
// and the link it spoke over; none prints.
#pragma once

#include <string>

#include "BirdFile.h"
#include "Events.h"
#include "ferrovane/Module.h"

// The BIRD file fits the module: it has blocks, its serial number (when it
// has no offsets to patch) is serialNumber, the module answers with that
// serial number and its model is the file's. A model that differs carries
// the message "Connected device model and Bird file model do not match
// [NAME] (CODE)"; the other refusals carry no message.
Failure ValidateImage(const BirdFile& bird, Halcyrix::Ferrovane::Module& module, unsigned serialNumber);

// INIT, then every loader block (PREPARE, whose time-out is tolerated, and
// the block transfer), then LOAD (step Detach; a time-out there is the
// usual sign of an i.MX module restarting, and counts as success). Stops
// at the first failed block and then never starts the loader. A failed
// LOAD carries "Error starting loader [CODE, NAME]".
Failure WriteLoader(Halcyrix::Ferrovane::Module& module, const BirdFile& bird, EventSink& events);

// After LOAD: waits up to LOADER_DROP_WAIT_MS for the module's link to
// drop (the loader restarts it); a link that stays up is kept. Then up to
// REATTACH_ATTEMPTS attempts REATTACH_DELAY_MS apart over the transport
// (and route) it was reached on: the same link specification, then (for a
// direct module) a search under serialNumber and under the loader's
// default serial number; the USB context is reset every third attempt for
// a direct USB module. A module that never came back is a failure of step
// Reattach (and is left unconnected).
constexpr unsigned LOADER_DROP_WAIT_MS = 2000;
constexpr unsigned REATTACH_ATTEMPTS = 15;
constexpr unsigned REATTACH_DELAY_MS = 1000;
// The pauses grow from REATTACH_FIRST_DELAY_MS (doubling) up to
// REATTACH_DELAY_MS; the searches are made from attempt REATTACH_SEARCH_FROM
// on, at every REATTACH_SEARCH_EVERY-th (the same link at every attempt).
constexpr unsigned REATTACH_FIRST_DELAY_MS = 50;
constexpr unsigned REATTACH_SEARCH_FROM = 7;
constexpr unsigned REATTACH_SEARCH_EVERY = 3;
Failure ReattachAfterLoader(Halcyrix::Ferrovane::Module& module, linkType transport, bool indirect,
                            unsigned serialNumber, EventSink& events);

// The serial number and model a module gives for itself; each is asked up
// to IDENTITY_ATTEMPTS times (a module back from a restart, or a busy host,
// may miss a reply).
struct ModuleIdentity {
    uint32_t serial = 0;
    uint8_t model = 0;
    bool known = false;
};
constexpr unsigned IDENTITY_ATTEMPTS = 3;
ModuleIdentity ReadIdentity(Halcyrix::Ferrovane::Module& module);

// After a reconnection the module must still be the one being updated: its
// serial number (or the loader's default one, which a loader that lost its
// identity gives) and its model as before. Otherwise a failure of step
// Reattach naming both ("The reconnected module is another one: ..."),
// before any firmware byte is sent. An identity unknown before is not
// compared.
Failure CheckSameModule(Halcyrix::Ferrovane::Module& module, unsigned serialNumber, const ModuleIdentity& before);

// Every firmware block (PREPARE and the write blocks, up to
// FIRMWARE_ATTEMPTS attempts per block; a failed PREPARE ends the block's
// attempts), then REBOOT and the wait for the link to drop (step Attach).
// indirect: the module is reached through a router (REBOOT does not wait
// for the link to drop); ueiBytes: try the byte-array path.
constexpr unsigned FIRMWARE_ATTEMPTS = 5;
Failure WriteFirmware(Halcyrix::Ferrovane::Module& module, const BirdFile& bird, bool indirect, bool ueiBytes,
                      EventSink& events);

// The link the module is reached over, for a failure's context: "USB" and
// the serial number as %08X, "TCPIP" and the dotted address, "serial" and
// the port; through a router, the router's link and " via router
// %08X". Leaves failure unchanged when the module has no link.
void DescribeLink(const Halcyrix::Ferrovane::Module& module, Failure& failure);

// An observer for Module::reattach that logs each reset of the USB
// context ("Failed enumeration after 3 tries, refreshing libusb context.").
void LogUsbResets(Halcyrix::Ferrovane::ReattachPolicy& policy);

// Switches link sharing off for a module about to connect (enabled 0,
// fallback 0, local only 1): the tool never shares the modules it opens.
// A refusal is a failure of step Open with the message "Failed to SET
// network configuration".
Failure KeepLinkPrivate(Halcyrix::Ferrovane::Module& module);
