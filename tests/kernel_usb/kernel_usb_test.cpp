// The real updater against virtual modules through the kernel's USB stack:
// the modules are configfs gadgets (FunctionFS, vmodule's GadgetModule) and
// the i.MX boot ROM a HID gadget, each on a dummy_hcd controller whose host
// side the kernel enumerates like any USB bus. Runs inside the qemu guest of
// tools/kernel-usb/vm-run (as root, with udevd); anywhere else, where no
// gadget can be made, every case is skipped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImxGadgetBootRom.h"
#include "RunUpdater.h"
#include "TempDir.h"
#include "UpdateImages.h"
#include "birdgen.h"
#include "usbgadget/Gadget.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using vmodule::Faults;
using vmodule::GadgetModule;
using vmodule::ModuleState;
using vmodule::PackVersion;
using vmodule::VirtualModule;

constexpr auto kEnumerationLimit = std::chrono::seconds(20);
constexpr int kRunLimitMs = 120000;
constexpr uid_t kNobody = 65534;

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// What the host side shows of a USB device: its sysfs name and address.
struct HostDevice {
    std::string name;
    int address = -1;
};

// The device with this vendor and serial number once its interface is
// configured, looked up in sysfs; address -1 while there is none.
HostDevice FindDevice(const std::string& vendor, const std::string& serial)
{
    HostDevice found;
    DIR* dir = opendir("/sys/bus/usb/devices");
    if (dir == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.' || name.find(':') != std::string::npos || name.rfind("usb", 0) == 0) {
            continue;
        }
        const std::string base = "/sys/bus/usb/devices/" + name;
        if (ReadLine(base + "/idVendor") == vendor && (serial.empty() || ReadLine(base + "/serial") == serial) &&
            fs::exists(base + "/" + name + ":1.0")) {
            found.name = name;
            found.address = std::atoi(ReadLine(base + "/devnum").c_str());
            break;
        }
    }
    closedir(dir);
    return found;
}

// Waits (bounded) until the device is there, or until it is gone.
HostDevice WaitForDevice(const std::string& vendor, const std::string& serial, bool present = true)
{
    const auto deadline = Clock::now() + kEnumerationLimit;
    HostDevice device = FindDevice(vendor, serial);
    while ((device.address >= 0) != present && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        device = FindDevice(vendor, serial);
    }
    return device;
}

std::string Hex(uint32_t serial)
{
    return fvtest::HexSerial(serial);
}

// Rows come in enumeration order: compare them as a set.
std::vector<std::string> Rows(const std::string& out, size_t skipLines)
{
    std::vector<std::string> rows;
    size_t at = 0;
    for (size_t line = 0; at < out.size(); ++line) {
        const size_t end = out.find('\n', at);
        if (line >= skipLines) {
            rows.push_back(out.substr(at, end - at));
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

ModuleState State(uint32_t serial, uint8_t model, uint32_t version, uint32_t build, const std::string& name)
{
    ModuleState state;
    state.serial = serial;
    state.model = model;
    state.version = version;
    state.build = build;
    state.name = name;
    return state;
}

class KernelUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!usbgadget::Available(why)) {
            GTEST_SKIP() << "no USB gadgets here (" << why << "); these cases run in tools/kernel-usb/vm-run";
        }
    }
    void TearDown() override
    {
        gadgets.clear(); // devices leave the bus before their modules go
        modules.clear();
    }

    // A module as a gadget, waited for until the host has configured it.
    VirtualModule& Plug(const ModuleState& state, const Faults& faults = {})
    {
        modules.push_back(std::make_unique<VirtualModule>(state, faults));
        modules.back()->SetQuietTime(vmodule::Millis(200));
        static std::atomic<unsigned> counter{0};
        auto gadget = std::make_unique<GadgetModule>(*modules.back(), "fvk" + std::to_string(counter++));
        std::string error;
        EXPECT_TRUE(gadget->Start(error)) << error;
        EXPECT_GE(WaitForDevice("24ff", Hex(state.serial)).address, 0) << "the host never configured " << Hex(state.serial);
        gadgets.push_back(std::move(gadget));
        return *modules.back();
    }

    fvtest::RunResult Run(std::vector<std::string> args, const std::function<void()>& prepare = nullptr)
    {
        args.insert(args.begin(), {"-i", store.path()});
        const auto started = Clock::now();
        fvtest::RunResult run = fvtest::RunUpdater(args, prepare, fvtest::Stdout::Pipe, kRunLimitMs);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::string line = "updater";
        for (const std::string& a : args) {
            line += " " + a;
        }
        std::printf("  %s: exit %d in %.1f s\n", line.c_str(), run.code, seconds);
        EXPECT_FALSE(run.timedOut);
        return run;
    }

    TempDir store{"kstore"};
    TempDir dir{"kusb"};
    std::vector<std::unique_ptr<VirtualModule>> modules;
    std::vector<std::unique_ptr<GadgetModule>> gadgets;
};

// The rows of the emulated bus's listing test, from real enumeration.
TEST_F(KernelUsb, ListsTwoGadgetModulesWithTheRowsOfTheEmulatedBus)
{
    Plug(State(0x40F5849A, 19, PackVersion(2, 10, 4), 99528558, "bench one"));
    Plug(State(0x0A1B2C3D, 5, PackVersion(2, 15, 1), 7, "a name of exactly thirty-two b.."));

    const fvtest::RunResult run = Run({"-D"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string head = "Searching for Ferrovane devices\nDiscovered Devices: (USB)\n"
                             "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
    const size_t banner = run.out.find('\n');
    const std::string out = banner == std::string::npos ? run.out : run.out.substr(banner + 1);
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << run.out;
    const std::vector<std::string> expected = {
        "    0A1B2C3D  02       02      FV-USBHub3S    2.15.1 (         7)         a name of exactly thirty-two b..",
        "    40F5849A  02       02      FV-DAQ3        2.10.4 (  99528558)         bench one",
    };
    EXPECT_EQ(Rows(out.substr(head.size()), 0), expected) << run.out;
}

// -U and -U -m 1 go through LOAD and REBOOT, each a disconnect and a new
// enumeration under a new address; the module's flash then holds the image.
TEST_F(KernelUsb, UpdateCompletesThroughReenumerationOnBothDataPaths)
{
    constexpr uint32_t kSerial = 0x40F5849A;
    const std::string bird = fvtest::WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", Hex(kSerial));
    const std::vector<uint8_t> expected = fvtest::ExpectedFlash(bird, kSerial);
    for (const bool byteArray : {false, true}) {
        SCOPED_TRACE(byteArray ? "-m 1" : "standard path");
        ModuleState state = State(kSerial, 19, PackVersion(2, 12, 0), 5000, "");
        state.nextBuild = 5001;
        VirtualModule& module = Plug(state);
        GadgetModule& gadget = *gadgets.back();
        const int addressBefore = FindDevice("24ff", Hex(kSerial)).address;
        std::vector<std::string> args = {"-U", "-d", Hex(kSerial), "-f", bird};
        if (byteArray) {
            args.insert(args.begin() + 1, {"-m", "1"});
        }
        const fvtest::RunResult run = Run(args);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        const ModuleState after = module.State();
        EXPECT_EQ(after.flash.Read(fvtest::kFirmwareAddress, expected.size()), expected);
        EXPECT_EQ(after.build, 5001u);
        EXPECT_EQ(after.running, vmodule::Running::Firmware);
        EXPECT_GE(gadget.Binds(), 3u) << "bound at the start, after LOAD and after REBOOT";
        const int addressAfter = WaitForDevice("24ff", Hex(kSerial)).address;
        EXPECT_NE(addressAfter, addressBefore) << "a new enumeration gives a new address";
        TearDown();
    }
}

// A halted IN endpoint (a stall on the host's read) before every fourth
// output transfer: the host clears it and the update completes.
TEST_F(KernelUsb, UpdateCompletesThroughHaltedEndpoints)
{
    constexpr uint32_t kSerial = 0x40F5849A;
    const std::string bird = fvtest::WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", Hex(kSerial));
    ModuleState state = State(kSerial, 19, PackVersion(2, 12, 0), 5000, "");
    state.nextBuild = 5001;
    Faults faults;
    faults.stallEvery = 4;
    VirtualModule& module = Plug(state, faults);
    const fvtest::RunResult run = Run({"-U", "-d", Hex(kSerial), "-f", bird});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const std::vector<uint8_t> expected = fvtest::ExpectedFlash(bird, kSerial);
    EXPECT_EQ(module.State().flash.Read(fvtest::kFirmwareAddress, expected.size()), expected);
    EXPECT_EQ(module.State().build, 5001u);
}

// The device leaves the bus in the middle of the firmware phase (unbound
// from its controller): the run ends with the documented message; plugged
// in again, a second run completes.
TEST_F(KernelUsb, UnbindInTheFirmwarePhaseFailsAndASecondRunCompletes)
{
    constexpr uint32_t kSerial = 0x40F5849A;
    const std::string bird = fvtest::WriteBird(dir.path() + "/fw.bird", 5001, "FV-DAQ3", Hex(kSerial));
    ModuleState state = State(kSerial, 19, PackVersion(2, 12, 0), 5000, "");
    state.nextBuild = 5001;
    Faults faults;
    faults.unplugAfter = 10;
    VirtualModule& module = Plug(state, faults);
    const fvtest::RunResult first = Run({"-U", "-d", Hex(kSerial), "-f", bird});
    EXPECT_EQ(first.code, 1) << first.out << first.err;
    EXPECT_NE(first.err.find("Firmware update failed"), std::string::npos) << first.out << first.err;
    EXPECT_TRUE(module.State().flash.Empty()) << "nothing committed";
    EXPECT_FALSE(gadgets.back()->Present());

    module.SetFaults({});
    gadgets.back()->Replug();
    ASSERT_GE(WaitForDevice("24ff", Hex(kSerial)).address, 0);
    const fvtest::RunResult second = Run({"-U", "-d", Hex(kSerial), "-f", bird});
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    const std::vector<uint8_t> expected = fvtest::ExpectedFlash(bird, kSerial);
    EXPECT_EQ(module.State().flash.Read(fvtest::kFirmwareAddress, expected.size()), expected);
    EXPECT_EQ(module.State().build, 5001u);
}

// Without the udev rules a user other than root may not open the module's
// device node: the listing says what to install.
TEST_F(KernelUsb, UserWithoutTheUdevRuleGetsThePermissionMessage)
{
    Plug(State(0x40F5849A, 19, PackVersion(2, 12, 0), 5000, "bench one"));
    chmod(store.path().c_str(), 0777);
    const fvtest::RunResult run = Run({"-D"}, [] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(98);
        }
    });
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Permission denied opening a Ferrovane USB module. Install the udev rules file"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("40F5849A"), std::string::npos) << run.out;
}

// i.MX recovery: the boot ROM is a HID gadget (hidapi meets a real hidraw
// node); after the jump it leaves the bus and the recovery loader it started
// comes on as a FunctionFS module.
class KernelImx : public KernelUsb {
protected:
    static constexpr uint64_t kUid = 0x8899AABBCCDDEEFFull;
    static constexpr std::array<uint32_t, 4> kWords = {0x0000F00D, 0x00000001, 0x8899AABB, 0xCCDDEEFF};
    static constexpr const char* kFingerprintLine = "[ 0000F00D 00000001 8899AABB CCDDEEFF ]";
    static constexpr unsigned kLoaderBuild = 900;

    static std::vector<uint8_t> Firmware() { return birdgen::pattern(5000, 21); }

    static void WriteImage(const std::string& path, unsigned build, const std::string& serial)
    {
        birdgen::File f;
        f.blocks.push_back(birdgen::info(std::to_string(build), "1.2.3", serial, "FV-DAQ3"));
        f.blocks.push_back(birdgen::loader(0x20000000, birdgen::pattern(3000, 5)));
        f.blocks.push_back(birdgen::startAddress(0x20000400));
        f.blocks.push_back(birdgen::firmware(fvtest::kFirmwareAddress, Firmware()));
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(birdgen::writeFile(path, birdgen::build(f)));
    }

    // The boot ROM on the bus; on its jump it leaves and a loader (a module
    // running its loader under serial, to become nextBuild) comes on.
    void StartRom(uint32_t serial, unsigned nextBuild)
    {
        ModuleState state;
        state.serial = serial;
        state.running = vmodule::Running::Loader;
        state.build = kLoaderBuild;
        state.nextBuild = nextBuild;
        state.hasFingerprint = true;
        state.fingerprint = kWords;
        loader = std::make_unique<VirtualModule>(state);
        loader->SetQuietTime(vmodule::Millis(200));
        loaderGadget = std::make_unique<GadgetModule>(*loader, "fvloader");
        rom = std::make_unique<imxsim::GadgetBootRom>("fvrom", kUid, imxsim::Faults{}, [this](uint32_t) {
            rom->Unplug();
            std::string error;
            std::lock_guard<std::mutex> lock(mutex);
            loaderStarted = loaderGadget->Start(error);
            loaderError = error;
        });
        std::string error;
        ASSERT_TRUE(rom->Start(error)) << error;
        ASSERT_GE(WaitForDevice("1fc9", "").address, 0) << "the host never configured the boot ROM";
    }

    void TearDown() override
    {
        rom.reset();
        loaderGadget.reset();
        loader.reset();
        KernelUsb::TearDown();
    }

    std::mutex mutex;
    bool loaderStarted = false;
    std::string loaderError;
    std::unique_ptr<VirtualModule> loader;
    std::unique_ptr<GadgetModule> loaderGadget;
    std::unique_ptr<imxsim::GadgetBootRom> rom;
};

TEST_F(KernelImx, FingerprintOverHidWithTheStoredDefaultRecoveryImage)
{
    const std::string device = store.path() + "/updater/BFFEEBDE";
    WriteImage(device + "/" + std::to_string(kLoaderBuild) + ".bird", kLoaderBuild, "BFFEEBDE");
    std::ofstream(device + "/.settings") << "LATEST_DOWNLOAD=" << kLoaderBuild << "\n";
    StartRom(vmodule::kDefaultSerialNumber, 1234);

    const fvtest::RunResult run = Run({"-N", "-s", "USB"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kFingerprintLine), std::string::npos) << run.out << run.err;
    EXPECT_EQ(rom->Loaded().count(0x20000000), 1u);
    EXPECT_TRUE(rom->Jumped());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(loaderStarted) << loaderError;
}

TEST_F(KernelImx, RecoveryInstallsTheFirmwareThroughTheStartedLoader)
{
    constexpr const char* kSerialText = "4A5B6C7D";
    constexpr unsigned kBuild = 1234;
    const std::string bird = dir.path() + "/module.bird";
    WriteImage(bird, kBuild, kSerialText);
    // A module the store knows: its file serves without the update server.
    fs::create_directories(store.path() + "/updater/" + kSerialText);
    StartRom(0x4A5B6C7D, kBuild);

    const fvtest::RunResult run = Run({"-U", "-t", "RECOVER", "-s", "USB", "-f", bird, "-d", kSerialText});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(rom->Jumped());
    const ModuleState state = loader->State();
    EXPECT_EQ(state.build, kBuild);
    EXPECT_EQ(state.running, vmodule::Running::Firmware);
    const std::vector<uint8_t> firmware = Firmware();
    EXPECT_EQ(state.flash.Read(fvtest::kFirmwareAddress, firmware.size()), firmware);
}

} // namespace
