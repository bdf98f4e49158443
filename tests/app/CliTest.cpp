// The real updater binary, as a user runs it: screens, messages and exit
// statuses. Every run gets its own store directory (-i) and an update server
// address on loopback that refuses connections.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ReachableCopy.h"
#include "RunUpdater.h"

namespace fs = std::filesystem;

namespace {

using fvtest::RunResult;

// Hands the arguments and the optional prepare step to fvtest::RunUpdater unchanged. A timeout is
// reported with EXPECT rather than ASSERT, so the calling test goes on and its later checks still
// show whatever partial output the run left.
RunResult runUpdater(const std::vector<std::string>& args, const std::function<void()>& prepare = nullptr)
{
    RunResult result = fvtest::RunUpdater(args, prepare);
    EXPECT_FALSE(result.timedOut);
    return result;
}

std::string readFile(const fs::path& path)
{
    // The file is read in binary mode, so the golden screens are compared byte for byte with what
    // the updater wrote.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string golden(const char* name)
{
    const fs::path path = fs::path(GOLDEN_DIR) / name;
    // A missing golden file fails here, but the test is not stopped, so the comparison that
    // follows also fails and shows the actual screen next to the expected one.
    EXPECT_TRUE(fs::exists(path)) << path;
    return readFile(path);
}

// The banner carries the build date; it becomes <DATE>, and the notice
// line's closing year <YEAR> once it is checked to be the banner's year.
std::string normalise(const std::string& out)
{
    // Anchored at the start of the output, so only a banner on the first line is rewritten. The
    // day is either a space and one digit or two digits, the same layout the compiler's __DATE__
    // uses. Group 2 captures just the year, so the notice line can be matched against it below.
    static const std::regex banner(R"(^Updater \(Version: 2\.12\.0 ([A-Z][a-z]{2} [ 123]\d (\d{4}))\)\n)");
    std::smatch match;
    if (!std::regex_search(out, match, banner)) {
        // Output without a banner is returned untouched, so the comparison that follows shows the
        // raw text.
        return out;
    }
    const std::string year = match[2];
    std::string rest = match.suffix();
    const std::string notice = "Copyright (c) Halcyrix, 2009-" + year + "\n";
    // The notice's year is replaced only when it equals the banner's year. Any other year stays in
    // the text, and the comparison with kBannerAndNotice then fails, which is how the tests check
    // that the two years agree.
    if (rest.compare(0, notice.size(), notice) == 0) {
        rest = "Copyright (c) Halcyrix, 2009-<YEAR>\n" + rest.substr(notice.size());
    }
    // Only the banner line and a matching notice line are rewritten. Every later line, including
    // stderr-free output, passes through exactly as the updater wrote it.
    return "Updater (Version: 2.12.0 <DATE>)\n" + rest;
}

const std::string kBanner = "Updater (Version: 2.12.0 <DATE>)\n";
const std::string kBannerAndNotice = kBanner + "Copyright (c) Halcyrix, 2009-<YEAR>\n";

// Builds the SCOPED_TRACE label that names the failing row of a table. An empty argument list
// gives "(no arguments)" so the trace is never blank.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text.empty() ? "(no arguments)" : text;
}

class UpdaterCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array. Each test
        // gets a new, empty directory, and the ASSERT ends the test before any run if the
        // directory cannot be made.
        char pattern[] = "/tmp/updater-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps teardown from throwing, even when the directory is already
        // gone or cannot be fully removed.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // args with a private store and an update server nobody answers.
    std::vector<std::string> isolated(std::vector<std::string> args) const
    {
        // The options are appended after the test's own arguments. On help rows where parsing
        // stops at -h, they are never read, and the later empty-directory check still holds.
        args.insert(args.end(), {"-i", dir.string(), "-u", "http://127.0.0.1:1/cgi/u"});
        return args;
    }

    fs::path dir;
};

} // namespace

TEST_F(UpdaterCli, BannerFormat)
{
    RunResult run = runUpdater({});
    // Checks the raw banner before normalising it: a three-letter month name, then a day from 1 to
    // 31 with single digits padded by a space, then a four-digit year.
    static const std::regex banner(R"(^Updater \(Version: 2\.12\.0 (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12]\d|3[01]) \d{4}\)\n)");
    EXPECT_TRUE(std::regex_search(run.out, banner)) << run.out;
    EXPECT_EQ(normalise(run.out), kBannerAndNotice) << "the notice line ends with the banner's year";
}

TEST_F(UpdaterCli, UsageScreens)
{
    struct Screen {
        std::vector<std::string> args;
        const char* usage;
    };
    // In every row the updater exits 0 and prints the banner and notice on stdout. Only the usage
    // text on stderr differs: short, full, or full with the extended part that appears when -X
    // comes before the help option.
    const Screen screens[] = {
        {{}, "usage_short.txt"},
        {{"-d", "1234"}, "usage_short.txt"}, // no command word
        {{"-d"}, "usage_short.txt"},         // missing argument skipped
        {{"-q", "-DU", "-d1234"}, "usage_short.txt"},
        {{"-X", "1"}, "usage_short.txt"}, // extended only matters with help
        {{"-h"}, "usage_full.txt"},
        {{"-H"}, "usage_full.txt"},
        {{"--help"}, "usage_full.txt"},
        {{"--he"}, "usage_full.txt"},
        {{"-h", "-X", "1"}, "usage_full.txt"}, // parsing stops at -h
        {{"-D", "-h", "-Y"}, "usage_full.txt"},
        {{"-X", "1", "-h"}, "usage_full_extended.txt"},
        {{"-X", "0x10000", "--help"}, "usage_full_extended.txt"},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(joined(screen.args));
        RunResult run = runUpdater(isolated(screen.args));
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(normalise(run.out), kBannerAndNotice);
        EXPECT_EQ(run.err, golden(screen.usage));
    }
    // Checked once after all rows, so no help or usage run in the table may create a store
    // directory.
    EXPECT_TRUE(fs::is_empty(dir)) << "usage screens make no store directory";
}

TEST_F(UpdaterCli, MalformedArgumentsShowTheirMessagesAndTheShortUsage)
{
    struct Malformed {
        std::vector<std::string> args;
        std::string messages;
    };
    // The list of allowed transports, shared by both rows that name an unknown transport.
    const std::string transport = "\nMust be one of the following: USB, TCPIP, RECOVER\n";
    // Every row exits 1 and prints its messages before the short usage. The last row shows that
    // each bad argument is reported, in the order given, rather than only the first one.
    const Malformed cases[] = {
        {{"-d", "xyz", "-D"}, "Invalid serial number obtained from argument [xyz]\n"},
        {{"-d", "0", "-D"}, "Invalid serial number obtained from argument [0]\n"},
        {{"-d", "0x", "-D"}, "Invalid serial number obtained from argument []\n"},
        {{"-d", "12G4", "-G"}, "Invalid serial number obtained from argument [12G4]\n"},
        {{"-r", "zz", "-D"}, "Invalid router serial number obtained from argument [zz]\n"},
        {{"-r=0X", "-D"}, "Invalid router serial number obtained from argument []\n"},
        {{"-t", "tcpip", "-D"}, "Invalid transport type:[tcpip]" + transport},
        {{"-t", "serial"}, "Invalid transport type:[serial]" + transport},
        {{"-Y"}, "Unhandled command: [-Y]\n"},
        // Never "latest" for a -b that is no build number: -U would install it.
        {{"-G", "-d", "1", "-b", "abc"}, "Build number 'abc' must be a decimal number of at most 32 bits\n"},
        {{"-U", "-d", "1", "-b", "1300abc"}, "Build number '1300abc' must be a decimal number of at most 32 bits\n"},
        {{"-U", "-d", "1", "-b", "-5"}, "Build number '-5' must be a decimal number of at most 32 bits\n"},
        {{"-G", "-U", "-d", "1", "-b", "4294967296"},
         "Build number '4294967296' must be a decimal number of at most 32 bits\n"},
        {{"-d", "xyz", "-r", "0", "-Y", "-D"},
         "Invalid serial number obtained from argument [xyz]\n"
         "Invalid router serial number obtained from argument [0]\n"
         "Unhandled command: [-Y]\n"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(joined(c.args));
        RunResult run = runUpdater(isolated(c.args));
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(normalise(run.out), kBannerAndNotice);
        EXPECT_EQ(run.err, c.messages + golden("usage_short.txt"));
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "a rejected line makes no store directory";
}

TEST_F(UpdaterCli, BadDebugMaskIsReportedButTheRunGoesOn)
{
    // A bad -X mask is only reported: the -L that follows still runs and the exit status is 0.
    // Stdout has the banner but no notice, because the notice goes only with the usage screens.
    RunResult run = runUpdater(isolated({"-X", "12z", "-L", "-d", "1234"}));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "Invalid format for \"-X\" parameter, unprocessed characters [z]\n");
    EXPECT_EQ(normalise(run.out), kBanner + "No builds found for device [00001234]\n");
}

TEST_F(UpdaterCli, ExitStatuses)
{
    struct Status {
        std::vector<std::string> args;
        int code;
        std::string stdoutAfterBanner; // checked when not empty
        std::string stderrBegins;      // checked when not empty
    };
    // The directory was made empty in SetUp, so this path is certain not to exist.
    const std::string missing = dir.string() + "/no-such-port";
    const std::string shortUsage = golden("usage_short.txt");
    // Each row checks the exit code. Stdout after the banner and the start of stderr are compared
    // only as prefixes, and an empty expectation skips its check.
    const Status cases[] = {
        {{"-D"}, 0, "Searching for Ferrovane devices\nDiscovered Devices: (USB)\n", ""},
        // Of -D, -U, -B, -L and -J only the first in that order runs.
        {{"-U", "-J", "-D", "-d", "1234"}, 0, "Searching for Ferrovane devices\nDiscovered Devices: (USB)\n", ""},
        {{"-G"}, 1, "", "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-G", "-d", "1234"}, 1,
         "Retrieving firmware for device with serial number 00001234\nNo build specified\nUsing Latest build\n", ""},
        {{"-G", "-d", "1234", "-b", "77"}, 1,
         "Retrieving firmware for device with serial number 00001234\nRetrieving firmware build 77\n", ""},
        {{"-B"}, 1, "", "Error must supply a serial number for the List Builds command\n" + shortUsage},
        {{"-L"}, 1, "", "Error must supply a serial number for the List Local Builds command\n" + shortUsage},
        {{"-J"}, 1, "", "Error must supply a serial number for the Get JWT command\n" + shortUsage},
        {{"-L", "-d", "1234"}, 0, "No builds found for device [00001234]\n", ""},
        {{"-U"}, 1, "", "Must specify the specific device to be updated\n"},
        {{"-U", "-t", "TCP"}, 1, "", "Must specify the specific device to be updated\n"},
        {{"-N"}, 1, "", "Must specify the serial port used for connecting\n"},
        {{"-N", "-D"}, 1, "", "Must specify the serial port used for connecting\n"},
        {{"-N", "-s", missing}, 1, "", ""},
        // A failed -N is carried to the end unless a later command decides.
        {{"-N", "-s", missing, "-D"}, 0, "", ""},
        {{"-Z", "5"}, 0, "", ""},
        {{"-I"}, 1, "", "-I must specify a specific device via -d\n--help for usage information\n"},
        {{"-C"}, 1, "", "-C must specify a BIRD file via -f\n--help for usage information\n"},
        {{"-I", "-D"}, 0, "Searching for Ferrovane devices\n", ""},
        {{"-C", "-f", missing, "-L", "-d", "1"}, 0, "No builds found for device [00000001]\n", ""},
        {{"-C", "-f", missing}, 1, "", ""},
    };
    for (const Status& c : cases) {
        SCOPED_TRACE(joined(c.args));
        RunResult run = runUpdater(isolated(c.args));
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::string out = normalise(run.out);
        // ASSERT returns from the whole test body, so an output without a banner ends the
        // remaining rows as well.
        ASSERT_EQ(out.compare(0, kBanner.size(), kBanner), 0) << out;
        EXPECT_EQ(out.find("Copyright"), std::string::npos) << "the notice goes only with the usage";
        if (!c.stdoutAfterBanner.empty()) {
            EXPECT_EQ(out.compare(kBanner.size(), c.stdoutAfterBanner.size(), c.stdoutAfterBanner), 0) << out;
        }
        if (!c.stderrBegins.empty()) {
            EXPECT_EQ(run.err.compare(0, c.stderrBegins.size(), c.stderrBegins), 0) << run.err;
        }
    }
}

TEST_F(UpdaterCli, StoreDirectoryIsMadeUnderTheGivenDirectory)
{
    const fs::path base = dir / "a" / "b";
    // umask(0) is given as the prepare step, so the mode checked below is the one the updater asks
    // for and is not narrowed by the test runner's umask. The directories a and b do not exist
    // yet, so they must be created too.
    RunResult run = runUpdater({"-i", base.string(), "-L", "-d", "1234"}, [] { umask(0); });
    EXPECT_EQ(run.code, 0) << run.err;
    struct stat info{};
    ASSERT_EQ(stat((base / "updater").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(UpdaterCli, StoreDirectoryThatCannotBeMadeEndsTheRun)
{
    const fs::path file = dir / "plain-file";
    // A plain file sits where the store directory's parent should be. -D, -G and -N each stop with
    // exit 1, the banner and the message on stderr, with no usage shown.
    std::ofstream(file) << "not a directory";
    for (const char* command : {"-D", "-G", "-N"}) {
        SCOPED_TRACE(command);
        RunResult run = runUpdater({"-i", file.string(), command, "-d", "1234"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(normalise(run.out), kBanner);
        EXPECT_EQ(run.err, "Could not find updater directory at " + file.string() + "/updater\n");
    }
}

TEST_F(UpdaterCli, CommandLineTraceGoesToStandardError)
{
    // The same mask is written in hex and in decimal, and placed before and after -D. Either way,
    // the trace lists every argument.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-X", "0x10000", "-D"}, std::vector<std::string>{"-D", "-X", "65536"}}) {
        SCOPED_TRACE(joined(args));
        RunResult run = runUpdater(isolated(args));
        EXPECT_EQ(run.code, 0);
        // The trace opens with a blank line and a header, then lists argv[0] and each argument,
        // one per line, tab-indented and in brackets. The appended isolation options are included
        // in that list.
        std::string expected = "\nApplication parameters:[updater]\n\t[" + std::string(UPDATER_BINARY) + "]\n";
        for (const std::string& a : isolated(args)) {
            expected += "\t[" + a + "]\n";
        }
        EXPECT_EQ(run.err.compare(0, expected.size(), expected), 0) << run.err;
        EXPECT_EQ(run.err.find("Home directory"), std::string::npos);
    }
}

// A user without a password entry and without HOME has no home directory:
// the run must end there, not fall back to "/.halcyrix".
TEST_F(UpdaterCli, NoHomeDirectoryEndsTheRun)
{
    // Only root can switch to another user ID, so without root the test is skipped.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user without a password entry";
    }
    uid_t nobody = 0;
    // Takes the first user ID in this range that has no password entry. If every ID in the range
    // has one, nobody stays 0 and the ASSERT below fails, so root is never used as the homeless
    // user.
    for (uid_t candidate = 61000; candidate < 61100; ++candidate) {
        if (getpwuid(candidate) == nullptr) {
            nobody = candidate;
            break;
        }
    }
    ASSERT_NE(nobody, 0u);
    // Whether the root-level store path already existed is remembered, so the last check only
    // proves that this run did not create it.
    const bool rootStoreExisted = fs::exists("/.halcyrix");
    auto becomeHomeless = [nobody] {
        unsetenv("HOME");
        // Supplementary groups and the group ID are dropped before the user ID, because once
        // setuid succeeds they can no longer be changed. Any failure exits with status 99, so the
        // run can never go on as root.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(99);
        }
    };

    // The build tree may be out of that user's reach.
    const ReachableCopy updater(UPDATER_BINARY);
    auto runHomeless = [&](const std::vector<std::string>& args) {
        RunResult result = fvtest::RunProgram(updater.path(), args, becomeHomeless);
        EXPECT_FALSE(result.timedOut);
        return result;
    };
    // Without a trace mask the failure is silent: exit 1, the banner only, and an empty stderr.
    RunResult quiet = runHomeless({"-D"});
    EXPECT_EQ(quiet.code, 1);
    EXPECT_EQ(normalise(quiet.out), kBanner) << "no console message";
    EXPECT_EQ(quiet.err, "");

    // With the trace mask on, the home-directory failure appears on stderr. The message for a
    // store directory that cannot be made must not appear, because this run stops earlier.
    RunResult logged = runHomeless({"-X", "0x10000", "-D"});
    EXPECT_EQ(logged.code, 1);
    EXPECT_EQ(normalise(logged.out), kBanner);
    EXPECT_NE(logged.err.find("Updater: FailedaDirectory_GetHomeDirectory()==> "), std::string::npos) << logged.err;
    EXPECT_EQ(logged.err.find("Could not find updater directory"), std::string::npos);
    EXPECT_EQ(fs::exists("/.halcyrix"), rootStoreExisted);
}

TEST_F(UpdaterCli, ConsoleOutputOnATerminalIsPlainText)
{
    // The strings are kept outside the child function, so the pointers from data() stay valid
    // until execv.
    std::vector<std::string> storage{UPDATER_BINARY, "-L", "-d", "1234", "-i", dir.string()};
    fvtest::ChildOutput output = fvtest::RunOnPty([&] {
        std::vector<char*> argv;
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        execv(UPDATER_BINARY, argv.data());
        // Reached only if execv fails. _exit leaves the forked child without running the parent's
        // exit handlers.
        _exit(127);
    });
    EXPECT_FALSE(output.timedOut);
    EXPECT_EQ(output.exitCode, 0);
    // On a terminal the output is the same plain text that redirected runs give, with no extra
    // control characters.
    EXPECT_EQ(normalise(output.out), kBanner + "No builds found for device [00001234]\n");
}
