// How the update, recovery and download code reports what it does: a
// stream of small structured events, and one error type that gathers the
// context of a failure on its way up.
//
// The layers below app/ (upgrade/, recovery/, firmware/, server/) never
// make console text: they emit events through an EventSink and return a
// Failure. Only app/ turns events into messages, the progress bar and the
// spinner (ConsoleEvents); another sink can render the same stream as
// machine-readable records. Events carry numbers as numbers and steps as
// stable identifiers (StepId), never pre-formatted text, except the user
// texts a Failure or a Note carries.
//
// Single thread: a sink is called on the thread that runs the flow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferrovane/aError.h"

// The named steps of the flows. An update: ResolveImage, Open, Validate,
// WriteLoader, Detach (the module restarts into the loader), Reattach,
// WriteFirmware, Attach (the module reboots into the new firmware),
// Record. A recovery: Probe (the processor's identity through its boot
// ROM; for an i.MX part this writes the recovery loader and reattaches to
// it), Fetch (what the server assigns to the fingerprint, and the BIRD
// file), then for LPC Erase, WriteFirmware and Start (run from flash), for
// i.MX Reattach, WriteFirmware and Attach. A download: Download.
enum class Step : uint8_t {
    None = 0,
    ResolveImage,
    Download,
    Open,
    Validate,
    WriteLoader,
    Detach,
    Reattach,
    WriteFirmware,
    Attach,
    Record,
    Probe,
    Fetch,
    Erase,
    Start,
};

// The stable identifier of a step: "resolve-image", "download", "open",
// "validate", "write-loader", "reattach", "write-firmware", "attach",
// "record", "probe", "fetch", "erase"; "" for Step::None.
const char* StepId(Step step);

// What is being moved block by block.
enum class Unit : uint8_t {
    None = 0,
    Loader,   // BIRD loader blocks (upgrade protocol or i.MX boot ROM)
    Firmware, // BIRD firmware blocks
};

// "loader", "firmware"; "" for Unit::None.
const char* UnitId(Unit unit);

// Who speaks to the device in a step: the module's own upgrade protocol,
// an NXP LPC boot ROM (ISP) or an i.MX boot ROM (serial download).
enum class Protocol : uint8_t { None = 0, Upgrade, LpcIsp, ImxSdp };

// "upgrade", "lpc-isp", "imx-sdp"; "" for Protocol::None.
const char* ProtocolId(Protocol protocol);

// An error above the device-link library: the aErr code and where it
// happened. Lower layers fill what they know (the write block, the
// system's reason), callers add the block and the step on the way up
// (each field is kept from the innermost layer that set it), and the flow
// that gives up adds the user texts. A default Failure is success.
struct Failure {
    aErr code = aErrNone;
    // The user texts, in the order they are shown (innermost first). The
    // renderer prints them, then Where() on the next line.
    std::vector<std::string> messages;
    Step step = Step::None;
    Unit unit = Unit::None;
    uint32_t block = 0;      // 1-based block number; 0 when none
    uint32_t blocks = 0;     // of this many
    uint32_t part = 0;       // 1-based write block (or chunk) within the block; 0 when none
    std::string transport;   // "USB", "TCPIP", "serial", "HID"; "" when none
    std::string address;     // where on that transport: serial number, IP address, port path
    std::string reason;      // the system's reason ("No such file or directory"), "" when none

    bool failed() const { return code != aErrNone; }
    explicit operator bool() const { return failed(); }

    // The builders set a field only when it is still empty, so the
    // innermost layer's value stands.
    Failure& In(Step s);
    Failure& AtBlock(Unit u, uint32_t number, uint32_t total);
    Failure& AtPart(uint32_t number);
    Failure& Over(const std::string& transportName, const std::string& where);
    Failure& Because(const std::string& why);
    // Appends a user text (outermost last).
    Failure& Say(std::string text);
    // The same, formatted like printf (cut at 2047 characters).
    Failure& Sayf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // "write-firmware: firmware block 3 of 7, write block 12 (TCPIP 10.0.0.2): reason";
    // "" when nothing is known.
    std::string Where() const;
};

// A failure of code in step (code must not be aErrNone).
Failure Fail(aErr code, Step step);

// One event. Which fields mean something depends on kind:
//   StepStarted, StepFinished  step, protocol (StepFinished: code); started
//                  once the step's work on the device begins
//   BlockStarted   step, unit, number of total, size bytes; attempt from 0
//   Progress       step, done of size bytes (Begin: before the first bytes,
//                  Update: done so far, End: the bar is finished)
//   Transferred    step, unit, number blocks, done bytes in all
//   Waiting        step, done (bytes received so far, 0 when unknown); End
//                  phase when the wait is over
//   Warning        step, text
//   Note           level, text: a user text of the flow itself
//   Failed         failure (the flow gave up; printed with its context)
struct Event {
    enum class Kind : uint8_t {
        StepStarted,
        StepFinished,
        BlockStarted,
        Progress,
        Transferred,
        Waiting,
        Warning,
        Note,
        Failed,
    };
    enum class Phase : uint8_t { Begin, Update, End };
    enum class Level : uint8_t { Info, Error };

    Kind kind = Kind::Note;
    Step step = Step::None;
    Protocol protocol = Protocol::None;
    Unit unit = Unit::None;
    Phase phase = Phase::Update;
    Level level = Level::Info;
    aErr code = aErrNone;
    uint32_t number = 0;
    uint32_t total = 0;
    uint32_t attempt = 0;
    uint64_t done = 0;
    uint64_t size = 0;
    std::string text;
    const Failure* failure = nullptr; // Failed only; valid during the call
};

// Receives the events of a flow. The helpers build and emit one event each.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void Emit(const Event& event) = 0;

    void StepStarted(Step step, Protocol protocol = Protocol::None);
    void StepFinished(Step step, aErr code, Protocol protocol = Protocol::None);
    void BlockStarted(Step step, Unit unit, uint32_t number, uint32_t total, uint64_t size, uint32_t attempt = 0);
    void Progress(Step step, Event::Phase phase, uint64_t done = 0, uint64_t size = 0);
    void Transferred(Step step, Unit unit, uint32_t blocks, uint64_t bytes);
    void Waiting(Step step, Event::Phase phase, uint64_t received = 0);
    void Warning(Step step, std::string text);
    void Note(Event::Level level, std::string text);
    // Formats like printf; the text is cut at 2047 characters.
    void Notef(Event::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Failed(const Failure& failure);
};

// A sink that drops everything, for callers that do not listen.
class NullEvents : public EventSink {
public:
    void Emit(const Event&) override {}
};
