/*
 * Exercises the platform file and directory layer through its C interface. It covers opening,
 * reading, seeking, line reading, appending and deleting files, then joining paths, creating and
 * listing directories and deleting trees. Each test works inside its own TempDir, and FileCloser
 * closes a handle at scope end so that a failed assertion does not leak it. The expected codes fix
 * the contract for bad input: null handles and pointers give aErrParam, a handle used against its
 * mode gives aErrMode, and a position outside the file gives aErrRange.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "BuildPath.h"
#include "TempDir.h"
#include "ferrovane/aFile.h"

namespace {

struct FileCloser {
    aFileRef f;
    // aFile_Close takes the handle's address and nulls it. A handle that was already closed
    // therefore reaches this point as null and is refused with aErrParam, not closed a second
    // time.
    ~FileCloser() { aFile_Close(&f); }
};

TEST(File, OpenRefusesBadPathsAndModes)
{
    TempDir dir;
    std::string existing = dir.write("f", "x");
    // This name is one byte longer than the platform's path limit; Open, Exists and Delete all
    // refuse it.
    std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    EXPECT_EQ(aFile_Open(nullptr, aFileModeRead), nullptr);
    EXPECT_EQ(aFile_Open("", aFileModeWrite), nullptr);
    EXPECT_EQ(aFile_Open(tooLong.c_str(), aFileModeWrite), nullptr);
    EXPECT_EQ(aFile_Open(existing.c_str(), aFileModeUnknown), nullptr);
    EXPECT_EQ(aFile_Open((dir / "missing").c_str(), aFileModeRead), nullptr);
    EXPECT_FALSE(aFile_Exists(tooLong.c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_FALSE(aFile_Exists(dir.path().c_str())); // a directory is not a file
    EXPECT_TRUE(aFile_Exists(existing.c_str()));
}

TEST(File, CloseNullsHandleAndRefusesInvalidOnes)
{
    TempDir dir;
    aFileRef f = aFile_Open((dir / "f").c_str(), aFileModeWrite);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    size_t count = 7;
    char byte;
    EXPECT_EQ(aFile_Read(nullptr, &byte, 1, &count), aErrParam);
}

TEST(File, ReadCountsAndEndOfFile)
{
    TempDir dir;
    FileCloser f{aFile_Open(dir.write("f", "0123456789abcd").c_str(), aFileModeRead)};
    ASSERT_NE(f.f, nullptr);
    char buffer[16];
    size_t count = 99;
    // Whence 2 counts from the end. Moving 4 past the end of a 14-byte file is out of range, and
    // -4 lands on offset 10, where "abcd" begins.
    ASSERT_EQ(aFile_Seek(f.f, 4, 2), aErrRange) << "beyond the end";
    ASSERT_EQ(aFile_Seek(f.f, -4, 2), aErrNone);
    EXPECT_EQ(aFile_Read(f.f, buffer, 10, &count), aErrNone);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // A read that delivers nothing returns aErrEOF and zeroes the count, while a zero-byte request
    // at the end still succeeds.
    EXPECT_EQ(aFile_Read(f.f, buffer, 10, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Read(f.f, buffer, 0, &count), aErrNone);
    EXPECT_EQ(aFile_Write(f.f, "x", 1, &count), aErrMode) << "read-only handle";
}

TEST(File, SeekBoundsAndPosition)
{
    TempDir dir;
    FileCloser f{aFile_Open(dir.write("f", "0123456789").c_str(), aFileModeRead)};
    ASSERT_NE(f.f, nullptr);
    long position = -5;
    EXPECT_EQ(aFile_GetPosition(f.f, &position), aErrNone);
    EXPECT_EQ(position, -5) << "a position of 0 is not written";

    // Whence 0 counts from the start, 1 from the current position and 2 from the end. From
    // position 10, -11 would go before the start, and -3 leaves position 7.
    EXPECT_EQ(aFile_Seek(f.f, 1, 2), aErrRange);
    EXPECT_EQ(aFile_Seek(f.f, 0, 2), aErrNone);
    EXPECT_EQ(aFile_GetPosition(f.f, &position), aErrNone);
    EXPECT_EQ(position, 10);
    EXPECT_EQ(aFile_Seek(f.f, -11, 1), aErrRange);
    EXPECT_EQ(aFile_Seek(f.f, -3, 1), aErrNone);
    EXPECT_EQ(aFile_GetPosition(f.f, &position), aErrNone);
    EXPECT_EQ(position, 7);
    EXPECT_EQ(aFile_Seek(f.f, -1, 0), aErrRange);

    size_t size = 0;
    EXPECT_EQ(aFile_GetSize(f.f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(aFile_GetPosition(f.f, &position), aErrNone);
    EXPECT_EQ(position, 7) << "GetSize keeps the position";
    EXPECT_EQ(aFile_GetSize(f.f, nullptr), aErrParam);
}

TEST(File, ReadLineOverrunKeepsTheRestForTheNextCall)
{
    TempDir dir;
    std::string fourteen(14, 'a');
    std::string twenty(20, 'b');
    // The lines are 15, 21 and 4 bytes long and the buffer holds 16. The first line fits with its
    // newline and NUL, and the second overruns.
    FileCloser f{aFile_Open(dir.write("f", fourteen + "\n" + twenty + "\nlast").c_str(), aFileModeRead)};
    ASSERT_NE(f.f, nullptr);
    char buffer[16];
    size_t length = 99;

    EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(length, 15u);
    EXPECT_EQ(std::string(buffer), fourteen + "\n");

    // Overrun fills 15 bytes plus a NUL and returns aErrOverrun. The remaining five b's and the
    // newline come back on the next call.
    EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrOverrun);
    EXPECT_EQ(length, 15u);
    EXPECT_EQ(std::string(buffer), std::string(15, 'b'));
    EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(std::string(buffer), "bbbbb\n");

    EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(std::string(buffer), "last") << "a last line without newline";
    // At the end of the file, ReadLine returns aErrEOF with an empty buffer and a zero length.
    EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(File, ReadLineRefusesWrongModeAndClearsOutputsFirst)
{
    TempDir dir;
    FileCloser f{aFile_Open((dir / "w").c_str(), aFileModeWrite)};
    ASSERT_NE(f.f, nullptr);
    char buffer[8] = "junk";
    size_t length = 99;
    // The outputs are cleared before the mode check, so even a refused call leaves an empty string
    // and a zero length.
    EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrMode);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(aFile_ReadLine(nullptr, buffer, sizeof buffer, &length), aErrParam);
}

TEST(File, AppendModeReadsAndAppends)
{
    TempDir dir;
    std::string path = dir.write("f", "one\n");
    {
        FileCloser f{aFile_Open(path.c_str(), aFileModeAppend)};
        ASSERT_NE(f.f, nullptr);
        // An append handle both writes and reads: Printf adds to the end, and after a seek to the
        // start ReadLine sees the first line.
        EXPECT_EQ(aFile_Printf(f.f, "%s %d\n", "two", 2), aErrNone);
        EXPECT_EQ(aFile_SetUnbuffered(f.f), aErrNone);
        ASSERT_EQ(aFile_Seek(f.f, 0, 0), aErrNone);
        char buffer[16];
        size_t length = 0;
        EXPECT_EQ(aFile_ReadLine(f.f, buffer, sizeof buffer, &length), aErrNone);
        EXPECT_STREQ(buffer, "one\n");
    }
    // The append handle was closed at the end of the block above, so this read sees both lines.
    FileCloser r{aFile_Open(path.c_str(), aFileModeRead)};
    char all[32] = {};
    size_t count = 0;
    // A short read of 10 bytes still returns aErrNone, not aErrEOF. The zeroed buffer supplies the
    // terminator for the string check.
    EXPECT_EQ(aFile_Read(r.f, all, sizeof all - 1, &count), aErrNone);
    EXPECT_STREQ(all, "one\ntwo 2\n");
    EXPECT_EQ(aFile_Printf(r.f, "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(r.f), aErrMode);
}

TEST(File, DeleteReportsWhy)
{
    TempDir dir;
    std::string path = dir.write("f", "x");
    std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    // Delete gives each failure its own code: aErrFileNameLength for an overlong name,
    // aErrNotFound for a missing file, and aErrIO for a directory.
    EXPECT_EQ(aFile_Delete(tooLong.c_str()), aErrFileNameLength);
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(dir.path().c_str()), aErrIO) << "a directory is not unlinked";
}

struct JoinCase {
    std::vector<const char*> components;
    size_t size;
    aErr result;
    const char* joined;
};

TEST(Directory, BuildPathJoinsWithoutDoublingSeparators)
{
    // Each case passes up to 11 components, padded with null and ended by one more null. Exactly
    // one separator joins each pair, however many slashes either side carries. Size 4 keeps only
    // "a/" and reports aErrOverrun, while size 5 is the smallest that fits "a/b". Ten components
    // are accepted; eleven are refused with aErrParam and an empty destination.
    const JoinCase cases[] = {
        {{"a/", "b"}, 64, aErrNone, "a/b"},
        {{"a", "/b"}, 64, aErrNone, "a/b"},
        {{"a/", "/b"}, 64, aErrNone, "a/b"},
        {{"a", "b", "c"}, 64, aErrNone, "a/b/c"},
        {{"/", "home"}, 64, aErrNone, "/home"},
        {{"a", "b"}, 3, aErrOverrun, "a"},
        {{"a", "b"}, 4, aErrOverrun, "a/"}, // the joint leaves one spare byte
        {{"a", "b"}, 5, aErrNone, "a/b"},
        {{"abc"}, 4, aErrOverrun, ""},
        {{"ab"}, 4, aErrNone, "ab"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 64, aErrNone, "a/b/c/d/e/f/g/h/i/j"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, 64, aErrParam, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const char* part : c.components) {
            joined += std::string(part) + "|";
        }
        SCOPED_TRACE(joined + " size " + std::to_string(c.size));
        std::vector<const char*> v = c.components;
        v.resize(11, nullptr);
        char destination[64];
        // Filling the destination with 'Z' first shows that a refused or cut-off join still writes
        // a terminator.
        memset(destination, 'Z', sizeof destination);
        aErr r = aDirectory_BuildPath(destination, c.size, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                      v[8], v[9], v[10], nullptr);
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(destination, c.joined);
    }
}

TEST(Directory, BuildPathRefusesAliasedDestination)
{
    char destination[32] = "a";
    // The destination may not also appear as a component, in any position.
    EXPECT_EQ(aDirectory_BuildPath(destination, sizeof destination, destination, "b", nullptr), aErrParam);
    char other[8] = "x";
    EXPECT_EQ(aDirectory_BuildPath(destination, sizeof destination, "a", other, destination, nullptr), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(destination, sizeof destination, "a", "b"), aErrNone);
    EXPECT_STREQ(destination, "a/b");
}

TEST(Directory, ApplicationBuildPathAlwaysAddsTheSeparator)
{
    // Unlike aDirectory_BuildPath, this helper puts a slash between parts even when one is already
    // there, so "a/" and "b" give "a//b".
    EXPECT_EQ(BuildPath("a/", "b"), "a//b");
    EXPECT_EQ(BuildPath("/home/u", ".halcyrix", "updater"), "/home/u/.halcyrix/updater");
    EXPECT_EQ(BuildPath("a", "b", nullptr), "a/b");
    EXPECT_EQ(BuildPath("only"), "only");
}

TEST(Directory, EnsureCreatesMissingAncestorsOnly)
{
    TempDir dir;
    std::string a = dir / "a";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    EXPECT_EQ(aDirectory_Ensure(a.c_str(), 0755), aErrNone);
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing directory is left alone";

    // Doubled and trailing slashes are tolerated, and each missing level is created.
    std::string abc = a + "/b//c";
    EXPECT_EQ(aDirectory_Ensure(abc.c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((a + "/b").c_str()));
    EXPECT_TRUE(aDirectory_Exists((a + "/b/c").c_str()));
    ASSERT_EQ(stat((a + "/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u & 0777u) << "created with the given mode under umask 022";

    EXPECT_EQ(aDirectory_Ensure((dir / "x/y/z/").c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((dir / "x/y/z").c_str()));
}

TEST(Directory, EnsureFailsWhereAFileStandsInTheWay)
{
    TempDir dir;
    std::string file = dir.write("file", "x");
    // A regular file where a directory is needed, whether as the path itself or as an ancestor,
    // gives aErrPermission.
    EXPECT_EQ(aDirectory_Ensure((file + "/sub").c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure(file.c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
    EXPECT_EQ(aDirectory_Ensure("", 0755), aErrPermission) << "nothing can be made of an empty path";
}

TEST(Directory, EnsureFailsWhereNothingCanBeCreated)
{
    // procfs refuses new directories, even to root.
    EXPECT_EQ(aDirectory_Ensure("/proc/self/fvtest/a/b", 0755), aErrPermission);
    EXPECT_FALSE(aDirectory_Exists("/proc/self/fvtest"));
}

TEST(Directory, ListAndDeleteTree)
{
    TempDir dir;
    std::string root = dir / "tree";
    ASSERT_EQ(aDirectory_Ensure((root + "/sub/deeper").c_str(), 0755), aErrNone);
    TempDir other;
    std::ofstream(root + "/one") << "12345";
    std::ofstream(root + "/sub/two") << "x";
    std::ofstream(root + "/sub/deeper/three") << "y";

    std::set<std::string> seen;
    uint32_t oneSize = 0;
    // The callback takes a single void pointer, so the context packs both out pointers into a
    // std::pair. Returning true asks for the next entry.
    auto collect = [](const aDirectoryListData* data, void* context) {
        auto* s = static_cast<std::pair<std::set<std::string>*, uint32_t*>*>(context);
        std::string path = data->path;
        std::string name = path.substr(path.rfind('/') + 1);
        s->first->insert(name + (data->isDirectory ? "/" : ""));
        if (name == "one") {
            *s->second = data->size;
        }
        return true;
    };
    std::pair<std::set<std::string>*, uint32_t*> context{&seen, &oneSize};
    EXPECT_EQ(aDirectory_List(root.c_str(), collect, &context), aErrNone);
    // The listing covers one level only and includes . and .., so sub/two and sub/deeper do not
    // appear.
    EXPECT_EQ(seen, (std::set<std::string>{"./", "../", "one", "sub/"}));
    EXPECT_EQ(oneSize, 5u);

    int calls = 0;
    // Returning false stops the walk after the first entry, and the list still reports aErrNone.
    auto stopAtFirst = [](const aDirectoryListData*, void* c) {
        ++*static_cast<int*>(c);
        return false;
    };
    EXPECT_EQ(aDirectory_List(root.c_str(), stopAtFirst, &calls), aErrNone);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(aDirectory_List((dir / "missing").c_str(), stopAtFirst, &calls), aErrNotFound);

    // Plain Delete refuses a directory that has contents. DeleteTree removes all of it, and a
    // second DeleteTree finds nothing and reports aErrNotFound.
    EXPECT_EQ(aDirectory_Delete(root.c_str()), aErrUnknown) << "not empty";
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(root.c_str()));
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNotFound);
}

TEST(Directory, DeleteTreeDoesNotFollowSymlinks)
{
    TempDir dir;
    TempDir outside;
    std::string keep = outside.write("keep", "precious");
    std::string root = dir / "tree";
    ASSERT_EQ(aDirectory_Ensure(root.c_str(), 0755), aErrNone);
    // The tree holds a symbolic link to another directory. DeleteTree removes the link itself and
    // leaves the files it points to in place.
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/link").c_str()), 0);
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNone);
    EXPECT_TRUE(aFile_Exists(keep.c_str())) << "a linked directory's contents survive";
}

// A subdirectory that cannot be opened stops the walk: the tree was not
// removed, which is not the same as a tree that was never there.
TEST(Directory, DeleteTreeReportsAnUnopenableSubdirectoryAsNotRemoved)
{
    TempDir dir;
    std::string root = dir / "tree";
    ASSERT_EQ(aDirectory_Ensure((root + "/sub").c_str(), 0755), aErrNone);
    // In a child left with a single free descriptor, the top directory opens
    // and the subdirectory cannot.
    EXPECT_EXIT(
        {
            constexpr rlim_t kFewDescriptors = 256;
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_cur > kFewDescriptors) {
                // Only the soft limit is lowered, which keeps the descriptor-filling loop short;
                // the hard limit stays as it was.
                limit.rlim_cur = kFewDescriptors;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            int last = -1;
            for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
                // EXPECT_EXIT runs this block in a child, so the parent keeps its descriptors. Any
                // result other than aErrUnknown exits with 10 plus the code, so a failure message
                // shows which error came back.
                last = fd;
            }
            close(last);
            const aErr result = aDirectory_DeleteTree(root.c_str());
            _exit(result == aErrUnknown ? 0 : 10 + static_cast<int>(result));
        },
        testing::ExitedWithCode(0), "");
    // Back in the parent, the subdirectory is still there after the failed walk.
    EXPECT_TRUE(aDirectory_Exists((root + "/sub").c_str()));
}

TEST(Directory, HomeCwdAndExecutable)
{
    char buffer[2048];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrNone);
    EXPECT_GT(strlen(buffer), 0u);
    char tiny[4];
    // A buffer too small for the home path is not an error: the text is cut to fit and still
    // terminated.
    EXPECT_EQ(aDirectory_GetHomeDirectory(tiny, sizeof tiny), aErrNone);
    EXPECT_LT(strlen(tiny), sizeof tiny);

    EXPECT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
    EXPECT_TRUE(aDirectory_Exists(buffer));
    // The working-directory call refuses a one-byte buffer outright.
    EXPECT_EQ(aDirectory_CWD(tiny, 1), aErrParam);

    EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
    EXPECT_NE(strstr(buffer, "platform_test"), nullptr) << buffer;
    // The executable path reports aErrRead when it does not fit the buffer.
    EXPECT_EQ(aDirectory_ExecutableFilePath(tiny, sizeof tiny), aErrRead);
}

} // namespace
