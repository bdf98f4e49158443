// The local store and the Updater operations on it (-L, -C, -I), driven
// through their C++ interfaces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "AtomicFile.h"
#include "RecordingDisplay.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "birdgen.h"
#include "firmware_test_support.h"

namespace {

using birdgen::Bytes;

// Builds a five-block file. Its default serial 00001A2B matches the device directory most tests
// use, and the descriptor offset is 0x1040 rather than 0.
Bytes birdBytes(const std::string& build, const std::string& version, const std::string& serial = "00001A2B")
{
    birdgen::File f;
    f.blocks = {birdgen::loader(0x20000000, birdgen::pattern(64, 1)),
                birdgen::firmware(0x1000, birdgen::pattern(256, 2)), birdgen::serialOffsets(0x1010, 0x1040),
                birdgen::info(build, version, serial, "USBHub3p"), birdgen::startAddress(0x20000400)};
    return birdgen::build(f);
}

// A file that passes the quick check but does not inflate.
Bytes damagedBird()
{
    Bytes bytes = birdBytes("1", "1.0");
    // Cutting the file in half keeps the opening bytes intact, so the file passes the quick check
    // but its block data ends early.
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// root is a fresh temporary directory for each test. The store base is root/updater, with one
// directory per module below it.
class StoreTest : public ::testing::Test {
protected:
    std::string base() const { return root / "updater"; }
    std::string device(const std::string& name) const { return base() + "/" + name; }
    void put(const std::string& serialDir, const std::string& file, const Bytes& bytes)
    {
        // The device directory is made before the file, because birdgen::writeFile is only given
        // the file path.
        ASSERT_TRUE(aDirectory_Ensure(device(serialDir).c_str(), 0755) == aErrNone);
        ASSERT_TRUE(birdgen::writeFile(device(serialDir) + "/" + file, bytes));
    }

    fwtest::TempDir root{"store"};
};

TEST_F(StoreTest, AddDeviceCreatesDirectoryAndSettings)
{
    UpdaterStore store(base().c_str());
    // BasePath returns the constructor's path unchanged.
    EXPECT_STREQ(store.BasePath(), base().c_str());
    // The entry name is the serial as eight uppercase hex digits: 0x1A2B gives "00001A2B".
    UpdaterStoreItem item = store.AddDevice(0x1A2B);
    EXPECT_EQ(item.parentPath, base());
    EXPECT_EQ(item.entryName, "00001A2B");
    EXPECT_EQ(item.itemKind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());

    struct stat st;
    ASSERT_EQ(stat(device("00001A2B").c_str(), &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    // umask(0) returns the current mask, and the second call puts it back. The expected mode is
    // then 0755 with the process mask taken out.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

    // A KeyValueStore built with nullptr starts from no file. Load reads the .settings file
    // AddDevice wrote, which must hold exactly the two values the returned item has in memory.
    KeyValueStore onDisk(nullptr);
    ASSERT_TRUE(aFile_Exists((device("00001A2B") + "/.settings").c_str()));
    onDisk.Load((device("00001A2B") + "/.settings").c_str());
    EXPECT_EQ(onDisk.Values().size(), 2u);
    EXPECT_EQ(item.settings.Values(), onDisk.Values());

    UpdaterStoreItem found;
    // FindDevice builds the item again from disk, with the same path, kind and settings as the one
    // AddDevice returned.
    ASSERT_TRUE(store.FindDevice(0x1A2B, &found));
    EXPECT_EQ(found.parentPath, base());
    EXPECT_EQ(found.entryName, "00001A2B");
    EXPECT_EQ(found.itemKind, STORE_ITEM_DIRECTORY);
    EXPECT_EQ(found.settings.Values(), onDisk.Values());
}

// Finding (as -L and -I do) creates nothing; the settings file appears with
// the first save, as after a download.
TEST_F(StoreTest, FindDeviceCreatesNothingUntilTheSettingsAreSaved)
{
    // The module directory is made by hand, so it has no .settings file.
    ASSERT_EQ(aDirectory_Ensure(device("00C0FFEE").c_str(), 0755), aErrNone);
    UpdaterStore store(base().c_str());
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0xC0FFEE, &item));
    // FindDevice fills in CREATED_TIME in memory only. Nothing is written until the settings are
    // saved.
    EXPECT_NE(item.settings["CREATED_TIME"], nullptr);
    EXPECT_FALSE(aFile_Exists((device("00C0FFEE") + "/.settings").c_str()));
    // Save(nullptr) writes to the item's own .settings path.
    ASSERT_TRUE(item.settings.Save(nullptr));
    EXPECT_NE(KeyValueStore((device("00C0FFEE") + "/.settings").c_str())["CREATED_TIME"], nullptr);
}

TEST_F(StoreTest, FindDeviceMatchesTheEntryNameExactly)
{
    // The store itself lives under a directory named after the serial, and
    // its neighbours hold the serial inside their names.
    fwtest::TempDir outer{"exact"};
    std::string serialRoot = outer / "40F5849A";
    std::string storeBase = serialRoot + "/updater";
    // The decoys hold the serial with a prefix, with a suffix, after an extra digit, in lowercase,
    // or not at all. Matching must compare the whole name, case included.
    for (const char* name : {"X40F5849A", "40F5849A.old", "140F5849A", "40f5849a", "00001A2B"}) {
        ASSERT_EQ(aDirectory_Ensure((storeBase + "/" + name).c_str(), 0755), aErrNone);
    }
    UpdaterStore store(storeBase.c_str());
    UpdaterStoreItem item;
    // A failed lookup leaves the out item invalid.
    EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
    EXPECT_FALSE(item.IsValid());

    store.AddDevice(0x40F5849A);
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
    EXPECT_EQ(item.entryName, "40F5849A");
    EXPECT_EQ(item.parentPath, storeBase);
    // The string form rejects a partial serial and an empty one, and accepts a null out pointer.
    EXPECT_FALSE(store.FindDevice("5849A", nullptr));
    EXPECT_FALSE(store.FindDevice("", nullptr));
}

TEST_F(StoreTest, FindLocalBuildsListsEntriesButNeverHiddenOnes)
{
    put("00001A2B", "1200.bird", birdBytes("1200", "1.2.0"));
    put("00001A2B", "1300.bird", birdBytes("1300", "1.3.0"));
    // The hidden name follows the pattern of AtomicFile's temporary files,
    // ".<name>.tmp-<pid>-<n>".
    put("00001A2B", ".1300.bird.tmp-1-0", Bytes{1}); // left by an interrupted write
    UpdaterStore store(base().c_str());
    // Called after the files exist, so the module directory also gains a hidden .settings that the
    // listing must skip.
    store.AddDevice(0x1A2B); // adds .settings

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x1A2B, items));
    std::vector<std::string> names;
    for (const UpdaterStoreItem& item : items) {
        names.push_back(item.entryName);
        EXPECT_EQ(item.parentPath, device("00001A2B"));
        EXPECT_EQ(item.itemKind, STORE_ITEM_FILE);
        EXPECT_EQ(item.settings.Values().size(), 1u); // CREATED_TIME only, for a file that can't exist
    }
    // Directory listing order is not fixed, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1200.bird", "1300.bird"}));
    // Building items for files must not create a settings file beneath any of them.
    EXPECT_FALSE(aFile_Exists((device("00001A2B") + "/1200.bird/.settings").c_str()));

    std::vector<UpdaterStoreItem> none;
    // An unknown module returns true with an empty list: having no builds is not an error.
    EXPECT_TRUE(store.FindLocalBuilds(0xDEAD, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(StoreTest, ConstructionFailuresThrowTheirTexts)
{
    std::string file = root / "plain";
    ASSERT_TRUE(fwtest::writeText(file, "x"));
    try {
        // A regular file at the base path makes the constructor throw a runtime_error with exactly
        // this text.
        UpdaterStore store(file.c_str());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + file + " exists and is a file");
    }
    try {
        // mkdir below a regular file fails. The message ends with system error text, so only its
        // start is checked, with rfind at 0.
        UpdaterStore store((file + "/below").c_str());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("UpdaterStore: Could not create directory " + file + "/below error ", 0),
                  0u);
    }

    RecordingDisplay display;
    // The factory catches the constructor's exception. It reports one error naming the calling
    // operation and returns nullptr instead of throwing.
    EXPECT_EQ(_createUpdaterStore(display, file, "Get_BuildListLocal"), nullptr);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0],
              "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: UpdaterStore: " + file +
                  " exists and is a file");
}

TEST_F(StoreTest, ReadBirdFileChecksBeforeLoading)
{
    put("00001A2B", "5000.bird", birdBytes("5000", "2.10.4"));
    Bytes foreign = birdBytes("1", "1");
    foreign[0] = 'B';
    put("00001A2B", "foreign.bird", foreign);
    put("00001A2B", "damaged.bird", damagedBird());
    UpdaterStore store(base().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1A2B);

    // GetBuild turns the build string "5000" into the number 5000.
    EXPECT_EQ(item.ReadBirdFile("5000.bird").GetBuild(), 5000u);
    // A foreign file and a missing one both fail the check before loading, with the same message
    // naming the full path.
    for (const char* name : {"foreign.bird", "missing.bird"}) {
        try {
            item.ReadBirdFile(name);
            FAIL() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid bird " + device("00001A2B") + "/" + name);
        }
    }
    // The damaged file passes the check and then fails while loading, with a different, fixed
    // message.
    try {
        item.ReadBirdFile("damaged.bird");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
    // FileExists looks up exact entry names, so "5000" without its extension is not found.
    EXPECT_TRUE(item.FileExists("5000.bird"));
    EXPECT_FALSE(item.FileExists("5000"));
}

// Fault hooks run at each AtomicFile step. Returning an errno makes that step fail, and 0 lets it
// proceed. Each hook here fails one step only.
int failRename(AtomicFileStep step)
{
    return step == AtomicFileStep::Rename ? EIO : 0;
}
int failWrite(AtomicFileStep step)
{
    return step == AtomicFileStep::Write ? ENOSPC : 0;
}

TEST_F(StoreTest, WriteFileReplacesAtomicallyAndNeverLosesAStoredBuild)
{
    UpdaterStore store(base().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1A2B);
    const std::string path = device("00001A2B") + "/5000.bird";

    // Null data with a nonzero length gives aErrNotFound and creates no file.
    EXPECT_EQ(item.WriteFile("5000.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(aFile_Exists(path.c_str()));

    Bytes first = birdBytes("5000", "1.0.0");
    ASSERT_EQ(item.WriteFile("5000.bird", first.data(), first.size()), aErrNone);
    EXPECT_EQ(fwtest::readFile(path), std::string(first.begin(), first.end()));

    Bytes second = birdBytes("5000", "2.0.0");
    // Whether the write or the rename fails, the result is aErrIO, the stored file keeps its first
    // contents, and nothing is logged.
    for (AtomicFileFaultHook hook : {failWrite, failRename}) {
        fwtest::LogCapture log(DEBUG_Updater);
        AtomicFile_SetFaultHook(hook);
        aErr e = item.WriteFile("5000.bird", second.data(), second.size());
        // The hook is cleared straight after the call, so later writes in the test run without
        // faults.
        AtomicFile_SetFaultHook(nullptr);
        EXPECT_EQ(e, aErrIO);
        EXPECT_EQ(fwtest::readFile(path), std::string(first.begin(), first.end()));
        EXPECT_EQ(log.text(), ""); // the result is the whole report
    }
    // The failed attempts leave no temporary files in the directory.
    EXPECT_EQ(fwtest::listNames(device("00001A2B")), (std::set<std::string>{".settings", "5000.bird"}));

    ASSERT_EQ(item.WriteFile("5000.bird", second.data(), second.size()), aErrNone);
    EXPECT_EQ(fwtest::readFile(path), std::string(second.begin(), second.end()));

    // A directory of that name can't be opened as a file.
    ASSERT_EQ(aDirectory_Ensure((device("00001A2B") + "/6000.bird").c_str(), 0755), aErrNone);
    // A directory already sits at the target name, so the write gives aErrNotFound and leaves the
    // directory in place.
    EXPECT_EQ(item.WriteFile("6000.bird", second.data(), second.size()), aErrNotFound);
    EXPECT_TRUE(fwtest::isDirectory(device("00001A2B") + "/6000.bird"));

    // Nor can a file this process may not write, though its directory would
    // let a rename through.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // Every directory on the path is made writable to all, so only the file's own 0444 mode stands
    // in the way of the write.
    for (const std::string& d : {root.path(), base(), device("00001A2B")}) {
        ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    }
    // The write runs through fwtest::runUnprivileged, whose int result is the write's aErr. It
    // must be aErrNotFound, with the stored contents left unchanged.
    EXPECT_EQ(fwtest::runUnprivileged([&] { return int(item.WriteFile("5000.bird", first.data(), first.size())); }),
              int(aErrNotFound));
    EXPECT_EQ(fwtest::readFile(path), std::string(second.begin(), second.end()));

    // This item is built directly for a module directory that does not exist. Writing into it
    // fails quietly with aErrNotFound.
    UpdaterStoreItem gone(base().c_str(), "0000FFFF", STORE_ITEM_DIRECTORY); // no such directory
    fwtest::LogCapture log(DEBUG_Updater);
    EXPECT_EQ(gone.WriteFile("1.bird", second.data(), second.size()), aErrNotFound);
    EXPECT_EQ(log.text(), "");
}

// A writer killed in the middle (as by SIGKILL) leaves its hidden temporary
// file; the next write to that directory removes it, but never one of a
// process that still runs.
TEST_F(StoreTest, NextWriteRemovesTemporaryFilesOfKilledWriters)
{
    UpdaterStore store(base().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1A2B);
    const std::string dir = device("00001A2B");
    Bytes bytes = birdBytes("5000", "1.0.0");

    // The child's hook kills it at the Sync step. The data is in the temporary file by then, but
    // the rename never happens.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicFile_SetFaultHook([](AtomicFileStep step) {
            if (step == AtomicFileStep::Sync) {
                raise(SIGKILL); // killed with the data written, before the rename
            }
            return 0;
        });
        item.WriteFile("5000.bird", bytes.data(), bytes.size());
        // This line is reached only if the hook never fired, and then the WIFSIGNALED assertion
        // below fails.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::set<std::string> names = fwtest::listNames(dir);
    // Two names remain: .settings and the temporary file. In the sorted set the temporary file
    // comes first, because '5' sorts before 's', and its name holds the child's pid.
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names.begin()->rfind(".5000.bird.tmp-" + std::to_string(child) + "-", 0), 0u) << *names.begin();

    // Init always runs: its leftovers (as a stand-in for a live writer's) stay.
    const std::string live = ".6000.bird.tmp-1-0";
    ASSERT_TRUE(birdgen::writeFile(dir + "/" + live, Bytes{1}));
    // The next write into the directory removes the dead child's temporary file but keeps this
    // one, whose pid belongs to a running process.
    ASSERT_EQ(item.WriteFile("5100.bird", bytes.data(), bytes.size()), aErrNone);
    EXPECT_EQ(fwtest::listNames(dir), (std::set<std::string>{".settings", "5100.bird", live}));
}

// ---- Updater operations -------------------------------------------------------

class UpdaterStoreTest : public StoreTest {
protected:
    RecordingDisplay display;
    // The Updater uses base() as its store and reports through display, which records errors and
    // info text.
    Updater updater{"http://127.0.0.1:1/cgi/u", base().c_str(), display};
};

TEST_F(UpdaterStoreTest, LocalBuildListGivesVersionsAndEmptyForUnreadableFiles)
{
    // The module gets one good build, a truncated one and six junk bytes. Another module's build
    // must not show up in its list.
    put("00001A2B", "5000.bird", birdBytes("5000", "2.10.4"));
    put("00001A2B", "5001.bird", damagedBird());
    put("00001A2B", "5002.bird", Bytes{'n', 'o', 'p', 'e', 0, 0});
    put("0000BEEF", "6000.bird", birdBytes("6000", "9.9.9"));
    BuildList builds = updater.Get_BuildListLocal(0x1A2B);
    // Unreadable builds are listed with an empty version and raise no display error.
    EXPECT_EQ(builds, (BuildList{{"5000", "2.10.4"}, {"5001", ""}, {"5002", ""}}));
    EXPECT_TRUE(display.errors.empty());
    // A module with no directory gives an empty list.
    EXPECT_TRUE(updater.Get_BuildListLocal(0x5555).empty());
}

TEST_F(UpdaterStoreTest, LocalBuildListDoesNotDependOnListingOrder)
{
    // The same builds created in opposite orders in two stores.
    std::vector<std::string> builds;
    // Makes 24 build numbers from 7000 to 7851 in steps of 37, so the second one is 7037.
    for (int i = 0; i < 24; ++i) {
        builds.push_back(std::to_string(7000 + i * 37));
    }
    for (const std::string& b : builds) {
        put("00001A2B", b + ".bird", birdBytes(b, "1." + b));
    }
    fwtest::TempDir other{"store2"};
    std::string otherBase = other / "updater";
    // The second store is filled in reverse order, so its directory listing likely differs while
    // the contents are the same.
    for (auto it = builds.rbegin(); it != builds.rend(); ++it) {
        ASSERT_EQ(aDirectory_Ensure((otherBase + "/00001A2B").c_str(), 0755), aErrNone);
        ASSERT_TRUE(birdgen::writeFile(otherBase + "/00001A2B/" + *it + ".bird", birdBytes(*it, "1." + *it)));
    }
    Updater second("http://127.0.0.1:1/cgi/u", otherBase.c_str(), display);
    BuildList a = updater.Get_BuildListLocal(0x1A2B);
    BuildList b = second.Get_BuildListLocal(0x1A2B);
    EXPECT_EQ(a.size(), builds.size());
    EXPECT_EQ(a, b);
    // Versions are looked up by build string: build 7037 was stored with version "1.7037".
    EXPECT_EQ(a["7037"], "1.7037");
}

TEST_F(UpdaterStoreTest, LocalBuildListReportsAStoreThatCannotBeMade)
{
    // A regular file sits where the store directory belongs, so creating the store throws. The
    // list comes back empty with exactly one error.
    ASSERT_TRUE(fwtest::writeText(base(), "not a directory"));
    EXPECT_TRUE(updater.Get_BuildListLocal(0x1A2B).empty());
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0].rfind("Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: ", 0), 0u);
}

TEST_F(UpdaterStoreTest, CheckBirdFileDescribesAGoodFile)
{
    std::string path = root / "good.bird";
    ASSERT_TRUE(birdgen::writeFile(path, birdBytes("99528558", "2.12.0", "40F5849A")));
    ASSERT_TRUE(updater.Check_BirdFile(path));
    std::string out = display.infoText();
    // Loader and firmware lengths include a 4-byte address ahead of the payload: 64+4=68 and
    // 256+4=260. Serial offsets hold 8 bytes, info 64 and the start address 4. Type numbers are in
    // parentheses.
    for (const char* expected : {"Build:          99528558", "Version:        2.12.0", "Serial number:  40F5849A",
                                 "Model:          USBHub3p", "Blocks:         5",
                                 "1    LOADER         ( 0)  0      68         0x20000000",
                                 "2    FIRMWARE       ( 1)  0      260        0x00001000",
                                 "3    SERIAL_OFFSETS ( 2)  0      8          0x00000000",
                                 "4    INFO           ( 4)  0      64",
                                 "5    START_ADDRESS  ( 5)  0      4",
                                 "Serial number offsets: serial number 0x00001010, descriptor 0x00001040",
                                 "Start address:  0x20000400", "BIRD file check passed"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(UpdaterStoreTest, CheckBirdFileRejectsBadFilesWithAClearMessage)
{
    birdgen::File lying;
    lying.blocks = {birdgen::info("1", "1", "1", "M")};
    // The header claims 3 blocks but holds only 1.
    lying.reportedCount = 3;
    birdgen::File overrun;
    overrun.blocks = {birdgen::raw(birdgen::TYPE_FIRMWARE, birdgen::pattern(8, 1))};
    // The block's declared length of 1000 runs past its 8 real bytes.
    overrun.blocks[0].declaredLength = 1000;
    Bytes foreign = birdBytes("1", "1");
    // Changing the second byte is enough to make the file foreign.
    foreign[1] = 'X';
    struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"lying.bird", birdgen::build(lying), "is damaged: it reports 3 blocks but holds 1"},
        {"overrun.bird", birdgen::build(overrun), "Failed to load bird file: "},
        {"truncated.bird", damagedBird(), "Failed to load bird file: "},
        {"foreign.bird", foreign, "Not a BIRD file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Errors are cleared for each case so that each bad file can be shown to report exactly
        // one error.
        display.errors.clear();
        std::string path = root / c.name;
        ASSERT_TRUE(birdgen::writeFile(path, c.bytes));
        EXPECT_FALSE(updater.Check_BirdFile(path));
        ASSERT_EQ(display.errors.size(), 1u);
        EXPECT_NE(display.errors[0].find(c.message), std::string::npos) << display.errors[0];
    }
    display.errors.clear();
    // A missing path and an empty path each report one error.
    EXPECT_FALSE(updater.Check_BirdFile(root / "missing.bird"));
    EXPECT_FALSE(updater.Check_BirdFile(""));
    EXPECT_EQ(display.errors.size(), 2u);
}

TEST_F(UpdaterStoreTest, ViewDeviceInfoShowsDirectorySettingsAndBuilds)
{
    put("00001A2B", "5000.bird", birdBytes("5000", "2.10.4"));
    // Builds are ordered by number, not as text: 900 comes before 5000, even though "5000" sorts
    // before "900" as a string.
    put("00001A2B", "900.bird", birdBytes("900", "1.0.0"));
    ASSERT_TRUE(fwtest::writeText(device("00001A2B") + "/.settings",
                                  "CREATED_TIME=then\nLATEST_DOWNLOAD=5000.bird\nUPDATED_TIME=then\n"));
    ASSERT_TRUE(updater.View_DeviceInfo(0x1A2B));
    std::string out = display.infoText();
    EXPECT_NE(out.find("Device [00001A2B]"), std::string::npos);
    EXPECT_NE(out.find("Directory: " + device("00001A2B")), std::string::npos);
    // Each settings line is shown indented by four spaces.
    EXPECT_NE(out.find("    LATEST_DOWNLOAD=5000.bird\n"), std::string::npos);
    size_t older = out.find("    900            \t1.0.0");
    size_t newer = out.find("    5000           \t2.10.4");
    ASSERT_NE(older, std::string::npos) << out;
    ASSERT_NE(newer, std::string::npos) << out;
    EXPECT_LT(older, newer);
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(UpdaterStoreTest, ViewDeviceInfoFailsForUnknownModules)
{
    fwtest::TempDir outer{"view"};
    // The store's own path contains 40F5849A, but the only module directory in it is 00001A2B.
    std::string storeBase = outer / "40F5849A/updater";
    ASSERT_EQ(aDirectory_Ensure((storeBase + "/00001A2B").c_str(), 0755), aErrNone);
    Updater scoped("http://127.0.0.1:1/cgi/u", storeBase.c_str(), display);
    EXPECT_FALSE(scoped.View_DeviceInfo(0x40F5849A)); // the store's own path holds that name
    // A regular file named like a module does not count as one.
    ASSERT_TRUE(fwtest::writeText(storeBase + "/0000F11E", "a file, not a module directory"));
    EXPECT_FALSE(scoped.View_DeviceInfo(0xF11E));
    // Serial 0 fails as well. Each of the three failures reports one error, and the first gives
    // the serial in eight hex digits.
    EXPECT_FALSE(scoped.View_DeviceInfo(0));
    ASSERT_EQ(display.errors.size(), 3u);
    EXPECT_EQ(display.errors[0], "No stored information for device [40F5849A]");
    // The module that does exist is still found through the same Updater.
    EXPECT_TRUE(scoped.View_DeviceInfo(0x1A2B));
}

} // namespace
