#include "Updater.h"

#include <cerrno>
#include <cstdlib>

Updater::Updater(const char* updateServerURL, const char* storePath, UpdaterDisplayInterface& userDisplay)
    : updateServerURL_(updateServerURL != nullptr ? updateServerURL : ""),
      storePath_(storePath != nullptr ? storePath : ""), display(userDisplay)
{
}

bool ReadBuildNumber(const std::string& text, unsigned& value)
{
    constexpr unsigned long long kMax = 0xFFFFFFFFull;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    const unsigned long long number = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number > kMax) {
        return false;
    }
    value = unsigned(number);
    return true;
}
