// What a failed flow leaves at the end of standard error: its final
// message, then the line that says where it happened ("  at: ...").
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fvtest {

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The second-to-last line of err begins with message, the last one with at.
inline void ExpectFailureAt(const std::string& err, const std::string& message, const std::string& at)
{
    const std::vector<std::string> lines = Lines(err);
    ASSERT_GE(lines.size(), 2U) << err;
    EXPECT_EQ(lines.back().rfind(at, 0), 0U) << "wanted a last line beginning with: " << at << "\n" << err;
    EXPECT_EQ(lines[lines.size() - 2].rfind(message, 0), 0U) << "wanted before it: " << message << "\n" << err;
}

} // namespace fvtest
