// Runs code or a program in a child process and captures what it writes,
// with standard output either on the slave side of a fresh pseudo-terminal
// (raw mode, so bytes arrive untranslated) or on a pipe. Every read is
// bounded by a deadline; a child still running then is killed.
//
// Header-only test support; POSIX (forkpty needs -lutil on older glibc).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace fvtest {

struct ChildOutput {
    std::string out;     // standard output (also standard error when merged)
    std::string err;     // standard error, unless merged
    int exitCode = -1;   // exit status, or -1 when the child did not exit normally
    bool timedOut = false;
};

enum class Stdout {
    Terminal, // the slave of a new pseudo-terminal
    Pipe,     // a pipe: not a terminal
};

enum class Stderr {
    Separate, // its own pipe
    Merged,   // the same destination as standard output
};

constexpr int kDefaultChildTimeoutMs = 20000;

namespace detail {

inline void closeFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reads every fd until each reports end of data (0, or EIO from a pty master
// whose slave is closed) or the deadline passes. False on time-out.
inline bool drain(std::vector<int> fds, std::vector<std::string*> sinks, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<bool> open(fds.size(), true);
    size_t remaining = fds.size();
    char buffer[4096];
    while (remaining > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::vector<pollfd> polls;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (open[i]) {
                polls.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        int ready = poll(polls.data(), polls.size(), int(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false; // time-out or poll failure
        }
        for (size_t p = 0; p < polls.size(); ++p) {
            if (polls[p].revents == 0) {
                continue;
            }
            ssize_t n = read(polls[p].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[index[p]]->append(buffer, size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                open[index[p]] = false;
                --remaining;
            }
        }
    }
    return true;
}

inline void reap(pid_t pid, bool kill_, ChildOutput& result)
{
    if (kill_) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace detail

// Runs child() in a forked process, then _exit(0) (child may exit or exec
// itself). Buffered stdio of the caller is flushed first, so nothing is
// written twice.
inline ChildOutput RunChild(const std::function<void()>& child, Stdout stdoutKind, Stderr stderrKind,
                            int timeoutMs = kDefaultChildTimeoutMs)
{
    ChildOutput result;
    int errPipe[2] = {-1, -1};
    if (stderrKind == Stderr::Separate && pipe(errPipe) != 0) {
        return result;
    }
    fflush(nullptr);

    int outFd = -1;
    pid_t pid = -1;
    if (stdoutKind == Stdout::Terminal) {
        termios raw{};
        cfmakeraw(&raw);
        pid = forkpty(&outFd, nullptr, &raw, nullptr);
    } else {
        int outPipe[2];
        if (pipe(outPipe) != 0) {
            detail::closeFd(errPipe[0]);
            detail::closeFd(errPipe[1]);
            return result;
        }
        pid = fork();
        if (pid == 0) {
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(outPipe[1], STDERR_FILENO);
            close(outPipe[0]);
            close(outPipe[1]);
            int devNull = open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                close(devNull);
            }
        } else {
            close(outPipe[1]);
            outFd = outPipe[0];
        }
    }
    if (pid < 0) {
        detail::closeFd(outFd);
        detail::closeFd(errPipe[0]);
        detail::closeFd(errPipe[1]);
        return result;
    }
    if (pid == 0) {
        if (stderrKind == Stderr::Separate) {
            dup2(errPipe[1], STDERR_FILENO);
            close(errPipe[0]);
            close(errPipe[1]);
        } else {
            dup2(STDOUT_FILENO, STDERR_FILENO);
        }
        child();
        fflush(nullptr);
        _exit(0);
    }

    detail::closeFd(errPipe[1]);
    std::vector<int> fds{outFd};
    std::vector<std::string*> sinks{&result.out};
    if (errPipe[0] >= 0) {
        fds.push_back(errPipe[0]);
        sinks.push_back(&result.err);
    }
    result.timedOut = !detail::drain(fds, sinks, timeoutMs);
    detail::closeFd(outFd);
    detail::closeFd(errPipe[0]);
    detail::reap(pid, result.timedOut, result);
    return result;
}

// Runs fn with standard output on a pseudo-terminal; standard error is
// captured separately.
inline ChildOutput RunOnPty(const std::function<void()>& fn, int timeoutMs = kDefaultChildTimeoutMs)
{
    return RunChild(fn, Stdout::Terminal, Stderr::Separate, timeoutMs);
}

// Runs fn with standard output redirected to a pipe.
inline ChildOutput RunRedirected(const std::function<void()>& fn, Stderr stderrKind = Stderr::Separate,
                                 int timeoutMs = kDefaultChildTimeoutMs)
{
    return RunChild(fn, Stdout::Pipe, stderrKind, timeoutMs);
}

} // namespace fvtest
