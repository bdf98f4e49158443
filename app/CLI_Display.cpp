/*
 * Draws console output. Messages go straight to stdout or stderr, while the progress bar and
 * spinner rewrite the current terminal line with carriage returns and are skipped when stdout is
 * not a terminal. The bar is cut from one fixed run of '=' characters whose length the
 * static_assert ties to the full bar width. Because the filled count never exceeds the bar width,
 * the %.*s precision stays within that run.
 */
#include "CLI_Display.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char kBarRun[] = "=====================================================================";
static_assert(sizeof kBarRun - 1 == CLI_Display::PROGRESS_BAR_WIDTH, "the bar run is the full bar width");

// Columns a label takes beside its text: " (" and ") ".
constexpr int kLabelDecoration = 4;
constexpr int kMinimumBarWidth = 1;
constexpr double kPercent = 100.0;

const char* const kSpinnerFrames[CLI_Display::SPINNER_FRAME_COUNT] = {
    ".", "..", "...", "....", ".....", "....", "...", "..",
};

bool stdoutIsTerminal()
{
    return isatty(fileno(stdout)) == 1;
}

void clearLine()
{
    // Pads a single blank to CLEAR_LINE_WIDTH columns between two carriage returns, wiping
    // whatever the bar or spinner left on the line.
    fprintf(stdout, "\r%*s\r", CLI_Display::CLEAR_LINE_WIDTH, " ");
}

} // namespace

CLI_Display::CLI_Display()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show)
{
    if (!stdoutIsTerminal() || show) {
        return;
    }
    clearLine();
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!stdoutIsTerminal()) {
        return;
    }
    if (!(fraction >= 0.0)) { // also catches NaN
        fraction = 0.0;
    } else if (fraction > 1.0) {
        fraction = 1.0;
    }
    int width = PROGRESS_BAR_WIDTH;
    if (label != nullptr) {
        size_t labelLength = strlen(label);
        int room = PROGRESS_BAR_WIDTH - kLabelDecoration;
        // Example: a 10-character label leaves room 65 and a bar of 55 columns. A label of 65 or
        // more characters gets the one-column minimum.
        width = labelLength >= size_t(room) ? kMinimumBarWidth : room - int(labelLength);
        if (width < kMinimumBarWidth) {
            width = kMinimumBarWidth;
        }
    }
    // int() truncates: at fraction 0.5 and width 69, 34 columns are filled and the blank field is
    // 34 wide.
    const int filled = int(fraction * width);
    const int percent = int(fraction * kPercent);
    // At 1.0 the blank field is -1 wide: printf reads that as left-aligned
    // width 1, so the full bar ends in ">" and one blank.
    if (label == nullptr) {
        fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarRun, width - filled - 1, "", percent);
    } else {
        fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarRun, width - filled - 1, "", percent);
    }
}

void CLI_Display::update_spinner(bool active, const char* label)
{
    static unsigned char count = 0;
    if (!stdoutIsTerminal()) {
        return;
    }
    if (!active) {
        clearLine();
        return;
    }
    const char* frame = kSpinnerFrames[count % SPINNER_FRAME_COUNT];
    if (label != nullptr) {
        // The trailing blanks erase what a longer previous frame left behind. The final carriage
        // return puts the cursor back at the line start for the next frame or clear.
        fprintf(stdout, "\r (%s) %s      \r", label, frame);
    } else {
        fprintf(stdout, "\r %s      \r", frame);
    }
    count = static_cast<unsigned char>((count + 1) % SPINNER_FRAME_COUNT);
}

void CLI_Display::info_message(const char* text)
{
    fprintf(stdout, "%s\n", text);
}

void CLI_Display::error_message(const char* text)
{
    fprintf(stderr, "%s\n", text);
}
