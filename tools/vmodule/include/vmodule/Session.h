// One host connection to a virtual module as bytes: cuts the host's bytes
// into packets (counted, or COBS frames on serial lines), hands them to the
// module, and keeps the module's output in send order until it is due
// (slow replies), framed for the transport. Transports own one per module
// and call it from their threads; it is not thread-safe by itself.
#pragma once

#include "vmodule/VirtualModule.h"
#include "vmodule/Wire.h"

#include <deque>

namespace vmodule {

enum class Framing { Counted, Serial };

class Session {
public:
    Session(VirtualModule& module, Framing framing);

    // A new connection: queued output and partial input are dropped.
    void Begin(Clock::time_point now);
    void Feed(const uint8_t* bytes, size_t length, Clock::time_point now);
    // Lets time-driven output (heartbeats, held replies) join the queue.
    void Tick(Clock::time_point now);

    struct Due {
        Bytes bytes;          // to send now, in order
        bool restart = false; // then drop the link and stay quiet
        bool unplug = false;  // then drop the link for good
    };
    // Everything due by now, up to and including the first link action.
    Due TakeDue(Clock::time_point now);
    // When something is next due or the module next wants a tick.
    Clock::time_point NextWake() const;
    bool HasQueued() const { return !queue_.empty(); }

private:
    struct Entry {
        Clock::time_point due;
        Output output;
    };
    void Queue(std::vector<Output> outputs, Clock::time_point now);

    VirtualModule& module_;
    Framing framing_;
    CountedCollector counted_;
    SerialDeframer serial_;
    std::deque<Entry> queue_;
};

} // namespace vmodule
