// The state file: what a module keeps across restarts and runs.
#include "TempDir.h"

#include "vmodule/State.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using vmodule::Bytes;
using vmodule::Memory;
using vmodule::ModuleState;

// Bytes never written read back as 0xFF, like erased flash.
TEST(VmoduleMemory, MergesWritesAndReadsUnwrittenBytesAsErased)
{
    Memory memory;
    memory.Write(0x1000, {1, 2, 3});
    memory.Write(0x1005, {6});
    memory.Write(0x1003, {4, 5}); // joins both runs
    // By now bytes 0x0FFF..0x1005 are one run: AA BB at 0x0FFF, then 2 3 4 5 6, with 1 at 0x1000
    // overwritten by BB; the read from 0x0FFE adds one 0xFF on each side.
    memory.Write(0x0FFF, {0xAA, 0xBB}); // overlaps the start
    EXPECT_EQ(memory.Runs().size(), 1U);
    EXPECT_EQ(memory.Read(0x0FFE, 9), (Bytes{0xFF, 0xAA, 0xBB, 2, 3, 4, 5, 6, 0xFF}));
    memory.Write(0x2000, {7});
    EXPECT_EQ(memory.Runs().size(), 2U);
    // Over what is there and past its end, short of the next run: in place.
    memory.Write(0x1004, {0x44, 0x55, 0x66, 0x77});
    // The first run now ends at 0x1007, so 0x1FFE stands apart from it and from the run at 0x2000:
    // three runs.
    memory.Write(0x1FFE, {0x11});
    EXPECT_EQ(memory.Runs().size(), 3U);
    EXPECT_EQ(memory.Read(0x0FFE, 11), (Bytes{0xFF, 0xAA, 0xBB, 2, 3, 4, 0x44, 0x55, 0x66, 0x77, 0xFF}));
    // Bytes 0x1FFF..0x2000 touch the end of the run at 0x1FFE and the start of the one at 0x2000,
    // joining them.
    memory.Write(0x1FFF, {0x22, 0x33}); // reaches the next run: merged
    EXPECT_EQ(memory.Runs().size(), 2U);
    EXPECT_EQ(memory.Read(0x1FFE, 3), (Bytes{0x11, 0x22, 0x33}));
    // Address plus length passes 2^32 here; the read must neither wrap nor fail, only return
    // erased bytes.
    EXPECT_EQ(memory.Read(0xFFFFFFFF, 1), (Bytes{0xFF})) << "reads at the top of the address space stay in bounds";
}

TEST(VmoduleState, SavesAndLoadsEveryField)
{
    TempDir dir("vmstate");
    ModuleState state;
    state.serial = 0x0A1B2C3D;
    state.model = 4;
    state.address = 6;
    state.router = 2;
    state.version = vmodule::PackVersion(2, 15, 1);
    state.build = 123;
    state.nextBuild = 124;
    state.nextVersion = vmodule::PackVersion(3, 0, 0);
    // The 23 bytes hold '=', '%', a newline, 0x01 and 0xFF, all of which the one-line file format
    // must carry and bring back unchanged.
    state.name = std::string("bench = 100%\nline two\x01\xFF", 23);
    state.protocolFeatures = 0;
    state.loadBase = 0x20000000;
    state.writeBlockSize = 512;
    state.running = vmodule::Running::Loader;
    // 0x00 and 0xFF are stored on purpose: a stored 0xFF must come back the same as an erased byte
    // does.
    state.flash.Write(0x1000, {0x00, 0x01, 0xFE, 0xFF});
    state.loader.Write(0x2000, {0x55});
    state.hasFingerprint = true;
    // Edge values 0 and 0xFFFFFFFF in the four words.
    state.fingerprint = {0x00000001, 0xABCDEF00, 0xFFFFFFFF, 0};
    std::string error;
    ASSERT_TRUE(state.Save(dir / "m.state", error)) << error;

    ModuleState back;
    ASSERT_TRUE(ModuleState::Load(dir / "m.state", back, error)) << error;
    // Comparing the serialized text checks every field at once, including those the later checks
    // don't name.
    EXPECT_EQ(back.Serialize(), state.Serialize());
    // PackVersion(2,15,1) puts 0x02, 0x0F, 0x01 in the low three bytes, with 0x2F above; (3,0,0)
    // gives 0x03, 0x00, 0x00 the same way.
    EXPECT_EQ(back.version, 0x2F020F01U);
    EXPECT_EQ(back.nextVersion, 0x2F030000U);
    EXPECT_EQ(back.name, state.name) << "any bytes, one line";
    EXPECT_EQ(back.flash.Read(0x1000, 4), (Bytes{0x00, 0x01, 0xFE, 0xFF}));
    EXPECT_TRUE(back.hasFingerprint);
    EXPECT_EQ(back.fingerprint, state.fingerprint);
}

TEST(VmoduleState, RefusesBadFilesAndLeavesTheStateAlone)
{
    // Bad hex, unknown keys, bad % escapes, a missing '=' and the wrong count of fingerprint
    // words: a fingerprint needs exactly four, so three and five both fail.
    const char* bad[] = {"serial=zz\n", "model=256\n", "address=3\n", "colour=red\n", "flash=1000:ABC\n",
                         "flash=:00\n", "running=sleeping\n", "name=50%\n", "name=%4G\n", "no equals sign\n", "write-block=0\n",
                         "fingerprint=1 2 3\n", "fingerprint=1 2 3 4 5\n", "fingerprint=1 2 3 123456789\n",
                         "fingerprint=1 2 3 x\n"};
    for (const char* text : bad) {
        ModuleState state;
        state.name = "kept";
        std::string error;
        EXPECT_FALSE(ModuleState::Parse(text, state, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        // A failed Parse leaves the target untouched rather than half-filled.
        EXPECT_EQ(state.name, "kept") << text;
    }
    ModuleState state;
    std::string error;
    // A missing file is an error, not an empty state.
    EXPECT_FALSE(ModuleState::Load("/nonexistent/vmodule.state", state, error));
}

} // namespace
