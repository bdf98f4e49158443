// Runs the updater binary (UPDATER_BINARY, defined by the test target) in a
// child process and captures what it prints. Bounded by the child deadline
// of PtyCapture.h.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "PtyCapture.h"

namespace fvtest {

struct RunResult {
    std::string out;
    std::string err;
    int code = -1;
    bool timedOut = false;
};

// Runs program with args (after the program name); prepare (if any) runs in
// the child before exec. Standard output goes to a pipe or to a
// pseudo-terminal.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::function<void()>& prepare = nullptr, Stdout stdoutKind = Stdout::Pipe,
                            int timeoutMs = kDefaultChildTimeoutMs)
{
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    ChildOutput output = RunChild(
        [&] {
            std::vector<char*> argv;
            for (std::string& s : storage) {
                argv.push_back(s.data());
            }
            argv.push_back(nullptr);
            if (prepare) {
                prepare();
            }
            execv(storage[0].c_str(), argv.data());
            _exit(127);
        },
        stdoutKind, Stderr::Separate, timeoutMs);
    return {output.out, output.err, output.exitCode, output.timedOut};
}

// The updater binary of this build.
inline RunResult RunUpdater(const std::vector<std::string>& args, const std::function<void()>& prepare = nullptr,
                            Stdout stdoutKind = Stdout::Pipe, int timeoutMs = kDefaultChildTimeoutMs)
{
    return RunProgram(UPDATER_BINARY, args, prepare, stdoutKind, timeoutMs);
}

} // namespace fvtest
