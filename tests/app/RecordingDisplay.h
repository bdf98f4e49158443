// A display that records what it is asked to show, for tests of code that
// talks to the user through UpdaterDisplayInterface.
#pragma once

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class RecordingDisplay final : public UpdaterDisplayInterface {
public:
    struct Line {
        Level level;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    std::vector<Line> lines;
    int drawCalls = 0; // progress and spinner calls

    void display_progress(bool) override { ++drawCalls; }
    void update_progress(double, const char*) override { ++drawCalls; }
    void update_spinner(bool, const char*) override { ++drawCalls; }
    void info_message(const char* text) override { lines.push_back({LEVEL_INFO, text}); }
    void error_message(const char* text) override { lines.push_back({LEVEL_ERROR, text}); }

    std::vector<std::string> texts(Level level) const
    {
        std::vector<std::string> out;
        for (const Line& line : lines) {
            if (line.level == level) {
                out.push_back(line.text);
            }
        }
        return out;
    }
};
