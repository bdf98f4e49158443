// Reaching a module again after it restarted (into its loader, or a
// recovery loader that enumerates on USB): one bounded loop with a policy.
#pragma once

#include <cstdint>
#include <functional>

#include "ferrovane/Module.h"

struct ReattachPolicy {
    // The serial number a loader that lost its identity presents.
    static constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xBFFEEBDE;

    bool sameLink = false;           // first Module::reconnect() (the same link specification and route)
    linkType transport = USB;        // where the searches below look
    uint32_t serialNumber = 0;       // search by this serial number (0: no search)
    bool defaultSerial = false;      // also search by DEFAULT_SERIAL_NUMBER ...
    bool defaultFirst = false;       // ... before serialNumber instead of after it
    unsigned usbResetEvery = 0;      // on USB, reset the process's USB context before every Nth attempt (0: never)
    unsigned attempts = 15;
    unsigned delayMs = 1000;         // between attempts
    // Called before each attempt (numbered from 1) and after each failed
    // one, for the caller's log; may be empty.
    std::function<void(unsigned attempt)> onAttempt;
    std::function<void(unsigned attempt)> onMissed;
};

// Tries the policy's ways to connect module, in order, at most
// policy.attempts times with policy.delayMs between attempts; stops as soon
// as the module is connected. aErrNone when it is; otherwise the code of
// the last try. The module is disconnected first (a dropped link is
// still held until then).
aErr Reattach(Halcyrix::Ferrovane::Module& module, const ReattachPolicy& policy);
