// UpdaterEntity and the update steps (WriteLoader, the reconnection to
// the loader, WriteFirmware) against a virtual module over TCP
// loopback: the bytes of each step, the byte-array path with pooled packets,
// a whole update checked against the BIRD file's blocks, and one row per
// fault the module can be told to show.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "ConsoleEvents.h"
#include "Updater.h"
#include "UpgradeSteps.h"
#include "UpdaterEntity.h"
#include "WaitUntil.h"
#include "birdgen.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

using namespace Halcyrix::Ferrovane;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Serial given to the virtual module's state, the TCP link spec and the reattach after the loader
// step; it is also the serial text "40F5849A" that MakeBird puts in the BIRD info block.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr auto kQuiet = 150ms;

// Deterministic pseudo-random bytes: each byte advances a linear congruential state and keeps bits
// 16 to 23 of it, so the same n and seed always give the same image and tests can compare flash
// with it byte for byte; different seeds keep the loader and firmware images apart.
Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

// Puts the address in front of the image, most significant byte first, e.g. 0x20000000 gives 20 00
// 00 00 and then the image; blocks shorter than these 4 address bytes are refused with aErrParam.
Bytes WithAddress(uint32_t address, const Bytes& image)
{
    Bytes b{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

// The upgrade packets the host sent, from the link's packet log: data bytes
// after the command of every packet whose command is 0x5F.
std::vector<Bytes> SentUpgradePackets(const std::string& path)
{
    std::vector<Bytes> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string size;
        std::string direction;
        fields >> size >> direction;
        // Only outgoing lines count; replies and notes such as "4 < MARK" carry "<" and are
        // skipped.
        if (direction != ">") {
            continue;
        }
        Bytes wire;
        std::string token;
        while (fields >> token) {
            wire.push_back(uint8_t(std::stoul(token, nullptr, 16)));
        }
        // Byte 2 of the logged wire bytes is the command, so a packet needs at least 3 bytes to be
        // an upgrade packet; what is kept starts just after the command.
        if (wire.size() >= 3 && wire[2] == UpdaterEntity::cmdUPGRADE) {
            out.emplace_back(wire.begin() + 3, wire.end());
        }
    }
    return out;
}

// Each test gets a virtual module served over TCP on a loopback port the OS picks, a Module
// connected to it, and a temporary log file the tests search for the lines the update steps write.
class Upgrade : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Network and updater debug output is switched on because the tests look for lines such as
        // "val_UPGRADE_WRITE" and "Protocol Version" in it.
        logFile_ = std::tmpfile();
        Log::SetOutput(logFile_);
        Log::ActivatePackage(DEBUG_Network | DEBUG_Updater);
    }
    void TearDown() override
    {
        // The Module is destroyed before the TCP server and the virtual module it talks to, and
        // the log output is detached before the file is closed so nothing is written to a closed
        // FILE.
        target_.reset();
        tcp_.reset();
        module_.reset();
        Log::SetOutput(nullptr);
        std::fclose(logFile_);
    }

    // An empty fault string parses to no faults; the serial is overwritten in every state so the
    // link spec and the module always agree.
    void Start(const std::string& faults = "", vmodule::ModuleState state = {})
    {
        state.serial = kSerial;
        vmodule::Faults parsed;
        std::string error;
        ASSERT_TRUE(parsed.Parse(faults, error)) << error;
        module_ = std::make_unique<vmodule::VirtualModule>(state, parsed);
        module_->SetHeartbeatInterval(0ms);
        module_->SetQuietTime(kQuiet);
        // Port 0 lets the OS choose a free port; Port() reads back the one chosen for the link
        // spec.
        tcp_ = std::make_unique<vmodule::TcpModule>(*module_, "127.0.0.1", 0);
        ASSERT_TRUE(tcp_->Start(error)) << error;
        target_ = std::make_unique<Module>(2, uint8_t(0));
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0;
        config.fallback = 0;
        ASSERT_EQ(target_->setConfig(config), aErrNone);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = kSerial;
        // Address in network byte order; port is the one the TCP server actually bound.
        spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.t.ip.ipPort = tcp_->Port();
        ASSERT_EQ(target_->connectFromSpec(spec), aErrNone);
    }

    // Flushes and reads the whole log from the start, then seeks back to the end so later log
    // writes append instead of overwriting what was read.
    std::string LogText()
    {
        std::fflush(logFile_);
        std::rewind(logFile_);
        std::string text;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), logFile_)) > 0) {
            text.append(buffer, n);
        }
        std::fseek(logFile_, 0, SEEK_END);
        return text;
    }

    // The steps of an update after connecting, as the -U command runs them.
    aErr Update(const BirdFile& bird, bool ueiBytes = false)
    {
        // Each step runs only if the one before returned aErrNone; the reattach is not checked
        // here, so trouble there surfaces as WriteFirmware's error code.
        aErr err = WriteLoader(*target_, bird, events_).code;
        if (err == aErrNone) {
            ReattachAfterLoader(*target_, TCPIP, false, kSerial, events_);
        }
        if (err == aErrNone) {
            err = WriteFirmware(*target_, bird, false, ueiBytes, events_).code;
        }
        return err;
    }

    // The info block carries build "5001", which the module reports as its build after a
    // successful update; a failed load is only an EXPECT, so the test goes on with whatever
    // BirdFile holds.
    BirdFile MakeBird(const Bytes& loader, const Bytes& firmware, const std::string& model = "")
    {
        birdgen::File file;
        file.blocks.push_back(birdgen::info("5001", "2.12.1", "40F5849A", model));
        file.blocks.push_back(birdgen::loader(kLoaderAddress, loader));
        file.blocks.push_back(birdgen::firmware(kFirmwareAddress, firmware));
        const Bytes bytes = birdgen::build(file);
        BirdFile bird;
        EXPECT_TRUE(bird.LoadFromMemory(bytes.data(), bytes.size(), "test.bird"));
        return bird;
    }

    std::FILE* logFile_ = nullptr;
    RecordingDisplay display_;
    // events_ is built from display_, so display_ must stay declared above it.
    ConsoleEvents events_{display_};
    std::unique_ptr<vmodule::VirtualModule> module_;
    std::unique_ptr<vmodule::TcpModule> tcp_;
    std::unique_ptr<Module> target_;
    TempDir dir_;
};

TEST_F(Upgrade, LoaderBlockGoesOutAs26_26_8AndOneSum)
{
    Start();
    const std::string packets = dir_.path() + "/packets.log";
    ASSERT_EQ(target_->enablePacketLog(packets.c_str()), aErrNone);
    UpdaterEntity entity;
    entity.init(target_.get(), 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    // 4 address bytes plus 60 bytes of payload: a 64-byte block.
    const Bytes block = WithAddress(kLoaderAddress, Pattern(60, 1));
    unsigned short blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), unsigned(block.size()), 0, blockSize), aErrNone);
    EXPECT_EQ(blockSize, 256);
    ASSERT_EQ(entity.LoaderTransfer(block.data(), unsigned(block.size())), aErrNone);
    // The packet log is written by a separate writer, so the test waits for all six upgrade
    // packets to show up in the file.
    WaitUntil([&] { return SentUpgradePackets(packets).size() >= 6; }, 2s);
    const std::vector<Bytes> sent = SentUpgradePackets(packets);

    ASSERT_EQ(sent.size(), 6U);
    EXPECT_EQ(sent[0], Bytes{0x00});
    EXPECT_EQ(sent[1], (Bytes{0x03, 0x00, 0x20, 0x00, 0x00, 0x00}));
    // 26 + 26 + 8 = 60, the whole payload; the address is sent only in the second packet, so the
    // offsets start at 4.
    const size_t sizes[] = {26, 26, 8};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        Bytes expected{0x01};
        expected.insert(expected.end(), block.begin() + 4 + long(at), block.begin() + 4 + long(at + sizes[i]));
        EXPECT_EQ(sent[2 + i], expected) << "DATA packet " << i;
        at += sizes[i];
    }
    // The last packet is the single 0x04 byte the test name calls the sum.
    EXPECT_EQ(sent[5], Bytes{0x04});
}

TEST_F(Upgrade, RefusesBlocksShorterThanTheirAddressBeforeSendingAnything)
{
    Start();
    const std::string packets = dir_.path() + "/packets.log";
    ASSERT_EQ(target_->enablePacketLog(packets.c_str()), aErrNone);
    UpdaterEntity entity;
    entity.init(target_.get(), 0, true, false);
    // Three bytes are fewer than the 4 address bytes every block must start with.
    const uint8_t shortBlock[3] = {0, 0, 0};
    unsigned short blockSize = 0;
    EXPECT_EQ(entity.TransferPrepare(shortBlock, 3, 0, blockSize), aErrParam);
    EXPECT_EQ(entity.LoaderTransfer(shortBlock, 3), aErrParam);
    EXPECT_EQ(entity.FirmwareTransfer(shortBlock, 3, 256, events_), aErrParam);
    // A note after the calls: once the writer has put it in the file, it has
    // written everything logged before it.
    static const uint8_t kMark[] = {'M', 'A', 'R', 'K'};
    ASSERT_EQ(aLink_PacketDebug_Write(target_->getLink()->linkId(), aPACKETLOG_NOTE, sizeof kMark, kMark), aErrNone);
    // The note shows up as "4 < MARK": its size, the "<" direction and its text; once it is in the
    // file, no upgrade packet can still be on its way.
    EXPECT_TRUE(WaitUntil([&] {
        std::ifstream in(packets);
        return std::string(std::istreambuf_iterator<char>(in), {}).find("4 < MARK") != std::string::npos;
    }));
    EXPECT_TRUE(SentUpgradePackets(packets).empty());
}

TEST_F(Upgrade, RefusesAWriteBlockSizeOf0)
{
    vmodule::ModuleState state;
    state.writeBlockSize = 0;
    Start("", state);
    UpdaterEntity entity;
    entity.init(target_.get(), 0, true, false);
    const Bytes block = WithAddress(kFirmwareAddress, Pattern(100, 1));
    // 77 is a value none of the calls should produce, so an unchanged 77 shows the output was left
    // alone.
    unsigned short blockSize = 77;
    EXPECT_EQ(entity.TransferPrepare(block.data(), unsigned(block.size()), 0, blockSize), aErrInvalidOption);
    EXPECT_EQ(blockSize, 77) << "left as it was";
    EXPECT_EQ(entity.FirmwareTransfer(block.data(), unsigned(block.size()), 0, events_), aErrInvalidOption);
}

TEST_F(Upgrade, ALateReplyNeverAnswersTheNextStep)
{
    Start();
    UpdaterEntity entity;
    entity.init(target_.get(), 0, true, false);
    const Bytes block = WithAddress(kLoaderAddress, Pattern(60, 2));
    vmodule::Faults slow;
    std::string error;
    // Slows the module's replies past the time TransferPrepare waits, so PREPARE ends in
    // aErrTimeout while its reply is still in flight.
    ASSERT_TRUE(slow.Parse("slow=1300", error)) << error;
    module_->SetFaults(slow);
    unsigned short blockSize = 0;
    EXPECT_EQ(entity.TransferPrepare(block.data(), unsigned(block.size()), 0, blockSize), aErrTimeout);
    // Faults are cleared so that only the late reply can disturb the next step.
    module_->SetFaults(vmodule::Faults{});
    // The PREPARE status reply (0x5F 0x07) comes late into the incoming
    // queue; counted there without taking it.
    auto queuedUpgradeReplies = [this] {
        size_t seen = 0;
        aLink_DrainPackets(
            target_->getLink()->linkId(),
            [](const aPacket* p, void* count) {
                *static_cast<size_t*>(count) += p->dataSize >= 1 && p->data[0] == UpdaterEntity::cmdUPGRADE ? 1 : 0;
                // Returning false keeps each packet in the queue, so the reply is still there for
                // LoaderTransfer to drop.
                return false;
            },
            &seen);
        return seen;
    };
    ASSERT_TRUE(WaitUntil([&] { return queuedUpgradeReplies() > 0; }));
    // Without dropping it, the SUM step would take it for its own reply.
    EXPECT_EQ(entity.LoaderTransfer(block.data(), unsigned(block.size())), aErrNone) << LogText();
    // The log line proves the late reply was counted and discarded rather than matched.
    EXPECT_NE(LogText().find("dropped 1 late upgrade replies"), std::string::npos);
}

TEST_F(Upgrade, WholeUpdateWritesTheFirmwareBlockInWriteBlocksAndRunsTheNewBuild)
{
    Start();
    // 1000 bytes in 256-byte write blocks: 3 × 256 = 768, leaving a last block of 232, which is
    // why both sizes must appear in the log.
    const Bytes firmware = Pattern(1000, 7);
    BirdFile bird = MakeBird(Pattern(300, 3), firmware);
    ASSERT_EQ(Update(bird), aErrNone) << LogText();

    const vmodule::ModuleState state = module_->State();
    EXPECT_EQ(state.flash.Read(kFirmwareAddress, firmware.size()), firmware);
    EXPECT_EQ(state.build, 5001U) << "runs the next build";
    EXPECT_EQ(state.running, vmodule::Running::Firmware);
    const std::string log = LogText();
    for (const char* line : {"val_UPGRADE_WRITE, 256}", "val_UPGRADE_WRITE, 232}"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_GT(display_.progressCalls, 0);
}

TEST_F(Upgrade, ByteArrayPathWithPooledPacketsWritesTheSameImage)
{
    Start();
    const Bytes firmware = Pattern(2000, 9);
    BirdFile bird = MakeBird(Pattern(100, 5), firmware);
    // true selects the byte-array path for the firmware phase.
    ASSERT_EQ(Update(bird, true), aErrNone) << LogText();
    EXPECT_EQ(module_->State().flash.Read(kFirmwareAddress, firmware.size()), firmware);
    const std::string log = LogText();
    EXPECT_NE(log.find("val_UPGRADE_DATA_UEI, 256}"), std::string::npos);
    // The search starts at the firmware phase because the loader phase still sends plain DATA
    // packets; the trailing ", " keeps "val_UPGRADE_DATA_UEI" from matching.
    const size_t firmwarePhase = log.find("Transferring firmware to device");
    ASSERT_NE(firmwarePhase, std::string::npos);
    EXPECT_EQ(log.find("{cmdUPGRADE, val_UPGRADE_DATA, ", firmwarePhase), std::string::npos)
        << "no DATA packets in the firmware phase";
    EXPECT_NE(log.find("NETWORK: Protocol Version: "), std::string::npos);
}

TEST_F(Upgrade, ModelMismatchFailsValidationAndLeavesTheModuleUntouched)
{
    Start();
    BirdFile bird = MakeBird(Pattern(40, 1), Pattern(40, 2), "NoSuchModel");
    // Only validation runs here; no update step follows, so the module must still be in its
    // starting state.
    const Failure validation = ValidateImage(bird, *target_, kSerial);
    EXPECT_TRUE(validation.failed());
    for (const std::string& text : validation.messages) {
        display_.message(RecordingDisplay::LEVEL_ERROR, "%s", text.c_str());
    }
    // Exactly one message: the model mismatch alone fails validation.
    ASSERT_EQ(display_.errors.size(), 1U);
    EXPECT_NE(display_.errors[0].find("Connected device model and Bird file model do not match"), std::string::npos);
    EXPECT_TRUE(module_->State().loader.Empty());
    EXPECT_EQ(module_->State().running, vmodule::Running::Firmware);
}

TEST_F(Upgrade, UpdatesAModuleBehindARouterOverTheRoutersLink)
{
    constexpr uint8_t kBusAddress = 4;
    constexpr uint32_t kBusSerial = 0x11223344;
    Start();
    vmodule::ModuleState busState;
    busState.serial = kBusSerial;
    busState.address = kBusAddress;
    // The bus module reports build 5001 after its update, matching the BIRD info block.
    busState.nextBuild = 5001;
    module_->AddBusModule(busState);

    // As -U -r does: the target shares the router's link, the router object goes.
    auto target = std::make_unique<Module>(kBusAddress, false, uint8_t(0));
    aRelayConfig config = aRelayConfig_Default();
    config.enabled = 0;
    config.fallback = 0;
    ASSERT_EQ(target->setConfig(config), aErrNone);
    // The new Module uses the router's existing link; replacing target_ then destroys the router
    // Module while the link stays in use.
    ASSERT_EQ(target->connectThroughLinkModule(*target_), aErrNone);
    target_ = std::move(target);

    const Bytes firmware = Pattern(700, 13);
    BirdFile bird = MakeBird(Pattern(90, 12), firmware);
    aErr err = WriteLoader(*target_, bird, events_).code;
    ASSERT_EQ(err, aErrNone) << LogText();
    // true and the bus module's serial make the reattach and the firmware write go to the module
    // behind the router.
    ReattachAfterLoader(*target_, TCPIP, true, kBusSerial, events_);
    ASSERT_EQ(WriteFirmware(*target_, bird, true, false, events_).code, aErrNone) << LogText();

    vmodule::ModuleState after;
    ASSERT_TRUE(module_->BusModuleState(kBusAddress, after));
    EXPECT_EQ(after.flash.Read(kFirmwareAddress, firmware.size()), firmware);
    // All writes went to the bus module, so the router's own flash stays empty.
    EXPECT_TRUE(module_->State().flash.Empty()) << "the router is untouched";
}

// One row per fault: whether the update succeeds, the log line that says
// why, where the module ends up, and a bound on the wall time.
struct FaultRow {
    // Fault text passed to Start and also used, with its punctuation replaced, as the test name.
    const char* faults;
    bool succeeds;
    const char* logLine; // "" for none
    bool loaderStarted;  // LOAD reached the module
    // Upper bound on the wall time of the whole update, checked with EXPECT_LT.
    std::chrono::milliseconds bound;
};

class UpgradeFaults : public Upgrade, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(UpgradeFaults, Row)
{
    const FaultRow& row = GetParam();
    Start(row.faults);
    const Bytes firmware = Pattern(600, 11);
    BirdFile bird = MakeBird(Pattern(80, 4), firmware);
    const auto started = Clock::now();
    const aErr err = Update(bird);
    const auto elapsed = Clock::now() - started;
    const std::string log = LogText();
    EXPECT_EQ(err == aErrNone, row.succeeds) << aError_GetErrorText(err) << "\n" << log;
    // Rows with an empty logLine check only the outcome, the flash and the time.
    if (*row.logLine != '\0') {
        EXPECT_NE(log.find(row.logLine), std::string::npos) << row.logLine;
    }
    const vmodule::ModuleState state = module_->State();
    if (row.succeeds) {
        // Flash is compared only when the update should succeed; a failed row may leave it partly
        // written.
        EXPECT_EQ(state.flash.Read(kFirmwareAddress, firmware.size()), firmware);
    }
    if (!row.loaderStarted) {
        EXPECT_EQ(state.running, vmodule::Running::Firmware) << "LOAD must not follow a failed loader block";
        EXPECT_EQ(log.find("val_UPGRADE_LOAD"), std::string::npos);
    }
    EXPECT_LT(elapsed, row.bound);
}

// Rows that fail before LOAD, such as bad-sum or prepare-status=1, also check that the module
// still runs its firmware and that no LOAD packet was logged.
INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeFaults,
    ::testing::Values(FaultRow{"data-count=once", true, "Invalid upgrade transfer response", true, 5s},
                      FaultRow{"data-count=always", false, "gave up after 10 resends", false, 10s},
                      FaultRow{"bad-sum", false, "Unable to validate transfer", false, 5s},
                      FaultRow{"prepare-status=1", false, "Error Preparing transfer", false, 5s},
                      FaultRow{"write-status=1", false, "Error firmware transfer block failed", true, 20s},
                      FaultRow{"no-load-reply", true, "Loader validated start (Reconnect)", true, 10s},
                      FaultRow{"no-link-drop", true, "going on", true, 10s},
                      FaultRow{"unplug-after=20", false, "", true, 30s},
                      FaultRow{"default-serial", true, "", true, 10s}),
    [](const ::testing::TestParamInfo<FaultRow>& row) {
        // gtest accepts only letters, digits and underscores in test names, so "data-count=once"
        // becomes "data_count_once".
        std::string name = row.param.faults;
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

} // namespace
