/*
 * Turns the command line into Parameters and prints the usage text. _get_params walks argv with
 * the table-driven parser over UPDATER_OPTIONS and sends each recognised option, by its class, to
 * applyCommand or applyParameter. Those handlers pick the effect from the option's second
 * character and write it into the shared Parameters; _get_params tracks whether any option was
 * refused. Number arguments go through _get_hex_arg and _get_int_arg, which return 0 for any text
 * holding a non-digit. _display_usage always prints the short form and, on request, the parameter,
 * command, extended and sample blocks in a fixed order.
 */
#include "Options.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Log.h"
#include "Updater.h"
#include "ferrovane/aFile.h"

// The ids are option classes rather than ids per option, so _get_params learns only the class; the
// handlers then tell options apart by text[1], which differs between all rows of the same class. A
// short form such as "-OV" or "-O" reaches the handler as the row text "-OVERRIDE", so its text[1]
// is still 'O'.
const SOption UPDATER_OPTIONS[] = {
    {OPTION_CLASS_COMMAND, "-B", SO_NONE},
    {OPTION_CLASS_COMMAND, "-L", SO_NONE},
    {OPTION_CLASS_COMMAND, "-D", SO_NONE},
    {OPTION_CLASS_COMMAND, "-G", SO_NONE},
    {OPTION_CLASS_COMMAND, "-I", SO_NONE},
    {OPTION_CLASS_COMMAND, "-U", SO_NONE},
    {OPTION_CLASS_COMMAND, "-OVERRIDE", SO_NONE},
    {OPTION_CLASS_COMMAND, "-N", SO_NONE},
    {OPTION_CLASS_COMMAND, "-Y", SO_NONE},
    {OPTION_CLASS_COMMAND, "-C", SO_NONE},
    {OPTION_CLASS_COMMAND, "-J", SO_NONE},
    {OPTION_CLASS_HELP, "-h", SO_NONE},
    {OPTION_CLASS_HELP, "-H", SO_NONE},
    {OPTION_CLASS_PARAMETER, "-n", SO_NONE},
    {OPTION_CLASS_PARAMETER, "-X", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-Z", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-m", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-i", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-b", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-d", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-t", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-f", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-r", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-s", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-o", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-e", SO_NONE},
    {OPTION_CLASS_PARAMETER, "-l", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-k", SO_REQUIRED},
    {OPTION_CLASS_PARAMETER, "-u", SO_REQUIRED},
    {OPTION_CLASS_HELP, "--help", SO_NONE},
    {SO_END_ID, nullptr, SO_NONE},
};

namespace {

using Level = UpdaterDisplayInterface::Level;
constexpr Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr size_t kHomeDirectorySize = 2048;

// Used both for a -b text that ReadBuildNumber refuses and for a -b whose argument was not taken,
// so both cases read the same to the user.
void buildNumberError(UpdaterDisplayInterface& display, const char* text)
{
    display.message(kError, "Build number '%s' must be a decimal number of at most 32 bits", text);
}
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
// Only the first three or seven characters are compared, so "TCPIP" selects TCP, "USB2" selects
// USB and "RECOVERY" selects RECOVER.
constexpr size_t kTransportPrefixLength = 3; // "USB", "TCP"
constexpr size_t kRecoverLength = 7;         // "RECOVER"

bool hasHexPrefix(const char* text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Gives c's value as a digit of base, or -1 when it is not one; letters count in either case. With
// base 10, 'a' gives 10, which is not below 10, so it is refused; with base 16, 'F' gives 15.
int digitValue(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

// Digits only, no sign, no blanks. The value is strtoul's, cut to its low
// 32 bits (a text too long for unsigned long reads as ULONG_MAX).
uint32_t numberArgument(const char* text, char** end, int base)
{
    // A null text or a null end pointer gives 0 and leaves end untouched.
    if (end == nullptr || text == nullptr) {
        return 0;
    }
    // Every character must be a digit of base before strtoul runs, so "12g" and " 12" give 0
    // rather than a partial value; an empty text passes the loop and strtoul reads it as 0.
    for (const char* p = text; *p != '\0'; ++p) {
        if (digitValue(*p, base) < 0) {
            return 0;
        }
    }
    // end receives strtoul's stop point, which after the digit check is the terminator.
    return uint32_t(strtoul(text, end, base));
}

// -d and -r: hexadecimal serial number, "0x" prefix tolerated. subject names
// the number in the complaint about an invalid one.
bool readSerialNumber(UpdaterDisplayInterface& display, const char* argument, const char* prefixNote,
                      const char* subject, uint32_t& serial)
{
    // An "0x" prefix is dropped before parsing because _get_hex_arg accepts hex digits only and
    // would refuse the 'x'; "0x40F5849A" and "40F5849A" both give 0x40F5849A.
    if (hasHexPrefix(argument)) {
        Log::log(DEBUG_Updater, "%s", prefixNote);
        argument += 2;
    }
    char* end = nullptr;
    serial = _get_hex_arg(argument, &end);
    // 0 stands for every refused text, so a serial number of 0 is refused as well; the complaint
    // shows the text after any dropped prefix.
    if (serial == 0) {
        display.message(kError, "Invalid %s obtained from argument [%s]", subject, argument);
        return false;
    }
    return true;
}

bool readTransport(UpdaterDisplayInterface& display, const char* argument, Parameters& parameters)
{
    // Set before the check, so an invalid transport still counts as given, with INVALID as its
    // value.
    parameters.transportGiven = true;
    if (strncmp(argument, "USB", kTransportPrefixLength) == 0) {
        parameters.transport = USB;
    } else if (strncmp(argument, "TCP", kTransportPrefixLength) == 0) {
        parameters.transport = TCPIP;
    } else if (strncmp(argument, "RECOVER", kRecoverLength) == 0) {
        parameters.transport = static_cast<linkType>(LINKTYPE_RECOVER);
    } else {
        display.message(kError, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        argument);
        parameters.transport = INVALID;
        return false;
    }
    return true;
}

// -X: the mask takes effect at once, unless the text has trailing characters.
void readDebugMask(UpdaterDisplayInterface& display, const char* optionText, const char* argument,
                   Parameters& parameters)
{
    parameters.debugMaskGiven = true;
    char* rest = nullptr;
    // strtoul gets base 16 only when there is an "0x" prefix, which it skips itself: "0x1F" gives
    // 31, "31" gives 31, and "1F" stops at 'F'.
    const int base = hasHexPrefix(argument) ? kHexBase : kDecimalBase;
    parameters.debugMask = uint32_t(strtoul(argument, &rest, base));
    // With trailing characters, the parsed mask stays stored in Parameters but is not activated,
    // and applyParameter still reports the option as accepted.
    if (rest != nullptr && *rest != '\0') {
        display.message(kError, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", optionText, rest);
        return;
    }
    Log::ActivatePackage(parameters.debugMask);
}

// A command word. False marks the line invalid.
bool applyCommand(UpdaterDisplayInterface& display, const char* text, Parameters& parameters)
{
    // text is the matched row's text, so abbreviations arrive in full form. -O sets a flag rather
    // than a command; -Y has no case, so it reaches the message and marks the line invalid.
    switch (text[1]) {
    case 'B': parameters.commands.Set(CMD_LIST_BUILDS); return true;
    case 'L': parameters.commands.Set(CMD_LIST_LOCAL_BUILDS); return true;
    case 'D': parameters.commands.Set(CMD_DISCOVER); return true;
    case 'G': parameters.commands.Set(CMD_GET); return true;
    case 'I': parameters.commands.Set(CMD_VIEW_INFO); return true;
    case 'U': parameters.commands.Set(CMD_UPDATE); return true;
    case 'O': parameters.override = true; return true;
    case 'N': parameters.commands.Set(CMD_FINGERPRINT); return true;
    case 'C': parameters.commands.Set(CMD_CHECK_BIRD); return true;
    case 'J': parameters.commands.Set(CMD_GET_JWT); return true;
    default: break; // -Y and anything else without an effect
    }
    display.message(kError, "Unhandled command: [%s]", text);
    return false;
}

// A parameter option. False marks the line invalid.
bool applyParameter(UpdaterDisplayInterface& display, const char* text, const char* argument,
                    Parameters& parameters)
{
    char* end = nullptr;
    // Only SO_REQUIRED rows arrive with an argument: _get_params skips a missing one, and it skips
    // "=value" on an SO_NONE row as UnexpectedArgument. That leaves -n and -e for the switch
    // below.
    if (argument != nullptr) {
        switch (text[1]) {
        case 'X': readDebugMask(display, text, argument, parameters); return true;
        // -Z records its command; its argument is not kept.
        case 'Z': parameters.commands.Set(CMD_Z); return true;
        case 'm':
            // Only the start of the text is compared: "1", "10" and "trueish" enable it, while
            // "yes" and "0" do not.
            parameters.ueiBytesLoad = strncmp(argument, "1", 1) == 0 || strncmp(argument, "true", 4) == 0;
            return true;
        case 'i': parameters.storeDirectory = argument; return true;
        case 'b': {
            // Anything but a plain decimal build number is refused: turned
            // into "latest", -U would install a build nobody asked for.
            unsigned build = 0;
            if (!ReadBuildNumber(argument, build)) {
                buildNumberError(display, argument);
                return false;
            }
            // The number is stored re-formatted by to_string rather than as the text given.
            parameters.build = std::to_string(build);
            return true;
        }
        case 'd':
            return readSerialNumber(display, argument, "Discarding '0x' serial number prefix\n",
                                    "serial number", parameters.serialNumber);
        case 't': return readTransport(display, argument, parameters);
        case 'f': parameters.birdFile = argument; return true;
        case 'r':
            return readSerialNumber(display, argument, "Discarding '0x' router serial number prefix\n",
                                    "router serial number", parameters.routerSerialNumber);
        case 's': parameters.serialPort = argument; return true;
        // Decimal digits only; any other text, such as "9600baud", sets a baud rate of 0 and still
        // counts as accepted.
        case 'o': parameters.baudRate = int32_t(_get_int_arg(argument, &end)); return true;
        case 'l': parameters.logMessage = argument; return true;
        case 'k': parameters.logFile = argument; return true;
        case 'u': parameters.updateServer = argument; return true;
        default: break;
        }
        display.message(kError, "Unhandled option: [%s][%s]", text, argument);
        return false;
    }
    switch (text[1]) {
    case 'n': parameters.nFlag = true; return true;
    case 'e': parameters.echo = true; return true;
    default: break;
    }
    display.message(kError, "Unhandled option: [%s]", text);
    return false;
}

// Takes the text after the last '/' or '\\', so both separators work: "/usr/bin/app" gives "app"
// and "C:\\bin\\app.exe" gives "app.exe"; a text that ends in a separator gives an empty name.
std::string applicationName(const char* argv0)
{
    if (argv0 == nullptr) {
        return {};
    }
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

} // namespace

uint32_t _get_hex_arg(const char* text, char** end)
{
    return numberArgument(text, end, kHexBase);
}

uint32_t _get_int_arg(const char* text, char** end)
{
    return numberArgument(text, end, kDecimalBase);
}

// Accepts every combination of parameters, so _get_params returns 0 whenever no option was
// refused.
int _validate_params(const Parameters&)
{
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char* const* argv, Parameters& parameters)
{
    parameters.appName = applicationName(argc > 0 ? argv[0] : nullptr);
    char home[kHomeDirectorySize] = "";
    aDirectory_GetHomeDirectory(home, sizeof home);
    parameters.homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", home);

    // Cleared by any refused option and never set back, so one error makes the whole line invalid
    // while later options are still applied.
    bool valid = true;
    CSimpleOpt parser(argc, argv, UPDATER_OPTIONS);
    while (parser.Next()) {
        // -b is the only option whose missing argument is reported. The text shown is the argument
        // left for Next(): "-5" in "-b -5", or an empty text when -b ends the line.
        if (parser.LastError() == CSimpleOpt::Error::MissingArgument && strcmp(parser.OptionText(), "-b") == 0) {
            // "-b -5" must not fall back to the latest build either.
            const char* next = parser.PendingArgument();
            buildNumberError(display, next != nullptr ? next : "");
            valid = false;
            continue;
        }
        if (parser.LastError() != CSimpleOpt::Error::None) {
            continue; // unknown, ambiguous or incomplete options are skipped silently
        }
        const char* text = parser.OptionText();
        switch (static_cast<OPTION_CLASS>(parser.OptionId())) {
        // Help returns 0 at once: later options are not read, and earlier refusals no longer make
        // the line invalid.
        case OPTION_CLASS_HELP:
            parameters.commands.Set(CMD_HELP);
            parameters.helpRequested = true;
            return 0;
        case OPTION_CLASS_COMMAND:
            // The handler is called before valid is read, so && cannot skip it once an earlier
            // option has failed.
            valid = applyCommand(display, text, parameters) && valid;
            break;
        case OPTION_CLASS_PARAMETER:
            valid = applyParameter(display, text, parser.OptionArg(), parameters) && valid;
            break;
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters.appName.c_str());
    // Logs argv as given, stopping early at a null entry.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    }
    if (!valid) {
        return 1;
    }
    return _validate_params(parameters);
}

void _release_params(Parameters& parameters)
{
    for (std::string* text : {&parameters.serialPort, &parameters.birdFile, &parameters.logMessage,
                              &parameters.build, &parameters.updateServer, &parameters.storeDirectory,
                              &parameters.appName, &parameters.homeDirectory, &parameters.logMode,
                              &parameters.logFile}) {
        // Swapping with a temporary releases each string's storage, which clear() alone need not
        // do.
        std::string().swap(*text);
    }
}

// ---- Usage text --------------------------------------------------------------

namespace {

// Columns of the usage text: an option name starts after 5 spaces in a 25-wide field, so a first
// line begins at column 30 unless the name is longer. Continuation lines start at column 32;
// package names take 20 characters and sample commands 31.
constexpr int kOptionIndent = 5;
constexpr int kOptionField = 25;
constexpr int kOptionContinuation = 32;
constexpr int kPackageNameField = 20;
constexpr int kSampleField = 31;

// Package lines of the -X entry that are followed by a blank line.
constexpr unsigned kPackageGroupEnds[] = {DEBUG_ServerComm, DEBUG_Network_FIRM, DEBUG_NXPSerial_SR, DEBUG_APP};

struct UsageEntry {
    const char* option;
    std::vector<std::string> lines;
    // The number of blank lines printed after the entry's last line.
    int blanksAfter;
};

struct UsageBlock {
    const char* heading;
    std::vector<UsageEntry> entries;
};

struct SampleEntry {
    const char* command;
    std::vector<const char*> lines;
};

struct SampleBlock {
    const char* heading;
    std::vector<SampleEntry> examples;
};

void printBlanks(FILE* out, int count)
{
    for (int i = 0; i < count; ++i) {
        fputs("\n", out);
    }
}

void printBlock(FILE* out, const UsageBlock& block)
{
    fprintf(out, "%s\n", block.heading);
    for (const UsageEntry& entry : block.entries) {
        for (size_t i = 0; i < entry.lines.size(); ++i) {
            // An empty text prints a blank line in its place; as the first line it would leave the
            // option name unprinted.
            if (entry.lines[i].empty()) {
                fputs("\n", out); // a gap between groups of lines
            } else if (i == 0) {
                fprintf(out, "%*s%-*s%s\n", kOptionIndent, "", kOptionField, entry.option, entry.lines[i].c_str());
            } else {
                fprintf(out, "%*s%s\n", kOptionContinuation, "", entry.lines[i].c_str());
            }
        }
        printBlanks(out, entry.blanksAfter);
    }
}

// The example's command and first line share a line, except for the block's
// last example, whose command stands alone above its lines.
void printSampleBlock(FILE* out, const SampleBlock& block)
{
    fprintf(out, "%s\n\n", block.heading);
    for (size_t e = 0; e < block.examples.size(); ++e) {
        const SampleEntry& example = block.examples[e];
        const bool last = e + 1 == block.examples.size();
        size_t first = 0;
        // A non-last example needs at least one line, because lines[0] is read without a check.
        if (last) {
            fprintf(out, "%s\n", example.command);
        } else {
            fprintf(out, "%-*s%s\n", kSampleField, example.command, example.lines[0]);
            first = 1;
        }
        for (size_t i = first; i < example.lines.size(); ++i) {
            fprintf(out, "%*s%s\n", kSampleField, "", example.lines[i]);
        }
        printBlanks(out, 1);
    }
}

std::vector<std::string> debugMaskLines()
{
    // One line per logging package: the name padded to 20 and the value as eight hex digits, e.g.
    // 1 as "0x00000001". A blank line follows each package whose value is in kPackageGroupEnds;
    // snprintf cuts any line longer than 63 characters.
    std::vector<std::string> lines{"- Bitmask for Logging"};
    for (unsigned i = 0; i < Log::PACKAGE_COUNT; ++i) {
        char line[64];
        snprintf(line, sizeof line, "%-*s0x%08X", kPackageNameField, Log::PACKAGES[i].name, Log::PACKAGES[i].value);
        lines.emplace_back(line);
        for (unsigned end : kPackageGroupEnds) {
            if (Log::PACKAGES[i].value == end) {
                lines.emplace_back("");
            }
        }
    }
    return lines;
}

void printShortUsage(FILE* out)
{
    // The program name comes from UPDATER_APP_NAME, not from the name in argv.
    fprintf(out,
            "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
            "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
            "  Ferrovane Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n",
            UPDATER_APP_NAME);
}

// The parameters and the commands.
void printBasicBlocks(FILE* out)
{
    const UsageBlock parameters{"  Parameters to commands:",
                                {
                                    {"-i <halcyrix_directory>",
                                     {"- The Halcyrix directory used for storage of ",
                                      "firmware files. [Default: ~/.halcyrix ]."},
                                     0},
                                    {"-b <build number>",
                                     {"- Build version of the firmware to transfer.",
                                      "[Default: latest version available]."},
                                     0},
                                    {"-d <device>", {"- Device serial number of the device to access."}, 0},
                                    {"-t <transport type>", {"- communications method [USB,TCP,RECOVER]."}, 0},
                                    {"-f <bird file>", {"- Firmware file to be transferred to device."}, 0},
                                    {"-r <router serial>", {"- indirect connection through router device"}, 0},
                                    {"-s <serial port>", {"- name of serial port to use for recovery"}, 0},
                                    {"-o <baud rate>",
                                     {"- baud rate for serial port (2400, 4800, 9600,",
                                      "19200, 38400, 57600, 115200, 230400)"},
                                     0},
                                }};
    const UsageBlock commands{"  Commands:",
                              {
                                  {"-B", {"- list the Builds available for given device."}, 1},
                                  {"-L", {"- list the local Builds available for given device."}, 1},
                                  {"-D", {"- Discover devices that are currently connected."}, 1},
                                  {"-G",
                                   {"- Get build file from the Halcyrix server and",
                                    "store on local machine for download to device.",
                                    "Must specify a specific device [\"-d\" option].",
                                    "Default is to obtain the latest build for the",
                                    "given device, override with \"-b\" option."},
                                   1},
                                  {"-U",
                                   {"- Update the firmware on device specified.",
                                    "Must specify a specific device [\"-d\" option].",
                                    "Default is to download the latest build for the",
                                    "given device, override with \"-b\" option or",
                                    "specify specific BIRD file using \"-f\" option."},
                                   0},
                                  {"-J", {"- Get a JWT containing the devices software features"}, 0},
                                  {"-H or -h", {"- Display extended usage information."}, 2},
                              }};
    printBlock(out, parameters);
    printBlock(out, commands);
}

// The extended parameters and commands (-X with -h).
void printExtendedBlocks(FILE* out)
{
    // The -u entry joins DEFAULT_UPDATE_SERVER_HOST into its second line at run time, which is why
    // UsageEntry holds std::string lines.
    const UsageBlock extendedParameters{
        "  Extended Parameters:",
        {
            {"-e", {"- echoing of bytes enabled during recovery."}, 1},
            {"-m", {"- Attemps to use UEIBytes for faster loading"}, 0},
            {"-l 'log message'", {"- message to place in device history log"}, 0},
            {"-k <filename>", {"- log messages written into given filename", "Default:[APP.log]"}, 0},
            {"-u <host:port>",
             {"- The hostname and port of the update server",
              std::string("Default: ") + DEFAULT_UPDATE_SERVER_HOST + ":port"},
             0},
        }};
    // The -X entry's lines come from debugMaskLines, rebuilt from Log::PACKAGES each time the
    // usage is printed.
    const UsageBlock extendedCommands{
        "  Extended Commands:",
        {
            {"-I",
             {"- View stored device information.", "Must either use DISCOVER command [\"-D\"] or",
              "specify a specific device [\"-d\" option]."},
             1},
            {"-OVERRIDE",
             {"- Override the model checks for BIRD firmware files.",
              "This option should only be used when authorized by", "Halcyrix development engineers."},
             1},
            {"-N", {"- Get fingerprint from a device, requires -s"}, 1},
            {"-X <BIT_MASK>", debugMaskLines(), 1},
            {"-C", {"- Check the given BIRDFILE"}, 2},
        }};
    printBlock(out, extendedParameters);
    printBlock(out, extendedCommands);
}

// The sample command lines.
void printSamples(FILE* out)
{
    // The last example of each block prints its command on a line of its own, as printSampleBlock
    // does for every block.
    const SampleBlock samples{
        " Sample usage:",
        {
            {"-D",
             {"Discover all devices connected by either USB or TCPIP.",
              "Records the device information into the settings for that device."}},
            {"-D -t USB",
             {"Discover all the devices connected by USB. Records the",
              "device information into the settings for that device."}},
            {"-D -t USB -d 0F5849A", {"Discover settings of the specific device (serial number 0x40F5849A)"}},
            {"-G -d 40F5849A",
             {"Get the latest firmware for the given device.",
              "Downloads the firmware file into the updater specific device directory."}},
            {"-U -d 40F5849A",
             {"Update the firmware on the specific device.", "Without other options, this command will try to locate",
              "the latest firmware version to be used for updating the device."}},
            {"-G -d 40F5849A -b 99528558",
             {"Get the specified build's firmware for the given device.",
              "Downloads the firmware file into the updater's specific",
              "device directory with the build number as the filename."}},
            {"-G -U -d 40F5849A",
             {"Get the latest firmware for the given device.", "Downloads the firmware file into the updater specific",
              "device directory. After download, update the firmware", "using the latest release."}},
            {"-U -t RECOVER -s /dev/serial",
             {"Update the firmware as described above, but uses the serial interface",
              "in communicating with the device to install the latest firmware."}},
        }};
    const SampleBlock networkSamples{
        " Sample usage for network discovery and updates:",
        {
            {"-D -r D272031D",
             {"Discover all devices connected to the I2C Ferrovane network", "of the given routing device D272031D."}},
            {"-G -U -d 2181F0EE -r D272031D",
             {"Get and Update to the latest firmware for device 2181F0EE",
              "indirectly through routing device D272031D."}},
        }};
    printSampleBlock(out, samples);
    printSampleBlock(out, networkSamples);
}

} // namespace

void _display_usage(bool extended, bool full, FILE* out)
{
    // The short form is always printed. full adds the parameters and commands, and extended adds
    // its blocks between those and the samples; extended without full prints only the short form.
    printShortUsage(out);
    if (!full) {
        return;
    }
    printBasicBlocks(out);
    if (extended) {
        printExtendedBlocks(out);
    }
    printSamples(out);
}
