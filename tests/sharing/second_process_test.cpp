// A second process (share_host) holds the module and shares it; this process
// finds it by discovery and uses it through client links: the loopback probe
// on this host, beacons across a pair of network namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aDiscovery_internal.h"
#include "ferrovane/aDiscovery.h"
#include "ferrovane/aLink.h"
#include "ferrovane/aStream.h"
#include "NetnsPair.h"
#include "ReachableCopy.h"

namespace {

// The helper process with its standard input and output on pipes; killed
// if it has not ended a few seconds after its input closed.
class Host {
public:
    // Starts the helper with its standard input and output on pipes and, when errorPath is given,
    // its standard error in that file. If either pipe cannot be made, no process is started and
    // pid_ stays -1.
    explicit Host(std::vector<std::string> args, const char* errorPath = nullptr)
    {
        int in[2], out[2];
        // O_CLOEXEC keeps these pipe ends out of the child's program; the child gets only the
        // copies dup2 places on 0 and 1, since dup2 does not carry the close-on-exec flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (errorPath != nullptr) {
                const int err = open(errorPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                dup2(err, 2);
            }
            // execvp searches PATH, so the first argument may be a bare command such as "ip" or
            // "setpriv".
            execvp(argv[0], argv.data());
            // _exit leaves the forked copy of the test without running its exit handlers; 127 is
            // the status of a program that could not be run.
            _exit(127);
        }
        // The parent closes the child's ends so that closing toHost_ is the helper's only end of
        // input, and fromHost_ reads end of file once the helper is gone.
        close(in[0]);
        close(out[1]);
        toHost_ = in[1];
        fromHost_ = out[0];
    }
    ~Host()
    {
        // Closing the helper's input first is what lets share_host see end of input and leave on
        // its own.
        if (toHost_ >= 0) {
            close(toHost_);
        }
        if (pid_ > 0) {
            int status = 0;
            // Waits up to 100 × 50 ms = 5 s for the helper to end before killing it.
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (fromHost_ >= 0) {
            close(fromHost_);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The port from "READY <port>", 0 when it did not come within 10 s.
    uint16_t Ready()
    {
        std::string text;
        // At most 100 polls of 100 ms each, about 10 s; it stops at the first newline, at end of
        // file or on a read error.
        for (int i = 0; i < 100 && text.find('\n') == std::string::npos; i++) {
            pollfd p{fromHost_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char buffer[64];
                const ssize_t n = read(fromHost_, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        unsigned port = 0;
        // The parsed number is narrowed to 16 bits; text that does not begin with "READY " gives
        // 0.
        return sscanf(text.c_str(), "READY %u", &port) == 1 ? static_cast<uint16_t>(port) : 0;
    }
    void Say(const char* line) { (void)!write(toHost_, line, strlen(line)); }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int toHost_ = -1, fromHost_ = -1;
};

// Filled by Collect during a beacon search; each test that reads it clears it first.
std::vector<linkSpec> gSeen;
bool Collect(const linkSpec* spec, bool* found, void*)
{
    gSeen.push_back(*spec);
    *found = true;
    return true;
}

bool any(const aPacket*, void*)
{
    return true;
}
bool isSample(const aPacket* p, void*)
{
    // A sample is a packet of more than 4 bytes whose third byte carries the stream specifier bit.
    return p->dataSize > 4 && (p->data[2] & aUEI_SPECIFIER_STREAM) != 0;
}

struct PacketFree {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketFree>;

void Send(aLinkRef link, std::vector<uint8_t> data)
{
    Packet p(aPacket_CreateWithData(2, static_cast<uint8_t>(data.size()), data.data()));
    EXPECT_EQ(aLink_PutPacket(link, p.get()), aErrNone);
}

TEST(SecondProcess, FindsTheSharedModuleAndUsesItAlongsideTheOwner)
{
    Host host({SHARE_HOST, "--serial", "5A5A0042"});
    const uint16_t port = host.Ready();
    ASSERT_NE(port, 0);
    gSeen.clear();
    aDiscoveryTimings timings;
    // Shortens the wait for probe replies while looking for the module; the default timings are
    // restored right after, so later tests are unaffected.
    timings.probeReplyMs = 500;
    aDiscovery_SetTimings(timings);
    linkSpec* spec = aDiscovery_FindModule(CLIENT, 0x5A5A0042, htonl(INADDR_LOOPBACK));
    aDiscovery_SetTimings(aDiscoveryTimings{});
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, static_cast<uint32_t>(CLIENT_TCPIP));
    EXPECT_EQ(spec->t.ip.ipPort, port);
    // 0x1B is the value share_host scripts as the module's answer to command 3, index 8.
    EXPECT_EQ(spec->model, 0x1Bu);
    EXPECT_EQ(spec->module, 2u);

    // Destroys both links on every way out of the test, the ASSERT returns included.
    struct Links {
        aLinkRef a = 0, b = 0;
        ~Links()
        {
            aLink_Destroy(&a);
            aLink_Destroy(&b);
        }
    } links;
    links.a = aLink_CreateClient(spec->t.ip.ipAddress, static_cast<uint16_t>(spec->t.ip.ipPort), 0);
    links.b = aLink_CreateClient(spec->t.ip.ipAddress, static_cast<uint16_t>(spec->t.ip.ipPort), 0);
    // The spec is freed only after both links have been made from its address and port.
    aLinkSpec_Destroy(&spec);
    const aLinkRef a = links.a, b = links.b;
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    std::atomic<int> wrong{0};
    // Each link asks ten times for its own index of command 11; share_host answers index i with
    // 100 + i, so a reply meant for the other link's index counts as wrong.
    auto ask = [&](aLinkRef link, uint8_t index) {
        for (int round = 0; round < 10; round++) {
            Send(link, {11, 0x42, static_cast<uint8_t>(0x20 | index)});
            Packet reply(aLink_AwaitFirst(link, any, nullptr, 3000));
            if (!reply || reply->dataSize != 4 || reply->data[3] != 100 + index) {
                wrong++;
            }
        }
    };
    // Both links ask at once, so replies for the two clients interleave at the sharing server.
    std::thread ta(ask, a, 1), tb(ask, b, 2);
    ta.join();
    tb.join();
    EXPECT_EQ(wrong.load(), 0);

    // Only link a subscribes; the 200 ms pause lets the subscription reach the module before
    // "stream" makes it send samples.
    Send(a, {93, 0x81, 0x20, 0, 0, 0, 1}); // a subscribes, b does not
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.Say("stream\n");
    // share_host sends two samples whose sixth bytes are 9 and 10, so they must arrive in that
    // order.
    Packet first(aLink_AwaitFirst(a, isSample, nullptr, 3000));
    Packet second(aLink_AwaitFirst(a, isSample, nullptr, 3000));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data[5], 9);
    EXPECT_EQ(second->data[5], 10);
    // Link b never subscribed, so no sample may reach it within 200 ms.
    Packet none(aLink_AwaitFirst(b, isSample, nullptr, 200));
    EXPECT_FALSE(none);
}

TEST(SecondProcess, BeaconProbeFindsAServerOnTheOtherSide)
{
    fvtest::NetnsPair pair;
    if (!pair.Ok()) {
        GTEST_SKIP() << "needs root and ip for network namespaces";
    }
    // The host runs inside namespace a and beacons on that namespace's address.
    Host host({"ip", "netns", "exec", pair.a(), SHARE_HOST, "--beacon", fvtest::NetnsPair::kAddressA, "--serial",
               "5A5A0077"});
    const uint16_t port = host.Ready();
    ASSERT_NE(port, 0);
    gSeen.clear();
    uint8_t count = 0;
    // Discovery runs on its own thread that enters namespace b; it is joined before any check
    // reads count or gSeen.
    std::thread([&] {
        if (fvtest::NetnsPair::EnterNamed(pair.b())) {
            count = _findLinkSpecs_beaconHelper(fvtest::NetnsPair::kAddressB, false, Collect, nullptr);
        }
    }).join();
    EXPECT_EQ(count, 1);
    ASSERT_EQ(gSeen.size(), 1u);
    in_addr server{};
    // inet_pton gives the address in network byte order, the same order the spec's ipAddress is
    // compared in.
    inet_pton(AF_INET, fvtest::NetnsPair::kAddressA, &server);
    EXPECT_EQ(gSeen[0].serialNumber, 0x5A5A0077u);
    EXPECT_EQ(gSeen[0].t.ip.ipAddress, server.s_addr);
    EXPECT_EQ(gSeen[0].t.ip.ipPort, port);
    EXPECT_EQ(gSeen[0].type, static_cast<uint32_t>(CLIENT_TCPIP));
}

} // namespace

namespace {

// What a command prints on its standard output (run through the shell).
std::string Output(const std::string& command)
{
    // Returns an empty string when the command cannot be started; otherwise all of its output.
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    pclose(pipe);
    return text;
}

long RssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // std::stol skips the spaces after "VmRSS:" and stops at " kB", leaving the size in KiB;
        // -1 when the line is missing.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The TCP ports the process listens on.
std::set<unsigned> ListeningPorts(pid_t pid)
{
    // Each socket descriptor links to "socket:[N]"; for "socket:[12345]" (14 characters) substr(8,
    // 5) keeps "12345", the inode later matched against /proc/net/tcp.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<unsigned> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the table's header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is a listening socket. The local field is "address:port" in hex, so
        // "0100007F:1F90" gives port 0x1F90 = 8080. Only the IPv4 table is read.
        if (state == "0A" && inodes.count(inode) != 0) {
            ports.insert(static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

} // namespace

// Another local user (nobody) tries the owner's sharing server: a request
// through the frontend, a flood of requests and forged reply counts, and a
// look for the server's inner channels. He gets nothing, the owner's memory
// does not grow, the refusal is reported, and the only TCP ports the owner
// listens on are its module's and the frontend.
TEST(Stranger, AnotherUserGetsNothingFromTheSharingServerAndCostsItNothing)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    }
    // mkstemp makes the file and its name; the descriptor is closed at once because the helper
    // reopens the path with truncation as its standard error.
    char errorPath[] = "/tmp/fv-share-host-XXXXXX";
    const int errorFd = mkstemp(errorPath);
    ASSERT_GE(errorFd, 0);
    close(errorFd);
    {
        // The inner block ends the Host, and so the helper process, before its error file is read.
        Host host({SHARE_HOST, "--serial", "5A5A0043"}, errorPath);
        const uint16_t port = host.Ready();
        ASSERT_NE(port, 0);
        // The build tree may be out of the stranger's reach (a clone under /root).
        const ReachableCopy proberCopy(SHARE_PROBER);
        const std::string prober = proberCopy.path() + " " + std::to_string(port);
        // The owner's user is served.
        EXPECT_EQ(Output(prober), "REPLIES 1\n");
        const long before = RssKiB(host.Pid());
        // setpriv runs the prober with nobody's user and group and no extra groups.
        const std::string stranger = "setpriv --reuid=nobody --regid=nogroup --clear-groups " + prober;
        EXPECT_EQ(Output(stranger), "REPLIES 0\n");
        EXPECT_EQ(Output(stranger + " --flood 4000"), "REPLIES 0\n");
        const long after = RssKiB(host.Pid());
        std::printf("owner's memory before and after the stranger's 4000 frames: %ld KiB, %ld KiB\n", before, after);
        // The stranger's frames may raise the owner's resident memory by less than 4096 KiB.
        EXPECT_LT(after - before, 4096);
        const std::set<unsigned> ports = ListeningPorts(host.Pid());
        EXPECT_EQ(ports.size(), 2u) << "the module's port and the frontend, no inner pair";
        EXPECT_EQ(ports.count(port), 1u);
        // The owner is still served after all that.
        EXPECT_EQ(Output(prober), "REPLIES 1\n");
    }
    // The helper has ended by this point, so all that it wrote to standard error is in the file.
    std::ifstream errors(errorPath);
    const std::string logged((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    unlink(errorPath);
    EXPECT_NE(logged.find("Sharing server: refused a client from 127.0.0.1: a connection of user 65534"),
              std::string::npos)
        << logged;
}

// Another user (nobody) runs a sharing server that announces itself on this
// host: a client here does not talk to it, whereas the owner's own server
// is used as before.
TEST(Stranger, AServerOfAnotherUserIsNotTalkedTo)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    }
    Host stranger({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SHARE_HOST, "--serial",
                   "5A5A0044"});
    const uint16_t strangerPort = stranger.Ready();
    ASSERT_NE(strangerPort, 0);
    aStreamRef stream = nullptr;
    // The refusal must come back as aErrPermission and leave stream null.
    EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), strangerPort, &stream), aErrPermission);
    EXPECT_EQ(stream, nullptr);
    aLinkRef link = aLink_CreateClient(htonl(INADDR_LOOPBACK), strangerPort, 0);
    EXPECT_EQ(link, 0u);
    aLink_Destroy(&link);

    // The owner's own server, run without setpriv, must still accept a stream client.
    Host own({SHARE_HOST, "--serial", "5A5A0045"});
    const uint16_t ownPort = own.Ready();
    ASSERT_NE(ownPort, 0);
    ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), ownPort, &stream), aErrNone);
    aStream_Destroy(&stream);
}
