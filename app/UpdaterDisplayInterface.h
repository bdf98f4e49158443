// The only way the application talks to the user. The Updater and the
// front end print through this interface, never to the console; the flows'
// events reach it through ConsoleEvents. Nothing below app/ includes it.
#pragma once

class UpdaterDisplayInterface {
public:
    enum Level { LEVEL_INFO = 0, LEVEL_ERROR = 1 };

    // Formats into a 2048-byte buffer (cut at 2047 characters) and hands the
    // text to error_message for LEVEL_ERROR, to info_message otherwise.
    // Callers add no line end. Dropped while muted.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void mute_messages(bool mute) { muted = mute; }

    virtual void display_progress(bool show) = 0;
    // fraction from 0.0 to 1.0; label may be null.
    virtual void update_progress(double fraction, const char* label) = 0;
    // Draws the next spinner frame (active) or clears the line.
    virtual void update_spinner(bool active, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    virtual ~UpdaterDisplayInterface() = default;

private:
    bool muted = false;
};
