// -L, -C and -I end to end through the updater binary, on a store under a
// temporary -i directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "BirdFile.h"
#include "UpdaterStore.h"
#include "birdgen.h"
#include "firmware_test_support.h"

namespace {

using birdgen::Bytes;

// kRunLimit caps how long run() waits before it kills the updater. kPollInterval is the sleep
// between non-blocking waitpid polls, so a hung child costs at most about 30 seconds per call.
constexpr auto kRunLimit = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Holds the result of one updater run. out and err are the whole contents of the capture files,
// read only after the child has been reaped.
struct Outcome {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// tmp holds the stdout and stderr capture files and is also HOME for the child. store is the -i
// directory, whose modules live under store/updater/<serial>.
class StoreCliTest : public ::testing::Test {
protected:
    // Runs the updater with args, standard output and error into files.
    Outcome run(std::vector<std::string> args)
    {
        // Each child opens both capture files with O_TRUNC, so a run only ever sees its own
        // output, never that of an earlier run in the same test.
        std::string outPath = tmp / "stdout";
        std::string errPath = tmp / "stderr";
        // execv does not search PATH, so argv[0] must be the binary's full path. The argv pointers
        // point into the strings of args, which stay unchanged until execv.
        args.insert(args.begin(), UPDATER_BINARY);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        // execv needs argv to end with a null pointer.
        argv.push_back(nullptr);
        // Built before fork so the child only has to call putenv. putenv keeps the pointer, and
        // the string stays alive until execv replaces the process.
        std::string home = "HOME=" + tmp.path();
        pid_t child = fork();
        if (child == 0) {
            // If any of the three files cannot be opened, the child exits with 127, the same code
            // as a failed execv, so the parent sees status 127 in both cases.
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) {
                _exit(127);
            }
            // Standard input comes from /dev/null, so any read of stdin by the updater sees end of
            // file at once.
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // HOME is set inside tmp, so whatever the updater does under HOME stays within the
            // test's temporary directory.
            putenv(home.data());
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome result;
        // fork failed, so the Outcome goes back with status -1 and empty out and err.
        if (child < 0) {
            return result;
        }
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        pid_t done = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, its pid once it has ended,
        // or -1 on error. The loop stops on either of the last two or when the deadline passes.
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
        // done is still 0 only if the deadline passed. The child is killed and then reaped with a
        // blocking wait, and the test is marked failed. A signal death leaves result.status at -1.
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "updater did not finish within the time limit";
        }
        // Only a normal exit sets status. A child ended by a signal keeps -1, which never equals
        // an exit code the tests expect.
        if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
        result.out = fwtest::readFile(outPath);
        result.err = fwtest::readFile(errPath);
        return result;
    }

    // The serial string is used verbatim as the directory name, so callers pass the eight-digit
    // form the updater itself uses.
    std::string deviceDir(const std::string& serial) const { return store / "updater/" + serial; }
    // A failing ASSERT here returns only from put, not from the calling test. The test then runs
    // on with whatever was created.
    void put(const std::string& serial, const std::string& name, const Bytes& bytes)
    {
        ASSERT_EQ(aDirectory_Ensure(deviceDir(serial).c_str(), 0755), aErrNone);
        ASSERT_TRUE(birdgen::writeFile(deviceDir(serial) + "/" + name, bytes));
    }

    // Builds a complete five-block file in which only build and version vary. Serial 40F5849A,
    // model USBHub3p and the addresses are fixed, and the -C test expects exactly these.
    static Bytes bird(const std::string& build, const std::string& version)
    {
        birdgen::File f;
        f.blocks = {birdgen::loader(0x20000000, birdgen::pattern(32, 1)),
                    birdgen::firmware(0x1000, birdgen::pattern(128, 2)), birdgen::serialOffsets(0x1010, 0),
                    birdgen::info(build, version, "40F5849A", "USBHub3p"), birdgen::startAddress(0x20000400)};
        return birdgen::build(f);
    }

    fwtest::TempDir tmp{"cli"};
    fwtest::TempDir store{"clistore"};
};

// Each -L row pads the build and the version to 15 columns, with a tab between them. Listing also
// leaves store/updater behind as a directory.
TEST_F(StoreCliTest, ListLocalBuildsPrintsTheStoredBuilds)
{
    put("40F5849A", "5000.bird", bird("5000", "2.10.4"));
    put("40F5849A", "5100.bird", bird("5100", "2.11.0"));
    Outcome r = run({"-i", store.path(), "-L", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Build List for device [40F5849A]:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Build          \tVersion        "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5000           \t2.10.4         "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5100           \t2.11.0         "), std::string::npos) << r.out;
    EXPECT_TRUE(fwtest::isDirectory(store / "updater"));
}

TEST_F(StoreCliTest, ListLocalBuildsOfAnUnknownModuleSucceedsEmpty)
{
    // -d 1234 comes back as 00001234: the serial is read as hex and shown as eight zero-padded hex
    // digits. An unknown module still exits 0.
    Outcome r = run({"-i", store.path(), "-L", "-d", "1234"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No builds found for device [00001234]"), std::string::npos) << r.out;
}

TEST_F(StoreCliTest, ListLocalBuildsNeedsASerialNumber)
{
    // Without -d, -L exits with status 1 and writes its complaint to standard error.
    Outcome r = run({"-i", store.path(), "-L"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error must supply a serial number for the List Local Builds command"), std::string::npos)
        << r.err;
}

TEST_F(StoreCliTest, DamagedFilesNeitherCrashNorCorruptTheStore)
{
    // A valid file cut to half its size becomes 5001.bird. A block of 3000 pattern bytes replaces
    // the .settings file.
    Bytes cut = bird("5001", "9.9.9");
    cut.resize(cut.size() / 2);
    put("40F5849A", "5000.bird", bird("5000", "2.10.4"));
    put("40F5849A", "5001.bird", cut);
    Bytes junk = birdgen::pattern(3000, 7);
    ASSERT_TRUE(birdgen::writeFile(deviceDir("40F5849A") + "/.settings", junk));
    // Snapshot taken before running, to show that neither -L nor -I rewrites the stored files.
    std::string storedBird = fwtest::readFile(deviceDir("40F5849A") + "/5000.bird");

    Outcome list = run({"-i", store.path(), "-L", "-d", "40F5849A"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("5000           \t2.10.4"), std::string::npos) << list.out;
    // An unreadable build is still listed, with its version column left as 15 blanks.
    EXPECT_NE(list.out.find("5001           \t               "), std::string::npos) << list.out;
    // -I must get through the junk settings file and still exit 0.
    Outcome view = run({"-i", store.path(), "-I", "-d", "40F5849A"});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(fwtest::readFile(deviceDir("40F5849A") + "/5000.bird"), storedBird);
    EXPECT_EQ(fwtest::readFile(deviceDir("40F5849A") + "/.settings"), std::string(junk.begin(), junk.end()));
}

TEST_F(StoreCliTest, CheckDescribesAGoodFileAndExitsZero)
{
    std::string path = tmp / "good.bird";
    ASSERT_TRUE(birdgen::writeFile(path, bird("99528558", "2.12.0")));
    // -C takes a file from anywhere via -f and labels each field in a 16-column field.
    Outcome r = run({"-i", store.path(), "-C", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : {"Build:          99528558", "Version:        2.12.0", "Serial number:  40F5849A",
                             "Model:          USBHub3p", "FIRMWARE", "0x00001000",
                             "Serial number offsets: serial number 0x00001010, descriptor 0x00000000",
                             "Start address:  0x20000400", "BIRD file check passed"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

TEST_F(StoreCliTest, CheckFailsOnBadFilesWithExitOne)
{
    // lying holds one block but claims 9. In foreign, the first byte is overwritten so the file no
    // longer begins as a BIRD file. cut loses its last five bytes.
    birdgen::File lying;
    lying.blocks = {birdgen::info("1", "1", "1", "M")};
    lying.reportedCount = 9;
    Bytes foreign = bird("1", "1");
    foreign[0] = 'x';
    Bytes cut = bird("1", "1");
    cut.resize(cut.size() - 5);
    struct {
        const char* name;
        Bytes bytes;
    } cases[] = {{"lying.bird", birdgen::build(lying)}, {"foreign.bird", foreign}, {"cut.bird", cut}};
    // Each case is written to its own file and must exit with status 1. Only some text on standard
    // error is required, not a particular message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp / c.name;
        ASSERT_TRUE(birdgen::writeFile(path, c.bytes));
        Outcome r = run({"-i", store.path(), "-C", "-f", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.err.empty());
    }
    // A path that does not exist gets its own message rather than a damage report.
    Outcome missing = run({"-i", store.path(), "-C", "-f", tmp / "missing.bird"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("BIRD file not found"), std::string::npos) << missing.err;
}

// Blocks too short for their own fields are damage, not a passed check.
TEST_F(StoreCliTest, CheckReportsBlocksShorterThanTheirFieldsAsDamaged)
{
    // Each case follows a valid info block with one raw block whose payload is shorter than its
    // fixed fields. The short block is therefore always counted as block 2, since numbering starts
    // at 1.
    struct {
        const char* name;
        birdgen::Block block;
        const char* message;
    } cases[] = {
        {"firmware", birdgen::raw(BLOCK_FIRMWARE, Bytes{0x00, 0x10}), "block 2 (FIRMWARE) holds 2 bytes, fewer than its 4-byte"},
        {"loader", birdgen::raw(BLOCK_LOADER, Bytes{}), "block 2 (LOADER) holds 0 bytes, fewer than its 4-byte"},
        {"serial offsets", birdgen::raw(BLOCK_SERIAL_OFFSETS, Bytes{0, 0, 0x10, 0x10}),
         "block 2 (SERIAL_OFFSETS) holds 4 bytes, fewer than its 8-byte"},
        {"start address", birdgen::raw(BLOCK_START_ADDRESS, Bytes{0x20}), "block 2 (START_ADDRESS) holds 1 bytes"},
        {"info", birdgen::raw(BLOCK_INFO, Bytes(40, ' ')), "block 2 (INFO) holds 40 bytes, fewer than its 64-byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        birdgen::File f;
        f.blocks = {birdgen::info("1300", "2.12.0", "40F5849A", "USBHub3p"), c.block};
        std::string path = tmp / "short.bird";
        ASSERT_TRUE(birdgen::writeFile(path, birdgen::build(f)));
        Outcome r = run({"-i", store.path(), "-C", "-f", path});
        EXPECT_EQ(r.status, 1) << r.out;
        // The message names the file's full path, then the block number, its type name and its
        // real and required sizes.
        EXPECT_NE(r.err.find("BIRD file " + path + " is damaged: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("BIRD file check passed"), std::string::npos);
    }
}

// One limit for every path of the store, told where the directory is given;
// below it -L and -C work on files deep down, above it both say why they stop.
TEST_F(StoreCliTest, LongStorePathsWorkUpToTheLimitAndAreRefusedBeyondIt)
{
    // Extends the store path with components of at most 200 'd' characters until it is exactly
    // length long. Example: a 20-character start and length 450 give 20→221 (slash plus 200), then
    // 422, then 423+27=450.
    auto deepDirectory = [&](size_t length) {
        std::string path = store.path();
        while (path.size() + 1 < length) {
            path += '/';
            path.append(std::min<size_t>(200, length - path.size()), 'd');
        }
        return path;
    };
    // Chosen so that the directory plus "/updater" equals MAX_BASE_PATH_LENGTH exactly, the
    // longest base path still accepted.
    const std::string fits = deepDirectory(UpdaterStore::MAX_BASE_PATH_LENGTH - std::string("/updater").size());
    ASSERT_EQ(aDirectory_Ensure((fits + "/updater/40F5849A").c_str(), 0755), aErrNone);
    const std::string file = fits + "/updater/40F5849A/5000.bird";
    ASSERT_TRUE(birdgen::writeFile(file, bird("5000", "2.10.4")));
    Outcome listed = run({"-i", fits, "-L", "-d", "40F5849A"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("5000           \t2.10.4         "), std::string::npos) << listed.out;
    Outcome checked = run({"-i", fits, "-C", "-f", file});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("BIRD file check passed"), std::string::npos);

    // Both lengths exceed the limit. Each gets its own directory that really exists, so the
    // refusal can only come from the length check.
    for (size_t length : {size_t(1010), size_t(2040)}) {
        SCOPED_TRACE(length);
        const std::string tooLong = deepDirectory(length);
        ASSERT_EQ(aDirectory_Ensure(tooLong.c_str(), 0755), aErrNone);
        for (const char* command : {"-L", "-C"}) {
            // -d and -f are both passed, so neither command stops for a missing argument before
            // the length is checked.
            Outcome r = run({"-i", tooLong, command, "-d", "40F5849A", "-f", file});
            EXPECT_EQ(r.status, 1) << command;
            const std::string base = tooLong + "/updater";
            // The message gives the length of tooLong plus "/updater", the limit, and at most the
            // first 900 characters of that path. compare at 0 only checks that standard error
            // begins with it.
            const std::string message = "Store path too long (" + std::to_string(base.size()) + " characters, at most " +
                                        std::to_string(UpdaterStore::MAX_BASE_PATH_LENGTH) +
                                        "; choose a shorter -i directory): " + base.substr(0, 900);
            EXPECT_EQ(r.err.compare(0, message.size(), message), 0) << r.err;
            // A refused store must not create its updater directory.
            EXPECT_FALSE(fwtest::isDirectory(tooLong + "/updater"));
        }
    }
}

TEST_F(StoreCliTest, ViewShowsWhatTheStoreHoldsForAModule)
{
    put("40F5849A", "5000.bird", bird("5000", "2.10.4"));
    // The settings are written as plain lines, and -I prints those lines back as they are.
    ASSERT_TRUE(fwtest::writeText(deviceDir("40F5849A") + "/.settings",
                                  "CREATED_TIME=then\nLATEST_DOWNLOAD=5000.bird\nUPDATED_TIME=then\n"));
    Outcome r = run({"-i", store.path(), "-I", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Directory: " + deviceDir("40F5849A")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LATEST_DOWNLOAD=5000.bird"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5000           \t2.10.4"), std::string::npos) << r.out;
}

TEST_F(StoreCliTest, ViewOfAModuleTheStoreDoesNotKnowExitsOne)
{
    // The -i directory itself is named after the module.
    std::string named = tmp / "40F5849A";
    // The only module directory is 00001A2B. The -d serial appears nowhere under updater, only in
    // the -i path.
    ASSERT_EQ(aDirectory_Ensure((named + "/updater/00001A2B").c_str(), 0755), aErrNone);
    Outcome r = run({"-i", named, "-I", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No stored information for device [40F5849A]"), std::string::npos) << r.err;
}

TEST_F(StoreCliTest, ListCommandTakesPrecedenceOverCheckAndView)
{
    std::string path = tmp / "foreign.bird";
    ASSERT_TRUE(fwtest::writeText(path, "not a bird file"));
    // All three commands are given, but only -L runs. The -f file, which is not a BIRD file, is
    // never checked, so its error never shows up.
    Outcome r = run({"-i", store.path(), "-L", "-C", "-I", "-d", "1234", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No builds found for device [00001234]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Not a BIRD file"), std::string::npos) << r.err;
}

} // namespace
