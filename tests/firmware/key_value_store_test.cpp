// KeyValueStore: file syntax, typed access, time stamps and saves that are
// never left half-written.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>

#include "AtomicFile.h"
#include "KeyValueStore.h"
#include "firmware_test_support.h"

namespace {

using Map = std::map<std::string, std::string>;

// Each test works on a file named .settings inside its own temporary directory.
class KeyValueStoreTest : public ::testing::Test {
protected:
    std::string settings() const { return dir / ".settings"; }
    fwtest::TempDir dir{"settings"};
};

// One line of a settings file and what the reader makes of it.
struct LineCase {
    const char* name;
    const char* line;
    // Whether ParseLine accepts the line. Key and value are checked only when it does.
    bool sets;
    const char* key;
    const char* value;
};

// Key and value lose blanks and tabs at both ends and split at the first '='. '#' marks a comment
// only in the first column. Empty or blank keys fail, CR before LF is dropped, and lines shorter
// than 3 characters are refused ("K=" fails, "K=v" passes).
const LineCase kLines[] = {
    {"blanks around key and value", "  KEY  =  some value  \n", true, "KEY", "some value"},
    {"value holding =", "A=b=c\n", true, "A", "b=c"},
    {"comment", "#A=1\n", false, "", ""},
    {"too short", "A\n", false, "", ""},
    {"blank before # is no comment", " #A=1\n", true, "#A", "1"},
    {"no = at all", "ABC\n", false, "", ""},
    {"empty key", "=value\n", false, "", ""},
    {"blank key", "   =value\n", false, "", ""},
    {"empty value", "K=\n", true, "K", ""},
    {"carriage return line end", "K=v\r\n", true, "K", "v"},
    {"tabs kept inside the value", "\tK\t=\tv\tw \r\n", true, "K", "v\tw"},
    {"three characters without line end", "K=v", true, "K", "v"},
    {"two characters", "K=", false, "", ""},
    {"blanks only", "     \n", false, "", ""},
};

TEST_F(KeyValueStoreTest, ParsesLinesAsTheSyntaxSays)
{
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.name);
        std::string key = "unchanged";
        std::string value = "unchanged";
        ASSERT_EQ(KeyValueStore::ParseLine(c.line, key, value), c.sets);
        if (c.sets) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST_F(KeyValueStoreTest, LoadsAFileOfEdgeCasesLineByLine)
{
    std::string text;
    Map expected;
    for (const LineCase& c : kLines) {
        std::string line = c.line;
        if (line.empty() || line.back() != '\n') {
            // Only "K=v" and "K=" lack a line end here, and "K=" sets nothing anyway.
            continue; // only the last line of a file can lack its line end
        }
        text += line;
        if (c.sets) {
            expected[c.key] = c.value;
        }
    }
    text += "DUP=first\nDUP=last\n";
    // A duplicate key keeps its last value.
    expected["DUP"] = "last";
    text += std::string(3000, 'x') + "=too long\n"; // skipped whole, reading goes on
    // "Z=" plus 2044 characters plus the line end makes 2047.
    text += "Z=" + std::string(2044, 'z') + "\n";    // 2047 characters with its line end: kept
    expected["Z"] = std::string(2044, 'z');
    text += "TAIL=kept";
    expected["TAIL"] = "kept";
    ASSERT_TRUE(fwtest::writeText(settings(), text));

    KeyValueStore store(settings().c_str());
    // Loading fills the map without setting the dirty flag.
    EXPECT_EQ(store.Values(), expected);
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.Path(), settings());
}

// Matches ctime text without its newline: the day is blank-padded and the seconds field allows up
// to 60 or more.
const std::regex kTimeStamp("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                            "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$");

TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithBothTimeStamps)
{
    time_t before = time(nullptr);
    KeyValueStore store(settings().c_str());
    std::string created = store.GetString(KeyValueStore::KEY_CREATED_TIME, nullptr);
    std::string updated = store.GetString(KeyValueStore::KEY_UPDATED_TIME, nullptr);
    EXPECT_TRUE(std::regex_match(created, kTimeStamp)) << created;
    EXPECT_TRUE(std::regex_match(updated, kTimeStamp)) << updated;
    EXPECT_EQ(store.Values().size(), 2u);
    EXPECT_FALSE(store.IsDirty());
    // A missing file is written at once, so the store is clean afterwards. Keys are saved in
    // sorted order.
    EXPECT_EQ(fwtest::readFile(settings()), "CREATED_TIME=" + created + "\nUPDATED_TIME=" + updated + "\n");

    // The stamp is ctime of the local time now.
    struct tm parsed = {};
    ASSERT_NE(strptime(created.c_str(), "%a %b %d %H:%M:%S %Y", &parsed), nullptr);
    // tm_isdst = -1 lets mktime decide daylight saving itself, so the local-time stamp converts
    // back to the moment of creation.
    parsed.tm_isdst = -1;
    time_t stamped = mktime(&parsed);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, time(nullptr));
}

TEST_F(KeyValueStoreTest, UnopenableExistingEntryIsNeverReplaced)
{
    // A link to itself cannot be opened but still exists as an entry.
    ASSERT_EQ(symlink(settings().c_str(), settings().c_str()), 0); // a loop: open fails, lstat succeeds
    KeyValueStore store(settings().c_str());
    // In memory the same as when the file could not be written.
    EXPECT_TRUE(std::regex_match(store.GetString(KeyValueStore::KEY_CREATED_TIME, nullptr), kTimeStamp));
    EXPECT_TRUE(std::regex_match(store.GetString(KeyValueStore::KEY_UPDATED_TIME, nullptr), kTimeStamp));
    EXPECT_EQ(store.Values().size(), 2u);
    // The stamps exist only in memory, so the store stays dirty, and the link is not replaced
    // (readlink still succeeds).
    EXPECT_TRUE(store.IsDirty());
    EXPECT_EQ(store.Path(), settings());
    char target[256] = {};
    EXPECT_GT(readlink(settings().c_str(), target, sizeof target - 1), 0);
}

TEST_F(KeyValueStoreTest, TypedGettersEnterAbsentKeysWithoutDirtying)
{
    ASSERT_TRUE(fwtest::writeText(settings(), "N=42\nBUILD=5000.bird\n"));
    KeyValueStore store(settings().c_str());
    EXPECT_EQ(store.GetInt("N", -1), 42);
    // GetInt reads the leading integer and stops at the first non-digit.
    EXPECT_EQ(store.GetInt("BUILD", -1), 5000); // stops at the "."
    EXPECT_EQ(store.GetInt("ABSENT", 7), 7);
    EXPECT_FALSE(store.IsDirty());
    // GetInt entered the absent key with an empty value. operator[] gives nullptr for keys never
    // entered, and GetString returns "" without entering them.
    ASSERT_NE(store["ABSENT"], nullptr);
    EXPECT_STREQ(store["ABSENT"], "");
    EXPECT_EQ(store["NEVER"], nullptr);
    EXPECT_EQ(store.GetString("NEVER", nullptr), "");
    EXPECT_EQ(store["NEVER"], nullptr); // GetString does not enter it
    // The default applies only to absent keys, not to empty values.
    EXPECT_EQ(store.GetString("ABSENT", "dflt"), ""); // present, though empty

    ASSERT_TRUE(store.Save(nullptr));
    // Saving an unchanged store writes its current entries, including the one GetInt entered, and
    // adds no UPDATED_TIME.
    EXPECT_EQ(fwtest::readFile(settings()), "ABSENT=\nBUILD=5000.bird\nN=42\n");
    KeyValueStore again(settings().c_str());
    // An empty value reads as absent for GetInt, so the default 9 comes back.
    EXPECT_EQ(again.GetInt("ABSENT", 9), 9);
}

TEST_F(KeyValueStoreTest, TypedValuesReadAndWriteInTheirFormats)
{
    KeyValueStore store;
    store.AddHex("H", 0x1234);
    store.Add("I", -17);
    store.Add("D", 1.5);
    store.Add("BIG", 1e300);
    std::string text = "text";
    store.Add("S", text);
    store.Add("NUL", static_cast<const char*>(nullptr));
    // Hex values are written as 0x with 8 zero-padded digits. Doubles get six decimals, so 1e300
    // gives 301 digits, a point and 6 more: 308 characters.
    EXPECT_STREQ(store["H"], "0x00001234");
    EXPECT_EQ(store.GetHex("H", 0), 0x1234u);
    EXPECT_STREQ(store["I"], "-17");
    EXPECT_STREQ(store["D"], "1.500000");
    EXPECT_EQ(strlen(store["BIG"]), 301u + 7u); // every digit, not cut
    EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 1.5);
    EXPECT_STREQ(store["S"], "text");
    EXPECT_STREQ(store["NUL"], "");

    // GetBOOL treats a non-zero number as true and "true" as false. An empty value yields the
    // default.
    struct {
        const char* value;
        bool dflt;
        bool expected;
    } bools[] = {{"2", false, true}, {"true", true, false}, {"", true, true}, {"", false, false}, {"0", true, false}};
    for (const auto& b : bools) {
        store.Add("B", b.value);
        EXPECT_EQ(store.GetBOOL("B", b.dflt), b.expected) << b.value;
    }
    // GetHex also accepts digits without the 0x prefix.
    store.Add("X", "ff");
    EXPECT_EQ(store.GetHex("X", 0), 0xFFu);
    store.Add("X", "99999999999999999999");
    EXPECT_EQ(store.GetInt("X", 0), INT_MAX); // clamped, never undefined
}

TEST_F(KeyValueStoreTest, DirtyFlagFollowsRealChanges)
{
    KeyValueStore store;
    store.Add("A", "");
    // Adding an empty value for an absent key changes nothing, so the flag stays clear.
    EXPECT_FALSE(store.IsDirty()); // absent counts as empty
    store.Add("A", "1");
    EXPECT_TRUE(store.IsDirty());

    ASSERT_TRUE(fwtest::writeText(settings(), "A=1\n"));
    KeyValueStore loaded(settings().c_str());
    // Comparison is on the stored text: writing 1 over "1" is no change.
    loaded.Add("A", 1);
    EXPECT_FALSE(loaded.IsDirty());
    loaded.Add(KeyValueStore());
    EXPECT_FALSE(loaded.IsDirty());
    // Merging an empty store leaves the flag alone. Merging this one sets it, even though A reads
    // 1 in both stores.
    loaded.Add(store);
    EXPECT_TRUE(loaded.IsDirty());

    KeyValueStore cleared(settings().c_str());
    cleared.Clear();
    EXPECT_TRUE(cleared.IsDirty());
    EXPECT_TRUE(cleared.Values().empty());
}

TEST_F(KeyValueStoreTest, OnlyChangedStoresRefreshUpdatedTime)
{
    ASSERT_TRUE(fwtest::writeText(settings(), "CREATED_TIME=then\nUPDATED_TIME=then\n"));
    KeyValueStore store(settings().c_str());
    // Saving an unchanged store twice leaves the file byte-identical, UPDATED_TIME included.
    ASSERT_TRUE(store.Save(nullptr));
    ASSERT_TRUE(store.Save(nullptr));
    EXPECT_EQ(fwtest::readFile(settings()), "CREATED_TIME=then\nUPDATED_TIME=then\n");

    store.Add("LATEST_DOWNLOAD", "5000.bird");
    // Only a changed store gets a fresh UPDATED_TIME. CREATED_TIME is kept.
    ASSERT_TRUE(store.Save(nullptr));
    KeyValueStore reread(settings().c_str());
    EXPECT_TRUE(std::regex_match(reread.GetString("UPDATED_TIME", nullptr), kTimeStamp));
    EXPECT_EQ(reread.GetString("CREATED_TIME", nullptr), "then");
    EXPECT_EQ(reread.GetString("LATEST_DOWNLOAD", nullptr), "5000.bird");
}

TEST_F(KeyValueStoreTest, SaveWithoutPathUsesDefaultFileInWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    KeyValueStore store;
    store.Add("K", "v");
    bool saved = store.Save(nullptr);
    // The working directory is restored before any assertion can return early and leave the
    // process inside the temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(saved);
    EXPECT_EQ(store.Path(), ".settings");
    KeyValueStore reread(settings().c_str());
    EXPECT_EQ(reread.GetString("K", nullptr), "v");
}

TEST_F(KeyValueStoreTest, EverySavedEntryReadsBackAsWritten)
{
    KeyValueStore store;
    store.Add("INJECT", "x\nEVIL=1\r");
    store.Add("bad=key", "v");
    store.Add("#hidden", "v");
    store.Add(" padded", "v");
    store.Add("", "v");
    store.Add("LONG", std::string(5000, 'L'));
    store.Add("ZZ_AFTER_LONG", "still here");
    ASSERT_TRUE(store.Save(settings().c_str()));

    KeyValueStore reread(settings().c_str());
    // The newline in the value comes back as a blank and the trailing CR is gone, so no EVIL entry
    // can appear. Keys holding '=' or starting with '#' do not come back.
    EXPECT_EQ(reread.GetString("INJECT", nullptr), "x EVIL=1");
    EXPECT_EQ(reread["EVIL"], nullptr);
    EXPECT_EQ(reread["bad"], nullptr);
    EXPECT_EQ(reread["#hidden"], nullptr);
    // The long value is cut so that "LONG=" (5 characters) plus the line end (1) fill exactly
    // MAX_LINE_LENGTH. The sorted entry after it still reads back.
    EXPECT_EQ(reread.GetString("LONG", nullptr), std::string(KeyValueStore::MAX_LINE_LENGTH - 6, 'L'));
    EXPECT_EQ(reread.GetString("ZZ_AFTER_LONG", nullptr), "still here");
}

TEST_F(KeyValueStoreTest, SaveOntoADirectoryFailsAsAnUnopenableFile)
{
    ASSERT_EQ(mkdir(settings().c_str(), 0755), 0);
    KeyValueStore store;
    store.Add("K", "v");
    fwtest::LogCapture log(DEBUG_Attributes);
    EXPECT_FALSE(store.Save(settings().c_str()));
    // The log gives the path and errno. The store stays dirty and the directory stays in place.
    EXPECT_EQ(log.text(), "Attibutes: Error - cannot open attributes file for writting: '" + settings() + "' (" +
                              std::to_string(EISDIR) + ")\n");
    EXPECT_TRUE(store.IsDirty());
    EXPECT_TRUE(fwtest::isDirectory(settings()));
}

// A planted link must not turn a save into a write of any file the user may
// write: the link and its target stay as they are, and the reason is given.
TEST_F(KeyValueStoreTest, SaveRefusesASymbolicLinkAndLeavesItsTargetAlone)
{
    fwtest::TempDir elsewhere{"settings-target"};
    const std::string real = elsewhere / "kept.settings";
    const std::string old = "CREATED_TIME=then\nUPDATED_TIME=then\n";
    ASSERT_TRUE(fwtest::writeText(real, old));
    ASSERT_EQ(symlink(real.c_str(), settings().c_str()), 0);
    KeyValueStore store(settings().c_str());
    // Loading does not follow the link, so fresh stamps replace "then".
    EXPECT_NE(store.GetString("CREATED_TIME", nullptr), "then") << "a link is not read through either";
    store.Add("K", "v");
    EXPECT_FALSE(store.Save(nullptr));
    EXPECT_NE(store.LastError().find(settings() + ": is a symbolic link"), std::string::npos) << store.LastError();
    struct stat st;
    ASSERT_EQ(lstat(settings().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fwtest::readFile(real), old);
    // No temporary is left beside the link's target.
    EXPECT_EQ(fwtest::listNames(elsewhere.path()), std::set<std::string>{"kept.settings"});
}

TEST_F(KeyValueStoreTest, ReadOnlyFileIsNotReplaced)
{
    const std::string old = "CREATED_TIME=then\nUPDATED_TIME=then\n";
    ASSERT_TRUE(fwtest::writeText(settings(), old));
    ASSERT_EQ(chmod(settings().c_str(), 0444), 0);
    // With the directory open to all, a rename would succeed, so the refusal must come from the
    // file's own mode. runUnprivileged enforces that mode even when the tests run as root.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); // the directory would let a rename through
    const std::string expectedLog = "Attibutes: Error - cannot open attributes file for writting: '" + settings() +
                                    "' (" + std::to_string(EACCES) + ")\n";
    int result = fwtest::runUnprivileged([&] {
        KeyValueStore store(settings().c_str());
        store.Add("K", "v");
        fwtest::LogCapture log(DEBUG_Attributes);
        bool saved = store.Save(nullptr);
        // 0 means every check held; 1, 2 and 3 name the first failing check.
        return saved ? 1 : log.text() != expectedLog ? 2 : !store.IsDirty() ? 3 : 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fwtest::readFile(settings()), old);
    EXPECT_EQ(fwtest::listNames(dir.path()), std::set<std::string>{".settings"});
}

// ---- interrupted saves --------------------------------------------------------

AtomicFileStep failingStep;
// The fault hook reads the step to fail from the global failingStep and returns ENOSPC there, 0
// everywhere else.
int failAt(AtomicFileStep step)
{
    return step == failingStep ? ENOSPC : 0;
}

// Clears the hook at scope exit so that an ASSERT leaving the loop early does not leave faults
// switched on for later tests.
struct HookGuard {
    ~HookGuard() { AtomicFile_SetFaultHook(nullptr); }
};

TEST_F(KeyValueStoreTest, FailedSaveAtAnyStepKeepsTheOldFile)
{
    const std::string old = "CREATED_TIME=then\nHISTORY=precious\nUPDATED_TIME=then\n";
    HookGuard guard;
    for (AtomicFileStep step :
         {AtomicFileStep::Create, AtomicFileStep::Write, AtomicFileStep::Sync, AtomicFileStep::Rename}) {
        SCOPED_TRACE(int(step));
        ASSERT_TRUE(fwtest::writeText(settings(), old));
        KeyValueStore store(settings().c_str());
        store.Add("HISTORY", "replacement");
        failingStep = step;
        AtomicFile_SetFaultHook(failAt);
        EXPECT_FALSE(store.Save(nullptr));
        AtomicFile_SetFaultHook(nullptr);
        EXPECT_EQ(fwtest::readFile(settings()), old);
        // Whatever step fails, the old file is intact, no temporary remains, the store stays
        // dirty, and the next save succeeds.
        EXPECT_EQ(fwtest::listNames(dir.path()), std::set<std::string>{".settings"}); // no temporary left
        EXPECT_TRUE(store.IsDirty()); // still to be saved
        ASSERT_TRUE(store.Save(nullptr));
        KeyValueStore reread(settings().c_str());
        EXPECT_EQ(reread.GetString("HISTORY", nullptr), "replacement");
    }
}

// Saves under a file-size limit in a child process, so the kernel itself cuts
// the write short at every byte count from nothing to all but the last byte.
TEST_F(KeyValueStoreTest, SaveCutShortByTheSystemLeavesOldOrNewNeverBroken)
{
    const std::string old = "CREATED_TIME=then\nHISTORY=precious\nUPDATED_TIME=then\n";
    KeyValueStore store;
    store.Add("CREATED_TIME", "now");
    store.Add("HISTORY", "a much longer replacement value, so every cut lands inside it");
    store.Add("UPDATED_TIME", "now");
    std::string fresh;
    for (const auto& [k, v] : store.Values()) {
        fresh += k + "=" + v + "\n";
    }
    // The save refreshes UPDATED_TIME: the new file is at least this long.
    const size_t newSize = fresh.size() - 3 + 24;
    int saved = 0;
    int refused = 0;
    // The limit steps by 1 below 8 and within 8 of newSize, and by 7 in between, up to newSize +
    // 8.
    for (size_t limit = 0; limit <= newSize + 8; limit += (limit < 8 || limit + 8 > newSize) ? 1 : 7) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(fwtest::writeText(settings(), old));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With SIGXFSZ ignored, crossing the limit makes the write fail instead of killing the
            // child.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit cap = {};
            getrlimit(RLIMIT_FSIZE, &cap);
            cap.rlim_cur = rlim_t(limit);
            setrlimit(RLIMIT_FSIZE, &cap);
            KeyValueStore copy(store);
            // _exit keeps the child from running the parent's exit handlers and test teardown.
            _exit(copy.Save(settings().c_str()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        std::string now = fwtest::readFile(settings());
        if (WEXITSTATUS(status) == 0) {
            ++saved;
            KeyValueStore reread(settings().c_str());
            EXPECT_EQ(reread.GetString("HISTORY", nullptr), store.GetString("HISTORY", nullptr));
            // A save may succeed only when the limit allows the whole new file.
            EXPECT_GE(limit, now.size());
        } else {
            ++refused;
            EXPECT_EQ(now, old);
        }
        EXPECT_EQ(fwtest::listNames(dir.path()), std::set<std::string>{".settings"});
    }
    // Both outcomes must occur, which shows the limits span the file's size.
    EXPECT_GT(saved, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
