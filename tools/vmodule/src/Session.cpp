/*
 * Sits between a transport and a VirtualModule. Feed decodes host bytes with either the counted or
 * the serial decoder, hands each complete packet to the module, and queues the outputs it returns
 * with their due times. The transport calls Tick and TakeDue on its own schedule and uses NextWake
 * to know how long it may sleep. Begin resets the queue and both decoders and tells the module a
 * host is connected, so it must run before the first Feed of each connection.
 */
#include "vmodule/Session.h"

#include <algorithm>

namespace vmodule {

Session::Session(VirtualModule& module, Framing framing) : module_(module), framing_(framing) {}

void Session::Begin(Clock::time_point now)
{
    queue_.clear();
    counted_.Reset();
    serial_.Reset();
    module_.Connected(now);
}

void Session::Feed(const uint8_t* bytes, size_t length, Clock::time_point now)
{
    for (size_t i = 0; i < length; ++i) {
        std::optional<Packet> packet =
            framing_ == Framing::Counted ? counted_.Feed(bytes[i], now) : serial_.Feed(bytes[i]);
        if (!packet) {
            continue;
        }
        Queue(module_.Receive(*packet, now), now);
    }
    // Both decoders' counters are taken after every Feed, whichever framing is in use, and each is
    // reported once per call as a total.
    if (const size_t dropped = counted_.TakeDropped()) {
        module_.NoteProblem(std::to_string(dropped) + " stray or truncated bytes");
    }
    if (const size_t bad = serial_.TakeBadFrames()) {
        module_.NoteProblem(std::to_string(bad) + " bad serial frames");
    }
}

void Session::Tick(Clock::time_point now)
{
    if (module_.NextTick() <= now) {
        Queue(module_.Tick(now), now);
    }
}

void Session::Queue(std::vector<Output> outputs, Clock::time_point now)
{
    for (Output& o : outputs) {
        // Output leaves in the order it was made, however it is delayed.
        Clock::time_point due = now + o.delay;
        // For example, an output with a 50 ms delay followed by one with none puts the second at
        // now+50 ms, not at now.
        if (!queue_.empty()) {
            due = std::max(due, queue_.back().due);
        }
        queue_.push_back(Entry{due, std::move(o)});
    }
}

Session::Due Session::TakeDue(Clock::time_point now)
{
    Due due;
    while (!queue_.empty() && queue_.front().due <= now) {
        Output o = std::move(queue_.front().output);
        queue_.pop_front();
        switch (o.kind) {
        case Output::Kind::Packet: {
            const Bytes bytes = framing_ == Framing::Counted ? o.packet.Wire() : SerialFrame(o.packet);
            due.bytes.insert(due.bytes.end(), bytes.begin(), bytes.end());
            break;
        }
        case Output::Kind::Raw:
            due.bytes.insert(due.bytes.end(), o.raw.begin(), o.raw.end());
            if (framing_ == Framing::Serial) {
                due.bytes.push_back(kCobsDelimiter); // ends them as one bad frame
            }
            break;
        // Restart and unplug discard everything still queued and return at once, keeping any bytes
        // gathered before them in this call.
        case Output::Kind::Restart:
            due.restart = true;
            queue_.clear();
            return due;
        case Output::Kind::Unplug:
            due.unplug = true;
            queue_.clear();
            return due;
        }
    }
    return due;
}

Clock::time_point Session::NextWake() const
{
    Clock::time_point next = module_.NextTick();
    if (!queue_.empty()) {
        next = std::min(next, queue_.front().due);
    }
    return next;
}

} // namespace vmodule
