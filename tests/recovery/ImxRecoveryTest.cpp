// The real updater binary against the i.MX boot ROM, over a pseudo-terminal
// (after its LPC attempt fails) and as an emulated HID device: the boot ROM
// takes the recovery loader and jumps; the loader, a virtual module, then
// comes onto the emulated USB bus under the default serial number. -N prints
// its identifier; -U -t RECOVER installs the image the local update server
// assigns to it, after which the module runs the new build.
// Runs under umockdev-wrapper; started without it, it exits 77 (skip).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImxHidBootRom.h"
#include "FailureLines.h"
#include "LocalUpdateServer.h"
#include "RunUpdater.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "birdgen.h"
#include "usbmock/Testbed.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

namespace {

constexpr uint64_t kUid = 0x8899AABBCCDDEEFFull;
constexpr const char* kUidArg = "8899AABBCCDDEEFF";
// The loader's identifier carries the boot ROM's identifier in words 2 and 3.
constexpr std::array<uint32_t, 4> kWords = {0x0000F00D, 0x00000001, 0x8899AABB, 0xCCDDEEFF};
constexpr const char* kFingerprintLine = "[ 0000F00D 00000001 8899AABB CCDDEEFF ]";
constexpr const char* kDefaultSerialText = "BFFEEBDE";
constexpr const char* kSerialText = "4A5B6C7D";
constexpr unsigned kLoaderBuild = 900;
constexpr unsigned kBuild = 1234;
constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr int kPlugWaitMs = 60000;
constexpr int kPollMs = 100;

// Waits, bounded, for the boot ROM's jump; true once it happened.
using JumpWait = std::function<bool(int timeoutMs)>;

// The recovery loader the boot ROM starts: a virtual module that comes onto
// the USB bus under the default serial number once the boot ROM has jumped.
class RecoveryLoader {
public:
    RecoveryLoader(usbmock::Testbed& testbed, const std::string& statePath, std::array<uint32_t, 4> words,
                   const vmodule::Faults& faults = {})
    {
        vmodule::ModuleState state;
        state.serial = vmodule::kDefaultSerialNumber;
        state.running = vmodule::Running::Loader;
        state.build = kLoaderBuild;
        state.nextBuild = kBuild;
        state.hasFingerprint = true;
        state.fingerprint = words;
        module_ = std::make_unique<vmodule::VirtualModule>(state, faults, statePath);
        module_->SetQuietTime(vmodule::Millis(200));
        usb_ = std::make_unique<vmodule::UsbModule>(*module_, testbed);
    }
    ~RecoveryLoader() { Stop(); }
    RecoveryLoader(const RecoveryLoader&) = delete;
    RecoveryLoader& operator=(const RecoveryLoader&) = delete;

    void PlugAfter(JumpWait jumped)
    {
        watcher_ = std::thread([this, jumped] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPlugWaitMs);
            while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                if (jumped(kPollMs)) {
                    std::string error;
                    plugged_ = usb_->Start(error);
                    return;
                }
            }
        });
    }
    // Ends the watcher, pulls the module and saves its state.
    void Stop()
    {
        stop_ = true;
        if (watcher_.joinable()) {
            watcher_.join();
        }
        usb_.reset();
        module_.reset();
    }
    bool plugged() const { return plugged_; }

private:
    std::unique_ptr<vmodule::VirtualModule> module_;
    std::unique_ptr<vmodule::UsbModule> usb_;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> plugged_{false};
};

birdgen::Bytes Firmware()
{
    return birdgen::pattern(5000, 21);
}

void WriteBird(const std::filesystem::path& path, unsigned build, const std::string& serial, bool withLoader = true)
{
    birdgen::File f;
    f.blocks.push_back(birdgen::info(std::to_string(build), "1.2.3", serial, "FV-DAQ3"));
    if (withLoader) {
        f.blocks.push_back(birdgen::loader(0x20000000, birdgen::pattern(3000, 5)));
    }
    f.blocks.push_back(birdgen::startAddress(0x20000400));
    f.blocks.push_back(birdgen::firmware(kFirmwareAddress, Firmware()));
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(birdgen::writeFile(path, birdgen::build(f)));
}

class ImxRecovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testbed = new usbmock::Testbed();
        usbmock::RequireMockEnvironment();
    }
    static void TearDownTestSuite()
    {
        delete testbed;
        testbed = nullptr;
    }

    void SetUp() override
    {
        // The default recovery image (the loader) and the module's image.
        WriteBird(root / (std::string(kDefaultSerialText) + "/" + std::to_string(kLoaderBuild) + ".bird"), kLoaderBuild,
                  kDefaultSerialText);
        WriteBird(root / (std::string(kSerialText) + "/" + std::to_string(kBuild) + ".bird"), kBuild, kSerialText);
        std::ofstream(root / "fingerprints") << "0000F00D 00000001 8899AABB CCDDEEFF " << kSerialText << " " << kBuild
                                             << "\n";
        LocalUpdateServer::Options options;
        options.root = root.path();
        server = std::make_unique<LocalUpdateServer>(options);
    }

    std::unique_ptr<SimProcess> startSerialRom(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{IMXSDP_SIM, "--uid", kUidArg};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<SimProcess>(args);
        EXPECT_TRUE(sim->ok());
        return sim;
    }

    fvtest::RunResult run(std::vector<std::string> args, int timeoutMs = 90000)
    {
        args.insert(args.begin(), {"-i", store.path(), "-u", server->url()});
        fvtest::RunResult r = fvtest::RunUpdater(args, nullptr, fvtest::Stdout::Pipe, timeoutMs);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    vmodule::ModuleState loaderState() const
    {
        vmodule::ModuleState state;
        std::string error;
        EXPECT_TRUE(vmodule::ModuleState::Load(dir / "loader.state", state, error)) << error;
        return state;
    }

    static usbmock::Testbed* testbed;
    TempDir dir{"imxrec"};
    TempDir root{"imxserver"};
    TempDir store{"imxstore"};
    std::unique_ptr<LocalUpdateServer> server;
};
usbmock::Testbed* ImxRecovery::testbed = nullptr;

// The emulated HID boot ROM reports its jump through a callback on the
// emulation thread; the loader is plugged from the watcher.
class HidJump {
public:
    void Jumped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jumped_ = true;
        cv_.notify_all();
    }
    bool Wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return jumped_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool jumped_ = false;
};

} // namespace

TEST_F(ImxRecovery, FingerprintOverSerialFallsBackFromLpc)
{
    auto sim = startSerialRom();
    RecoveryLoader loader(*testbed, dir / "loader.state", kWords);
    SimProcess* rom = sim.get();
    loader.PlugAfter([rom](int timeoutMs) { return rom->sawEventStarting("STARTED", timeoutMs); });
    fvtest::RunResult r = run({"-N", "-s", sim->pty()});
    loader.Stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
    EXPECT_TRUE(loader.plugged());
    EXPECT_TRUE(sim->sawEventStarting("LOADED 536870912 3000"));
    EXPECT_TRUE(sim->sawEventStarting("STARTED 536871936"));
}

TEST_F(ImxRecovery, FingerprintOverHid)
{
    HidJump jump;
    imxsim::HidBootRom rom(*testbed, kUid, {}, [&jump](uint32_t) { jump.Jumped(); });
    RecoveryLoader loader(*testbed, dir / "loader.state", kWords);
    loader.PlugAfter([&jump](int timeoutMs) { return jump.Wait(timeoutMs); });
    fvtest::RunResult r = run({"-N", "-s", "USB"});
    loader.Stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
    EXPECT_EQ(rom.Loaded().count(0x20000000), 1u);
    EXPECT_TRUE(rom.Jumped());
}

TEST_F(ImxRecovery, RecoveryEndsWithTheModuleRunningTheNewBuild)
{
    auto sim = startSerialRom();
    RecoveryLoader loader(*testbed, dir / "loader.state", kWords);
    SimProcess* rom = sim.get();
    loader.PlugAfter([rom](int timeoutMs) { return rom->sawEventStarting("STARTED", timeoutMs); });
    fvtest::RunResult r = run({"-U", "-t", "RECOVER", "-s", sim->pty()});
    loader.Stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const vmodule::ModuleState state = loaderState();
    EXPECT_EQ(state.build, kBuild) << "the module runs the build the server assigned";
    EXPECT_EQ(state.running, vmodule::Running::Firmware);
    const birdgen::Bytes firmware = Firmware();
    EXPECT_EQ(state.flash.Read(kFirmwareAddress, firmware.size()), firmware);
}

// A module that answers under the default serial number but is not the
// processor whose boot ROM was just used is never taken for it.
TEST_F(ImxRecovery, AnotherModuleUnderTheDefaultSerialIsRefused)
{
    auto sim = startSerialRom();
    std::array<uint32_t, 4> other = kWords;
    other[3] ^= 1;
    RecoveryLoader loader(*testbed, dir / "loader.state", other);
    SimProcess* rom = sim.get();
    loader.PlugAfter([rom](int timeoutMs) { return rom->sawEventStarting("STARTED", timeoutMs); });
    fvtest::RunResult r = run({"-U", "-t", "RECOVER", "-s", sim->pty()});
    loader.Stop();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("The module that answered is not the one being recovered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
    const vmodule::ModuleState state = loaderState();
    EXPECT_EQ(state.build, kLoaderBuild);
    EXPECT_TRUE(state.flash.Empty());
}

// A boot ROM that says nothing, answers garbage or whose port vanishes
// during the loader gives no fingerprint; the run ends, bounded, and
// nothing is started.
TEST_F(ImxRecovery, SilentOrGarbledBootRomGivesNoFingerprint)
{
    for (const char* fault : {"silence", "garbage", "vanish:1000"}) {
        auto sim = startSerialRom({"--fault", fault});
        const auto started = std::chrono::steady_clock::now();
        fvtest::RunResult r = run({"-N", "-s", sim->pty()}, 30000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.code, 1) << fault << r.out << r.err;
        EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << fault << r.err;
        EXPECT_EQ(r.out.find("[ "), std::string::npos) << fault << r.out;
        EXPECT_FALSE(sim->sawEventStarting("STARTED")) << fault;
        if (std::string(fault).rfind("vanish", 0) == 0) {
            EXPECT_TRUE(sim->sawEventStarting("VANISHED")) << "the port went mid-transfer";
        }
        printf("%s boot ROM: -N ended after %.1f s\n", fault, seconds);
    }
}

// A recovery image without a loader is refused before anything is written
// to the boot ROM: no jump into whatever its RAM holds.
TEST_F(ImxRecovery, AnImageWithoutALoaderIsRefusedBeforeAnyWrite)
{
    WriteBird(root / (std::string(kDefaultSerialText) + "/" + std::to_string(kLoaderBuild) + ".bird"), kLoaderBuild,
              kDefaultSerialText, false);
    auto sim = startSerialRom();
    fvtest::RunResult r = run({"-N", "-s", sim->pty()}, 30000);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
    EXPECT_FALSE(sim->sawEventStarting("LOADED"));
    EXPECT_FALSE(sim->sawEventStarting("STARTED"));
}

// With a BIRD file but no serial number the loader image has no module to
// belong to: refused before the boot ROM is touched.
TEST_F(ImxRecovery, AFileWithoutASerialNumberIsRefused)
{
    const std::filesystem::path bird = dir / "image.bird";
    WriteBird(bird, kBuild, kSerialText);
    auto sim = startSerialRom();
    fvtest::RunResult r = run({"-U", "-t", "RECOVER", "-s", sim->pty(), "-f", bird.string()}, 30000);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Add serial number or remove the bird filename to use a default recovery image."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
    EXPECT_FALSE(sim->sawEventStarting("LOADED"));
}

// Every step of an i.MX recovery that can fail says where, on the line
// under the final message: the step, the block and the link (the boot ROM's
// port, or the recovery loader on USB under the default serial number).
TEST_F(ImxRecovery, AFailedStepIsNamedWithItsBlockAndLink)
{
    struct Row {
        const char* step;
        const char* romFault;    // of the boot ROM; "" for none
        bool plug;               // the recovery loader comes up after the jump
        bool otherProcessor;     // the loader carries another identifier
        const char* loaderFault; // of the recovery loader; "" for none
        bool knownToServer;      // the server knows the fingerprint
        const char* message;     // the final message begins so
        const char* at;          // the line under it begins so ({port}: the boot ROM's port)
    };
    const Row rows[] = {
        {"write-loader", "bad-status", false, false, "", true, "Could not get Device Identifier",
         "  at: write-loader: loader block 1 of 1 ({port})"},
        {"reattach", "", false, false, "", true, "Could not get Device Identifier",
         "  at: reattach (USB BFFEEBDE): the recovery loader did not come up"},
        {"probe", "", true, true, "", true, "Could not get Device Identifier",
         "  at: probe (USB BFFEEBDE): another processor identifier"},
        {"fetch", "", true, false, "", false, "Failed to retrieve recovery information from Halcyrix server",
         "  at: fetch (HTTP "},
        {"write-firmware", "", true, false, "write-status=3", true, "Failed to transfer firmware",
         "  at: write-firmware: firmware block 1 of 1, write block 1 (USB BFFEEBDE)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        std::ofstream(root / "fingerprints") << (row.knownToServer ? "0000F00D 00000001 8899AABB CCDDEEFF " : "")
                                             << (row.knownToServer ? std::string(kSerialText) + " 1234\n" : "");
        auto sim = startSerialRom(row.romFault[0] != '\0' ? std::vector<std::string>{"--fault", row.romFault}
                                                          : std::vector<std::string>{});
        std::array<uint32_t, 4> words = kWords;
        words[3] ^= row.otherProcessor ? 1 : 0;
        vmodule::Faults faults;
        std::string error;
        ASSERT_TRUE(faults.Parse(row.loaderFault, error)) << error;
        RecoveryLoader loader(*testbed, dir / "loader.state", words, faults);
        SimProcess* rom = sim.get();
        if (row.plug) {
            loader.PlugAfter([rom](int timeoutMs) { return rom->sawEventStarting("STARTED", timeoutMs); });
        }
        fvtest::RunResult r = run({"-U", "-t", "RECOVER", "-s", sim->pty()});
        loader.Stop();
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        std::string at = row.at;
        if (const size_t port = at.find("{port}"); port != std::string::npos) {
            at.replace(port, 6, "serial " + sim->pty());
        }
        fvtest::ExpectFailureAt(r.err, row.message, at);
    }
}
