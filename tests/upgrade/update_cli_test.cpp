// -U and -G -U end to end: the updater binary updates a virtual module on
// the emulated USB bus; afterwards the module's flash (from its state file)
// holds the BIRD file's firmware blocks with the serial number patched in,
// it runs the new build, and the store records the transfer. Failures leave
// the module where it was and the store as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FailureLines.h"
#include "LocalUpdateServer.h"
#include "PtyCapture.h"
#include "TempDir.h"
#include "UpdateImages.h"
#include "vmodule/State.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr const char* kModel = "19"; // FV-DAQ3
constexpr const char* kHub3Model = "5"; // FV-USBHub3S; FV-USBHub3C and FV-USBHub3P are other models
using fvtest::kFirmwareAddress;
using fvtest::ReadText;

struct Outcome {
    fvtest::ChildOutput run;
    vmodule::ModuleState module;
    double seconds = 0;
};

class UpdateCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        statePath = dir.path() + "/module.state";
        storeBase = dir.path() + "/store";
    }

    std::string WriteBird(const std::string& path, unsigned build, const std::string& model = "FV-DAQ3",
                          const std::string& serial = kSerialText)
    {
        return fvtest::WriteBird(path, build, model, serial);
    }

    Outcome Run(const std::vector<std::string>& updaterArgs, const std::string& faults = "",
                const char* model = kModel)
    {
        std::vector<std::string> args = {USBMOCK_PREFIX};
        args.insert(args.end(), {VMODULE_BINARY, "--usb", "--serial", kSerialText, "--model", model, "--state",
                                 statePath, "--quiet", "200", "--next-build", std::to_string(nextBuild)});
        if (!faults.empty()) {
            args.insert(args.end(), {"--fault", faults});
        }
        args.insert(args.end(), {"--", UPDATER_BINARY, "-i", storeBase});
        args.insert(args.end(), updaterArgs.begin(), updaterArgs.end());
        const auto started = Clock::now();
        Outcome outcome;
        outcome.run = fvtest::RunChild(
            [&] {
                std::vector<char*> argv;
                for (std::string& s : args) {
                    argv.push_back(s.data());
                }
                argv.push_back(nullptr);
                execvp(argv[0], argv.data());
                _exit(127);
            },
            fvtest::Stdout::Pipe, fvtest::Stderr::Separate, 90000);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::string error;
        EXPECT_TRUE(vmodule::ModuleState::Load(statePath, outcome.module, error)) << error;
        return outcome;
    }

    static Bytes ExpectedFlash(const std::string& path) { return fvtest::ExpectedFlash(path, kSerial); }

    std::string Settings() const { return ReadText(storeBase + "/updater/" + kSerialText + "/.settings"); }

    unsigned nextBuild = 5999; // what the module runs after a completed update
    TempDir dir{"fvupdate"};
    std::string statePath;
    std::string storeBase;
};

TEST_F(UpdateCli, UpdatesFromAFileAndRecordsTheTransfer)
{
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001);
    nextBuild = 5001;
    const Outcome o = Run({"-U", "-d", kSerialText, "-f", bird});
    ASSERT_EQ(o.run.exitCode, 0) << o.run.out << o.run.err;
    EXPECT_NE(o.run.out.find("Update time: "), std::string::npos);
    const Bytes expected = ExpectedFlash(bird);
    EXPECT_EQ(o.module.flash.Read(kFirmwareAddress, expected.size()), expected);
    EXPECT_EQ(o.module.build, 5001U) << "the module runs the new build";
    EXPECT_EQ(o.module.running, vmodule::Running::Firmware);
    const std::string settings = Settings();
    EXPECT_NE(settings.find("LATEST_TRANSFER=" + bird + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_TRANSFER_DATE="), std::string::npos) << settings;
    EXPECT_FALSE(fs::exists(".settings")) << "nothing written into the current directory";
}

TEST_F(UpdateCli, ByteArrayPathInstallsTheSameImage)
{
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001);
    const Outcome o = Run({"-U", "-m", "1", "-d", kSerialText, "-f", bird});
    ASSERT_EQ(o.run.exitCode, 0) << o.run.out << o.run.err;
    const Bytes expected = ExpectedFlash(bird);
    EXPECT_EQ(o.module.flash.Read(kFirmwareAddress, expected.size()), expected);
}

TEST_F(UpdateCli, DownloadsTheLatestBuildAndInstallsIt)
{
    TempDir root{"fvserver"};
    fs::create_directories(root.path() + "/" + kSerialText);
    WriteBird(root.path() + "/" + kSerialText + "/5000.bird", 5000);
    const std::string latest = WriteBird(root.path() + "/" + kSerialText + "/5100.bird", 5100);
    LocalUpdateServer::Options options;
    options.root = root.path();
    LocalUpdateServer server(options);

    nextBuild = 5100;
    const Outcome o = Run({"-u", server.url(), "-G", "-U", "-d", kSerialText});
    ASSERT_EQ(o.run.exitCode, 0) << o.run.out << o.run.err;
    const Bytes expected = ExpectedFlash(latest);
    EXPECT_EQ(o.module.flash.Read(kFirmwareAddress, expected.size()), expected);
    EXPECT_EQ(o.module.build, 5100U);
    const std::string settings = Settings();
    EXPECT_NE(settings.find("LATEST_TRANSFER=5100.bird\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=5100"), std::string::npos) << settings;
}

// Faults the update gets over: each run still installs the image.
TEST_F(UpdateCli, RecoverableFaultsStillInstallTheImage)
{
    const std::string bird = WriteBird(dir.path() + "/fw.bird", 5001);
    const Bytes expected = ExpectedFlash(bird);
    nextBuild = 5001;
    for (const char* faults : {"data-count=once", "no-load-reply", "no-link-drop", "default-serial", "stall-every=4"}) {
        SCOPED_TRACE(faults);
        fs::remove(statePath);
        const Outcome o = Run({"-U", "-d", kSerialText, "-f", bird}, faults);
        EXPECT_EQ(o.run.exitCode, 0) << o.run.out << o.run.err;
        EXPECT_EQ(o.module.flash.Read(kFirmwareAddress, expected.size()), expected);
        EXPECT_EQ(o.module.build, 5001U);
        EXPECT_LT(o.seconds, 30);
    }
}

// Failures: exit 1 with a message, the module still runs its old firmware
// with nothing written (or its loader, for faults after LOAD), the stored
// file and settings unchanged, and the run within its bound.
struct FailRow {
    const char* name;
    const char* faults;
    const char* model;  // of the BIRD file (the module's model is FV-DAQ3 unless moduleModel says otherwise)
    bool damaged;       // the BIRD file is cut short
    const char* message;
    double boundSeconds;
    const char* moduleModel = kModel;
};

TEST_F(UpdateCli, FailuresEndWithStatus1AndLeaveTheStoreAsItWas)
{
    const FailRow rows[] = {
        {"model mismatch", "", "FV-USBHub3S", false, "Connected device model and Bird file model do not match", 20},
        {"FV-USBHub3C image on a hub 3", "", "FV-USBHub3C", false,
         "Connected device model and Bird file model do not match [FV-USBHub3S]", 20, kHub3Model},
        {"damaged file", "", "FV-DAQ3", true, "Failed to load bird file", 20},
        {"DATA count always differs", "data-count=always", "FV-DAQ3", false, "Firmware update failed", 30},
        {"wrong sum", "bad-sum", "FV-DAQ3", false, "Firmware update failed", 30},
        {"PREPARE error", "prepare-status=2", "FV-DAQ3", false, "Firmware update failed", 30},
        {"WRITE error", "write-status=3", "FV-DAQ3", false, "Firmware update failed", 40},
        {"unplugged mid-transfer", "unplug-after=10", "FV-DAQ3", false, "Firmware update failed", 60},
    };
    for (const FailRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(statePath);
        fs::remove_all(storeBase);
        const std::string moduleDir = storeBase + "/updater/" + kSerialText;
        fs::create_directories(moduleDir);
        const std::string stored = WriteBird(moduleDir + "/5000.bird", 5000, row.model);
        if (row.damaged) {
            fs::resize_file(stored, fs::file_size(stored) / 2);
        }
        std::ofstream(moduleDir + "/.settings") << "LATEST_DOWNLOAD=5000\n";
        const std::string fileBefore = ReadText(stored);
        const std::string settingsBefore = Settings();

        const Outcome o = Run({"-U", "-d", kSerialText, "-b", "5000"}, row.faults, row.moduleModel);
        EXPECT_EQ(o.run.exitCode, 1) << o.run.out << o.run.err;
        EXPECT_NE(o.run.err.find(row.message), std::string::npos) << o.run.out << o.run.err;
        EXPECT_TRUE(o.module.flash.Empty()) << "nothing committed";
        EXPECT_NE(o.module.build, nextBuild) << "still the old build";
        EXPECT_EQ(ReadText(stored), fileBefore);
        EXPECT_EQ(Settings(), settingsBefore);
        EXPECT_LT(o.seconds, row.boundSeconds);
    }
}

// Every step of an update that can fail says where, on the line under the
// final message: the step, the block (and write block) and the link.
struct StepRow {
    const char* step;
    const char* faults;
    const char* model;   // of the BIRD file
    bool stored;         // the build is in the store (else nothing to install)
    const char* message; // the final message begins so
    const char* at;      // the line under it (the whole line)
};

TEST_F(UpdateCli, AFailedStepIsNamedWithItsBlockAndLink)
{
    const StepRow rows[] = {
        {"resolve-image", "", "FV-DAQ3", false, "Could not find valid build for this device.", "  at: resolve-image"},
        {"open", "busy", "FV-DAQ3", true, "Firmware update failed", "  at: open (USB 40F5849A)"},
        {"validate", "", "FV-USBHub3", true, "Birdfile failed validation", "  at: validate (USB 40F5849A)"},
        {"write-loader", "bad-sum", "FV-DAQ3", true, "Firmware update failed",
         "  at: write-loader: loader block 1 of 1 (USB 40F5849A)"},
        {"reattach", "stay-away", "FV-DAQ3", true, "Firmware update failed",
         "  at: reattach (USB 40F5849A): the module did not come back in its loader"},
        {"write-firmware", "write-status=3", "FV-DAQ3", true, "Firmware update failed",
         "  at: write-firmware: firmware block 1 of 1, write block 1 (USB 40F5849A)"},
    };
    for (const StepRow& row : rows) {
        SCOPED_TRACE(row.step);
        fs::remove(statePath);
        fs::remove_all(storeBase);
        const std::string moduleDir = storeBase + "/updater/" + kSerialText;
        fs::create_directories(moduleDir);
        std::vector<std::string> args = {"-u", "http://127.0.0.1:1/cgi/u", "-U", "-d", kSerialText};
        if (row.stored) {
            WriteBird(moduleDir + "/5000.bird", 5000, row.model);
            args.insert(args.end(), {"-b", "5000"});
        }
        const Outcome o = Run(args, row.faults);
        EXPECT_EQ(o.run.exitCode, 1) << o.run.out << o.run.err;
        fvtest::ExpectFailureAt(o.run.err, row.message, row.at);
    }
}

} // namespace
