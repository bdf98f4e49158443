// The SDP loader's USB HID transport (hidapi, hidraw backend) against the
// i.MX boot ROM emulated as a hidraw device. Runs under umockdev-wrapper;
// started without it, it exits 77 (skip).
#include <gtest/gtest.h>

#include <atomic>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "ImxHidBootRom.h"
#include "ImxRecovery.h"
#include "SDPLoader.h"
#include "birdgen.h"
#include "usbmock/Testbed.h"

namespace {

class SDPHid : public ::testing::Test {
protected:
    // One testbed is shared by every test in the suite. It is created before
    // RequireMockEnvironment checks that the process runs under the mock.
    static void SetUpTestSuite()
    {
        testbed = new usbmock::Testbed();
        usbmock::RequireMockEnvironment();
    }
    static void TearDownTestSuite()
    {
        // Deleted once after the last test, by which point each HidBootRom made in a test has gone
        // out of scope.
        delete testbed;
        testbed = nullptr;
    }
    static usbmock::Testbed* testbed;
};
usbmock::Testbed* SDPHid::testbed = nullptr;

// Makes a fresh transport on each call, since setLoader takes ownership of the one it is given.
std::unique_ptr<SDPLoader_Interface> Hid()
{
    return std::make_unique<HID_SDPLoader>(HID_SDPLoader::DEFAULT_VENDOR, HID_SDPLoader::DEFAULT_PRODUCT);
}

} // namespace

TEST_F(SDPHid, LoadsReadsIdentifierAndStarts)
{
    // Emulates a boot ROM with identifier 0x1122334455667788 and no faults for as long as rom is
    // in scope.
    imxsim::HidBootRom rom(*testbed, 0x1122334455667788ull, {});
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(Hid()));
    ASSERT_EQ(sdp.init(), 0);
    uint64_t uid = 0;
    EXPECT_EQ(sdp.getFingerprint(&uid), 0);
    EXPECT_EQ(uid, 0x1122334455667788ull);
    const std::vector<uint8_t> image = birdgen::pattern(2500, 9);
    EXPECT_EQ(sdp.writeLoader(image, 0x20000000), 0);
    // 0x20000400 is 0x400 past the load address. Loaded() maps each load address to the bytes that
    // arrived there.
    sdp.startLoader(0x20000400);
    const auto loaded = rom.Loaded();
    ASSERT_EQ(loaded.count(0x20000000), 1u);
    EXPECT_EQ(loaded.at(0x20000000), image);
    EXPECT_TRUE(rom.Jumped());
    // The emulated ROM reports no strays after the whole exchange.
    EXPECT_EQ(rom.Strays(), 0u);
}

TEST_F(SDPHid, LoaderTransferOverUsbHandsOver)
{
    std::atomic<uint32_t> started{0};
    // The callback stores the address the emulated ROM jumps to. It is atomic because the callback
    // sets it and the test thread reads it.
    imxsim::HidBootRom rom(*testbed, 1, {}, [&](uint32_t address) { started = address; });
    birdgen::File f;
    f.blocks.push_back(birdgen::loader(0x20000000, birdgen::pattern(3000, 1)));
    const birdgen::Bytes bytes = birdgen::build(f);
    BirdFile file;
    ASSERT_TRUE(file.LoadFromMemory(bytes.data(), bytes.size()));
    // "USB" makes the transfer use the HID transport. With a loader block at 0x20000000 and no
    // start address, the jump lands 0x400 past it.
    EXPECT_EQ(_transfer_recovery_loader(file, "USB"), aErrNone);
    EXPECT_EQ(started.load(), 0x20000400u);
}

TEST_F(SDPHid, SilentOrRefusingBootRom)
{
    {
        imxsim::Faults silent;
        silent.silence = true;
        imxsim::HidBootRom rom(*testbed, 1, silent);
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(Hid()));
        ASSERT_EQ(sdp.init(), 0);
        // A silent ROM makes writeLoader return 2. Each block's rom is destroyed at its closing
        // brace before the next one is created.
        EXPECT_EQ(sdp.writeLoader(birdgen::pattern(100, 1), 0x20000000), 2);
    }
    {
        imxsim::Faults refusing;
        refusing.badStatus = true;
        imxsim::HidBootRom rom(*testbed, 1, refusing);
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(Hid()));
        ASSERT_EQ(sdp.init(), 0);
        // A ROM that answers with a bad status makes writeLoader return 4.
        EXPECT_EQ(sdp.writeLoader(birdgen::pattern(100, 1), 0x20000000), 4);
    }
    SDPLoader none; // no device at all
    ASSERT_TRUE(none.setLoader(Hid()));
    // With no emulated device present, init returns 6.
    EXPECT_EQ(none.init(), 6);
}
