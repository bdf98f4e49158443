// Turns the event stream of the flows into what the console shows: the
// messages, the progress bar and the spinner, exactly as the tool has
// always printed them. A failure prints its user texts and then, on the
// next line, where it happened ("  at: write-firmware: firmware block 3
// of 7, write block 12 (TCPIP 10.0.0.2)").
//
// Main thread only, as the display.
#pragma once

#include "Events.h"
#include "UpdaterDisplayInterface.h"

class ConsoleEvents : public EventSink {
public:
    explicit ConsoleEvents(UpdaterDisplayInterface& display) : display_(display) {}

    void Emit(const Event& event) override;

    // The prefix of the context line under a failure's messages.
    static constexpr const char* CONTEXT_PREFIX = "  at: ";

private:
    void stepStarted(const Event& event);
    void waiting(const Event& event);
    void failed(const Failure& failure);

    UpdaterDisplayInterface& display_;
};

// Forwards everything but the user texts (notes, failures) to another
// sink: a flow run on behalf of another keeps its spinner and bars quiet
// only as far as messages go.
class MutedEvents : public EventSink {
public:
    explicit MutedEvents(EventSink& inner) : inner_(inner) {}
    void Emit(const Event& event) override;

private:
    EventSink& inner_;
};
