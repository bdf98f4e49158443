// Runs a boot-ROM simulator (tools/lpcisp_sim, tools/imxsdp_sim) as a child
// process: its first output line names the pseudo-terminal, later lines are
// events. Every wait is bounded; the child is ended when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& argv, int startTimeoutMs = 5000)
    {
        int out[2];
        int in[2];
        // If a pipe cannot be made, pid_ stays -1 and pty_ stays empty, so ok() is false.
        if (pipe(out) != 0 || pipe(in) != 0) {
            return;
        }
        pid_ = fork();
        // In the child, stdin and stdout become the pipe ends, and then all four original
        // descriptors are closed.
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> args;
            // execv needs mutable char pointers, so argv is copied; the copy lives until execv
            // replaces the process.
            std::vector<std::string> copy = argv;
            for (std::string& a : copy) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the atexit handlers and stream buffers
            // copied from the parent.
            _exit(127);
        }
        // The parent closes the child's ends, so its read sees end of file once the child exits.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        // The first line also lands in events_, so a later sawEventStarting("PTY") would find it.
        const std::string first = nextLine(startTimeoutMs);
        if (first.rfind("PTY ", 0) == 0) {
            // Everything after "PTY " is the path. Without that line pty_ stays empty and ok() is
            // false.
            pty_ = first.substr(4);
        }
    }
    ~SimProcess()
    {
        if (toChild_ >= 0) {
            close(toChild_);
        }
        if (pid_ > 0) {
            // Closing its input ends it; a bounded wait, then a kill.
            for (int i = 0; i < 200; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid_ > 0) {
                // SIGKILL, then a blocking waitpid to reap the child.
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (fromChild_ >= 0) {
            close(fromChild_);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // ok() depends only on having read a PTY path.
    bool ok() const { return !pty_.empty(); }
    const std::string& pty() const { return pty_; }

    // The next event line, "" when none came within timeoutMs.
    std::string nextLine(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // A complete buffered line is returned before the deadline is checked, so a zero or
            // spent timeout still yields lines already read.
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                events_.push_back(line);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || fromChild_ < 0) {
                return "";
            }
            pollfd p{fromChild_, POLLIN, 0};
            // A poll time-out or interruption loops back to recheck the deadline.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = read(fromChild_, buffer, sizeof buffer);
            // End of file or a read error closes the pipe. From then on only lines already
            // buffered come back.
            if (n <= 0) {
                close(fromChild_);
                fromChild_ = -1;
                continue;
            }
            // Bytes after the last newline wait in pending_ for the rest of their line; an
            // unterminated last line is never returned.
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Every event seen so far, and those that arrive within timeoutMs.
    std::vector<std::string> events(int timeoutMs = 50)
    {
        // Each line gets its own timeoutMs, so the drain stops only after a silence of that
        // length.
        while (!nextLine(timeoutMs).empty()) {
        }
        return events_;
    }
    // True once an event starting with prefix has been seen; waits for it at
    // most timeoutMs.
    bool sawEventStarting(const std::string& prefix, int timeoutMs = 50)
    {
        auto matches = [&](const std::string& e) { return e.rfind(prefix, 0) == 0; };
        // An event already seen matches at once, without any wait.
        for (const std::string& e : events_) {
            if (matches(e)) {
                return true;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            // The remaining time shrinks each round. At zero, nextLine still hands out lines
            // already buffered.
            const std::string line = nextLine(left > 0 ? static_cast<int>(left) : 0);
            if (line.empty()) {
                return false;
            }
            if (matches(line)) {
                return true;
            }
        }
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pty_;
    // Bytes read from the child that are not yet split into lines.
    std::string pending_;
    // Every line nextLine has returned, including the PTY line.
    std::vector<std::string> events_;
};
