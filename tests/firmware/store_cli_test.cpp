// -L, -C and -I end to end through the updater binary, on a store under a
// temporary -i directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "birdgen.h"
#include "firmware_test_support.h"

namespace {

using birdgen::Bytes;

constexpr auto kRunLimit = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

struct Outcome {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

class StoreCliTest : public ::testing::Test {
protected:
    // Runs the updater with args, standard output and error into files.
    Outcome run(std::vector<std::string> args)
    {
        std::string outPath = tmp / "stdout";
        std::string errPath = tmp / "stderr";
        args.insert(args.begin(), UPDATER_BINARY);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string home = "HOME=" + tmp.path();
        pid_t child = fork();
        if (child == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) {
                _exit(127);
            }
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            putenv(home.data());
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome result;
        if (child < 0) {
            return result;
        }
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "updater did not finish within the time limit";
        }
        if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
        result.out = fwtest::readFile(outPath);
        result.err = fwtest::readFile(errPath);
        return result;
    }

    std::string deviceDir(const std::string& serial) const { return store / "updater/" + serial; }
    void put(const std::string& serial, const std::string& name, const Bytes& bytes)
    {
        ASSERT_EQ(aDirectory_Ensure(deviceDir(serial).c_str(), 0755), aErrNone);
        ASSERT_TRUE(birdgen::writeFile(deviceDir(serial) + "/" + name, bytes));
    }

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
    Outcome r = run({"-i", store.path(), "-L", "-d", "1234"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No builds found for device [00001234]"), std::string::npos) << r.out;
}

TEST_F(StoreCliTest, ListLocalBuildsNeedsASerialNumber)
{
    Outcome r = run({"-i", store.path(), "-L"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error must supply a serial number for the List Local Builds command"), std::string::npos)
        << r.err;
}

TEST_F(StoreCliTest, DamagedFilesNeitherCrashNorCorruptTheStore)
{
    Bytes cut = bird("5001", "9.9.9");
    cut.resize(cut.size() / 2);
    put("40F5849A", "5000.bird", bird("5000", "2.10.4"));
    put("40F5849A", "5001.bird", cut);
    Bytes junk = birdgen::pattern(3000, 7);
    ASSERT_TRUE(birdgen::writeFile(deviceDir("40F5849A") + "/.settings", junk));
    std::string storedBird = fwtest::readFile(deviceDir("40F5849A") + "/5000.bird");

    Outcome list = run({"-i", store.path(), "-L", "-d", "40F5849A"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("5000           \t2.10.4"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("5001           \t               "), std::string::npos) << list.out;
    Outcome view = run({"-i", store.path(), "-I", "-d", "40F5849A"});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(fwtest::readFile(deviceDir("40F5849A") + "/5000.bird"), storedBird);
    EXPECT_EQ(fwtest::readFile(deviceDir("40F5849A") + "/.settings"), std::string(junk.begin(), junk.end()));
}

TEST_F(StoreCliTest, CheckDescribesAGoodFileAndExitsZero)
{
    std::string path = tmp / "good.bird";
    ASSERT_TRUE(birdgen::writeFile(path, bird("99528558", "2.12.0")));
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp / c.name;
        ASSERT_TRUE(birdgen::writeFile(path, c.bytes));
        Outcome r = run({"-i", store.path(), "-C", "-f", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.err.empty());
    }
    Outcome missing = run({"-i", store.path(), "-C", "-f", tmp / "missing.bird"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("BIRD file not found"), std::string::npos) << missing.err;
}

TEST_F(StoreCliTest, ViewShowsWhatTheStoreHoldsForAModule)
{
    put("40F5849A", "5000.bird", bird("5000", "2.10.4"));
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
    ASSERT_EQ(aDirectory_Ensure((named + "/updater/00001A2B").c_str(), 0755), aErrNone);
    Outcome r = run({"-i", named, "-I", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No stored information for device [40F5849A]"), std::string::npos) << r.err;
}

TEST_F(StoreCliTest, ListCommandTakesPrecedenceOverCheckAndView)
{
    std::string path = tmp / "foreign.bird";
    ASSERT_TRUE(fwtest::writeText(path, "not a bird file"));
    Outcome r = run({"-i", store.path(), "-L", "-C", "-I", "-d", "1234", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No builds found for device [00001234]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Not a BIRD file"), std::string::npos) << r.err;
}

} // namespace
