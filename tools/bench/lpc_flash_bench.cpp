// LPC recovery flashing speed: writes a 256 KiB image through the recovery
// flow into the LPC boot-ROM simulator, which paces its bytes at the line's
// byte time, and prints the achieved data rate beside the bound that the
// uuencoded lines set at that rate (45 data bytes per 63 characters of 10
// bits). Asserts nothing.
//
//   lpc_flash_bench PATH-TO-lpcisp_sim [KIB] [RATE]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BirdFile.h"
#include "Log.h"
#include "LpcRecovery.h"
#include "NXPSerialClass.h"
#include "birdgen.h"

namespace {

// Only failures are shown.
class QuietEvents final : public EventSink {
public:
    // Each message of a failed event's failure record goes to stderr; other event kinds, and
    // failures without a record, are dropped, so stdout carries only the figures.
    void Emit(const Event& event) override
    {
        if (event.kind == Event::Kind::Failed && event.failure != nullptr) {
            for (const std::string& text : event.failure->messages) {
                fprintf(stderr, "%s\n", text.c_str());
            }
        }
    }
};

constexpr double kBitsPerCharacter = 10.0; // start, 8 data, stop
constexpr double kCharactersPerLine = 63.0; // length character, 60 characters, CR LF

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: lpc_flash_bench PATH-TO-lpcisp_sim [KIB] [RATE]\n");
        return 2;
    }
    // Defaults are 256 KiB and 115200 baud.
    const size_t kib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 256;
    const uint32_t rate = argc > 3 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 115200;

    int toSim[2];
    int fromSim[2];
    if (pipe(toSim) != 0 || pipe(fromSim) != 0) {
        return 1;
    }
    // The child reads its stdin from toSim and writes its stdout to fromSim, then runs the
    // simulator with --pace; exit status 127 means the exec failed.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toSim[0], STDIN_FILENO);
        dup2(fromSim[1], STDOUT_FILENO);
        close(toSim[1]);
        close(fromSim[0]);
        execl(argv[1], argv[1], "--pace", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copies of the child's ends so that closing toSim[1] later gives the
    // simulator end of input.
    close(toSim[0]);
    close(fromSim[1]);
    std::string first;
    char c = 0;
    pollfd p{fromSim[0], POLLIN, 0};
    // Reads the simulator's first line one byte at a time, waiting up to 5 s for each byte; a
    // timeout, error or end of input ends the line early.
    while (poll(&p, 1, 5000) > 0 && read(fromSim[0], &c, 1) == 1 && c != '\n') {
        first += c;
    }
    // The line must start with "PTY "; the rest is the port path handed to both recovery calls.
    if (first.rfind("PTY ", 0) != 0) {
        fprintf(stderr, "simulator did not start\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    const std::string port = first.substr(4);

    birdgen::File f;
    f.blocks.push_back(birdgen::firmware(0, birdgen::pattern(kib * 1024, 1)));
    const birdgen::Bytes bytes = birdgen::build(f);
    BirdFile file;
    file.LoadFromMemory(bytes.data(), bytes.size());
    QuietEvents events;
    uint32_t words[4] = {0, 0, 0, 0};

    // The variable's value is parsed with base 0, so a 0x prefix is accepted.
    if (getenv("LPC_BENCH_LOG") != nullptr) {
        Log::SetOutput(stderr);
        Log::SetTimestamped(true);
        Log::ActivatePackage(static_cast<unsigned>(strtoul(getenv("LPC_BENCH_LOG"), nullptr, 0)));
    }
    // The fingerprint is read before t0, so only the recovery is timed; a zero return from
    // _recover_firmware_lpc counts as success, and it is skipped if the fingerprint failed.
    bool ok = _get_fingerprint_lpc(port, rate, words);
    const auto t0 = std::chrono::steady_clock::now();
    ok = ok && !_recover_firmware_lpc(file, port, rate, rate, events);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    close(toSim[1]);
    // Waits up to 100 × 20 ms = 2 s for the simulator to exit on its own, then kills and reaps it.
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!ok) {
        fprintf(stderr, "flashing failed\n");
        return 1;
    }
    const double image = static_cast<double>(kib * 1024);
    // Example, if MAX_BYTES_PER_LINE is 45 at 115200 baud: 11520 characters/s × 45 / 63 ≈ 8229
    // bytes/s.
    const double bound = rate / kBitsPerCharacter * NXPSerialClass::MAX_BYTES_PER_LINE / kCharactersPerLine;
    // The time also covers unlock, erase, copy and start, so this rate stays below the bound.
    const double achieved = image / seconds;
    printf("LPC flashing: %zu KiB at %u baud in %.2f s (unlock, erase, write, copy, start)\n", kib, rate, seconds);
    printf("achieved data rate:      %8.0f bytes/s\n", achieved);
    printf("uuencoded line bound:    %8.0f bytes/s\n", bound);
    printf("ratio:                   %8.1f %%\n", 100.0 * achieved / bound);
    return 0;
}
