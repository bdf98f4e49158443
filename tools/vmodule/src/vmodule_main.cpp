// vmodule: virtual Ferrovane modules for trying the updater without hardware.
// Options, module set-up and the wait for the end live here; the module
// logic and the transports are in the vmodule library.
#include <array>
#include "vmodule/Faults.h"
#include "vmodule/PacketLog.h"
#include "vmodule/State.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

#include "usbmock/Testbed.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so the command gets vmodule's environment.
extern char** environ;

namespace {

using namespace vmodule;

// Exit status for bad options and for any start-up failure, since both go through Fail.
constexpr int kUsageError = 2;

// Module options attach to the most recent transport option, which main enforces through
// current().
const char kUsage[] =
    "Usage: vmodule [OPTIONS] [-- COMMAND [ARGUMENT...]]\n"
    "Starts virtual Ferrovane modules. With a COMMAND, runs it while the modules\n"
    "are up and exits with its status; otherwise runs until interrupted.\n"
    "\n"
    "Each transport option starts a module; the module options after it apply to it:\n"
    "  --tcp ADDRESS:PORT     over TCP (PORT 0 picks a free port)\n"
    "  --usb                  on the emulated USB bus (run under umockdev-wrapper)\n"
    "  --gadget               as a USB gadget through the kernel (configfs and\n"
    "                         FunctionFS on a device controller; root)\n"
    "  --serial-pty [PATH]    on a pseudo-terminal, COBS-framed (PATH: a link to it)\n"
    "Module options:\n"
    "  --state FILE           identity and memory kept in FILE (read when it exists)\n"
    "  --serial HEX           serial number (default 40F5849A)\n"
    "  --model N              model number (default 19)\n"
    "  --address N            module address, even (default 2)\n"
    "  --build N              firmware build (default 5000)\n"
    "  --version X.Y.Z        firmware version (default 2.12.0)\n"
    "  --next-build N         build after an upgrade (default: build + 1)\n"
    "  --next-version X.Y.Z   version after an upgrade (default: unchanged)\n"
    "  --name TEXT            module name (at most 32 bytes)\n"
    "  --write-block N        write block size offered to the host (default 256)\n"
    "  --fingerprint W0,W1,W2,W3  processor identifier (hex words) answered as\n"
    "                         system option 39, subindex j giving word 3 - j\n"
    "  --bus-module ADDRESS:SERIAL:MODEL[:BUILD[:VERSION]]\n"
    "                         a module on this module's I2C bus (makes it a router)\n"
    "  --fault LIST           faults, comma-separated:\n"
    "                           drop-every=N data-count=once|always bad-sum\n"
    "                           prepare-status=S write-status=S no-load-reply\n"
    "                           no-link-drop unplug-after=N default-serial slow=MS\n"
    "                           garbage-every=N odd-address-every=N stall-every=N busy\n"
    "                           other-identity ack-every-probe\n"
    "General options:\n"
    "  --discovery IFADDRESS  answer direct-Ethernet discovery (232.2.2.2:9888) on\n"
    "                         the interface with this IPv4 address\n"
    "  --heartbeat MS         interval of the modules' heartbeats (0: none; 1000)\n"
    "  --quiet MS             how long a restart keeps a module away (500)\n"
    "  --log                  show every packet in both directions on standard error\n"
    "  -h, --help             this text\n";

// Selects which transport main builds for a module; the switch in main has one case for each
// value.
enum class Kind { Tcp, Usb, Serial, Gadget };

// Collected for each transport option while parsing. Nothing is started until every option has
// been read, so a parse error leaves nothing running.
struct ModuleOptions {
    Kind kind = Kind::Tcp;
    std::string endpoint; // ADDRESS:PORT or the pty link path
    std::string statePath;
    // Identity changes are kept as closures and applied in option order after the state file is
    // read, so command-line values override the file.
    std::vector<std::function<bool(ModuleState&, std::string&)>> edits;
    Faults faults;
    // Filled by --bus-module and handed to AddBusModule once the core exists.
    std::vector<ModuleState> bus;
};

// endpoint stays empty for --usb and --gadget, and for --serial-pty without a PATH.
ModuleOptions NewModule(Kind kind, std::string endpoint = {})
{
    ModuleOptions options;
    options.kind = kind;
    options.endpoint = std::move(endpoint);
    return options;
}

bool ParseUnsigned(const std::string& text, unsigned long long limit, unsigned long long& out, int base = 0)
{
    // strtoull would accept a leading minus and wrap it, so '-' is refused up front; empty text is
    // refused too. With base 0, 0x and leading-zero prefixes select hex and octal.
    if (text.empty() || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, base);
    // Success needs no range error, the whole text consumed and a value within limit; out is
    // written even when this returns false.
    return errno == 0 && end != nullptr && *end == '\0' && out <= limit;
}

bool ParseVersion(const std::string& text, uint32_t& out)
{
    unsigned major = 0, minor = 0, patch = 0;
    char tail = 0;
    // A match of %c means trailing text, so 1.2.3x gives 4 and is refused, and 1.2 gives 2 and is
    // refused as well.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 255 || minor > 255 ||
        patch > 255) {
        return false;
    }
    out = PackVersion(major, minor, patch);
    return true;
}

// Prints the message on standard error and returns kUsageError for main to pass back.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "vmodule: %s\n", message.c_str());
    return kUsageError;
}

// SIGINT and SIGTERM end vmodule; they are blocked in every thread from the
// start and taken with sigwait, so one that arrives early is not lost.
sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs the command through a PATH search, waits for it and turns the way it ended into an exit
// status.
int RunCommand(const std::vector<std::string>& command)
{
    // The pointers point into command's strings, which outlive the spawn. The const_cast only
    // matches the char* signature, and the array ends with a null entry.
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // The command gets the signal mask vmodule started with.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The flag makes the empty mask take effect; without it the child would inherit SIGINT and
    // SIGTERM blocked from main.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "vmodule: cannot run %s\n", argv[0]);
        // 127 is the shell's status for a command that cannot be run.
        return 127;
    }
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A command killed by a signal gives 128 plus the signal number, as shells report it; for
    // example, SIGTERM (15) gives 143.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before anything else runs, so threads started later inherit the mask and only the
    // sigwait below takes these signals.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::vector<ModuleOptions> modules;
    std::string discoveryInterface;
    long heartbeatMs = 1000;
    long quietMs = 500;
    bool verbose = false;
    std::vector<std::string> command;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument as the option's value and advances i past it; returns false when
        // the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        // Points to the most recently added module, or is null before any transport option.
        auto current = [&]() -> ModuleOptions* { return modules.empty() ? nullptr : &modules.back(); };
        std::string text;
        unsigned long long n = 0;
        if (option == "--") {
            // Everything after -- is the command, taken verbatim even if it looks like an option.
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--log") {
            verbose = true;
            continue;
        }
        if (option == "--usb") {
            modules.push_back(NewModule(Kind::Usb));
            continue;
        }
        if (option == "--gadget") {
            modules.push_back(NewModule(Kind::Gadget));
            continue;
        }
        if (option == "--serial-pty") {
            modules.push_back(NewModule(Kind::Serial));
            // PATH is optional and is taken only when the next argument does not start with '-',
            // so --serial-pty --state f leaves the link path empty.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                modules.back().endpoint = argv[++i];
            }
            continue;
        }
        // Every option below takes one value. The value is taken before the option is recognised,
        // and the message depends only on whether the token starts with "--".
        if (!value(text)) {
            return Fail(option + (option.rfind("--", 0) == 0 ? " needs a value" : ": unknown option") + "\n" +
                        "Try vmodule -h");
        }
        if (option == "--tcp") {
            modules.push_back(NewModule(Kind::Tcp, text));
            continue;
        }
        if (option == "--discovery") {
            discoveryInterface = text;
            continue;
        }
        if (option == "--heartbeat" || option == "--quiet") {
            // Decimal only, and at most 600000 ms, which is ten minutes.
            if (!ParseUnsigned(text, 600000, n, 10)) {
                return Fail(option + ": milliseconds 0 to 600000");
            }
            (option == "--heartbeat" ? heartbeatMs : quietMs) = static_cast<long>(n);
            continue;
        }
        // The rest are module options and need a transport option before them.
        ModuleOptions* module = current();
        if (module == nullptr) {
            return Fail(option + " comes after --tcp, --usb, --gadget or --serial-pty");
        }
        // Queued edits run only after the state is loaded, so their values are checked here, while
        // parsing.
        auto edit = [&](std::function<bool(ModuleState&, std::string&)> f) { module->edits.push_back(std::move(f)); };
        if (option == "--state") {
            module->statePath = text;
        } else if (option == "--serial") {
            // Read as hex, so 40F5849A fits the 32-bit limit; 0 is refused.
            if (!ParseUnsigned(text, 0xFFFFFFFF, n, 16) || n == 0) {
                return Fail("--serial: 1 to 8 hex digits, not 0");
            }
            edit([n](ModuleState& s, std::string&) { s.serial = static_cast<uint32_t>(n); return true; });
        } else if (option == "--model" || option == "--address") {
            // An address must be even and nonzero, which leaves 2 to 254, while a model may be 0
            // to 255.
            if (!ParseUnsigned(text, 255, n, 10) || (option == "--address" && (n == 0 || n % 2 != 0))) {
                return Fail(option + (option == "--address" ? ": even, 2 to 254" : ": 0 to 255"));
            }
            const bool model = option == "--model";
            edit([n, model](ModuleState& s, std::string&) {
                (model ? s.model : s.address) = static_cast<uint8_t>(n);
                if (!model) s.router = static_cast<uint8_t>(n);
                return true;
            });
        } else if (option == "--build" || option == "--next-build") {
            // Decimal only, up to 4294967295.
            if (!ParseUnsigned(text, 0xFFFFFFFF, n, 10)) {
                return Fail(option + ": a build number");
            }
            const bool next = option == "--next-build";
            edit([n, next](ModuleState& s, std::string&) {
                (next ? s.nextBuild : s.build) = static_cast<uint32_t>(n);
                return true;
            });
        } else if (option == "--version" || option == "--next-version") {
            uint32_t packed = 0;
            if (!ParseVersion(text, packed)) {
                return Fail(option + ": MAJOR.MINOR.PATCH, each 0 to 255");
            }
            const bool next = option == "--next-version";
            edit([packed, next](ModuleState& s, std::string&) {
                (next ? s.nextVersion : s.version) = packed;
                return true;
            });
        } else if (option == "--name") {
            // The limit counts bytes, so a multi-byte UTF-8 name holds fewer than 32 characters.
            if (text.size() > 32) {
                return Fail("--name: at most 32 bytes");
            }
            edit([text](ModuleState& s, std::string&) { s.name = text; return true; });
        } else if (option == "--write-block") {
            if (!ParseUnsigned(text, 65535, n, 10) || n == 0) {
                return Fail("--write-block: 1 to 65535");
            }
            edit([n](ModuleState& s, std::string&) { s.writeBlockSize = static_cast<uint16_t>(n); return true; });
        } else if (option == "--fingerprint") {
            std::array<uint32_t, 4> words{};
            if (!ParseFingerprint(text, words)) {
                return Fail("--fingerprint: four hex words, comma-separated");
            }
            edit([words](ModuleState& s, std::string&) {
                s.fingerprint = words;
                s.hasFingerprint = true;
                return true;
            });
        } else if (option == "--fault") {
            std::string error;
            // Faults are parsed straight into the module's Faults instead of being queued as an
            // edit.
            if (!module->faults.Parse(text, error)) {
                return Fail("--fault: " + error);
            }
        } else if (option == "--bus-module") {
            unsigned address = 0, serial = 0, model = 0, build = 0;
            char version[32] = {};
            char tail = 0;
            // Fields after MODEL are optional, and got counts the ones filled; a match of tail
            // (got 6) means trailing text. Example: 4:1A2B:19 gives got 3 with SERIAL read as hex
            // 1A2B, and 4:1A2B:19:5001:2.13.0 gives got 5.
            const int got = std::sscanf(text.c_str(), "%u:%x:%u:%u:%31[0-9.]%c", &address, &serial, &model, &build,
                                        version, &tail);
            uint32_t packed = 0;
            if (got < 3 || got > 5 || address == 0 || address > 254 || address % 2 != 0 || model > 255 ||
                serial == 0 || (got == 5 && !ParseVersion(version, packed))) {
                return Fail("--bus-module: ADDRESS:SERIAL:MODEL[:BUILD[:VERSION]] with an even address");
            }
            // Fields that were not given keep ModuleState's defaults.
            ModuleState bus;
            bus.address = static_cast<uint8_t>(address);
            bus.serial = serial;
            bus.model = static_cast<uint8_t>(model);
            if (got >= 4) {
                bus.build = build;
            }
            if (got == 5) {
                bus.version = packed;
            }
            module->bus.push_back(bus);
        } else {
            return Fail(option + ": unknown option\nTry vmodule -h");
        }
    }
    // At least one transport option is required.
    if (modules.empty()) {
        return Fail("no module: give --tcp, --usb, --gadget or --serial-pty\nTry vmodule -h");
    }

    // One log is shared by every module and by the discovery responder.
    auto log = std::make_shared<PacketLog>(PacketLog::Sink{}, verbose);
    std::unique_ptr<usbmock::Testbed> testbed;
    std::vector<std::unique_ptr<VirtualModule>> cores;
    std::vector<std::unique_ptr<TcpModule>> tcp;
    std::vector<std::unique_ptr<SerialModule>> serial;
    std::vector<std::unique_ptr<UsbModule>> usb;
    std::vector<std::unique_ptr<GadgetModule>> gadgets;
    // Modules are built in command-line order. An early return destroys main's vectors in reverse
    // declaration order, so transports go before cores here too.
    for (ModuleOptions& options : modules) {
        ModuleState state;
        std::string error;
        // A missing state file is not an error: the module starts from defaults and statePath is
        // still handed to the core. A file that exists but fails to load stops start-up.
        if (!options.statePath.empty() && access(options.statePath.c_str(), F_OK) == 0 &&
            !ModuleState::Load(options.statePath, state, error)) {
            return Fail(options.statePath + ": " + error);
        }
        for (auto& edit : options.edits) {
            // Applied after loading, so command-line values override the file.
            edit(state, error);
        }
        auto core = std::make_unique<VirtualModule>(state, options.faults, options.statePath, log);
        core->SetHeartbeatInterval(Millis(heartbeatMs));
        core->SetQuietTime(Millis(quietMs));
        for (const ModuleState& bus : options.bus) {
            core->AddBusModule(bus);
        }
        char serialText[16];
        // The serial printed is the one the core presents, as eight uppercase hex digits.
        std::snprintf(serialText, sizeof serialText, "%08X", core->PresentedSerial());
        switch (options.kind) {
        case Kind::Tcp: {
            // The split is at the last colon, so the address part may itself contain colons. Port
            // 0 is passed on, and the line printed below shows Port() as the transport reports it
            // after Start.
            const size_t colon = options.endpoint.rfind(':');
            unsigned long long port = 0;
            if (colon == std::string::npos || !ParseUnsigned(options.endpoint.substr(colon + 1), 65535, port, 10)) {
                return Fail("--tcp: ADDRESS:PORT");
            }
            auto t = std::make_unique<TcpModule>(*core, options.endpoint.substr(0, colon), static_cast<uint16_t>(port));
            if (!t->Start(error)) {
                return Fail(error);
            }
            std::printf("vmodule: %s model %u tcp %s:%u\n", serialText, unsigned(state.model), t->Address().c_str(),
                        unsigned(t->Port()));
            tcp.push_back(std::move(t));
            break;
        }
        case Kind::Serial: {
            auto s = std::make_unique<SerialModule>(*core, options.endpoint);
            if (!s->Start(error)) {
                return Fail(error);
            }
            std::printf("vmodule: %s model %u serial %s\n", serialText, unsigned(state.model), s->Path().c_str());
            serial.push_back(std::move(s));
            break;
        }
        case Kind::Usb: {
            // One Testbed serves every --usb module and is made with the first of them.
            if (!testbed) {
                testbed = std::make_unique<usbmock::Testbed>();
                usbmock::RequireMockEnvironment();
            }
            auto u = std::make_unique<UsbModule>(*core, *testbed);
            if (!u->Start(error)) {
                return Fail(error);
            }
            std::printf("vmodule: %s model %u usb\n", serialText, unsigned(state.model));
            usb.push_back(std::move(u));
            break;
        }
        case Kind::Gadget: {
            // Names combine the process id and a running index, so two gadgets in one process, or
            // in two processes, differ: for example vmodule1234_0 and vmodule1234_1.
            const std::string name = "vmodule" + std::to_string(getpid()) + "_" + std::to_string(gadgets.size());
            auto g = std::make_unique<GadgetModule>(*core, name);
            if (!g->Start(error)) {
                return Fail("--gadget: " + error);
            }
            std::printf("vmodule: %s model %u gadget %s\n", serialText, unsigned(state.model), name.c_str());
            gadgets.push_back(std::move(g));
            break;
        }
        }
        // The core is kept for the whole run because its transport refers to it.
        cores.push_back(std::move(core));
    }
    std::unique_ptr<DiscoveryResponder> discovery;
    if (!discoveryInterface.empty()) {
        // Discovery answers only for TCP modules; modules on other transports are not handed to
        // it.
        std::vector<TcpModule*> reachable;
        for (auto& t : tcp) {
            reachable.push_back(t.get());
        }
        discovery = std::make_unique<DiscoveryResponder>(reachable, log);
        std::string error;
        if (!discovery->Start(discoveryInterface, error)) {
            return Fail(error);
        }
        std::printf("vmodule: discovery on %s\n", discoveryInterface.c_str());
    }
    // Flushed so that a reader of standard output sees every start-up line before the command runs
    // or the wait begins.
    std::fflush(stdout);

    int status = 0;
    if (!command.empty()) {
        // A stop signal that arrives while the command runs stays pending and does not end vmodule
        // early.
        status = RunCommand(command);
    } else {
        int signal = 0;
        // Returns once SIGINT or SIGTERM is pending, and status stays 0.
        sigwait(&stopSignals, &signal);
    }
    // Transports stop before the modules they serve; modules save their state.
    discovery.reset();
    tcp.clear();
    serial.clear();
    // testbed outlives the USB modules, because it is destroyed only when main returns.
    usb.clear();
    gadgets.clear();
    cores.clear();
    return status;
}
