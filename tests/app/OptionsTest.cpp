// The command-line grammar and parameter rules, driven through _get_params.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "Options.h"
#include "RecordingDisplay.h"

namespace {

// Every bit is set, so DeactivatePackage clears every log package and gives the empty mask that
// parse and TearDown start from.
constexpr unsigned kAllPackages = 0xFFFFFFFFu;

// Gathers everything one _get_params call produces: its return value, the filled Parameters, the
// display's error and info texts split by level, and all text written to the log.
struct Parsed {
    int result = -1;
    Parameters parameters;
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    std::string log;
};

// Parses "updater" followed by args with an empty log mask, capturing the log.
Parsed parse(const std::vector<std::string>& args, const std::string& argv0 = "updater")
{
    // With no package active, only packages that a -X option on the parsed line turns on can
    // write, so the captured log depends on the command line alone.
    Log::DeactivatePackage(kAllPackages);
    // If tmpfile fails, logFile is null and parsed.log stays empty, because the read-back below is
    // skipped.
    FILE* logFile = tmpfile();
    Log::SetOutput(logFile);

    // storage owns the strings and is complete before any pointer is taken, because growing the
    // vector afterwards could move short strings and leave the char* entries in argv dangling.
    std::vector<std::string> storage{argv0};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    // A trailing null pointer matches a real argv; the count passed to _get_params is
    // storage.size(), which leaves it out.
    argv.push_back(nullptr);

    Parsed parsed;
    RecordingDisplay display;
    parsed.result = _get_params(display, int(storage.size()), argv.data(), parsed.parameters);
    parsed.errors = display.texts(UpdaterDisplayInterface::LEVEL_ERROR);
    parsed.infos = display.texts(UpdaterDisplayInterface::LEVEL_INFO);

    // The log output is detached before reading, and rewind moves the position back from the end
    // where the writes left it.
    Log::SetOutput(nullptr);
    if (logFile != nullptr) {
        rewind(logFile);
        char buffer[4096];
        size_t n;
        // Reads in chunks of up to 4096 bytes until fread returns 0, at end of file or on an
        // error.
        while ((n = fread(buffer, 1, sizeof buffer, logFile)) > 0) {
            parsed.log.append(buffer, n);
        }
        fclose(logFile);
    }
    return parsed;
}

// TearDown clears the mask and output again because parse leaves the mask as the parsed -X set it,
// which would otherwise let logging leak into the next test.
class OptionsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        Log::DeactivatePackage(kAllPackages);
        Log::SetOutput(nullptr);
    }
};

// Builds the SCOPED_TRACE label: each argument quoted and separated by spaces, so {"-d", "12"}
// gives '-d' '12' and an empty argument shows as ''.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args) {
        text += text.empty() ? "'" : " '";
        text += a;
        text += '\'';
    }
    return text;
}

// One table row: the words after the program name, the expected return value, the expected error
// texts, and an optional check on the filled Parameters; a null check is skipped.
struct Case {
    std::vector<std::string> args;
    int result;
    std::vector<std::string> errors; // LEVEL_ERROR messages, in order
    std::function<void(const Parameters&)> check;
};

// Each case gets a fresh parse with its own Parameters and display, and every case also requires
// that no info message was shown.
void runCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_EQ(parsed.errors, c.errors);
        EXPECT_TRUE(parsed.infos.empty());
        if (c.check) {
            c.check(parsed.parameters);
        }
    }
}

// Each factory returns a lambda that captures the expected value by copy, for use as Case::check.
auto serialIs(uint32_t expected)
{
    return [expected](const Parameters& p) { EXPECT_EQ(p.serialNumber, expected); };
}

auto commandsAre(uint32_t expected)
{
    return [expected](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), expected); };
}

// Also requires no command bits, confirming that the override option is a flag and not a command.
auto overrideIs(bool expected)
{
    return [expected](const Parameters& p) {
        EXPECT_EQ(p.override, expected);
        EXPECT_EQ(p.commands.Bits(), 0u);
    };
}

// CMD_HELP must be the only command bit and helpRequested must be set.
auto helpOnly()
{
    return [](const Parameters& p) {
        EXPECT_EQ(p.commands.Bits(), uint32_t(CMD_HELP));
        EXPECT_TRUE(p.helpRequested);
    };
}

// The four fields a wrongly accepted option could have changed all stay at their defaults.
auto nothingSet()
{
    return [](const Parameters& p) {
        EXPECT_EQ(p.commands.Bits(), 0u);
        EXPECT_FALSE(p.helpRequested);
        EXPECT_FALSE(p.override);
        EXPECT_EQ(p.serialNumber, 0u);
    };
}

auto transportIs(uint32_t expected)
{
    return [expected](const Parameters& p) {
        EXPECT_EQ(uint32_t(p.transport), expected);
        EXPECT_TRUE(p.transportGiven);
    };
}

// Holds one %s placeholder; transportError puts the argument in its place, so "bus" gives "Invalid
// transport type:[bus]" followed by the list line.
const char* const kTransportError = "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER";

std::string transportError(const std::string& argument)
{
    std::string text = kTransportError;
    text.replace(text.find("%s"), 2, argument);
    return text;
}

} // namespace

TEST_F(OptionsTest, DefaultsWithoutArguments)
{
    Parsed parsed = parse({});
    const Parameters& p = parsed.parameters;
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(p.commands.Bits(), 0u);
    EXPECT_EQ(p.serialNumber, 0u);
    EXPECT_EQ(p.routerSerialNumber, 0u);
    EXPECT_EQ(p.transport, USB);
    EXPECT_FALSE(p.transportGiven);
    EXPECT_EQ(p.baudRate, 115200);
    EXPECT_EQ(p.moduleAddress, 0);
    // The expected server is built from DEFAULT_UPDATE_SERVER_HOST, so this check follows that
    // constant.
    EXPECT_EQ(p.updateServer, std::string("https://") + DEFAULT_UPDATE_SERVER_HOST + "/cgi/u");
    EXPECT_EQ(p.logMode, "a+");
    EXPECT_EQ(p.logFile, "Updater.log");
    EXPECT_TRUE(p.ueiBytesLoad);
    EXPECT_FALSE(p.override);
    EXPECT_FALSE(p.debugMaskGiven);
    EXPECT_FALSE(p.helpRequested);
    EXPECT_TRUE(p.build.empty());
    EXPECT_TRUE(p.storeDirectory.empty());
    EXPECT_EQ(p.appName, "updater");
    // With an empty mask even the command line itself is not written.
    EXPECT_TRUE(parsed.log.empty()) << "no package is active, so nothing is logged";
}

// A rejected value gives result 1 and leaves the serial at 0, and the error quotes the text with
// one leading 0x or 0X removed, so "0x0x12" reports [0x12] and "0x" reports []. Zero itself is
// rejected. "123456789" has nine hex digits, so only the low 32 bits 0x23456789 are kept.
TEST_F(OptionsTest, SerialNumbersAreHexadecimalWithOptionalPrefix)
{
    // The common start of the serial error; each case adds the reported text and a closing
    // bracket.
    const std::string bad = "Invalid serial number obtained from argument [";
    runCases({
        {{"-d", "0x40F5849A"}, 0, {}, serialIs(0x40F5849A)},
        {{"-d", "0X40F5849A"}, 0, {}, serialIs(0x40F5849A)},
        {{"-d", "40f5849a"}, 0, {}, serialIs(0x40F5849A)},
        {{"-d=40F5849A"}, 0, {}, serialIs(0x40F5849A)},
        {{"-d", "123456789"}, 0, {}, serialIs(0x23456789)}, // low 32 bits kept
        {{"-d", "0"}, 1, {bad + "0]"}, serialIs(0)},
        {{"-d", "xyz"}, 1, {bad + "xyz]"}, serialIs(0)},
        {{"-d", "12G4"}, 1, {bad + "12G4]"}, serialIs(0)},
        {{"-d", "0x"}, 1, {bad + "]"}, serialIs(0)},
        {{"-d", "0x0x12"}, 1, {bad + "0x12]"}, serialIs(0)},
        {{"-d="}, 1, {bad + "]"}, serialIs(0)},
        {{"-d", " 12"}, 1, {bad + " 12]"}, serialIs(0)},
        {{"-d", "+12"}, 1, {bad + "+12]"}, serialIs(0)},
        {{"-r", "0xD272031D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.routerSerialNumber, 0xD272031Du); }},
        {{"-r", "zz"}, 1, {"Invalid router serial number obtained from argument [zz]"},
         [](const Parameters& p) { EXPECT_EQ(p.routerSerialNumber, 0u); }},
        {{"-r", "0x0"}, 1, {"Invalid router serial number obtained from argument [0]"}, nullptr},
    });
}

// Options that are unknown, wrongly dashed, wrongly cased or have an attached value set nothing,
// report no error and leave the result at 0. An option that needs a value does not take a
// following option as that value: "-d" "-D" leaves the serial at 0 and reads -D as a command.
TEST_F(OptionsTest, GrammarSkipsMalformedOptionsSilently)
{
    runCases({
        // A missing argument: skipped; the next option is read on its own.
        {{"-d"}, 0, {}, nothingSet()},
        {{"-d", "-D"}, 0, {}, commandsAre(CMD_DISCOVER)},
        {{"-Z"}, 0, {}, commandsAre(0)},
        // No attached arguments, no clumping.
        {{"-d1234"}, 0, {}, nothingSet()},
        {{"-DU"}, 0, {}, nothingSet()},
        {{"-D=1"}, 0, {}, nothingSet()},
        {{"-OVERRIDE=yes"}, 0, {}, nothingSet()},
        {{"--help=1"}, 0, {}, nothingSet()},
        // Unknown names, bare dashes, wrong dash counts, wrong case.
        {{"-q"}, 0, {}, nothingSet()},
        {{"-"}, 0, {}, nothingSet()},
        {{"--"}, 0, {}, nothingSet()},
        {{"---help"}, 0, {}, nothingSet()},
        {{"-help"}, 0, {}, nothingSet()},
        {{"--helpme"}, 0, {}, nothingSet()},
        {{"-OVERRIDEX"}, 0, {}, nothingSet()},
        {{"-override"}, 0, {}, nothingSet()},
        {{"-d", "1234", "-"}, 0, {}, serialIs(0x1234)},
        // Words without a dash are never used.
        {{"foo", "-D", "1234"}, 0, {}, [](const Parameters& p) {
             // -D takes no value, so the "1234" after it is a stray word and the serial stays 0.
             EXPECT_EQ(p.commands.Bits(), uint32_t(CMD_DISCOVER));
             EXPECT_EQ(p.serialNumber, 0u);
         }},
    });
}

// After one dash any prefix of OVERRIDE, down to -O, sets override. After two dashes any prefix of
// help, down to --h, requests help. -h and -H also request help.
TEST_F(OptionsTest, AbbreviationsStandForTheOneLongerOption)
{
    runCases({
        {{"-O"}, 0, {}, overrideIs(true)},
        {{"-OVER"}, 0, {}, overrideIs(true)},
        {{"-OVERRID"}, 0, {}, overrideIs(true)},
        {{"-OVERRIDE"}, 0, {}, overrideIs(true)},
        {{"--h"}, 0, {}, helpOnly()},
        {{"--hel"}, 0, {}, helpOnly()},
        {{"--help"}, 0, {}, helpOnly()},
        {{"-h"}, 0, {}, helpOnly()},
        {{"-H"}, 0, {}, helpOnly()},
    });
}

// A value after '=' keeps any later '=' ("-f=x=y" gives x=y). A value given as the next word is
// taken whole, even when it holds '=' or is empty. -Z sets CMD_Z only here, where a value follows
// it; the bare -Z in the grammar test sets nothing.
TEST_F(OptionsTest, ArgumentsComeAfterEqualsOrAsTheNextWord)
{
    runCases({
        {{"-f", "a=b"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.birdFile, "a=b"); }},
        {{"-f=x=y"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.birdFile, "x=y"); }},
        {{"-f", ""}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.birdFile, ""); }},
        {{"-s=/dev/ttyUSB0"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serialPort, "/dev/ttyUSB0"); }},
        {{"-i", "/tmp/s"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.storeDirectory, "/tmp/s"); }},
        {{"-u", "http://127.0.0.1:9/cgi/u"}, 0, {},
         [](const Parameters& p) { EXPECT_EQ(p.updateServer, "http://127.0.0.1:9/cgi/u"); }},
        {{"-k", "x.log", "-l", "note", "-e", "-n"}, 0, {}, [](const Parameters& p) {
             EXPECT_EQ(p.logFile, "x.log");
             EXPECT_EQ(p.logMessage, "note");
             EXPECT_TRUE(p.echo);
             EXPECT_TRUE(p.nFlag);
             EXPECT_EQ(p.commands.Bits(), 0u);
         }},
        {{"-Z", "5"}, 0, {}, commandsAre(CMD_Z)},
    });
}

// Nine command options each add their own bit. An unknown command word such as -Y is reported and
// makes the result 1, but parsing goes on, so a -G after it still counts.
TEST_F(OptionsTest, EveryCommandWordSetsItsBit)
{
    runCases({
        {{"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"},
         0,
         {},
         commandsAre(CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_DISCOVER | CMD_GET | CMD_VIEW_INFO | CMD_UPDATE |
                     CMD_FINGERPRINT | CMD_CHECK_BIRD | CMD_GET_JWT)},
        {{"-Y"}, 1, {"Unhandled command: [-Y]"}, commandsAre(0)},
        {{"-D", "-Y", "-G"}, 1, {"Unhandled command: [-Y]"}, commandsAre(CMD_DISCOVER | CMD_GET)},
    });
}

// -H after -D adds CMD_HELP to the bits already set rather than replacing them.
TEST_F(OptionsTest, HelpStopsParsing)
{
    runCases({
        // Nothing after the help option is read, not even a bad value.
        {{"-h", "-D", "-Y", "-d", "xyz"}, 0, {}, helpOnly()},
        {{"-D", "-H"}, 0, {}, commandsAre(CMD_DISCOVER | CMD_HELP)},
        // Help answers 0 at once, even after a bad value was reported.
        {{"-d", "xyz", "--help"}, 0, {"Invalid serial number obtained from argument [xyz]"}, nullptr},
    });
}

// The argument must begin with a full transport name; extra characters after it are ignored
// ("USBX" gives USB, "RECOVERY" gives RECOVER). Shorter or lowercase text is rejected, sets the
// transport to INVALID and still marks it as given.
TEST_F(OptionsTest, TransportIsMatchedByCaseSensitivePrefix)
{
    runCases({
        {{"-t", "USB"}, 0, {}, transportIs(USB)},
        {{"-t", "USBX"}, 0, {}, transportIs(USB)},
        {{"-t", "TCP"}, 0, {}, transportIs(TCPIP)},
        {{"-t", "TCPIP"}, 0, {}, transportIs(TCPIP)},
        {{"-t", "RECOVER"}, 0, {}, transportIs(LINKTYPE_RECOVER)},
        {{"-t", "RECOVERY"}, 0, {}, transportIs(LINKTYPE_RECOVER)},
        {{"-t", "tcpip"}, 1, {transportError("tcpip")}, transportIs(INVALID)},
        {{"-t", "US"}, 1, {transportError("US")}, transportIs(INVALID)},
        {{"-t", "RECOVE"}, 1, {transportError("RECOVE")}, transportIs(INVALID)},
        {{"-t="}, 1, {transportError("")}, transportIs(INVALID)},
    });
}

// -b is stored as the decimal value re-printed ("007" gives "7") and accepts 0 to 4294967295. -o
// stores 0 for non-numeric text. -m is true for "1", "1x" and "true" and false for "0", "yes" and
// "TRUE", so its word match is case-sensitive.
TEST_F(OptionsTest, NumericParameters)
{
    auto buildIs = [](const char* expected) { return [expected](const Parameters& p) { EXPECT_EQ(p.build, expected); }; };
    // A -b that is not a plain 32-bit decimal number must never become
    // "latest": with -U that would install a build nobody asked for.
    auto buildError = [](const char* text) {
        return "Build number '" + std::string(text) + "' must be a decimal number of at most 32 bits";
    };
    auto baudIs = [](int32_t expected) { return [expected](const Parameters& p) { EXPECT_EQ(p.baudRate, expected); }; };
    auto ueiIs = [](bool expected) { return [expected](const Parameters& p) { EXPECT_EQ(p.ueiBytesLoad, expected); }; };
    runCases({
        {{"-b", "1300"}, 0, {}, buildIs("1300")},
        {{"-b", "007"}, 0, {}, buildIs("7")},
        {{"-b", "4294967295"}, 0, {}, buildIs("4294967295")},
        {{"-b", "abc"}, 1, {buildError("abc")}, buildIs("")},
        {{"-b", "1300abc"}, 1, {buildError("1300abc")}, buildIs("")},
        {{"-b", "-5"}, 1, {buildError("-5")}, buildIs("")},
        {{"-b", "+5"}, 1, {buildError("+5")}, buildIs("")},
        {{"-b", "4294967296"}, 1, {buildError("4294967296")}, buildIs("")},
        {{"-b", "99999999999999999999999"}, 1, {buildError("99999999999999999999999")}, buildIs("")},
        {{"-b="}, 1, {buildError("")}, buildIs("")},
        {{"-o", "9600"}, 0, {}, baudIs(9600)},
        {{"-o", "fast"}, 0, {}, baudIs(0)},
        {{"-m", "1"}, 0, {}, ueiIs(true)},
        {{"-m", "true"}, 0, {}, ueiIs(true)},
        {{"-m", "1x"}, 0, {}, ueiIs(true)},
        {{"-m", "0"}, 0, {}, ueiIs(false)},
        {{"-m", "yes"}, 0, {}, ueiIs(false)},
        {{"-m", "TRUE"}, 0, {}, ueiIs(false)},
    });
}

// Each bad value is reported in command-line order, nothing stops at the first, and the valid -D
// at the end is still applied.
TEST_F(OptionsTest, SeveralBadValuesAreAllReported)
{
    runCases({
        {{"-d", "xyz", "-r", "0", "-t", "bus", "-Y", "-D"},
         1,
         {"Invalid serial number obtained from argument [xyz]", "Invalid router serial number obtained from argument [0]",
          transportError("bus"), "Unhandled command: [-Y]"},
         commandsAre(CMD_DISCOVER)},
    });
}

// -X takes hex with a 0x or 0X prefix or plain decimal, and the mask is applied while parsing. A
// second -X adds its packages to those the first turned on. A badly formed mask names its leftover
// characters, turns nothing on and leaves the result at 0, and debugMaskGiven is still set.
TEST_F(OptionsTest, DebugMaskTakesEffectDuringParsing)
{
    struct MaskCase {
        std::vector<std::string> args;
        std::vector<std::string> errors;
        bool applied;
        uint32_t active;
    };
    const MaskCase cases[] = {
        {{"-X", "0x10000"}, {}, true, DEBUG_APP},
        {{"-X", "0X10000"}, {}, true, DEBUG_APP},
        {{"-X", "65536"}, {}, true, DEBUG_APP},
        {{"-X=3"}, {}, true, DEBUG_Updater | DEBUG_History},
        {{"-X", "1", "-X", "0x20"}, {}, true, DEBUG_Updater | DEBUG_ServerComm},
        {{"-X", "12z"}, {"Invalid format for \"-X\" parameter, unprocessed characters [z]"}, false, 0},
        {{"-X", "0x"}, {"Invalid format for \"-X\" parameter, unprocessed characters [x]"}, false, 0},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.result, 0) << "a bad mask leaves the line valid";
        EXPECT_EQ(parsed.errors, c.errors);
        EXPECT_TRUE(parsed.parameters.debugMaskGiven);
        // Each known package must be active exactly when its bit is in the expected mask.
        for (const Log::PackageName& package : std::vector<Log::PackageName>(Log::PACKAGES, Log::PACKAGES + Log::PACKAGE_COUNT)) {
            // parse() leaves the mask as parsing set it.
            EXPECT_EQ(Log::IsActive(package.value), (c.active & package.value) != 0) << package.name;
        }
    }
}

// With the DEBUG_APP bit active, the program name and every argument are logged after the whole
// line is read, so -X may come before or after the other words. The prefix note for -d or -r is
// written as that option is read, so it appears only if an earlier -X has already turned its
// package on.
TEST_F(OptionsTest, CommandLineIsLoggedOnceTheMaskIsSet)
{
    const std::string trace = "\nApplication parameters:[updater]\n\t[updater]\n";
    struct LogCase {
        std::vector<std::string> args;
        std::string log;
    };
    const LogCase cases[] = {
        {{"-X", "0x10000", "-D"}, trace + "\t[-X]\n\t[0x10000]\n\t[-D]\n"},
        {{"-D", "-X", "0x10000"}, trace + "\t[-D]\n\t[-X]\n\t[0x10000]\n"},
        {{"-D", "-X", "65536"}, trace + "\t[-D]\n\t[-X]\n\t[65536]\n"},
        // The prefix note is logged only once -X 1 has been read.
        {{"-X", "1", "-d", "0x12"}, "Discarding '0x' serial number prefix\n"},
        {{"-d", "0x12", "-X", "1"}, ""},
        {{"-X", "1", "-r", "0X12"}, "Discarding '0x' router serial number prefix\n"},
        // Help returns before the command line is logged.
        {{"-X", "0x10000", "-h"}, ""},
        {{"-D"}, ""},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.log, c.log);
        // None of these command lines may log a home directory.
        EXPECT_EQ(parsed.log.find("Home directory"), std::string::npos);
    }
}

// appName is the text after the last '/' or '\\' in argv[0], so a trailing separator gives an
// empty name.
TEST_F(OptionsTest, ApplicationNameIsTheLastPathComponent)
{
    const std::pair<const char*, const char*> cases[] = {
        {"updater", "updater"},
        {"/usr/local/bin/updater", "updater"},
        {"C:\\tools\\Updater.exe", "Updater.exe"},
        {"build/", ""},
    };
    for (const auto& [argv0, name] : cases) {
        EXPECT_EQ(parse({}, argv0).parameters.appName, name) << argv0;
    }
}

// With a count of 0, _get_params returns 0, sets no command and leaves appName empty.
TEST_F(OptionsTest, ZeroArgumentsAreHandled)
{
    Parameters parameters;
    RecordingDisplay display;
    char* argv[] = {nullptr};
    EXPECT_EQ(_get_params(display, 0, argv, parameters), 0);
    EXPECT_EQ(parameters.appName, "");
    EXPECT_EQ(parameters.commands.Bits(), 0u);
}

// Both readers accept only digits of their base, with no sign, space or prefix, and give 0 for any
// other text. Results are cut to the low 32 bits: decimal "4294967297" gives 1, and the sixteen
// hex digits "123456789ABCDEF0" give 0x9ABCDEF0.
TEST(NumberArguments, DigitsOnlyAndLow32Bits)
{
    struct NumberCase {
        const char* text;
        uint32_t hex;
        uint32_t decimal;
    };
    const NumberCase cases[] = {
        {"", 0, 0},
        {"0", 0, 0},
        {"1A", 0x1A, 0},
        {"99", 0x99, 99},
        {"ffffffff", 0xFFFFFFFFu, 0},
        {"100000000", 0, 100000000},
        {"123456789ABCDEF0", 0x9ABCDEF0u, 0},
        {"4294967295", 0x94967295u, 4294967295u},
        {"4294967297", 0x94967297u, 1},
        {"18446744073709551615", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"000000000000000000000000001", 1, 1},
        // Beyond unsigned long the reading saturates before it is cut.
        {"123456789ABCDEF01", 0xFFFFFFFFu, 0},
        {"18446744073709551617", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"123456789012345678901234", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"0x10", 0, 0},
        {"-1", 0, 0},
        {"+1", 0, 0},
        {" 1", 0, 0},
        {"1 ", 0, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex);
        end = nullptr;
        EXPECT_EQ(_get_int_arg(c.text, &end), c.decimal);
    }
}

// A rejected text leaves end untouched, a good one points just past the last digit ("40F5" gives
// good + 4), and a null end pointer gives 0.
TEST(NumberArguments, EndMarksTheConversion)
{
    const char* text = "12G4";
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(text, &end), 0u);
    EXPECT_EQ(end, nullptr) << "left unchanged for a rejected text";

    const char* good = "40F5";
    EXPECT_EQ(_get_hex_arg(good, &end), 0x40F5u);
    EXPECT_EQ(end, good + 4);
    EXPECT_EQ(_get_hex_arg(good, nullptr), 0u) << "no end pointer, no result";
    EXPECT_EQ(_get_int_arg("42", nullptr), 0u);
}
