// imxsdp_sim: an i.MX RT boot ROM speaking the serial download protocol on a
// pseudo-terminal, for tests of the recovery client.
//
//   imxsdp_sim [--uid HEX64] [--fault F]... [--on-start COMMAND] [--hid-gadget]
//
// With --hid-gadget the boot ROM is a USB HID gadget on this machine's USB
// device controller instead (root, configfs and usb_f_hid); it prints
// "HID <gadget name>" first and leaves the bus when it jumps.
//
// Prints "PTY <slave path>" first; then "LOADED <address> <size>" per
// completed WRITE_FILE, "STARTED <address>" after JUMP_ADDRESS (then runs
// COMMAND with /bin/sh, the hand-over to whatever the loader becomes) and
// "VANISHED". Ends when standard input closes or on SIGTERM.
// Faults: silence, garbage, abort (answers during a transfer), bad-status,
// chatter (sends bytes without pause, bounded to 30 s), vanish:K (the port
// disappears after K data bytes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ImxBootRom.h"
#include "ImxGadgetBootRom.h"

namespace {

// Gap after which an unfinished command in the buffer counts as stale: 10 bytes of a command
// followed by 150 ms of quiet are thrown away before the next bytes are added.
constexpr std::chrono::milliseconds kStaleInput{100};

// Set from the SIGTERM handler; both main loops test it on every turn, so their poll timeouts
// bound how long a stop takes to be seen.
volatile sig_atomic_t gStop = 0;
void OnSignal(int)
{
    gStop = 1;
}

// Keeps writing until all n bytes are out; on an error or a zero-length write it returns quietly
// and the rest is lost.
void WriteAll(int fd, const uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, p + done, n - done);
        if (w <= 0) {
            return;
        }
        done += static_cast<size_t>(w);
    }
}

// Appends v least significant byte first: 0x01020304 becomes 04 03 02 01.
void PutLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Runs the boot ROM as a USB gadget instead of on a pseudo-terminal; standard input closing and
// SIGTERM end it as they end main's loop. Returns 1 when the gadget cannot start.
int RunHidGadget(uint64_t uid, const imxsim::Faults& faults, const std::string& onStart)
{
    pid_t handOver = -1;
    const std::string name = "imxrom" + std::to_string(getpid());
    // The jump callback captures this by reference because it needs the gadget to unplug it; it is
    // filled in right after construction, before Start.
    imxsim::GadgetBootRom* self = nullptr;
    imxsim::GadgetBootRom rom(name, uid, faults, [&](uint32_t address) {
        printf("STARTED %u\n", address);
        fflush(stdout);
        self->Unplug();
        if (!onStart.empty()) {
            // The child replaces itself with /bin/sh running the command, exiting with 127 if exec
            // fails; the parent keeps the pid so it can end the command when it stops.
            handOver = fork();
            if (handOver == 0) {
                execl("/bin/sh", "sh", "-c", onStart.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
        }
    });
    self = &rom;
    std::string error;
    if (!rom.Start(error)) {
        fprintf(stderr, "imxsdp_sim: %s\n", error.c_str());
        return 1;
    }
    printf("HID %s\n", name.c_str());
    fflush(stdout);
    while (!gStop) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // Only standard input is watched here; a read of 0 (end of file) or an error ends the
        // loop.
        if (poll(&in, 1, 200) > 0) {
            char ignored[64];
            if (read(STDIN_FILENO, ignored, sizeof ignored) <= 0) {
                break;
            }
        }
    }
    // Ends the hand-over command, if one was started, and reaps it so no zombie is left.
    if (handOver > 0) {
        kill(handOver, SIGTERM);
        waitpid(handOver, nullptr, 0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Default unique ID, replaced by --uid, which is read as hexadecimal.
    uint64_t uid = 0x0123456789ABCDEFull;
    imxsim::Faults faults;
    bool chatter = false;
    // Zero means the port never vanishes, so vanish:0 turns the fault off.
    uint64_t vanishAfter = 0;
    std::string onStart;
    bool hidGadget = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hid-gadget") {
            hidGadget = true;
        } else if (a == "--uid" && i + 1 < argc) {
            uid = strtoull(argv[++i], nullptr, 16);
        } else if (a == "--on-start" && i + 1 < argc) {
            onStart = argv[++i];
        } else if (a == "--fault" && i + 1 < argc) {
            const std::string f = argv[++i];
            if (f == "silence") {
                faults.silence = true;
            } else if (f == "garbage") {
                faults.garbage = true;
            } else if (f == "abort") {
                faults.abortWrite = true;
            } else if (f == "bad-status") {
                faults.badStatus = true;
            } else if (f == "chatter") {
                chatter = true;
            } else if (f.rfind("vanish:", 0) == 0) {
                vanishAfter = strtoull(f.c_str() + 7, nullptr, 10);
            } else {
                fprintf(stderr, "unknown fault %s\n", f.c_str());
                return 2;
            }
        } else {
            fprintf(stderr, "usage: imxsdp_sim [--uid HEX64] [--fault F]... [--on-start COMMAND] [--hid-gadget]\n");
            return 2;
        }
    }
    // SIGPIPE is ignored so a write to a gone peer fails with an error instead of killing the
    // process.
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    if (hidGadget) {
        return RunHidGadget(uid, faults, onStart);
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("pty");
        return 1;
    }
    const char* slavePath = ptsname(master);
    // This process holds the slave open, so reads on the master do not fail with a hang-up while
    // no client has the port open; raw mode passes every byte through unchanged, with no echo or
    // line-ending translation.
    const int slave = open(slavePath, O_RDWR | O_NOCTTY);
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        perror("slave");
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    printf("PTY %s\n", slavePath);
    fflush(stdout);

    pid_t handOver = -1;
    imxsim::BootRom rom(
        uid, faults,
        [&](uint32_t security, uint32_t word) {
            // Each status reply is 8 bytes: the security word, then the answer word, both
            // little-endian.
            std::vector<uint8_t> out;
            PutLe32(out, security);
            PutLe32(out, word);
            WriteAll(master, out.data(), out.size());
        },
        [&](const std::vector<uint8_t>& junk) { WriteAll(master, junk.data(), junk.size()); },
        [&](uint32_t address) {
            printf("STARTED %u\n", address);
            fflush(stdout);
            if (!onStart.empty()) {
                handOver = fork();
                if (handOver == 0) {
                    execl("/bin/sh", "sh", "-c", onStart.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
            }
        });

    std::vector<uint8_t> pending;
    auto lastInput = std::chrono::steady_clock::now();
    uint64_t dataBytes = 0;
    size_t loadedSeen = 0;
    // Chatter stops 30 s after start even though the fault stays set.
    const auto chatterEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gStop) {
        pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // With chatter, a 1 ms timeout sends a 64-byte burst about every millisecond whether or
        // not the client writes anything.
        const int timeout = chatter ? 1 : 200;
        // A poll interrupted by SIGTERM fails; continuing lets the loop condition see gStop.
        if (poll(fds, 2, timeout) < 0) {
            continue;
        }
        if (chatter && std::chrono::steady_clock::now() < chatterEnd) {
            const uint8_t noise[64] = {0x55};
            WriteAll(master, noise, sizeof noise);
        }
        // Any event on standard input, hang-up included, leads to a read; 0 or an error there ends
        // the simulator.
        if (fds[1].revents != 0) {
            char ignored[64];
            if (read(STDIN_FILENO, ignored, sizeof ignored) <= 0) {
                break;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        uint8_t buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        // A partial command followed by a pause is line noise (a client that
        // probed the port with another protocol first): drop it.
        const auto now = std::chrono::steady_clock::now();
        // Not while data is due, so a transfer that pauses longer than 100 ms keeps its bytes.
        if (!rom.wantsData() && !pending.empty() && now - lastInput > kStaleInput) {
            pending.clear();
        }
        lastInput = now;
        pending.insert(pending.end(), buffer, buffer + n);
        // Bytes are consumed in order: while the ROM wants data the whole buffer goes to it;
        // otherwise one command of kCommandSize bytes is taken at a time, and a shorter tail waits
        // for the next read.
        while (!pending.empty()) {
            if (rom.wantsData()) {
                const size_t before = pending.size();
                rom.data(pending.data(), pending.size());
                // dataBytes counts whole buffers, so with vanish:1000 and a 4096-byte read the
                // port disappears after 4096 bytes.
                dataBytes += before;
                pending.clear();
                if (vanishAfter != 0 && dataBytes >= vanishAfter) {
                    printf("VANISHED\n");
                    fflush(stdout);
                    // Closing both ends makes the port disappear for the client at once.
                    close(master);
                    close(slave);
                    return 0;
                }
                continue;
            }
            if (pending.size() < imxsim::kCommandSize) {
                break;
            }
            rom.command(pending.data());
            pending.erase(pending.begin(), pending.begin() + imxsim::kCommandSize);
        }
        // A change in the count of loaded images means a WRITE_FILE finished; the most recent one
        // is printed.
        if (rom.loaded().size() != loadedSeen) {
            loadedSeen = rom.loaded().size();
            const auto& [address, image] = *rom.lastLoaded();
            printf("LOADED %u %zu\n", address, image.size());
            fflush(stdout);
        }
    }
    if (handOver > 0) {
        kill(handOver, SIGTERM);
        waitpid(handOver, nullptr, 0);
    }
    close(master);
    close(slave);
    return 0;
}
