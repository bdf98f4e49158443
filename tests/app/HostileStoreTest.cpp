// Hostile entries planted in the store (links out of it, FIFOs, device
// nodes, directories, unreadable files) against every command that touches
// the store, through the real updater binary: nothing outside the store
// changes, the planted entry stays as it was, nothing hangs, and each command
// says what it refused and why.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/capability.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "LocalUpdateServer.h"
#include "RunUpdater.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Same serial and text form as the download tests: the text is the eight-digit upper-case hex of
// the number.
constexpr unsigned kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr int kRunLimitMs = 15000; // far above a normal run; a hang fails instead of blocking

// A missing or unreadable file gives an empty string instead of an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below root as lstat sees it: kind and contents, link targets,
// device numbers. Equal snapshots mean nothing changed.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    // Keys are full paths. Each value starts with the lstat mode in decimal, followed by file
    // contents, link target or character device number. FIFOs, block devices and directories
    // record their mode only.
    std::map<std::string, std::string> seen;
    // A std::function lets the lambda call itself for each subdirectory. Errors from
    // directory_iterator go to ec, so an unreadable directory simply adds no children.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string path = entry.path().string();
            struct stat st;
            // An entry that vanished between listing and lstat is skipped.
            if (lstat(path.c_str(), &st) != 0) {
                continue;
            }
            std::string what = std::to_string(st.st_mode) + ":";
            if (S_ISREG(st.st_mode)) {
                what += readFile(path);
            } else if (S_ISLNK(st.st_mode)) {
                what += fs::read_symlink(path, ec).string();
            } else if (S_ISCHR(st.st_mode)) {
                what += std::to_string(st.st_rdev);
            } else if (S_ISDIR(st.st_mode)) {
                // Directories are walked recursively, while symbolic links are recorded by target
                // and never followed.
                walk(path);
            }
            seen[path] = what;
        }
    };
    walk(root);
    return seen;
}

// In the child before exec: as root, give up the rights to read and search
// past permission bits, so that mode 000 means unreadable as for any user.
void withoutDacOverride()
{
    // A non-root process has no override rights to give up. For root, dropping both from the
    // bounding set takes effect at exec, which caps what the new program gets.
    if (geteuid() == 0) {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
}

// The four updater commands that touch the store, each run against every planted entry that lists
// it.
enum class Command { List, View, Get, Check };

// Gives the command's flag for the trace label. The final return is reached only by values outside
// the four enumerators.
const char* name(Command c)
{
    switch (c) {
    case Command::List: return "-L";
    case Command::View: return "-I";
    case Command::Get: return "-G";
    case Command::Check: return "-C";
    }
    return "?";
}

// What one command must do with one planted entry. "{entry}" in message
// stands for the entry's path. An empty message: only "no hang, no change".
struct Expect {
    // Expected exit status of the updater binary.
    int code;
    std::string message;
};

// One hostile entry. Only commands named in expect are run against it, so, for example, the
// .settings link row has no -C run.
struct Planted {
    const char* what;
    const char* entry; // below the module directory; "" for the module directory itself
    // Plants the entry at path; outside is a directory beside the store.
    std::function<void(const std::string& path, const std::string& outside)> plant;
    bool unprivileged; // run the updater without DAC override
    std::map<Command, Expect> expect;
};

class HostileStoreTest : public ::testing::Test {
protected:
    // One server serving build 1300 is shared by every row; only the -G runs contact it.
    static void SetUpTestSuite()
    {
        serverRoot = std::make_unique<TempDir>("fvhostile-server");
        fs::create_directories(serverRoot->path() + "/" + kSerialText);
        LocalUpdateServer::MakeBird(serverRoot->path() + "/" + kSerialText + "/1300.bird", 1300, "2.12.0", kSerial);
        LocalUpdateServer::Options options;
        options.root = serverRoot->path();
        server = std::make_unique<LocalUpdateServer>(options);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        serverRoot.reset();
    }

    static std::unique_ptr<TempDir> serverRoot;
    static std::unique_ptr<LocalUpdateServer> server;
};

// Out-of-class definitions for the two static members.
std::unique_ptr<TempDir> HostileStoreTest::serverRoot;
std::unique_ptr<LocalUpdateServer> HostileStoreTest::server;

// Each search resumes after the text just inserted, so a replacement that contains from cannot be
// replaced again. For example, "{entry}" with "/s/{entry}" is replaced only once.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Has the plant signature, so it can sit directly in the table; the outside directory is not used.
void fifo(const std::string& path, const std::string&)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

// Argument order is target first, then the link's path, as in symlink.
void linkTo(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
}

TEST_F(HostileStoreTest, PlantedEntriesAreRefusedByEveryCommand)
{
    const Planted table[] = {
        {"1300.bird links to a file outside the store", "1300.bird",
         [](const std::string& path, const std::string& outside) {
             // The victim file sits outside the store. The outside snapshot would change if any
             // command wrote through the link.
             std::ofstream(outside + "/victim.txt") << "precious\n";
             linkTo(outside + "/victim.txt", path);
         },
         false,
         {{Command::List, {0, "Skipped {entry}: it is a symbolic link, not a BIRD file"}},
          {Command::View, {0, "Skipped {entry}: it is a symbolic link, not a BIRD file"}},
          {Command::Get, {1, "Failed to write file with 12: {entry}: is a symbolic link, not a regular file"}},
          {Command::Check, {1, "Not a BIRD file: {entry}"}}}},
        {"1300.bird links to a device node", "1300.bird",
         [](const std::string& path, const std::string& outside) {
             // A stand-in for a disk: the null device's numbers, outside /dev.
             const std::string node = outside + "/disk";
             // mknod needs privilege. Without it, a regular file takes the node's place so the
             // link still points outside the store.
             if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                 std::ofstream(node) << "device stand-in\n";
             }
             linkTo(node, path);
         },
         false,
         {{Command::List, {0, "Skipped {entry}: it is a symbolic link"}},
          {Command::View, {0, "Skipped {entry}: it is a symbolic link"}},
          {Command::Get, {1, "{entry}: is a symbolic link, not a regular file; it was left as it is"}},
          {Command::Check, {1, "Cannot read BIRD file {entry}: is a device node, not a regular file"}}}},
        {"1300.bird links to a directory", "1300.bird",
         [](const std::string& path, const std::string& outside) {
             fs::create_directories(outside + "/dir");
             linkTo(outside + "/dir", path);
         },
         false,
         {{Command::List, {0, "Skipped {entry}: it is a symbolic link"}},
          {Command::View, {0, "Skipped {entry}: it is a symbolic link"}},
          {Command::Get, {1, "{entry}: is a symbolic link, not a regular file"}},
          {Command::Check, {1, "Cannot read BIRD file {entry}: is a directory, not a regular file"}}}},
        {"1300.bird is a FIFO", "1300.bird", fifo, false,
         {{Command::List, {0, "Skipped {entry}: it is a FIFO, not a BIRD file"}},
          {Command::View, {0, "Skipped {entry}: it is a FIFO, not a BIRD file"}},
          {Command::Get, {1, "{entry}: is a FIFO, not a regular file; it was left as it is"}},
          {Command::Check, {1, "Cannot read BIRD file {entry}: is a FIFO, not a regular file"}}}},
        {"1300.bird is a directory", "1300.bird",
         [](const std::string& path, const std::string&) { fs::create_directories(path + "/inner"); }, false,
         {{Command::List, {0, "Skipped {entry}: it is a directory, not a BIRD file"}},
          {Command::View, {0, "Skipped {entry}: it is a directory, not a BIRD file"}},
          {Command::Get, {1, "Failed to write file with 3: {entry}: Is a directory"}},
          {Command::Check, {1, "Cannot read BIRD file {entry}: is a directory, not a regular file"}}}},
        {"1300.bird is unreadable", "1300.bird",
         [](const std::string& path, const std::string&) {
             // Mode 0 makes the file unreadable. The row runs the child without DAC override, so a
             // root run cannot read past it either.
             std::ofstream(path) << "bird\x01\x01 secret";
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         },
         true,
         {{Command::List, {0, "Could not read {entry}: Permission denied"}},
          {Command::View, {0, "Could not read {entry}: Permission denied"}},
          {Command::Get, {1, "Failed to write file with 3: {entry}: Permission denied"}},
          {Command::Check, {1, "Cannot read BIRD file {entry}: Permission denied"}}}},
        {".settings links to a file outside the store", ".settings",
         [](const std::string& path, const std::string& outside) {
             std::ofstream(outside + "/victim.txt") << "precious\n";
             linkTo(outside + "/victim.txt", path);
         },
         false,
         {{Command::List, {0, ""}},
          {Command::View, {1, "Could not read the module's history file {entry}: is a symbolic link"}},
          {Command::Get, {1, "Refusing to use the module's history file {entry}: is a symbolic link"}}}},
        {".settings is a FIFO", ".settings", fifo, false,
         {{Command::List, {0, ""}},
          {Command::View, {1, "Could not read the module's history file {entry}: is a FIFO, not a regular file"}},
          {Command::Get, {1, "Refusing to use the module's history file {entry}: is a FIFO"}},
          {Command::Check, {1, "Cannot read BIRD file {entry}: is a FIFO, not a regular file"}}}},
        {"the module directory links to a directory outside the store", "",
         [](const std::string& path, const std::string& outside) {
             // The outside module directory holds its own .settings. A command that followed the
             // link and wrote there would change the outside snapshot.
             fs::create_directories(outside + "/module");
             std::ofstream(outside + "/module/.settings") << "CREATED_TIME=then\n";
             linkTo(outside + "/module", path);
         },
         false,
         {{Command::List, {1, "Could not read the store for device [40F5849A]: {entry} is a symbolic link"}},
          {Command::View, {1, "Refusing to use {entry}: it is a symbolic link, not a module directory"}},
          {Command::Get, {1, "Refusing to store into {entry}: it is a symbolic link, not a module directory"}}}},
        {"the module directory is unreadable", "",
         [](const std::string& path, const std::string&) {
             // Here the entry is the module directory itself, made unreadable with a build file
             // inside it.
             fs::create_directories(path);
             std::ofstream(path + "/1200.bird") << "bird";
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         },
         true,
         {{Command::List, {1, "Could not read the store for device [40F5849A]: {entry}: Permission denied"}},
          {Command::View, {1, "Could not read the store for device [40F5849A]: {entry}: Permission denied"}},
          {Command::Get, {1, "Refusing to use the module's history file {entry}/.settings: Permission denied"}}}},
    };

    // Every row and command pair gets fresh store and outside directories, so no run sees what an
    // earlier one left.
    for (const Planted& row : table) {
        for (const auto& [command, expect] : row.expect) {
            SCOPED_TRACE(std::string(row.what) + ", " + name(command));
            TempDir root("fvhostile");
            TempDir outside("fvoutside");
            const std::string module = root.path() + "/updater/" + kSerialText;
            // An empty entry means the module directory itself. Only updater/ is then created, so
            // the plant function can make or link the module directory.
            const std::string entry = row.entry[0] == '\0' ? module : module + "/" + row.entry;
            fs::create_directories(row.entry[0] == '\0' ? root.path() + "/updater" : module);
            row.plant(entry, outside.path());
            if (row.unprivileged) {
                // Let the unprivileged child reach the store's own directories.
                chmod(root.path().c_str(), 0755);
            }
            // Both the outside snapshot and the entry's lstat are taken after planting and before
            // the run, so only the command's own effects are compared.
            const auto outsideBefore = snapshot(outside.path());
            struct stat before;
            ASSERT_EQ(lstat(entry.c_str(), &before), 0);

            // -C reads the file named with -f, the planted entry. -G fetches build 1300, whose
            // stored name is the 1300.bird slot.
            std::vector<std::string> args = {"-i", root.path(), "-d", kSerialText};
            switch (command) {
            case Command::List: args.push_back("-L"); break;
            case Command::View: args.push_back("-I"); break;
            case Command::Get: args.insert(args.end(), {"-u", server->url(), "-G", "-b", "1300"}); break;
            case Command::Check: args.insert(args.end(), {"-C", "-f", entry}); break;
            }
            // Unprivileged rows pass withoutDacOverride to run in the child before exec.
            // kRunLimitMs turns a hang into a timed-out result.
            fvtest::RunResult run = fvtest::RunUpdater(args, row.unprivileged ? withoutDacOverride : nullptr,
                                                       fvtest::Stdout::Pipe, kRunLimitMs);
            EXPECT_FALSE(run.timedOut) << "the command hung";
            EXPECT_EQ(run.code, expect.code) << run.out << run.err;
            if (!expect.message.empty()) {
                // Each {entry} is replaced by the real path, and the message need only appear
                // somewhere in standard error.
                const std::string message = replaceAll(expect.message, "{entry}", entry);
                EXPECT_NE(run.err.find(message), std::string::npos) << "wanted: " << message << "\ngot: " << run.err;
            }

            EXPECT_EQ(snapshot(outside.path()), outsideBefore) << "something outside the store changed";
            struct stat after;
            ASSERT_EQ(lstat(entry.c_str(), &after), 0) << "the planted entry is gone";
            EXPECT_EQ(after.st_mode, before.st_mode);
            // Same mode and same inode show the entry was neither replaced nor retyped, not even
            // by a new file of the same kind.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the planted entry was replaced";
            // A planted directory other than the module directory must not have gained a .settings
            // file.
            if (S_ISDIR(after.st_mode) && row.entry[0] != '\0') {
                EXPECT_FALSE(fs::exists(entry + "/.settings")) << "a settings file was made inside it";
            }
            // Restores search and read rights so the mode-0 entries can be removed with their
            // temporary directory; the result is not checked.
            chmod(entry.c_str(), 0755); // let the temporary directory go
        }
    }
}

} // namespace
