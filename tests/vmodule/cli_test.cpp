// The vmodule command: its options, running a command beside the modules,
// running until interrupted, and the state file across runs.
#include "ByteHost.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

// Tests the vmodule program as a child process: Vmodule spawns it with posix_spawn, captures its
// standard output through a pipe and reaps it with bounded polling. The tests check exit status 2
// for bad options, that a command after -- runs and passes on its status, and that a state file
// and --bus-module settings shape the answers a ByteHost gets. Those answers come over the TCP
// port, which PortFrom reads from the first output line.
extern char** environ;

namespace vmtest {
namespace {

using namespace std::chrono_literals;
using vmodule::Bytes;
using vmodule::Clock;

// vmodule started with the given arguments, its standard output on a pipe.
class Vmodule {
public:
    explicit Vmodule(std::vector<std::string> args)
    {
        // The program path becomes argv[0]; argv points into args, which lives until the spawn is
        // done.
        args.insert(args.begin(), VMODULE_BIN);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        // A failed pipe leaves pid_ and out_ at -1, so the destructor does nothing.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the child's stdout, while both pipe ends, opened with
        // O_CLOEXEC, close in the child; stderr goes to /dev/null.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, VMODULE_BIN, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end so that a read returns zero once the child and anything
        // it started have exited.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Vmodule()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    // Standard output until it holds `lines` lines or the wait ends.
    std::string Output(size_t lines, std::chrono::milliseconds wait = 5000ms)
    {
        const auto end = Clock::now() + wait;
        // text_ keeps everything read so far, so a later call with the same count returns at once.
        while (static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) < lines && Clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text_.append(buffer, static_cast<size_t>(n));
        }
        return text_;
    }
    // The exit status (or -1), waiting at most 10 s.
    int Wait()
    {
        // Polls with WNOHANG up to 1000 times, 10 ms apart; a death by signal or a child still
        // running at the end gives -1.
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void Stop() { kill(pid_, SIGTERM); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

uint16_t PortFrom(const std::string& output)
{
    const size_t at = output.find("tcp 127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(output.substr(at + 14)));
}

TEST(VmoduleCommand, RefusesBadOptionsWithStatus2)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus"},
        {"--serial", "12"},
        {"--tcp"},
        {"--tcp", "127.0.0.1"},
        {"--tcp", "127.0.0.1:0", "--fault", "nope"},
        {"--tcp", "127.0.0.1:0", "--address", "3"},
        {"--tcp", "127.0.0.1:0", "--version", "2.x"},
        {"--tcp", "127.0.0.1:0", "--bus-module", "5:1:1"},
        {"--tcp", "127.0.0.1:0", "--heartbeat", "-1"},
    };
    for (const auto& args : cases) {
        Vmodule vmodule(args);
        // Every case must exit 2; the message names the first argument.
        EXPECT_EQ(vmodule.Wait(), 2) << (args.empty() ? "(none)" : args[0] + " ...");
    }
}

TEST(VmoduleCommand, RunsACommandBesideTheModulesAndPassesOnItsStatus)
{
    Vmodule vmodule({"--tcp", "127.0.0.1:0", "--serial", "0a1b2c3d", "--model", "4", "--", "sh", "-c", "exit 3"});
    // Wait comes first; the banner line stays buffered in the pipe, so Output reads it after the
    // exit. The serial given in lower case is shown in upper case.
    EXPECT_EQ(vmodule.Wait(), 3);
    EXPECT_NE(vmodule.Output(1).find("vmodule: 0A1B2C3D model 4 tcp 127.0.0.1:"), std::string::npos);
}

TEST(VmoduleCommand, KeepsItsStateFileAcrossRuns)
{
    TempDir dir("vmcli");
    const std::string state = dir.write("m.state", "serial=0x11223344\nbuild=77\nname=before\n");
    {
        Vmodule vmodule({"--heartbeat", "0", "--tcp", "127.0.0.1:0", "--state", state});
        const uint16_t port = PortFrom(vmodule.Output(1));
        ASSERT_NE(port, 0) << vmodule.Output(1);
        ByteHost host = ByteHost::Connect(port);
        ASSERT_TRUE(host.Ok());
        host.Send({0x02, 0x02, 0x49, 0xFF});
        // The build query answers the file's 77 as 0x0000004D, highest byte first.
        EXPECT_EQ(host.Receive(8), (Bytes{0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x00, 0x4D}));
        // Sets the name to "after"; the trailing 0x00 sits where the chunked arrays in the module
        // tests carry their sequence byte.
        host.Send({0x02, 0x09, 0x03, 0xA0, 0x20, 'a', 'f', 't', 'e', 'r', 0x00});
        EXPECT_EQ(host.Receive(5), (Bytes{0x02, 0x03, 0x03, 0xE0, 0x00}));
        // SIGTERM must end the run with status 0, after which the file holds the new name beside
        // the serial and build it was loaded with.
        vmodule.Stop();
        EXPECT_EQ(vmodule.Wait(), 0);
    }
    std::ifstream in(state);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("serial=0x11223344\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("build=77\n"), std::string::npos);
    EXPECT_NE(text.str().find("name=after\n"), std::string::npos);

    // Options on the command line win over the file.
    Vmodule again({"--heartbeat", "0", "--tcp", "127.0.0.1:0", "--state", state, "--build", "78"});
    const uint16_t port = PortFrom(again.Output(1));
    ByteHost host = ByteHost::Connect(port);
    host.Send({0x02, 0x02, 0x49, 0xFF});
    // --build 78 overrides the file's 77, so the reply ends in 0x4E.
    EXPECT_EQ(host.Receive(8), (Bytes{0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x00, 0x4E}));
}

TEST(VmoduleCommand, RoutesToTheModulesOnItsBus)
{
    // Of the colon-separated fields, the replies below show 4 as the address, 700 as the build
    // (0x02BC) and 2.10.4 as the version word 0x2A000004.
    Vmodule vmodule({"--heartbeat", "0", "--tcp", "127.0.0.1:0", "--bus-module", "4:11223344:13:700:2.10.4"});
    ByteHost host = ByteHost::Connect(PortFrom(vmodule.Output(1)));
    ASSERT_TRUE(host.Ok());
    host.Send({0xAF, 0x01, 0x01});                // route to this link
    host.Send({0x04, 0x03, 0x03, 0x47, 0x20});    // version of the module at 4
    EXPECT_EQ(host.Receive(9), (Bytes{0x04, 0x07, 0x03, 0x07, 0x00, 0x2A, 0x00, 0x00, 0x04}));
    host.Send({0x04, 0x02, 0x49, 0xFF});          // its build
    EXPECT_EQ(host.Receive(8), (Bytes{0x04, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x02, 0xBC}));
}

TEST(VmoduleCommand, RefusesAStateFileItCannotRead)
{
    TempDir dir("vmcli");
    const std::string state = dir.write("bad.state", "serial=banana\n");
    Vmodule vmodule({"--tcp", "127.0.0.1:0", "--state", state});
    // A serial in the state file that cannot be parsed makes the run exit 2.
    EXPECT_EQ(vmodule.Wait(), 2);
}

} // namespace
} // namespace vmtest
