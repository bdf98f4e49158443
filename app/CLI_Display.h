// The console display: messages to standard output (info) and standard error
// (errors), and a progress bar and spinner that redraw one terminal line in
// place. Bars and spinners are drawn only while standard output is a
// terminal, so redirected output holds messages alone.
//
// Not thread-safe: only the main thread draws.
#pragma once

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
public:
    // Width of the bar's "=" run when no label is shown.
    static constexpr int PROGRESS_BAR_WIDTH = 69;
    // Blanks that clear a progress or spinner line.
    static constexpr int CLEAR_LINE_WIDTH = 88;
    static constexpr int SPINNER_FRAME_COUNT = 8;

    // Makes standard output and standard error unbuffered, so both streams
    // and the in-place redraws appear at once and in order.
    CLI_Display();
    ~CLI_Display() = default;

    // With show false clears the line; with show true prints nothing.
    void display_progress(bool show) override;
    // fraction is clamped to [0, 1]. A label leaves 4 + its length fewer
    // columns to the bar; the bar keeps at least one column.
    void update_progress(double fraction, const char* label) override;
    // active: draws the next of the eight frames (the frame counter is shared
    // by every instance). Not active: clears the line, counter unchanged.
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
};
