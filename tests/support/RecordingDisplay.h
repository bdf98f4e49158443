// A display that records what it is asked to show, for tests of code that
// talks to the user through UpdaterDisplayInterface. It never prints.
#pragma once

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
public:
    struct Line {
        Level level;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    std::vector<Line> lines;         // every message, in order
    std::vector<std::string> info;   // the LEVEL_INFO ones
    std::vector<std::string> errors; // the LEVEL_ERROR ones
    int drawCalls = 0;               // progress and spinner calls of any kind
    int progressCalls = 0;
    int spinnerFrames = 0;
    int spinnerClears = 0;
    std::vector<std::string> spinnerLabels; // of the active frames

    void display_progress(bool) override { ++drawCalls; }
    void update_progress(double, const char*) override
    {
        ++drawCalls;
        ++progressCalls;
    }
    void update_spinner(bool active, const char* label) override
    {
        ++drawCalls;
        active ? ++spinnerFrames : ++spinnerClears;
        if (active) {
            spinnerLabels.emplace_back(label != nullptr ? label : "");
        }
    }
    void info_message(const char* text) override
    {
        lines.push_back({LEVEL_INFO, text});
        info.emplace_back(text);
    }
    void error_message(const char* text) override
    {
        lines.push_back({LEVEL_ERROR, text});
        errors.emplace_back(text);
    }

    std::vector<std::string> texts(Level level) const { return level == LEVEL_ERROR ? errors : info; }
    std::string infoText() const { return join(info); }
    std::string errorText() const { return join(errors); }

private:
    static std::string join(const std::vector<std::string>& all)
    {
        std::string text;
        for (const std::string& line : all) {
            text += line + "\n";
        }
        return text;
    }
};
