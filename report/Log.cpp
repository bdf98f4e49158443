/*
 * Filters diagnostic text and writes it for the whole process. The static fields hold the output
 * stream, the active package bits and the timestamp switch; the setters below set them and each
 * log call reads them. Package 0 always passes the filter, and a null stream drops the text after
 * formatting.
 */
#include "Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

// One formatted message with its NUL, so at most 2047 characters are written.
constexpr size_t kLogBufferSize = 2048;
constexpr size_t kTimestampSize = 128;
// A timestamp is printed only before formats longer than this many characters.
constexpr size_t kTimestampMinFormat = 10;

} // namespace

unsigned Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
bool Log::timestamped = false;

const Log::PackageName Log::PACKAGES[] = {
    {"DEBUG_Updater", DEBUG_Updater},
    {"DEBUG_History", DEBUG_History},
    {"DEBUG_Attributes", DEBUG_Attributes},
    {"DEBUG_BirdFile", DEBUG_BirdFile},
    {"DEBUG_Network", DEBUG_Network_Legacy},
    {"DEBUG_ServerComm", DEBUG_ServerComm},
    {"DEBUG_Network", DEBUG_Network},
    {"DEBUG_Network_SR", DEBUG_Network_SR},
    {"DEBUG_Network_FIRM", DEBUG_Network_FIRM},
    {"DEBUG_NXPSerial", DEBUG_NXPSerial},
    {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E},
    {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR},
    {"DEBUG_APP", DEBUG_APP},
    {"DEBUG_iMXSerial", DEBUG_iMXSerial},
};
const unsigned Log::PACKAGE_COUNT = sizeof(PACKAGES) / sizeof(PACKAGES[0]);

void Log::log(unsigned package, const char* format, ...)
{
    if (package != 0 && (package & package_bitmask) == 0) {
        return;
    }
    // The stamp is UTC, as year:month:day:hour:minute:second, and goes to stdout whatever fh
    // points at.
    if (timestamped && strlen(format) > kTimestampMinFormat) {
        char stamp[kTimestampSize];
        time_t now = time(nullptr);
        struct tm utc;
        if (gmtime_r(&now, &utc) != nullptr && strftime(stamp, sizeof stamp, "%Y:%m:%d:%H:%M:%S", &utc) > 0) {
            fprintf(stdout, "%s | ", stamp);
        }
    }
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || fh == nullptr) {
        return;
    }
    // vsnprintf returns the length it wanted: a 3000-character text reports 3000, but only 2047
    // bytes are in the buffer, so the write is capped there.
    size_t length = size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
    fwrite(text, 1, length, fh);
}

void Log::SetOutput(FILE* stream) { fh = stream; }
void Log::ActivatePackage(unsigned mask) { package_bitmask |= mask; }
void Log::DeactivatePackage(unsigned mask) { package_bitmask &= ~mask; }
// The same test that opens log, for callers that want to skip building a costly text.
bool Log::IsActive(unsigned package) { return package == 0 || (package & package_bitmask) != 0; }
void Log::SetTimestamped(bool on) { timestamped = on; }
