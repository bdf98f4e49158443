// The download (-G, and the fallback of an image that is not stored yet):
// one build of one module from the update server into the module's
// directory of the store, recorded as its latest download.
//
// Steps (DownloadFlow.cpp): check the request and the server, open the
// module's store entry, choose the build (the server's latest unless one
// was asked for, and check that the server lists it), fetch it on a second
// thread while the spinner turns, check and store it.
#pragma once

#include <string>

#include "FlowContext.h"
#include "Recoverer.h"

// The stored build number, 0 after the messages of what failed. build is
// decimal text, empty for the latest build; override skips the check that
// the server lists it; noCal goes to the server as "no_cal".
unsigned DownloadFirmware(const FlowContext& context, unsigned serialNumber, const std::string& build, bool override,
                          bool noCal);

// The recovery form: the serial number and build the server assigns to
// the fingerprint (a build given here wins), then DownloadFirmware.
unsigned DownloadRecoveryFirmware(const FlowContext& context, const Fingerprint& fingerprint,
                                  const std::string& build, bool override);
