/*
 * Runs the Probe step: an LPC boot ROM on the port is asked for its fingerprint first, and
 * ProbeImx is tried only when that fails; StepFinished then reports the returned failure's code.
 */
#include "Recoverer.h"

#include "LpcRecovery.h"

Failure ProbeRecoverer(const RecoveryOptions& options, EventSink& events, std::unique_ptr<Recoverer>& out)
{
    out.reset();
    events.StepStarted(Step::Probe);
    const uint32_t rate = options.probeRate > 0 ? options.probeRate : LPC_FINGERPRINT_RATE;
    uint32_t words[4] = {0, 0, 0, 0};
    Failure failure;
    if (_get_fingerprint_lpc(options.port, rate, words)) {
        out = MakeLpcRecoverer(options.port, options.writeRate, rate, words);
    } else {
        failure = ProbeImx(options, events, out);
    }
    events.StepFinished(Step::Probe, failure.code);
    return failure;
}
