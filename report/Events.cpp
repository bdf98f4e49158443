/*
 * Maps the report enums to fixed identifier strings and builds up a Failure through chained
 * setters, where the first value given for each field wins. Each EventSink report becomes an Event
 * handed to Emit. Where joins a failure's step, block, write block, transport and reason into one
 * line. Sayf and Notef format into a 2048-byte stack buffer before passing the text on.
 */
#include "Events.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Longer formatted text is cut by vsnprintf to 2047 characters plus the terminator.
constexpr size_t kNoteBufferSize = 2048;

} // namespace

const char* StepId(Step step)
{
    switch (step) {
    case Step::None: return "";
    case Step::ResolveImage: return "resolve-image";
    case Step::Download: return "download";
    case Step::Open: return "open";
    case Step::Validate: return "validate";
    case Step::WriteLoader: return "write-loader";
    case Step::Detach: return "detach";
    case Step::Reattach: return "reattach";
    case Step::WriteFirmware: return "write-firmware";
    case Step::Attach: return "attach";
    case Step::Record: return "record";
    case Step::Probe: return "probe";
    case Step::Fetch: return "fetch";
    case Step::Erase: return "erase";
    case Step::Start: return "start";
    }
    // Reached only for a value outside the enumerators, which gets the same empty id as None.
    return "";
}

const char* UnitId(Unit unit)
{
    switch (unit) {
    case Unit::None: return "";
    case Unit::Loader: return "loader";
    case Unit::Firmware: return "firmware";
    }
    return "";
}

const char* ProtocolId(Protocol protocol)
{
    switch (protocol) {
    case Protocol::None: return "";
    case Protocol::Upgrade: return "upgrade";
    case Protocol::LpcIsp: return "lpc-isp";
    case Protocol::ImxSdp: return "imx-sdp";
    }
    return "";
}

Failure& Failure::In(Step s)
{
    // The first step set wins: a failure that already names its step keeps it when outer code
    // calls In again.
    if (step == Step::None) {
        step = s;
    }
    return *this;
}

Failure& Failure::AtBlock(Unit u, uint32_t number, uint32_t total)
{
    // block 0 means no block is set, so block numbers start at 1 and the first AtBlock call
    // sticks.
    if (block == 0) {
        unit = u;
        block = number;
        blocks = total;
    }
    return *this;
}

Failure& Failure::AtPart(uint32_t number)
{
    if (part == 0) {
        part = number;
    }
    return *this;
}

Failure& Failure::Over(const std::string& transportName, const std::string& where)
{
    // The address is taken only together with the first transport name.
    if (transport.empty()) {
        transport = transportName;
        address = where;
    }
    return *this;
}

Failure& Failure::Because(const std::string& why)
{
    if (reason.empty()) {
        reason = why;
    }
    return *this;
}

Failure& Failure::Say(std::string text)
{
    // Messages accumulate in order; unlike the setters, every call adds one.
    messages.push_back(std::move(text));
    return *this;
}

Failure& Failure::Sayf(const char* format, ...)
{
    char buffer[kNoteBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return Say(buffer);
}

std::string Failure::Where() const
{
    // Example: step WriteFirmware, firmware block 3 of 10, write block 2, transport usb at 1-2,
    // reason timeout give "write-firmware: firmware block 3 of 10, write block 2 (usb 1-2):
    // timeout".
    std::string text = StepId(step);
    auto clause = [&text](const std::string& more) {
        if (!text.empty()) {
            // A clause goes after a colon with a space, and after any other text with a comma.
            text += text.back() == ':' ? " " : ", ";
        }
        text += more;
    };
    // The colon goes in only when a step name is present and a block or write block follows it.
    if (!text.empty() && (block != 0 || part != 0)) {
        text += ":";
    }
    if (block != 0) {
        std::string what = UnitId(unit);
        clause((what.empty() ? "" : what + " ") + "block " + std::to_string(block) + " of " + std::to_string(blocks));
    }
    if (part != 0) {
        clause("write block " + std::to_string(part));
    }
    if (!transport.empty()) {
        const std::string on = address.empty() ? transport : transport + " " + address;
        // The transport stands alone when nothing came before it, otherwise in parentheses.
        text += text.empty() ? on : " (" + on + ")";
    }
    if (!reason.empty()) {
        text += text.empty() ? reason : ": " + reason;
    }
    return text;
}

Failure Fail(aErr code, Step step)
{
    // Sets step directly, so a later In on the result keeps this step.
    Failure failure;
    failure.code = code;
    failure.step = step;
    return failure;
}

void EventSink::StepStarted(Step step, Protocol protocol)
{
    // Each report fills only the Event fields of its kind; the others keep the values of a freshly
    // constructed Event.
    Event e;
    e.kind = Event::Kind::StepStarted;
    e.step = step;
    e.protocol = protocol;
    Emit(e);
}

void EventSink::StepFinished(Step step, aErr code, Protocol protocol)
{
    Event e;
    e.kind = Event::Kind::StepFinished;
    e.step = step;
    e.protocol = protocol;
    e.code = code;
    Emit(e);
}

void EventSink::BlockStarted(Step step, Unit unit, uint32_t number, uint32_t total, uint64_t size, uint32_t attempt)
{
    Event e;
    e.kind = Event::Kind::BlockStarted;
    e.step = step;
    e.unit = unit;
    e.number = number;
    e.total = total;
    e.size = size;
    e.attempt = attempt;
    Emit(e);
}

void EventSink::Progress(Step step, Event::Phase phase, uint64_t done, uint64_t size)
{
    Event e;
    e.kind = Event::Kind::Progress;
    e.step = step;
    e.phase = phase;
    e.done = done;
    e.size = size;
    Emit(e);
}

void EventSink::Transferred(Step step, Unit unit, uint32_t blocks, uint64_t bytes)
{
    Event e;
    e.kind = Event::Kind::Transferred;
    e.step = step;
    e.unit = unit;
    // number carries the block count and done the byte count.
    e.number = blocks;
    e.done = bytes;
    Emit(e);
}

void EventSink::Waiting(Step step, Event::Phase phase, uint64_t received)
{
    Event e;
    e.kind = Event::Kind::Waiting;
    e.step = step;
    e.phase = phase;
    e.done = received;
    Emit(e);
}

void EventSink::Warning(Step step, std::string text)
{
    Event e;
    e.kind = Event::Kind::Warning;
    e.step = step;
    e.text = std::move(text);
    Emit(e);
}

void EventSink::Note(Event::Level level, std::string text)
{
    Event e;
    e.kind = Event::Kind::Note;
    e.level = level;
    e.text = std::move(text);
    Emit(e);
}

void EventSink::Notef(Event::Level level, const char* format, ...)
{
    char buffer[kNoteBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Note(level, buffer);
}

void EventSink::Failed(const Failure& failure)
{
    Event e;
    e.kind = Event::Kind::Failed;
    e.step = failure.step;
    e.code = failure.code;
    // The event holds the caller's Failure by address, not a copy, so that pointer is valid only
    // while the Failure lives.
    e.failure = &failure;
    Emit(e);
}
