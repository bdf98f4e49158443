// The listing's module queries against a scripted module (written apart
// from the library) that refuses, answers short or says nothing: each query
// keeps what it read, reports the first failure, and waits no longer than
// one reply time-out for a silent module.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "UpdaterDiscovery.h"
#include "ferrovane/aLink.h"
#include "scripted_module.h"

namespace {

using Halcyrix::Ferrovane::Module;
using linktest::Bytes;
using linktest::Entry;
using linktest::kModule;
using linktest::ModuleScript;
using linktest::TcpModule;
using Clock = std::chrono::steady_clock;

// Every scripted entry and every IsSystemGet check uses kSystem as the command byte, so the option
// numbers here must match those the listing sends for the script and Asked to see the same
// requests.
constexpr uint8_t kSystem = 3;
constexpr uint8_t kOptModule = 1, kOptRouter = 2, kOptVersion = 7, kOptName = 32;
// This is the version word the Peer's script returns by default, and the all-answered case reads
// it back as 2.12.5; the 16-bit case below returns only its upper half, 0x2C00.
constexpr uint32_t kVersion_2_12_5 = 0x2C000005;
// One reply time-out and some slack; a query that waited twice would exceed it.
constexpr long kOneTimeoutMs = 1600;

// True for a UEI get of that system option.
bool IsSystemGet(const Bytes& p, uint8_t option)
{
    // Five bytes are required before index 3 is read. Bit 0x40 of byte 3 marks a get and its low
    // six bits hold the option, so a set of the same option does not match.
    return p.size() >= 5 && p[2] == kSystem && (p[3] & 0x40) != 0 && (p[3] & 0x3F) == option;
}

// Progress and info output are dropped, but each error line is kept with a newline so that
// TearDown can fail a test that printed one and the router test can compare the exact text.
class NullDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { errors += std::string(text) + "\n"; }
    std::string errors;
};

// A scripted module on TCP loopback and a Module connected to it the way the
// listing connects (sharing off, address learnt).
struct Peer {
    // Tests change entries and hooks after the Peer is built, for example the fault cases; the
    // replies follow those changes.
    ModuleScript script;
    std::unique_ptr<TcpModule> tcp;
    std::unique_ptr<Module> module;

    explicit Peer(UpdaterDisplayInterface& display)
    {
        // Every Peer starts with these defaults: version 2.12.5, module kModule and router 6. A
        // non-zero last Entry field makes the module refuse that option, and a first field of 2
        // instead of 4 gives a reply too narrow for the version.
        script.Set(kModule, kSystem, kOptVersion, 0, Entry{4, kVersion_2_12_5, {}, 0});
        script.Set(kModule, kSystem, kOptModule, 0, Entry{1, kModule, {}, 0});
        script.Set(kModule, kSystem, kOptRouter, 0, Entry{1, 6, {}, 0});
        tcp = std::make_unique<TcpModule>(script);
        module = std::make_unique<Module>(2, 0);
        // Sharing is turned off before connecting, as the listing does. Anything this call reports
        // through display also reaches the TearDown check.
        EXPECT_EQ(_disableEther(*module, display), aErrNone);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = 0x40F5849A;
        spec.t.ip.ipAddress = TcpModule::Loopback();
        spec.t.ip.ipPort = tcp->Port();
        EXPECT_EQ(module->connectFromSpec(spec), aErrNone);
    }
    ~Peer()
    {
        module->disconnect();
        module.reset(); // the link goes before its peer
    }
    // This scans every packet received since the Peer was built, so it tells whether the option
    // was ever requested, not just by the last query.
    bool Asked(uint8_t option)
    {
        for (const Bytes& p : script.Received()) {
            if (IsSystemGet(p, option)) {
                return true;
            }
        }
        return false;
    }
    // The script says nothing to gets of that option.
    void Silence(uint8_t option)
    {
        // The hook claims matching gets and leaves the reply empty, so the module stays silent;
        // any other packet falls through to the table.
        script.SetHook([option](const Bytes& p, Bytes&) { return IsSystemGet(p, option); });
    }
};

class ListingQueries : public ::testing::Test {
protected:
    // This runs after each test: any error_message fails it even if its expectations passed, which
    // is why the router-stop test clears the message it expects.
    void TearDown() override { EXPECT_EQ(display.errors, ""); }

    NullDisplay display;
};

// The steady clock keeps the time-out bounds unaffected by changes to the wall clock.
long MsSince(Clock::time_point start)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST_F(ListingQueries, VersionQueryKeepsWhatItReadAndReportsTheFirstFailure)
{
    struct Case {
        const char* what;
        std::function<void(ModuleScript&)> fault;
        aErr error;
        int major, minor, patch;
        uint32_t module, router;
    };
    // A refused or wrongly sized version still lets module and router be read, with the version's
    // error returned and the version left at zero. A refused router keeps the version already read
    // and leaves router at 0. Only a time-out (next test) stops further gets.
    const Case cases[] = {
        {"all answered", [](ModuleScript&) {}, aErrNone, 2, 12, 5, kModule, 6},
        {"version refused", [](ModuleScript& s) { s.Set(kModule, kSystem, kOptVersion, 0, Entry{4, 0, {}, 29}); },
         aErrInvalidOption, 0, 0, 0, kModule, 6},
        {"version 16 bits wide", [](ModuleScript& s) { s.Set(kModule, kSystem, kOptVersion, 0, Entry{2, 0x2C00, {}, 0}); },
         aErrSize, 0, 0, 0, kModule, 6},
        {"router refused", [](ModuleScript& s) { s.Set(kModule, kSystem, kOptRouter, 0, Entry{1, 0, {}, 13}); },
         aErrRange, 2, 12, 5, kModule, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(display);
        // The fault is applied after the Peer's defaults, so it overwrites just that one entry.
        c.fault(peer.script);
        DeviceInfo info;
        EXPECT_EQ(_get_version(*peer.module, info), c.error);
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.patch, c.patch);
        EXPECT_EQ(info.spec.module, c.module);
        EXPECT_EQ(info.spec.router, c.router);
    }
}

TEST_F(ListingQueries, SilentVersionQueryEndsAfterOneTimeOutWithoutAskingFurther)
{
    Peer peer(display);
    peer.Silence(kOptVersion);
    DeviceInfo info;
    const auto start = Clock::now();
    // The version get never gets an answer, so the call must give up after a single reply time-out
    // with aErrTimeout and not go on to the module and router gets.
    EXPECT_EQ(_get_version(*peer.module, info), aErrTimeout);
    EXPECT_LT(MsSince(start), kOneTimeoutMs);
    EXPECT_EQ(info.major, 0);
    EXPECT_EQ(info.spec.module, 0U);
    EXPECT_FALSE(peer.Asked(kOptModule)) << "a module that timed out is not asked again";
}

TEST_F(ListingQueries, BuildNumberIsZeroUnlessTheReplyHasSixBytes)
{
    Peer peer(display);
    // No build entry is set here, so 0x00010203 is what the scripted module answers on its own.
    EXPECT_EQ(_get_build_number(*peer.module), 0x00010203U);

    // Command 73 is answered with five bytes after the address, one short of six, so the query
    // returns 0 instead of a partial build number.
    peer.script.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() >= 4 && p[2] == 73 && p[3] == 0xFF) {
            ModuleScript::push(out, kModule, {73, 0xFF, 0x01, 0x02, 0x03});
            return true;
        }
        return false;
    });
    EXPECT_EQ(_get_build_number(*peer.module), 0U) << "five-byte reply";

    // Every command-73 packet is swallowed unanswered; zero must come back within one time-out,
    // not two.
    peer.script.SetHook([](const Bytes& p, Bytes&) { return p.size() >= 4 && p[2] == 73; });
    const auto start = Clock::now();
    EXPECT_EQ(_get_build_number(*peer.module), 0U) << "no reply";
    EXPECT_LT(MsSince(start), kOneTimeoutMs);
}

TEST_F(ListingQueries, NameIsReadFrom2_10_4OnAndTakenByItsLength)
{
    struct Case {
        const char* what;
        int major, minor, patch;
        std::string stored; // empty: the module refuses with aErrNotFound
        aErr error;
        std::string name;
        bool asked;
    };
    const std::string full32(32, 'N'); // fills the buffer: no room for a terminating zero
    // 2.10.4 is the first version asked for a name, and below it the result is aErrNone with an
    // empty name and no get. A 32-byte name is kept whole, 40 bytes give aErrMemory with an empty
    // name, and a refusal passes aErrNotFound through.
    const Case cases[] = {
        {"2.10.3 has no name", 2, 10, 3, "never asked", aErrNone, "", false},
        {"2.10.4 has one", 2, 10, 4, "bench one", aErrNone, "bench one", true},
        {"a name that fills the buffer", 2, 15, 1, full32, aErrNone, full32, true},
        {"a name too long for it", 3, 0, 0, std::string(40, 'L'), aErrMemory, "", true},
        {"refused", 2, 12, 0, "", aErrNotFound, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(display);
        // The entry carries stored's bytes, but an empty stored makes the module refuse instead,
        // which is the last row.
        Entry name{-1, 0, Bytes(c.stored.begin(), c.stored.end()), 0};
        if (c.stored.empty()) {
            name.error = aErrNotFound;
        }
        peer.script.Set(kModule, kSystem, kOptName, 0, name);
        DeviceInfo info;
        // Only the version is filled in, because the name query decides from it whether to ask at
        // all.
        info.major = uint8_t(c.major);
        info.minor = uint8_t(c.minor);
        info.patch = c.patch;
        EXPECT_EQ(_get_device_name(*peer.module, info), c.error);
        EXPECT_EQ(info.name, c.name);
        // Checking the size separately ensures the full 32-byte name is kept at its length and is
        // neither cut nor padded.
        EXPECT_EQ(info.name.size(), c.name.size());
        EXPECT_EQ(peer.Asked(kOptName), c.asked);
    }
}

// A scripted router at address 2: I2C probes are acknowledged at the
// addresses in acks; modules behind it answer from the script's table.
void ScriptRouter(ModuleScript& script, std::set<uint8_t> acks, std::function<bool(uint8_t)> silentAt = nullptr)
{
    // Only packets of at least five bytes to kModule with command 8 are handled, and byte 4 is the
    // probed address; all others go to the table.
    script.SetHook([acks, silentAt](const Bytes& p, Bytes& out) {
        if (p.size() < 5 || p[0] != kModule || p[2] != 8) {
            return false;
        }
        const uint8_t target = p[4];
        // A silent address takes the probe without a reply, so the scan sees a time-out there.
        if (silentAt && silentAt(target)) {
            return true;
        }
        // Status 0 acknowledges the probe, while 0x80 ORed with aErrNotFound reports nothing at
        // that address.
        const uint8_t status = acks.count(target) != 0 ? 0 : 0x80 | aErrNotFound;
        ModuleScript::push(out, kModule, {8, 0, target, 0, status});
        return true;
    });
}

TEST_F(ListingQueries, RouterScanListsAnsweringModulesWithTheirErrorsAndSkipsTheRest)
{
    Peer peer(display);
    ModuleScript& script = peer.script;
    // 6 answers everything; 8 acknowledges but never gives its serial
    // number (not listed); 10 refuses its version (listed with the code);
    // 12 times out on its model (listed, the time-out replaces the error).
    script.SetAddresses({kModule, 6, 8, 10, 12});
    // Option 9 gives each module the serial 0x21810000 plus its address (6 gives 0x21810006), and
    // option 8 gives model 19, as the rows below expect.
    for (uint8_t a : {6, 10, 12}) {
        script.Set(a, kSystem, 9, 0, Entry{4, 0x21810000u + a, {}, 0});
        script.Set(a, kSystem, kOptVersion, 0, Entry{4, kVersion_2_12_5, {}, 0});
        script.Set(a, kSystem, kOptModule, 0, Entry{1, a, {}, 0});
        script.Set(a, kSystem, kOptRouter, 0, Entry{1, kModule, {}, 0});
        script.Set(a, kSystem, 8, 0, Entry{1, 19, {}, 0});
    }
    script.Set(8, kSystem, 9, 0, Entry{4, 0, {}, aErrBusy});
    script.Set(10, kSystem, kOptVersion, 0, Entry{4, 0, {}, aErrInvalidOption});
    // Module 12 never answers its option-8 get, so it is listed with aErrTimeout and model 0 while
    // the version it gave earlier stays 2.
    auto silentModel = [](const Bytes& p, Bytes&) { return p[0] == 12 && IsSystemGet(p, 8); };
    const std::set<uint8_t> acks = {6, 8, 10, 12};
    // This repeats ScriptRouter's probe handling inline, so that one hook can cover both the
    // silent model and the probes.
    auto router = [acks](const Bytes& p, Bytes& out) {
        if (p.size() < 5 || p[0] != kModule || p[2] != 8) {
            return false;
        }
        const uint8_t status = acks.count(p[4]) != 0 ? 0 : 0x80 | aErrNotFound;
        ModuleScript::push(out, kModule, {8, 0, p[4], 0, status});
        return true;
    };
    script.SetHook([=](const Bytes& p, Bytes& out) { return silentModel(p, out) || router(p, out); });

    linkSpec routerSpec{};
    routerSpec.type = TCPIP;
    routerSpec.t.ip.ipAddress = TcpModule::Loopback();
    routerSpec.t.ip.ipPort = 4242;
    // The scan talks through the peer's Module, while routerSpec and 0xD272031D only fill the
    // transport and router fields of each row.
    const std::vector<DeviceInfo> list = _scan_router_bus(*peer.module, routerSpec, 0xD272031D, TCPIP, display);

    // Module 8 is left out because its serial get was refused, which leaves 6, 10 and 12.
    ASSERT_EQ(list.size(), 3U);
    struct Row {
        uint32_t serial;
        uint32_t networkModule;
        aErr error;
        int major;
        uint32_t model;
    };
    const Row rows[] = {
        {0x21810006, 6, aErrNone, 2, 19},
        {0x2181000A, 10, aErrInvalidOption, 0, 19},
        {0x2181000C, 12, aErrTimeout, 2, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].spec.serialNumber, rows[i].serial);
        EXPECT_EQ(list[i].networkModule, rows[i].networkModule);
        EXPECT_EQ(list[i].error, rows[i].error);
        EXPECT_EQ(list[i].major, rows[i].major);
        EXPECT_EQ(list[i].spec.model, rows[i].model);
        EXPECT_EQ(list[i].spec.type, uint32_t(TCPIP));
        EXPECT_EQ(list[i].spec.router, kModule);
        EXPECT_EQ(list[i].spec.routerSerialNumber, 0xD272031DU);
        EXPECT_EQ(list[i].spec.t.ip.ipPort, 4242U) << "the transport part is the router's";
        EXPECT_EQ(list[i].name, "") << "names are not read behind a router";
    }
    // Byte 4 of a probe is its target, and no probe may target kModule, the router's own address.
    for (const Bytes& p : script.Received()) {
        EXPECT_FALSE(p.size() >= 5 && p[0] == kModule && p[2] == 8 && p[4] == kModule)
            << "the router's own address is not probed";
    }
}

TEST_F(ListingQueries, RouterThatStopsAnsweringEndsTheScanInsteadOfWaitingOnEveryAddress)
{
    Peer peer(display);
    peer.script.SetAddresses({kModule, 6});
    peer.script.Set(6, kSystem, 9, 0, Entry{4, 0x21810006, {}, 0});
    // Only address 6 acknowledges, and every probe above 6 goes unanswered.
    ScriptRouter(peer.script, {6}, [](uint8_t target) { return target > 6; });

    linkSpec routerSpec{};
    const auto start = Clock::now();
    const std::vector<DeviceInfo> list = _scan_router_bus(*peer.module, routerSpec, 0xD272031D, TCPIP, display);
    const long ms = MsSince(start);
    // Probes at 8 and 10 go unanswered, and the scan stops at the second one (the message below
    // names 0x0a); four time-outs leave room for both.
    EXPECT_LT(ms, 4 * kOneTimeoutMs) << "two silent probes, not 123";
    ASSERT_EQ(list.size(), 1U) << "what was found before stays";
    EXPECT_EQ(list[0].spec.serialNumber, 0x21810006U);
    EXPECT_EQ(display.errors, "Routing module stopped answering at address 0x0a\n");
    // The expected message is cleared so that TearDown's empty-errors check still passes.
    display.errors.clear();
}

// The search also tries the network (a multicast on every interface): it runs
// in a network namespace of its own, with no interface up, so nothing leaves
// this host.
TEST(ListingLinkType, UnknownSerialNumberIsFoundOnNoLinkType)
{
    bool isolated = false;
    // USB is only a starting value that the search must overwrite with INVALID.
    linkType found = USB;
    // unshare acts on the calling thread only, so a joined thread searches inside a fresh,
    // interface-less namespace while the test thread keeps the host's.
    std::thread([&] {
        isolated = unshare(CLONE_NEWNET) == 0;
        if (isolated) {
            found = _discover_link_type(0x0BADCAFE);
        }
    }).join();
    if (!isolated) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    EXPECT_EQ(found, INVALID);
}

} // namespace
