// The command line: the parse result (Parameters), the command bits, the
// option table, the parser entry point and the usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "OptionParser.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "ferrovane/aLinkSpec.h"

// The program name in the banner and the usage text.
constexpr const char* UPDATER_APP_NAME = "Updater";

// The update server used when -u is not given.
constexpr const char* DEFAULT_UPDATE_SERVER_HOST = UpdateServerRequest::default_host;
constexpr const char* DEFAULT_UPDATE_SERVER_URL = UpdateServerRequest::default_url;

// One bit per command word of the command line.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x00000001,          // -D
    CMD_UPDATE = 0x00000002,            // -U
    CMD_LIST_BUILDS = 0x00000004,       // -B
    CMD_GET = 0x00000008,               // -G
    CMD_VIEW_INFO = 0x00000010,         // -I
    CMD_CHECK_BIRD = 0x00000020,        // -C
    CMD_FINGERPRINT = 0x00000040,       // -N
    CMD_Z = 0x00000080,                 // -Z
    CMD_GET_JWT = 0x00000100,           // -J
    CMD_LIST_LOCAL_BUILDS = 0x00000200, // -L
    CMD_HELP = 0x80000000,              // -h, -H, --help
};

// Every command word; a command line with none of them shows the usage.
constexpr uint32_t CMD_ANY_COMMAND = CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS | CMD_GET | CMD_VIEW_INFO |
                                     CMD_CHECK_BIRD | CMD_FINGERPRINT | CMD_Z | CMD_GET_JWT | CMD_LIST_LOCAL_BUILDS;

class CommandsClass {
public:
    void Set(COMMANDS bit) { bits |= bit; }
    // True when any bit of mask is set.
    bool IsSet(uint32_t mask) const { return (bits & mask) != 0; }
    uint32_t Bits() const { return bits; }

private:
    uint32_t bits = 0;
};

constexpr int DEFAULT_BAUD_RATE = 115200;

// The parsed command line. main owns it for the whole run.
struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;       // -d; 0: none
    uint32_t routerSerialNumber = 0; // -r; 0: none
    linkType transport = USB;        // -t; LINKTYPE_RECOVER for RECOVER, INVALID after a bad value
    bool transportGiven = false;
    std::string serialPort;          // -s
    int32_t baudRate = DEFAULT_BAUD_RATE; // -o
    uint8_t moduleAddress = 0;       // set by no option
    std::string birdFile;            // -f
    std::string logMessage;          // -l (kept, read by nothing)
    std::string build;               // -b: decimal digits; empty for the latest
    bool echo = false;               // -e (kept, read by nothing)
    std::string updateServer = DEFAULT_UPDATE_SERVER_URL; // -u
    bool nFlag = false;              // -n (kept, read by nothing)
    std::string storeDirectory;      // -i; main rewrites it to the store path
    std::string appName;             // argv[0] after its last '/' or '\'
    std::string homeDirectory;       // read at the start of parsing
    std::string logMode = "a+";      // no option reaches it
    std::string logFile = "Updater.log"; // -k (kept, read by nothing)
    bool override = false;           // -OVERRIDE
    bool ueiBytesLoad = true;        // -m
    uint32_t debugMask = 0;          // -X
    bool debugMaskGiven = false;
    bool helpRequested = false;      // -h, -H, --help
};

// Option classes: the id column of the option table.
enum OPTION_CLASS {
    OPTION_CLASS_HELP = 0,
    OPTION_CLASS_COMMAND = 1,
    OPTION_CLASS_PARAMETER = 2,
};

// The option table, in usage order, ended by a row with id SO_END_ID.
extern const SOption UPDATER_OPTIONS[];

// Parses argv into parameters (which should be freshly constructed).
// Malformed values print their message at LEVEL_ERROR through display as they
// are found; unknown options and missing arguments are skipped silently.
// -X takes effect at once (Log::ActivatePackage). Stops at the first help
// option. Returns 0 when the line is accepted, 1 otherwise; never exits.
int _get_params(UpdaterDisplayInterface& display, int argc, char* const* argv, Parameters& parameters);

// Final consistency check of an accepted line; accepts every record (0).
int _validate_params(const Parameters& parameters);

// Hexadecimal / decimal text to a number: strtoul's value cut to its low 32
// bits (a text beyond unsigned long reads as ULONG_MAX). 0 when end is null or
// text holds anything but digits of the base (end untouched then); the empty
// text gives 0. On success *end points at text's terminator.
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);

// Writes the usage text to out: always the short usage; with full, the
// parameter and command blocks, the extended blocks too when extended is set,
// and the sample-usage blocks.
void _display_usage(bool extended, bool full, FILE* out = stderr);

// Releases the memory the record owns; the record stays usable (empty texts).
void _release_params(Parameters& parameters);
