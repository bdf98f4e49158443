/*
 * Reattaches a module after a restart by repeating single tries until one connects or the policy's
 * attempt count runs out. Each try is a same-link reconnect, then up to two discovery searches by
 * serial number. Reattach runs the loop, the pauses, the callbacks and the periodic USB context
 * reset, and tryOnce makes one try.
 */
#include "Reattach.h"

#include "Log.h"
#include "ferrovane/aThread.h"
#include "ferrovane/fvusb.h"

using Halcyrix::Ferrovane::Module;

namespace {

aErr tryOnce(Module& module, const ReattachPolicy& policy)
{
    aErr err = aErrNotFound;
    if (policy.sameLink && (err = module.reconnect()) == aErrNone) {
        return aErrNone;
    }
    const uint32_t byDefault = policy.defaultSerial ? ReattachPolicy::DEFAULT_SERIAL_NUMBER : 0;
    // Search order: with defaultFirst, e.g. serialNumber 0x1234 and defaultSerial set, the default
    // serial is searched before 0x1234. An entry of 0 means no search, and a second entry equal to
    // the first is skipped.
    const uint32_t order[2] = {policy.defaultFirst ? byDefault : policy.serialNumber,
                               policy.defaultFirst ? policy.serialNumber : byDefault};
    for (size_t i = 0; i < 2; ++i) {
        if (order[i] == 0 || (i == 1 && order[1] == order[0])) {
            continue;
        }
        err = module.discoverAndConnect(policy.transport, order[i]);
        if (err == aErrNone && module.isConnected()) {
            return aErrNone;
        }
    }
    return err != aErrNone ? err : aErrConnection;
}

} // namespace

aErr Reattach(Module& module, const ReattachPolicy& policy)
{
    module.disconnect(); // a link that dropped is still held until then
    aErr err = aErrNotFound;
    for (unsigned attempt = 0; attempt < policy.attempts; ++attempt) {
        // With usbResetEvery 3, attempt % 3 == 2 holds for attempts 2, 5 and 8, so the reset comes
        // before the third, sixth and ninth tries.
        if (policy.transport == USB && policy.usbResetEvery != 0 &&
            attempt % policy.usbResetEvery == policy.usbResetEvery - 1) {
            // Safe: this module's link is down and no other USB link is ours.
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Ferrovane_libusb_exit();
        }
        if (policy.onAttempt) {
            policy.onAttempt(attempt + 1);
        }
        err = tryOnce(module, policy);
        if (err == aErrNone) {
            return aErrNone;
        }
        if (policy.onMissed) {
            policy.onMissed(attempt + 1);
        }
        aTime_MSSleep(policy.delayMs);
    }
    return err;
}
