// The real updater binary against the LPC boot-ROM simulator: -N, and
// -U -t RECOVER with the image the local update server assigns to the
// fingerprint, plus the ways a recovery must fail without harm.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FailureLines.h"
#include "LocalUpdateServer.h"
#include "RunUpdater.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "birdgen.h"

namespace {

// 512 KiB of simulated flash; "past the flash end" below relies on it, as 0x7FF00 + 1024 = 0x80300
// lies beyond it.
constexpr uint32_t kFlashSize = 0x80000;
// The boot ROM identity the simulator reports; Scramble also builds its key from these words, so
// changing them changes every stored image.
constexpr uint32_t kWords[4] = {0x00000001, 0x00000002, 0xDEADBEEF, 0x00000004};
constexpr const char* kIdArg = "1,2,0xDEADBEEF,4";
constexpr const char* kFingerprintLine = "[ 00000001 00000002 DEADBEEF 00000004 ]";
constexpr unsigned kSerial = 0x4A5B6C7D;
constexpr unsigned kBuild = 1234;
// Fill byte for a fresh flash, different from the 0xFF that erase leaves.
constexpr uint8_t kUntouched = 0xA5;

// Reads the whole file as bytes; a missing file gives an empty vector, which then fails the size
// checks.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The store keeps firmware scrambled with the module's fingerprint: each
// plain byte p[i] is kept as p[i] ^ key[i % 16] ^ p[i - 1].
birdgen::Bytes Scramble(const birdgen::Bytes& plain)
{
    // The key holds the four words big-endian, so key[8..11] are DE AD BE EF.
    uint8_t key[16];
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 4; ++i) {
            key[w * 4 + i] = static_cast<uint8_t>(kWords[w] >> (8 * (3 - i)));
        }
    }
    birdgen::Bytes out(plain.size());
    // Starting from 0, plain {0x10, 0x20} becomes 0x10 ^ 0x00 ^ 0 = 0x10, then 0x20 ^ key[1]
    // (0x00) ^ 0x10 = 0x30.
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        out[i] = static_cast<uint8_t>(plain[i] ^ key[i % 16] ^ previous);
        // The chain uses the previous plain byte, not the scrambled one, so unscrambling must run
        // in order from the start.
        previous = plain[i];
    }
    return out;
}

// address is where the bytes land in flash; plain is kept unscrambled so tests can compare flash
// with it directly.
struct Image {
    uint32_t address;
    birdgen::Bytes plain;
};

// The info block carries build 1234 and serial text "4A5B6C7D". With endMarker, a four-zero-byte
// firmware block at 0x70000 follows the images; the recover test still expects 0xFF there and
// counts only the real blocks.
birdgen::File BirdOf(const std::vector<Image>& images, bool endMarker)
{
    birdgen::File f;
    f.blocks.push_back(birdgen::info(std::to_string(kBuild), "1.2.3", "4A5B6C7D", "STEM"));
    for (const Image& image : images) {
        f.blocks.push_back(birdgen::firmware(image.address, Scramble(image.plain)));
    }
    if (endMarker) {
        f.blocks.push_back(birdgen::firmware(0x70000, {0, 0, 0, 0}));
    }
    return f;
}

class LpcRecovery : public ::testing::Test {
protected:
    // The flash file is rewritten on every call, so each case starts untouched. An ASSERT failing
    // here leaves only this helper, so callers go on with a null sim.
    void startSim(const std::vector<std::string>& extra = {})
    {
        // A flash that is not blank shows whether anything was erased.
        std::ofstream(statePath(), std::ios::binary) << std::string(kFlashSize, static_cast<char>(kUntouched));
        std::vector<std::string> args{LPCISP_SIM, "--state", statePath(), "--id", kIdArg};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
    }
    std::string statePath() const { return dir / "flash.bin"; }
    std::vector<uint8_t> flash() const { return ReadFile(statePath()); }

    // Every run gets its own store directory; a timeout is reported as a failure but the result is
    // still returned.
    fvtest::RunResult run(std::vector<std::string> args, int timeoutMs = 60000)
    {
        args.insert(args.begin(), {"-i", store.path()});
        fvtest::RunResult r = fvtest::RunUpdater(args, nullptr, fvtest::Stdout::Pipe, timeoutMs);
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    // Always the same path, so each call overwrites the previous image.
    std::string writeBird(const birdgen::File& f)
    {
        const std::string path = dir / "image.bird";
        EXPECT_TRUE(birdgen::writeFile(path, birdgen::build(f)));
        return path;
    }
    // True only if the size is unchanged and every byte is still kUntouched, meaning nothing was
    // erased or written.
    bool flashUntouched() const
    {
        const std::vector<uint8_t> f = flash();
        return f.size() == kFlashSize && std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == kUntouched; });
    }

    TempDir dir{"lpcrec"};
    TempDir store{"lpcstore"};
    std::unique_ptr<SimProcess> sim;
};

} // namespace

TEST_F(LpcRecovery, FingerprintCommandPrintsTheBootRomIdentity)
{
    startSim();
    fvtest::RunResult r = run({"-N", "-s", sim->pty()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
    // The boot ROM is expected to be synchronised at 115200 baud.
    EXPECT_TRUE(sim->sawEventStarting("SYNCED 115200"));
}

TEST_F(LpcRecovery, RecoverRebuildsTheFlashWithTheServersImage)
{
    startSim();
    // 10000 + 3000 bytes give the 13000 total checked below; b starts at 0x10000, well clear of a.
    const Image a{0x0, birdgen::pattern(10000, 7)};
    const Image b{0x10000, birdgen::pattern(3000, 8)};
    TempDir root{"lpcserver"};
    // The server looks images up as <serial>/<build>.bird, and the fingerprints line maps the four
    // words to that serial and build.
    std::filesystem::create_directories(root / "4A5B6C7D");
    ASSERT_TRUE(birdgen::writeFile(root / "4A5B6C7D/1234.bird", birdgen::build(BirdOf({a, b}, true))));
    std::ofstream(root / "fingerprints") << "00000001 00000002 DEADBEEF 00000004 4A5B6C7D 1234\n";
    LocalUpdateServer::Options options;
    options.root = root.path();
    LocalUpdateServer server(options);

    // -o 9600: the boot ROM was synchronised at 115200 and must be written at that rate.
    fvtest::RunResult r = run({"-u", server.url(), "-U", "-t", "RECOVER", "-s", sim->pty(), "-o", "9600"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferring firmware block 1 of 2, 10000 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Transferred 2 blocks, 13000 total bytes"), std::string::npos) << r.out;
    EXPECT_TRUE(sim->sawEventStarting("STARTED 0"));
    EXPECT_FALSE(sim->sawEventStarting("MISMATCH"));

    // Untouched bytes become 0xFF, so the whole flash must have been erased, then the images
    // written unscrambled at their addresses.
    std::vector<uint8_t> expected(kFlashSize, 0xFF);
    std::copy(a.plain.begin(), a.plain.end(), expected.begin() + a.address);
    std::copy(b.plain.begin(), b.plain.end(), expected.begin() + b.address);
    EXPECT_TRUE(flash() == expected);
}

// Files that cannot be written whole are refused before anything is erased.
TEST_F(LpcRecovery, UnwritableImagesAreRefusedBeforeErase)
{
    struct Case {
        const char* name;
        birdgen::File file;
    };
    // Each case breaks one rule: a start not on a 1024 boundary, an odd length, a 512-byte block
    // after the end marker, no firmware at all, or an end past kFlashSize.
    const Case cases[] = {
        {"misaligned", BirdOf({{0x80, birdgen::pattern(1024, 1)}}, false)},
        {"odd length", BirdOf({{0x0, birdgen::pattern(1022, 2)}}, false)},
        {"short block mid-image",
         [] {
             birdgen::File f = BirdOf({{0x0, birdgen::pattern(1024, 3)}}, true);
             f.blocks.push_back(birdgen::firmware(0x1000, Scramble(birdgen::pattern(512, 4))));
             return f;
         }()},
        {"no firmware", BirdOf({}, false)},
        {"past the flash end", BirdOf({{0x7FF00, birdgen::pattern(1024, 5)}}, false)},
    };
    // startSim restores the flash on every pass, and sim.reset ends each simulator before the next
    // starts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startSim();
        const std::string bird = writeBird(c.file);
        fvtest::RunResult r = run({"-U", "-t", "RECOVER", "-s", sim->pty(), "-f", bird});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Firmware file cannot be written to this device"), std::string::npos) << r.err;
        EXPECT_FALSE(sim->sawEventStarting("ERASED"));
        EXPECT_TRUE(flashUntouched());
        sim.reset();
    }
}

TEST_F(LpcRecovery, FailuresMidTransferEndWithExitOne)
{
    struct Case {
        const char* fault;
        const char* event;
    };
    const Case cases[] = {{"write-fail:2", "COPIED"}, {"vanish:3000", "VANISHED"}};
    // 12288 bytes make several write blocks; the table below shows write-fail:2 fails at write
    // block 2.
    const std::string bird = writeBird(BirdOf({{0x0, birdgen::pattern(12288, 9)}}, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        startSim({"--fault", c.fault});
        const auto t0 = std::chrono::steady_clock::now();
        fvtest::RunResult r = run({"-U", "-t", "RECOVER", "-s", sim->pty(), "-f", bird});
        // duration_cast truncates, so the bound admits up to 19.999 seconds.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.err.find("Recovery Error transfering data to device"), std::string::npos) << r.err;
        EXPECT_TRUE(sim->sawEventStarting(c.event));
        EXPECT_FALSE(sim->sawEventStarting("STARTED"));
        EXPECT_LT(seconds, 20);
        sim.reset();
    }
}

TEST_F(LpcRecovery, SilentOrGarbledBootRomGivesNoFingerprint)
{
    for (const char* fault : {"silence", "garbage", "bad-id"}) {
        SCOPED_TRACE(fault);
        startSim({"--fault", fault});
        const auto t0 = std::chrono::steady_clock::now();
        fvtest::RunResult r = run({"-N", "-s", sim->pty()});
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
        // All three faults must be detected within five seconds, not by waiting out the run
        // timeout.
        EXPECT_LT(ms, 5000);
        sim.reset();
    }
}

// Every step of an LPC recovery that can fail says where, on the line under
// the final message: the step, the block and chunk, and the port.
TEST_F(LpcRecovery, AFailedStepIsNamedWithItsBlockAndPort)
{
    struct Row {
        const char* step;
        const char* fault;   // of the boot ROM; "" for none
        bool withFile;       // -f (else the server is asked, and cannot be reached)
        std::vector<Image> images;
        const char* message; // the final message begins so
        const char* at;      // the line under it begins so ({port}: the boot ROM's port)
    };
    const Row rows[] = {
        {"probe", "silence", true, {{0x0, birdgen::pattern(1024, 1)}}, "Could not get Device Identifier",
         "  at: probe"},
        {"fetch", "", false, {}, "Failed to retrieve recovery information from Halcyrix server",
         "  at: fetch (HTTP http://127.0.0.1:1/cgi/u)"},
        {"validate", "", true, {{0x80, birdgen::pattern(1024, 1)}}, "Firmware file cannot be written to this device",
         "  at: validate"},
        {"erase", "refuse-unlock", true, {{0x0, birdgen::pattern(1024, 1)}},
         "Recovery Error transfering data to device", "  at: erase ({port})"},
        {"write-firmware", "write-fail:2", true, {{0x0, birdgen::pattern(12288, 9)}},
         "Recovery Error transfering data to device",
         "  at: write-firmware: firmware block 1 of 1, write block 2 ({port}): write to RAM"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        startSim(row.fault[0] != '\0' ? std::vector<std::string>{"--fault", row.fault} : std::vector<std::string>{});
        std::vector<std::string> args = {"-u", "http://127.0.0.1:1/cgi/u", "-U", "-t", "RECOVER", "-s", sim->pty()};
        // Rows without a file ask the unreachable server instead; their empty images are never
        // written.
        if (row.withFile) {
            args.insert(args.end(), {"-f", writeBird(BirdOf(row.images, true))});
        }
        fvtest::RunResult r = run(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        std::string at = row.at;
        // 6 is the length of "{port}", which becomes "serial " plus this run's pseudo-terminal
        // path.
        if (const size_t port = at.find("{port}"); port != std::string::npos) {
            at.replace(port, 6, "serial " + sim->pty());
        }
        fvtest::ExpectFailureAt(r.err, row.message, at);
        sim.reset();
    }
}
