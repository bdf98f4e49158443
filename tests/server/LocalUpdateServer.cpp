/*
 * Runs the Python update-server script as a child process and talks to it over two pipes. Test
 * commands go to its stdin one line each, and replies come back from its stdout as lines ending
 * with "done" or starting with "error". The constructor waits for a "PORT n" line, from which
 * url() builds addresses. readLine keeps any bytes past a line in pending_ for the next call.
 * shutdown closes stdin to stop the child, drains stdout until it closes or a deadline passes, and
 * kills the child if it has not exited. MakeBird runs the same script once to completion.
 */
#include "LocalUpdateServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace {

// Bounds for the first line, for each command's reply, and for the child's exit after its input is
// closed.
constexpr int kStartTimeoutMs = 15000;
constexpr int kReplyTimeoutMs = 10000;
constexpr int kExitTimeoutMs = 5000;
constexpr size_t kReadChunk = 4096;

// Owns both ends of a pipe and closes any end not released. O_CLOEXEC keeps the ends out of later
// spawned programs, while dup2 in the child creates stdin/stdout copies without that flag.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~Pipe()
    {
        for (int f : fd) {
            if (f >= 0) close(f);
        }
    }
    // Hands one end to the caller, who must close it. The destructor then leaves it alone.
    int release(int end)
    {
        int f = fd[end];
        fd[end] = -1;
        return f;
    }
};

// Runs argv to completion; its exit status, or -1.
int runToEnd(std::vector<std::string> args)
{
    // args is taken by value, so data() yields the mutable char* that argv needs. The array must
    // end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH for argv[0]. A failed spawn is reported as -1, the same as an
    // abnormal exit.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // Retries after EINTR, so a signal cannot end the wait early.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

LocalUpdateServer::LocalUpdateServer(const Options& options)
{
    Pipe input;
    Pipe output;
    // stallSeconds goes through std::to_string, for example 30 becomes "30.000000".
    std::vector<std::string> args = {FV_PYTHON3, FV_UPDATE_SERVER_SCRIPT, "serve", "--root", options.root,
                                     "--stall-seconds", std::to_string(options.stallSeconds)};
    for (const auto& fault : options.faults) {
        args.push_back("--fault");
        args.push_back(fault);
    }
    if (!options.tlsCert.empty()) {
        // TLS arguments are added only when a certificate is given.
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is the read end of input and its stdout the write end of output.
    posix_spawn_file_actions_adddup2(&actions, input.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.fd[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start the update server");
    }
    // Only these two ends outlive the Pipe objects. The child therefore sees end of input once
    // toServer_ closes, and fromServer_ reaches end of file when the child exits.
    toServer_ = input.release(1);
    fromServer_ = output.release(0);
    signal(SIGPIPE, SIG_IGN); // a dead server must fail a write, not end the test

    std::string first;
    try {
        // A time-out or early exit throws here. shutdown reaps the child first, because the
        // destructor does not run for a constructor that throws.
        first = readLine(kStartTimeoutMs);
    } catch (...) {
        shutdown();
        throw;
    }
    // Any other first line, such as a start-up error, ends up in the exception text.
    if (first.rfind("PORT ", 0) != 0) {
        shutdown();
        throw std::runtime_error("the update server did not start: " + first);
    }
    // Parses the number after "PORT ", for example "PORT 43117" gives 43117. stoul throws if no
    // number follows.
    port_ = unsigned(std::stoul(first.substr(5)));
}

LocalUpdateServer::~LocalUpdateServer()
{
    shutdown();
}

// Each step sets its handle to -1, so a second call does nothing.
void LocalUpdateServer::shutdown()
{
    if (toServer_ >= 0) {
        close(toServer_); // end of input: the server shuts down
        toServer_ = -1;
    }
    if (fromServer_ >= 0) {
        // Its output closes when it exits.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
        char buffer[kReadChunk];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fromServer_, POLLIN, 0};
            // Output is read and discarded until poll times out or read reports end of file.
            if (poll(&p, 1, int(left.count())) <= 0) break;
            if (read(fromServer_, buffer, sizeof buffer) <= 0) break;
        }
        close(fromServer_);
        fromServer_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. Only then is it killed and
        // waited for, so the child is reaped either way.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}

std::string LocalUpdateServer::url(const std::string& scheme, const std::string& host) const
{
    return scheme + "://" + host + ":" + std::to_string(port_) + "/cgi/u";
}

// Returns the next line without its \n, taking it from pending_ before reading more. The deadline
// covers the whole call, not each poll.
std::string LocalUpdateServer::readLine(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the update server did not answer");
        }
        pollfd p{fromServer_, POLLIN, 0};
        // After EINTR, revents stays 0 and the loop recomputes the time left.
        if (poll(&p, 1, int(left.count())) < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed");
        }
        // POLLHUP and POLLERR also set revents. The read then returns 0 or -1 and ends in an
        // exception.
        if (p.revents != 0) {
            char buffer[kReadChunk];
            ssize_t n = read(fromServer_, buffer, sizeof buffer);
            if (n <= 0) {
                throw std::runtime_error("the update server ended");
            }
            pending_.append(buffer, size_t(n));
        }
    }
}

// Writes one command line, then collects reply lines up to "done". Earlier lines go to lines when
// it is given, and a line starting with "error" throws. Because SIGPIPE is ignored, a write to a
// dead child comes back short and throws too.
std::string LocalUpdateServer::command(const std::string& line, std::vector<std::string>* lines)
{
    std::string text = line + "\n";
    if (write(toServer_, text.data(), text.size()) != ssize_t(text.size())) {
        throw std::runtime_error("cannot reach the update server");
    }
    for (;;) {
        std::string reply = readLine(kReplyTimeoutMs);
        if (reply == "done") {
            return reply;
        }
        if (reply.rfind("error", 0) == 0) {
            throw std::runtime_error("update server: " + reply);
        }
        if (lines != nullptr) {
            lines->push_back(reply);
        }
    }
}

void LocalUpdateServer::setFault(const std::string& op, const std::string& mode)
{
    command("fault " + op + " " + mode);
}

void LocalUpdateServer::clear()
{
    command("clear");
}

std::vector<std::string> LocalUpdateServer::requests()
{
    std::vector<std::string> lines;
    command("requests", &lines);
    if (!lines.empty()) {
        lines.erase(lines.begin()); // "requests N"
    }
    return lines;
}

void LocalUpdateServer::MakeBird(const std::string& path, unsigned build, const std::string& version,
                                 unsigned serial, size_t firmwareBytes, unsigned seed)
{
    char serialText[9];
    // Eight uppercase hex digits plus the terminator fill serialText[9], for example 0x1A2B gives
    // "00001A2B".
    snprintf(serialText, sizeof serialText, "%08X", serial);
    int rc = runToEnd({FV_PYTHON3, FV_UPDATE_SERVER_SCRIPT, "make-bird", path, "--build", std::to_string(build),
                       "--version", version, "--serial", serialText, "--firmware-bytes",
                       std::to_string(firmwareBytes), "--seed", std::to_string(seed)});
    if (rc != 0) {
        throw std::runtime_error("make-bird failed for " + path);
    }
}
