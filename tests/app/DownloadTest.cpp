// Build lists, device tokens and firmware downloads against the local update
// server: in process through the Updater, and through the updater binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "HTTPRequest.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "LocalUpdateServer.h"
#include "RecordingDisplay.h"
#include "RunUpdater.h"
#include "TempDir.h"
#include "Updater.h"

namespace fs = std::filesystem;

namespace {

// The text form is the serial as eight upper-case hex digits. The server root, both stores and
// every expected message use that form, so the two constants must stay in step.
constexpr unsigned kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";

// Reads the whole file as bytes. A missing file gives an empty string, so comparing a file that
// was never stored against a served one fails instead of throwing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server root with builds 5000 (2.10.4) and 5100 (2.12.0, the latest) of
// one module, and a store directory; bounds short enough for stalls.
class DownloadTest : public ::testing::Test {
protected:
    // Builds 5000 and 5100 go under root/<serial>, the directory the server serves from, so it
    // must exist before MakeBird writes. The process-wide HTTP limits are saved before being
    // shortened to a 1 s connect timeout and a 1 s low-speed window, so stall faults end in about
    // a second instead of minutes.
    void SetUp() override
    {
        fs::create_directories(root.path() + "/" + kSerialText);
        LocalUpdateServer::MakeBird(serverFile(5000), 5000, "2.10.4", kSerial, 4096, 1);
        LocalUpdateServer::MakeBird(serverFile(5100), 5100, "2.12.0", kSerial, 4096, 2);
        saved = HTTPRequest::GetLimits();
        HTTPTransferLimits quick = saved;
        quick.connectTimeoutMs = 1000;
        quick.lowSpeedSeconds = 1;
        HTTPRequest::SetLimits(quick);
    }
    // Puts back the limits saved in SetUp, so the short bounds and any test's own SetLimits call
    // never reach the next test.
    void TearDown() override { HTTPRequest::SetLimits(saved); }

    // Path the server serves for a build; for example, build 5000 gives root/40F5849A/5000.bird.
    std::string serverFile(unsigned build) const
    {
        return root.path() + "/" + kSerialText + "/" + std::to_string(build) + ".bird";
    }
    // The in-process Updater keeps each module's builds and its .settings history directly under
    // store/<serial>.
    std::string storeDir() const { return store.path() + "/" + kSerialText; }
    std::string storedFile(unsigned build) const { return storeDir() + "/" + std::to_string(build) + ".bird"; }

    // Each test starts its own server. Faults given here are "op=mode" strings in force from the
    // first request, as in "bird=trickle:40000". stallSeconds of 5 is longer than the 1 s
    // low-speed window from SetUp.
    std::unique_ptr<LocalUpdateServer> start(std::vector<std::string> faults = {})
    {
        LocalUpdateServer::Options options;
        options.root = root.path();
        options.faults = std::move(faults);
        options.stallSeconds = 5;
        return std::make_unique<LocalUpdateServer>(options);
    }

    // gtest builds a new fixture for every test, so stored builds and history never carry from one
    // test to the next.
    TempDir root{"fvserver"};
    TempDir store{"fvstore"};
    HTTPTransferLimits saved;
    // Collects the Updater's errors, info lines and spinner frames, labels and clears for the
    // assertions.
    RecordingDisplay display;
};

TEST_F(DownloadTest, BuildListAndToken)
{
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    // The one-argument forms return the value directly. The two-argument forms used below return
    // success and fill an out parameter.
    BuildList builds = updater.Get_BuildList(kSerial);
    EXPECT_EQ(builds, (BuildList{{"5000", "2.10.4"}, {"5100", "2.12.0"}}));
    EXPECT_FALSE(updater.Get_JWT(kSerial).empty());
    EXPECT_TRUE(display.errors.empty()) << display.errorText();

    // setFault changes the running server's answer for one operation only. Here the builds reply
    // no longer begins with ok, and the token request answers HTTP 500.
    server->setFault("builds", "notok");
    server->setFault("ent_jwt", "status500");
    BuildList none;
    // The token starts non-empty, so the check below shows that a failed call clears it instead of
    // leaving the old value.
    std::string token = "stale";
    EXPECT_FALSE(updater.Get_BuildList(kSerial, none));
    EXPECT_FALSE(updater.Get_JWT(kSerial, token));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(token.empty());
    // Every request failure names the serial, then the server URL, then the reason, in that order.
    const std::string from = " from " + server->url() + ": ";
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"Failed to retrieve builds for 40F5849A" + from +
                                            "the server's reply does not begin with ok",
                                        "Failed to retrieve jwt for 40F5849A" + from + "HTTP status 500"}));

    // An "ok" without a token is no token.
    display.errors.clear();
    // Mode none lifts the status500 fault. The request for serial 0x1234 must still fail because
    // the planted text does not have a token's form.
    server->setFault("ent_jwt", "none");
    fs::create_directories(root.path() + "/00001234");
    {
        std::ofstream(root.path() + "/00001234/token") << "not-a-token\n";
    }
    // The serial 0x1234 appears zero-padded to eight hex digits, 00001234, in the message.
    EXPECT_FALSE(updater.Get_JWT(0x1234, token));
    EXPECT_EQ(display.errors, (std::vector<std::string>{"Failed to retrieve jwt for 00001234" + from +
                                                        "the server's reply holds no token"}));
}

TEST_F(DownloadTest, UnreachableServerFailsEveryOperation)
{
    // Nothing is expected to accept connections on port 1 of the loopback address. Every request
    // therefore fails at connect, and each of the three calls below adds exactly one identical
    // error.
    const std::string url = "http://127.0.0.1:1/cgi/u";
    Updater updater(url.c_str(), store.path().c_str(), display);
    EXPECT_TRUE(updater.Get_BuildList(kSerial).empty());
    EXPECT_TRUE(updater.Get_JWT(kSerial).empty());
    // Download_Firmware returns the build it stored, or 0 on failure. An empty build string asks
    // for the server's latest build.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
    for (const std::string& e : display.errors) {
        EXPECT_EQ(e, "Server request failed for " + url + ": Couldn't connect to server");
    }
    EXPECT_EQ(display.errors.size(), 3u);
    // The module directory is not even created when the server cannot be reached.
    EXPECT_FALSE(fs::exists(storeDir())) << "nothing is stored without a server";
}

TEST_F(DownloadTest, LatestBuildIsStoredAndRecorded)
{
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    // With no build named, the latest one, 5100, is fetched, validated with the server and only
    // then stored. The info lines must come in exactly that order.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 5100u);
    EXPECT_TRUE(display.errors.empty()) << display.errorText();
    EXPECT_EQ(display.info, (std::vector<std::string>{"Retrieving build 5100", "Validating build 5100 with server",
                                                      "Build 5100 is valid"}));
    EXPECT_GE(display.spinnerFrames, 1);
    // The spinner must show at least one frame and be cleared exactly once when the transfer ends.
    EXPECT_EQ(display.spinnerClears, 1);

    // The stored file must be a byte-for-byte copy of the served one.
    EXPECT_EQ(readFile(storedFile(5100)), readFile(serverFile(5100)));
    // The module's .settings holds the history: LATEST_DOWNLOAD names the stored file, and
    // LAST_DOWNLOAD_DATE names when it was stored.
    KeyValueStore settings((storeDir() + "/.settings").c_str());
    EXPECT_EQ(settings.GetString("LATEST_DOWNLOAD", ""), "5100.bird");
    // The pattern is the fixed-width form: weekday, month, day of month (padded with a space below
    // 10), hh:mm:ss, then a four-digit year.
    EXPECT_TRUE(std::regex_match(settings.GetString("LAST_DOWNLOAD_DATE", ""),
                                 std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4})")))
        << settings.GetString("LAST_DOWNLOAD_DATE", "");
}

TEST_F(DownloadTest, RequestedBuildMustBeListedUnlessOverridden)
{
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    // Build 5000 is in the server's list, so asking for it works even though it is not the latest.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "5000", false, false), 5000u);
    EXPECT_EQ(readFile(storedFile(5000)), readFile(serverFile(5000)));

    // 4999 is not in the list, so the call fails before any transfer and nothing is stored.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "4999", false, false), 0u);
    EXPECT_EQ(display.errors.back(), "No valid build 4999");
    EXPECT_FALSE(fs::exists(storedFile(4999)));

    // With the override the check is skipped; this server has no such file.
    display.errors.clear();
    // The third argument is the override. The list check is skipped, so the failure now comes from
    // the transfer itself, and still nothing is stored.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "4999", true, false), 0u);
    EXPECT_NE(std::find(display.info.begin(), display.info.end(),
                        "Override specified, skipping validation of build 4999"),
              display.info.end());
    EXPECT_FALSE(display.errors.empty());
    EXPECT_FALSE(fs::exists(storedFile(4999)));

    display.errors.clear();
    // The errors were cleared just before, so an exact one-element match shows a non-numeric build
    // is refused before any server request could add an error.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "abc", false, false), 0u);
    EXPECT_EQ(display.errors, std::vector<std::string>{"Build number 'abc' must be an number"});
    // A zero serial is refused as well, with its own message.
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.errors.back(), "Serial Number must be non-zero");
}

// Whatever goes wrong with the transfer, the call fails with a message and
// the store keeps the build and the history it had.
TEST_F(DownloadTest, FaultyTransferKeepsTheStoreAsItWas)
{
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    // A good download first fills the store, so every fault is checked against a real stored copy
    // and history rather than an empty directory.
    ASSERT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 5100u);
    const std::string stored = readFile(storedFile(5100));
    const std::string history = readFile(storeDir() + "/.settings");

    // Each fault is set alone on one server operation. They cover bad statuses, bodies that are
    // bad in several ways, stalls and line endings on the file transfer, plus failures of the
    // other requests a download makes.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"bird", "status404"}, {"bird", "status500"}, {"bird", "notok"},     {"bird", "truncated"},
        {"bird", "badbase64"}, {"bird", "notbird"},   {"bird", "stall"},     {"bird", "stallbody"},
        {"bird", "crlf"},      {"qu", "notok"},       {"builds", "status500"}, {"hi", "status404"},
    };
    for (const auto& [op, mode] : faults) {
        SCOPED_TRACE(op + "=" + mode);
        // Removes the previous row's fault, so exactly one fault is in force per row.
        server->clear();
        server->setFault(op, mode);
        display.errors.clear();
        EXPECT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 0u);
        EXPECT_FALSE(display.errors.empty());
        // After every failure the stored file and the history must be byte-identical to what the
        // good download left.
        EXPECT_EQ(readFile(storedFile(5100)), stored);
        EXPECT_EQ(readFile(storeDir() + "/.settings"), history);
    }
    // Only the two original entries may remain, so no failed transfer left a partial or temporary
    // file behind.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(storeDir())) {
        left.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no defined order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".settings", "5100.bird"})) << "no temporary files left";
}

TEST_F(DownloadTest, RecoveryFormAsksTheServerForSerialAndBuild)
{
    // The first four fields of this line equal the fingerprint words set below. The last two are
    // the serial and build the server is expected to return for them.
    std::ofstream(root.path() + "/fingerprints") << "00000001 0000002B DEADBEEF 00C0FFEE 40F5849A 5000\n";
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    Fingerprint fingerprint;
    fingerprint.words[0] = 1;
    fingerprint.words[1] = 0x2B;
    fingerprint.words[2] = 0xDEADBEEF;
    fingerprint.words[3] = 0xC0FFEE;
    {
        // An empty build is no number either: noted, then the server's build is used.
        char* logText = nullptr;
        size_t logSize = 0;
        // open_memstream gathers the log in memory. logText and logSize are only valid once the
        // stream is flushed or closed, which is why fclose comes before they are read.
        FILE* logStream = open_memstream(&logText, &logSize);
        ASSERT_NE(logStream, nullptr);
        Log::SetOutput(logStream);
        // The package is switched on only around this one call. The output is reset to nullptr
        // before fclose, so the logger is never left writing to a closed stream.
        Log::ActivatePackage(DEBUG_Updater);
        EXPECT_EQ(updater.Download_Firmware(fingerprint, "", false), 5000u);
        Log::DeactivatePackage(DEBUG_Updater);
        Log::SetOutput(nullptr);
        fclose(logStream);
        // The two spaces are the empty build string printed between "convert" and "to".
        const std::string note = "Error: Could not convert  to int.\n";
        // compare(0, size, note) == 0 checks only that the log begins with the note; later lines
        // may follow.
        EXPECT_EQ(std::string(logText, logSize).compare(0, note.size(), note), 0) << logText;
        // The buffer open_memstream allocated belongs to the caller and is released with free.
        free(logText);
    }
    EXPECT_TRUE(fs::exists(storedFile(5000)));

    Fingerprint unknown;
    // A default fingerprint matches no line in the server's file, so no recovery information comes
    // back and nothing is downloaded.
    EXPECT_EQ(updater.Download_Firmware(unknown, "", false), 0u);
    EXPECT_EQ(display.errors.back(), "Failed to retrieve recovery information from Halcyrix update server");
}

// A server that trickles 100 bytes/s would keep a download going for
// minutes; the deadline (here 1 s plus 20 ms per KiB received) ends it with
// a message that says so, and the stored copy stays.
TEST_F(DownloadTest, TrickleEndsWithinTheDeadlineAndKeepsTheStoredCopy)
{
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    // The good download first gives a stored copy and history that the aborted trickle must leave
    // untouched.
    ASSERT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 5100u);
    const std::string stored = readFile(storedFile(5100));
    const std::string history = readFile(storeDir() + "/.settings");

    // The deadline is the base plus a share per KiB received. For example, 3 KiB received allows
    // 1000 + 3 × 20 = 1060 ms.
    HTTPTransferLimits limits = HTTPRequest::GetLimits();
    limits.deadlineBaseMs = 1000;
    limits.deadlineMsPerKiB = 20;
    // 100 bytes/s sits just above the 64 bytes/s low-speed limit: on a busy
    // machine a one-second window can fall below it, so that abort is moved
    // out of the way and only the deadline can end the transfer.
    limits.lowSpeedSeconds = 30;
    HTTPRequest::SetLimits(limits);
    server->setFault("bird", "trickle:100");
    // This local name hides the fixture's start(); the server is already running.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 0u);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The whole body (under 8 KiB) would allow at most 1 s + 8 * 20 ms.
    EXPECT_LT(seconds, 10.0) << "the deadline did not end the trickle";
    ASSERT_FALSE(display.errors.empty());
    // rfind(prefix, 0) == 0 is a starts-with test. The seconds after "1." depend on how much
    // arrived before the deadline, so only that prefix is fixed.
    EXPECT_EQ(display.errors.front().rfind("Download failed: no complete reply within 1.", 0), 0u)
        << display.errorText();
    EXPECT_EQ(readFile(storedFile(5100)), stored);
    EXPECT_EQ(readFile(storeDir() + "/.settings"), history);

    display.errors.clear();
    // The next failure under the same limits reports its own reason, not the deadline's.
    server->setFault("bird", "status404");
    EXPECT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 0u);
    ASSERT_FALSE(display.errors.empty());
    EXPECT_EQ(display.errors.front(), "Download failed: HTTP status 404");
}

// A download that takes a while shows how much has arrived.
TEST_F(DownloadTest, SlowDownloadShowsTheAmountReceived)
{
    // A 48 KiB body (49152 bytes) at 40000 bytes per second takes over a second, long enough for
    // the spinner to show a received amount.
    LocalUpdateServer::MakeBird(serverFile(6000), 6000, "2.13.0", kSerial, 48 * 1024, 3);
    auto server = start({"bird=trickle:40000"});
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(kSerial, "6000", false, false), 6000u) << display.errorText();
    bool counted = false;
    for (const std::string& label : display.spinnerLabels) {
        // A label must carry a positive whole KiB count, for example "Downloading 39 KiB" after
        // the first 40000 bytes.
        counted = counted || std::regex_match(label, std::regex(R"(Downloading [1-9]\d* KiB)"));
    }
    EXPECT_TRUE(counted) << "no label with the amount among " << display.spinnerLabels.size();
}

// A file that is not the requested build, or belongs to another module, must
// not replace the stored copy: -L, -I and -U would take it for that build.
TEST_F(DownloadTest, WrongBuildOrSerialFromTheServerKeepsTheStoredCopy)
{
    auto server = start();
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    ASSERT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 5100u);
    const std::string stored = readFile(storedFile(5100));
    const std::string history = readFile(storeDir() + "/.settings");

    struct {
        const char* what;
        unsigned build;
        unsigned serial;
        std::string message;
    } cases[] = {
        {"another build", 5000, kSerial,
         "The server sent a BIRD file of build 5000 instead of build 5100; the stored copy is kept"},
        {"another module", 5100, 0x12345678,
         "The server sent a BIRD file for serial number 12345678 instead of 40F5849A; the stored copy is kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the served 5100 file with one whose own build or serial differs. The request
        // still names 5100, so only the file's contents can reveal the mismatch.
        LocalUpdateServer::MakeBird(serverFile(5100), c.build, "2.12.0", c.serial, 4096, 9);
        display.errors.clear();
        EXPECT_EQ(updater.Download_Firmware(kSerial, "5100", false, false), 0u);
        // Exactly one error is expected, naming both the value received and the one requested.
        EXPECT_EQ(display.errors, std::vector<std::string>{c.message});
        EXPECT_EQ(readFile(storedFile(5100)), stored);
        EXPECT_EQ(readFile(storeDir() + "/.settings"), history);
    }
}

TEST_F(DownloadTest, NonNumericLatestBuildStoresNothing)
{
    // The badbuild fault makes the server's latest-build reply the text 'abc' instead of a number.
    auto server = start({"qu=badbuild"});
    Updater updater(server->url().c_str(), store.path().c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_EQ(display.errors, std::vector<std::string>{
                                  "The server's latest build for 40F5849A is not a build number: 'abc'; nothing stored"});
    // No build-0 file may appear from the failed conversion, and the history must not gain a
    // LATEST_DOWNLOAD entry.
    EXPECT_FALSE(fs::exists(storedFile(0)));
    KeyValueStore settings((storeDir() + "/.settings").c_str());
    EXPECT_EQ(settings["LATEST_DOWNLOAD"], nullptr);
}

// ---- Through the binary ----------------------------------------------------

class DownloadCliTest : public DownloadTest {
protected:
    // Every run points -i at this fixture's own store, so the binary never touches the in-process
    // store. A run that timed out counts as a failure here. The default Pipe means standard output
    // is not a terminal.
    fvtest::RunResult run(std::vector<std::string> args, fvtest::Stdout out = fvtest::Stdout::Pipe)
    {
        args.insert(args.begin(), {"-i", cliStore.path()});
        fvtest::RunResult r = fvtest::RunUpdater(args, nullptr, out);
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    // The binary keeps modules one level deeper than the in-process store, under
    // <-i>/updater/<serial>.
    std::string cliModuleDir() const { return cliStore.path() + "/updater/" + kSerialText; }

    TempDir cliStore{"fvcli"};
};

TEST_F(DownloadCliTest, ListBuildsAndToken)
{
    auto server = start();
    auto r = run({"-u", server->url(), "-B", "-d", kSerialText});
    EXPECT_EQ(r.code, 0);
    // The binary lists builds newest first, 5100 above 5000, in fixed-width padded columns.
    EXPECT_NE(r.out.find("Build List for device [40F5849A]:\n\n"
                         "Build          \tVersion        \n"
                         "5100           \t2.12.0         \n"
                         "5000           \t2.10.4         \n"),
              std::string::npos)
        << r.out;

    r = run({"-u", server->url(), "-J", "-d", kSerialText});
    EXPECT_EQ(r.code, 0);
    // The last output line must be three dot-separated parts of at least two word or hyphen
    // characters each: the JSON Web Token form.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n[\w-]{2,}\.[\w-]{2,}\.[\w-]{2,}\n$)"))) << r.out;

    // A server that answered with no builds: an empty list, no failure.
    r = run({"-u", server->url(), "-B", "-d", "1234"});
    // An empty list is a success: exit status 0 with nothing on standard error.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The serial argument "1234" is taken as hex and shown zero-padded.
    EXPECT_NE(r.out.find("No builds found for device [00001234]\n"), std::string::npos) << r.out;
}

// A request that failed is a failure: exit status 1, the server and the
// reason on standard error, and no empty list or blank token on standard output.
TEST_F(DownloadCliTest, FailedServerRequestEndsListAndTokenWithStatus1)
{
    auto server = start();
    const std::string down = "http://127.0.0.1:1/cgi/u";
    struct Case {
        const char* name;
        std::string url;
        const char* command;
        const char* fault; // op=mode set on the running server, or ""
        std::string err;
    };
    const Case cases[] = {
        {"builds, no server", down, "-B", "", "Server request failed for " + down + ": Couldn't connect to server\n"},
        {"token, no server", down, "-J", "", "Server request failed for " + down + ": Couldn't connect to server\n"},
        {"builds, status", server->url(), "-B", "builds=status404",
         "Failed to retrieve builds for 40F5849A from " + server->url() + ": HTTP status 404\n"},
        {"token, status", server->url(), "-J", "ent_jwt=status500",
         "Failed to retrieve jwt for 40F5849A from " + server->url() + ": HTTP status 500\n"},
        {"ping refused", server->url(), "-J", "hi=notok",
         "Server request failed for " + server->url() + ": the server's reply does not begin with ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        // A fault string is split at its first '=' into operation and mode.
        if (*c.fault != '\0') {
            const std::string fault = c.fault;
            server->setFault(fault.substr(0, fault.find('=')), fault.substr(fault.find('=') + 1));
        }
        auto r = run({"-u", c.url, c.command, "-d", kSerialText});
        // Each case must give status 1 and exactly the expected standard error, and no empty-list
        // text on standard output.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        // Output ending in a newline without a doubled one shows no empty token line was printed.
        EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "no blank token line: " << r.out;
    }
}

TEST_F(DownloadCliTest, GetStoresTheBuildAndExitStatusSaysHowItWent)
{
    auto server = start();
    // -b names the build. The stored file lands in the binary's module directory.
    auto r = run({"-u", server->url(), "-G", "-d", kSerialText, "-b", "5000"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Retrieving firmware build 5000\n"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(cliModuleDir() + "/5000.bird"), readFile(serverFile(5000)));

    // Build 77 is not in the list, so the binary refuses it with status 1.
    r = run({"-u", server->url(), "-G", "-d", kSerialText, "-b", "77"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("No valid build 77\n"), std::string::npos) << r.err;

    // -OVERRIDE skips the list check, but the server has no build 77, so the run still ends with
    // status 1 after the override note.
    r = run({"-u", server->url(), "-G", "-d", kSerialText, "-b", "77", "-OVERRIDE"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Override specified, skipping validation of build 77\n"), std::string::npos);

    server->setFault("bird", "notbird");
    // With no -b the binary fetches the latest build, 5100, whose transfer the notbird fault
    // spoils.
    r = run({"-u", server->url(), "-G", "-d", kSerialText});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(cliModuleDir() + "/5100.bird"));
    KeyValueStore settings((cliModuleDir() + "/.settings").c_str());
    // The failed fetch leaves the history as the successful -b 5000 run wrote it.
    EXPECT_EQ(settings.GetString("LATEST_DOWNLOAD", ""), "5000.bird") << "the history still names the stored build";

    // An unreachable server also ends -G with status 1, with the server named on standard error.
    r = run({"-u", "http://127.0.0.1:1/cgi/u", "-G", "-d", kSerialText});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Server request failed for http://127.0.0.1:1/cgi/u"), std::string::npos);
}

// The deadline is settable for the binary too; the -G of a trickling server
// ends with the reason and exit status 1.
TEST_F(DownloadCliTest, TrickleEndsTheBinaryWithinTheDeadline)
{
    auto server = start({"bird=trickle:100"});
    // The lambda runs in the child before exec. It gives the binary the same deadline as the
    // in-process trickle test: 1000 ms base plus 20 ms per KiB.
    fvtest::RunResult r = fvtest::RunUpdater({"-i", cliStore.path(), "-u", server->url(), "-G", "-d", kSerialText},
                                             [] { setenv("FV_HTTP_DEADLINE", "1000,20", 1); });
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Download failed: no complete reply within 1."), std::string::npos) << r.err;
    // The trickled build must not be stored after the deadline ends the transfer.
    EXPECT_FALSE(fs::exists(cliModuleDir() + "/5100.bird"));
}

TEST_F(DownloadCliTest, LargeDownloadSpinsOnlyOnATerminal)
{
    // About 3 MiB of incompressible firmware: several spinner frames on a pty.
    LocalUpdateServer::MakeBird(serverFile(6000), 6000, "2.13.0", kSerial, 3 * 1024 * 1024, 7);
    auto server = start({"bird=trickle"});
    // With the bird fault set to none, the 3 MiB transfer runs at full speed.
    server->setFault("bird", "none");

    // On a pseudo-terminal the binary draws its spinner; the same command into a pipe must not.
    auto onPty = run({"-u", server->url(), "-G", "-d", kSerialText}, fvtest::Stdout::Terminal);
    EXPECT_EQ(onPty.code, 0) << onPty.err;
    // Each spinner frame redraws its line between carriage returns, with the label in parentheses
    // followed by the dot frame.
    EXPECT_NE(onPty.out.find("\r (Downloading) .      \r"), std::string::npos);
    // Clearing overwrites the spinner line with 88 spaces between carriage returns.
    EXPECT_NE(onPty.out.find("\r" + std::string(88, ' ') + "\r"), std::string::npos) << "the line is cleared";
    EXPECT_EQ(readFile(cliModuleDir() + "/6000.bird"), readFile(serverFile(6000)));

    auto redirected = run({"-u", server->url(), "-G", "-d", kSerialText});
    EXPECT_EQ(redirected.code, 0);
    // Into a pipe there is no carriage return at all, yet the validation messages still appear.
    EXPECT_EQ(redirected.out.find('\r'), std::string::npos) << "no spinner into a pipe";
    EXPECT_NE(redirected.out.find("Build 6000 is valid\n"), std::string::npos);
}

} // namespace
