// The listing's module queries against a scripted module (written apart
// from the library) that refuses, answers short or says nothing: each query
// keeps what it read, reports the first failure, and waits no longer than
// one reply time-out for a silent module.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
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

constexpr uint8_t kSystem = 3;
constexpr uint8_t kOptModule = 1, kOptRouter = 2, kOptVersion = 7, kOptName = 32;
constexpr uint32_t kVersion_2_12_5 = 0x2C000005;
// One reply time-out and some slack; a query that waited twice would exceed it.
constexpr long kOneTimeoutMs = 1600;

// True for a UEI get of that system option.
bool IsSystemGet(const Bytes& p, uint8_t option)
{
    return p.size() >= 5 && p[2] == kSystem && (p[3] & 0x40) != 0 && (p[3] & 0x3F) == option;
}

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
    ModuleScript script;
    std::unique_ptr<TcpModule> tcp;
    std::unique_ptr<Module> module;

    explicit Peer(UpdaterDisplayInterface& display)
    {
        script.Set(kModule, kSystem, kOptVersion, 0, Entry{4, kVersion_2_12_5, {}, 0});
        script.Set(kModule, kSystem, kOptModule, 0, Entry{1, kModule, {}, 0});
        script.Set(kModule, kSystem, kOptRouter, 0, Entry{1, 6, {}, 0});
        tcp = std::make_unique<TcpModule>(script);
        module = std::make_unique<Module>(2, 0);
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
        script.SetHook([option](const Bytes& p, Bytes&) { return IsSystemGet(p, option); });
    }
};

class ListingQueries : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(display.errors, ""); }

    NullDisplay display;
};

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
    EXPECT_EQ(_get_version(*peer.module, info), aErrTimeout);
    EXPECT_LT(MsSince(start), kOneTimeoutMs);
    EXPECT_EQ(info.major, 0);
    EXPECT_EQ(info.spec.module, 0U);
    EXPECT_FALSE(peer.Asked(kOptModule)) << "a module that timed out is not asked again";
}

TEST_F(ListingQueries, BuildNumberIsZeroUnlessTheReplyHasSixBytes)
{
    Peer peer(display);
    EXPECT_EQ(_get_build_number(*peer.module), 0x00010203U);

    peer.script.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() >= 4 && p[2] == 73 && p[3] == 0xFF) {
            ModuleScript::push(out, kModule, {73, 0xFF, 0x01, 0x02, 0x03});
            return true;
        }
        return false;
    });
    EXPECT_EQ(_get_build_number(*peer.module), 0U) << "five-byte reply";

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
        Entry name{-1, 0, Bytes(c.stored.begin(), c.stored.end()), 0};
        if (c.stored.empty()) {
            name.error = aErrNotFound;
        }
        peer.script.Set(kModule, kSystem, kOptName, 0, name);
        DeviceInfo info;
        info.major = uint8_t(c.major);
        info.minor = uint8_t(c.minor);
        info.patch = c.patch;
        EXPECT_EQ(_get_device_name(*peer.module, info), c.error);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.name.size(), c.name.size());
        EXPECT_EQ(peer.Asked(kOptName), c.asked);
    }
}

TEST(ListingLinkType, UnknownSerialNumberIsFoundOnNoLinkType)
{
    EXPECT_EQ(_discover_link_type(0x0BADCAFE), INVALID);
}

} // namespace
