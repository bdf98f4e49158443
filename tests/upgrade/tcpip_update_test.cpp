// The real updater binary updating virtual modules over TCPIP: the modules
// and their discovery responder in one network namespace, the updater (and
// the local update server it downloads from) in another, joined by a veth
// pair. Covers -G -U against a network module and -U -d TARGET -r ROUTER
// against a module on a virtual router's bus. Afterwards the module's flash
// holds the BIRD file's firmware blocks with its serial number patched in,
// it runs the new build, and the store records the transfer. Without root
// or ip the program exits 77 (skip).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LocalUpdateServer.h"
#include "NetnsPair.h"
#include "RunUpdater.h"
#include "TempDir.h"
#include "UpdateImages.h"
#include "vmodule/Transports.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using fvtest::ExpectedFlash;
using fvtest::HexSerial;
using fvtest::kFirmwareAddress;
using fvtest::NetnsPair;
using fvtest::ReadText;
using fvtest::WriteBird;

constexpr uint32_t kRouterSerial = 0x40F5849A;
constexpr uint32_t kBusSerial = 0x11223344;
constexpr uint8_t kBusAddress = 4;
// Short, so the restarts of an update do not dominate the run.
constexpr std::chrono::milliseconds kQuiet{200};
constexpr int kUpdateTimeoutMs = 90000;

vmodule::ModuleState RouterState(uint32_t nextBuild)
{
    vmodule::ModuleState state;
    state.serial = kRouterSerial;
    state.model = 19; // FV-DAQ3
    state.address = 2;
    state.router = 2;
    state.build = 5000;
    state.nextBuild = nextBuild;
    return state;
}

// One network module (a router when it has bus modules) reachable from
// side b, and a store for the updater.
class TcpipUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pair.Unavailable()) {
            GTEST_SKIP() << "needs root and ip for network namespaces";
        }
        ASSERT_TRUE(pair.Ok());
    }

    // Serves the module from side a with the discovery responder.
    void Serve(vmodule::ModuleState state, const std::vector<vmodule::ModuleState>& busModules = {},
               vmodule::Faults faults = {}, std::chrono::milliseconds quiet = kQuiet)
    {
        module = std::make_unique<vmodule::VirtualModule>(std::move(state), faults);
        for (const vmodule::ModuleState& bus : busModules) {
            module->AddBusModule(bus);
        }
        module->SetQuietTime(quiet);
        ASSERT_TRUE(pair.Enter('a'));
        std::string error;
        tcp = std::make_unique<vmodule::TcpModule>(*module, NetnsPair::kAddressA, 0);
        const bool started = tcp->Start(error);
        responder = std::make_unique<vmodule::DiscoveryResponder>(std::vector<vmodule::TcpModule*>{tcp.get()},
                                                                   std::make_shared<vmodule::PacketLog>());
        const bool answering = started && responder->Start(NetnsPair::kAddressA, error);
        pair.Home();
        ASSERT_TRUE(started && answering) << error;
    }

    fvtest::RunResult Update(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"-i", storeBase};
        all.insert(all.end(), args.begin(), args.end());
        const std::string sideB = pair.b();
        const auto start = std::chrono::steady_clock::now();
        fvtest::RunResult run = fvtest::RunUpdater(
            all,
            [sideB] {
                if (!NetnsPair::EnterNamed(sideB)) {
                    _exit(126);
                }
            },
            fvtest::Stdout::Pipe, kUpdateTimeoutMs);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::string shown;
        for (const std::string& arg : args) {
            shown += " " + arg;
        }
        std::printf("updater%s: %lld ms\n", shown.c_str(), static_cast<long long>(ms.count()));
        EXPECT_FALSE(run.timedOut);
        return run;
    }

    std::string Settings(uint32_t serial) const
    {
        return ReadText(storeBase + "/updater/" + HexSerial(serial) + "/.settings");
    }

    NetnsPair pair{"fvu"};
    TempDir dir{"fvtcpupdate"};
    std::string storeBase = dir.path() + "/store";
    std::unique_ptr<vmodule::VirtualModule> module; // outlives its transport
    std::unique_ptr<vmodule::TcpModule> tcp;
    std::unique_ptr<vmodule::DiscoveryResponder> responder;
};

TEST_F(TcpipUpdate, DownloadsTheLatestBuildAndInstallsItOverTheNetwork)
{
    Serve(RouterState(5100));
    if (HasFatalFailure()) {
        return;
    }

    TempDir root{"fvserver"};
    const std::string serverDir = root.path() + "/" + HexSerial(kRouterSerial);
    fs::create_directories(serverDir);
    WriteBird(serverDir + "/5000.bird", 5000, "FV-DAQ3", HexSerial(kRouterSerial));
    const std::string latest = WriteBird(serverDir + "/5100.bird", 5100, "FV-DAQ3", HexSerial(kRouterSerial));
    LocalUpdateServer::Options options;
    options.root = root.path();
    // Started from side b, so the updater reaches it on that side's loopback.
    ASSERT_TRUE(pair.Enter('b'));
    std::unique_ptr<LocalUpdateServer> server;
    try {
        server = std::make_unique<LocalUpdateServer>(options);
    } catch (const std::runtime_error& e) {
        pair.Home();
        FAIL() << e.what();
    }
    pair.Home();

    const fvtest::RunResult run = Update({"-u", server->url(), "-G", "-U", "-d", HexSerial(kRouterSerial)});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const vmodule::ModuleState after = module->State();
    const Bytes expected = ExpectedFlash(latest, kRouterSerial);
    EXPECT_EQ(after.flash.Read(kFirmwareAddress, expected.size()), expected);
    EXPECT_EQ(after.build, 5100U) << "the module runs the new build";
    EXPECT_EQ(after.running, vmodule::Running::Firmware);
    const std::string settings = Settings(kRouterSerial);
    EXPECT_NE(settings.find("LATEST_TRANSFER=5100.bird\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_TRANSFER_DATE="), std::string::npos) << settings;
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=5100"), std::string::npos) << settings;
}

TEST_F(TcpipUpdate, UpdatesABusModuleThroughItsRouter)
{
    vmodule::ModuleState bus;
    bus.serial = kBusSerial;
    bus.model = 19;
    bus.address = kBusAddress;
    bus.build = 5000;
    bus.nextBuild = 5001;
    Serve(RouterState(0), {bus});
    if (HasFatalFailure()) {
        return;
    }

    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", HexSerial(kBusSerial));
    const fvtest::RunResult run =
        Update({"-U", "-d", HexSerial(kBusSerial), "-r", HexSerial(kRouterSerial), "-f", bird});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    vmodule::ModuleState after;
    ASSERT_TRUE(module->BusModuleState(kBusAddress, after));
    const Bytes expected = ExpectedFlash(bird, kBusSerial);
    EXPECT_EQ(after.flash.Read(kFirmwareAddress, expected.size()), expected);
    EXPECT_EQ(after.build, 5001U) << "the bus module runs the new build";
    EXPECT_EQ(after.running, vmodule::Running::Firmware);
    EXPECT_TRUE(module->State().flash.Empty()) << "the router is untouched";
    EXPECT_EQ(module->State().build, 5000U);
    const std::string settings = Settings(kBusSerial);
    EXPECT_NE(settings.find("LATEST_TRANSFER=" + bird + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_TRANSFER_DATE="), std::string::npos) << settings;
}

// Figures, not assertions: the wall time of -U with a small image over TCP
// beside the time the module itself is away for its restarts (the goal:
// at most those restarts plus 1 s).
TEST_F(TcpipUpdate, PrintsUpdateTimeBesideTheModulesRestarts)
{
    constexpr std::chrono::milliseconds kRestartQuiet{500};
    Serve(RouterState(0), {}, {}, kRestartQuiet);
    if (HasFatalFailure()) {
        return;
    }
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", HexSerial(kRouterSerial));
    const auto start = std::chrono::steady_clock::now();
    const fvtest::RunResult run = Update({"-U", "-d", HexSerial(kRouterSerial), "-f", bird});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const unsigned restarts = module->Stats().restarts;
    const long long away = static_cast<long long>(restarts) * kRestartQuiet.count();
    std::printf("-U of a %zu-byte image over TCPIP: %lld ms; the module's own restarts: %u x %lld ms = %lld ms "
                "(goal: at most %lld ms)\n",
                static_cast<size_t>(fs::file_size(bird)), static_cast<long long>(ms), restarts,
                static_cast<long long>(kRestartQuiet.count()), away, away + 1000);
}

// A TCP port nobody should ever connect to: counts the connections made.
class Bait {
public:
    Bait(const std::string& ns, const char* address)
    {
        std::thread([&] {
            if (!NetnsPair::EnterNamed(ns)) {
                return;
            }
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, address, &local.sin_addr);
            socklen_t length = sizeof local;
            if (bind(fd_, reinterpret_cast<sockaddr*>(&local), length) == 0 && listen(fd_, 16) == 0 &&
                getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
                port_ = ntohs(local.sin_port);
            }
        }).join();
    }
    ~Bait() { close(fd_); }
    Bait(const Bait&) = delete;
    Bait& operator=(const Bait&) = delete;
    uint16_t Port() const { return port_; }
    // Connections made to it so far (each accepted and closed).
    int Connections()
    {
        int n = 0;
        for (int fd; (fd = accept(fd_, nullptr, nullptr)) >= 0;) {
            close(fd);
            n++;
        }
        return n;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Discovery replies naming serial and port, sent unasked from one address
// of a namespace to to:9889 every 20 ms until stopped (at most 60 s).
class Claimant {
public:
    Claimant(const std::string& ns, const char* from, const char* to, uint32_t serial, uint16_t port)
    {
        thread_ = std::thread([=, this] {
            if (!NetnsPair::EnterNamed(ns)) {
                return;
            }
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            inet_pton(AF_INET, to, &target.sin_addr);
            target.sin_port = htons(9889);
            uint8_t reply[16] = {0, 2, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8),
                                 static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                                 static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 24)};
            reply[12] = 19;
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
                for (int i = 0; i < 3000 && !stop_; i++) {
                    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            close(fd);
        });
    }
    ~Claimant()
    {
        stop_ = true;
        thread_.join();
    }
    Claimant(const Claimant&) = delete;
    Claimant& operator=(const Claimant&) = delete;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// A second host on the link answers for the module's serial number: the
// update refuses, naming both addresses, and neither module gets a byte.
TEST_F(TcpipUpdate, TwoModulesClaimingTheSerialAreRefusedNamingBoth)
{
    Serve(RouterState(0));
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(system(("ip -n " + pair.a() + " addr add 192.0.2.3/24 dev veth0").c_str()), 0);
    Bait fake(pair.a(), "192.0.2.3");
    ASSERT_NE(fake.Port(), 0);
    Claimant claimant(pair.a(), "192.0.2.3", NetnsPair::kAddressB, kRouterSerial, fake.Port());
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", HexSerial(kRouterSerial));
    const fvtest::RunResult run = Update({"-U", "-d", HexSerial(kRouterSerial), "-f", bird});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find("Refusing to choose: 2 network modules answer for serial number [" + HexSerial(kRouterSerial) +
                       "]"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("192.0.2.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("192.0.2.3:" + std::to_string(fake.Port())), std::string::npos) << all;
    EXPECT_EQ(fake.Connections(), 0) << "nothing is sent to a claimant";
    EXPECT_TRUE(module->State().flash.Empty());
    EXPECT_EQ(module->State().build, 5000U);
}

// Another user on the updater's own host (nobody) answers discovery for the
// module, to loopback and to the host's address, all through the update:
// the update goes to the real module and the fake gets nothing.
TEST_F(TcpipUpdate, ALocalUserCannotAnswerForTheModule)
{
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv to act as another user";
    }
    Serve(RouterState(0));
    if (HasFatalFailure()) {
        return;
    }
    Bait fake(pair.b(), "127.0.0.1");
    ASSERT_NE(fake.Port(), 0);
    char forged[128] = {};
    const uint16_t port = fake.Port();
    snprintf(forged, sizeof forged, "\\x00\\x02\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x%s", port & 0xFF, port >> 8,
             kRouterSerial & 0xFF, (kRouterSerial >> 8) & 0xFF, (kRouterSerial >> 16) & 0xFF, kRouterSerial >> 24,
             "\\x00\\x00\\x00\\x00\\x13\\x00\\x00\\x00");
    const std::string forger = std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c 'for i in "
                                           "$(seq 400); do printf \"") + forged +
                               "\" > /dev/udp/127.0.0.1/9889; printf \"" + forged + "\" > /dev/udp/" +
                               NetnsPair::kAddressB + "/9889; sleep 0.02; done' 2>/dev/null";
    std::thread forging([&] {
        if (NetnsPair::EnterNamed(pair.b())) {
            (void)!system(forger.c_str());
        }
    });
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", HexSerial(kRouterSerial));
    const fvtest::RunResult run = Update({"-U", "-d", HexSerial(kRouterSerial), "-f", bird});
    forging.join();
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(fake.Connections(), 0) << "nothing is sent to the forger's port";
    const Bytes expected = ExpectedFlash(bird, kRouterSerial);
    EXPECT_EQ(module->State().flash.Read(kFirmwareAddress, expected.size()), expected);
}

// After the loader restart another module answers at the module's address
// (another serial number and model): the update stops, naming both, before
// any firmware byte is sent.
TEST_F(TcpipUpdate, AModuleThatReturnsWithAnotherIdentityGetsNoFirmware)
{
    vmodule::Faults faults;
    faults.otherIdentity = true;
    Serve(RouterState(0), {}, faults);
    if (HasFatalFailure()) {
        return;
    }
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", HexSerial(kRouterSerial));
    const fvtest::RunResult run = Update({"-U", "-d", HexSerial(kRouterSerial), "-f", bird});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find("The reconnected module is another one: expected serial number [" + HexSerial(kRouterSerial) +
                       "], model FV-DAQ3; found [0BADF00D]"),
              std::string::npos)
        << all;
    EXPECT_TRUE(module->State().flash.Empty()) << "no firmware byte reached it";
    EXPECT_EQ(module->State().build, 5000U);
}

} // namespace
