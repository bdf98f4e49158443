// The real updater binary updating virtual modules over TCPIP: the modules
// and their discovery responder in one network namespace, the updater (and
// the local update server it downloads from) in another, joined by a veth
// pair. Covers -G -U against a network module and -U -d TARGET -r ROUTER
// against a module on a virtual router's bus. Afterwards the module's flash
// holds the BIRD file's firmware blocks with its serial number patched in,
// it runs the new build, and the store records the transfer. Without root
// or ip the program exits 77 (skip).
#include <gtest/gtest.h>

#include <unistd.h>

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
    void Serve(vmodule::ModuleState state, const std::vector<vmodule::ModuleState>& busModules = {})
    {
        module = std::make_unique<vmodule::VirtualModule>(std::move(state));
        for (const vmodule::ModuleState& bus : busModules) {
            module->AddBusModule(bus);
        }
        module->SetQuietTime(kQuiet);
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

} // namespace
