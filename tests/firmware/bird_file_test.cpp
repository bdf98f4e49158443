// BirdFile on real files made by the fixture builder.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "BirdFile.h"
#include "birdgen.h"
#include "ferrovane/aDefs.h"
#include "firmware_test_support.h"

namespace {

using birdgen::Bytes;

// The serial word sits 0x10 bytes and the descriptor 0x40 bytes past kFirmwareBase, so both fall
// inside a kImageSize image. The descriptor's 8 characters, one at every other byte, take bytes
// 0x40 to 0x4F (offsets 64 to 79), well short of 256.
constexpr uint32_t kFirmwareBase = 0x00001000;
constexpr uint32_t kSerialAddress = 0x00001010;
constexpr uint32_t kDescriptorAddress = 0x00001040;
constexpr size_t kImageSize = 256;

// Each test gets its own temporary directory, and both helpers write into it under a name that
// defaults to fw.bird. A second write with the same name replaces the first.
class BirdFileTest : public ::testing::Test {
protected:
    // Builds f with the fixture builder and writes the result. It uses EXPECT rather than ASSERT
    // because gtest's fatal assertions need a void function, so a failed write is recorded and the
    // path is still returned.
    std::string write(const birdgen::File& f, const std::string& name = "fw.bird")
    {
        std::string path = dir / name;
        EXPECT_TRUE(birdgen::writeFile(path, birdgen::build(f)));
        return path;
    }
    // Writes bytes exactly as given, which lets tests hand the parser truncated or hand-made files
    // that the builder would not produce.
    std::string writeBytes(const Bytes& bytes, const std::string& name = "fw.bird")
    {
        std::string path = dir / name;
        EXPECT_TRUE(birdgen::writeFile(path, bytes));
        return path;
    }

    fwtest::TempDir dir{"birdfile"};
};

// The fixture builder checked byte by byte against the file layout, written
// out by hand here, so that it can't share a misreading with the parser.
TEST(Birdgen, WritesTheDocumentedLayout)
{
    birdgen::File f;
    // The type/flags byte holds the flags in its top three bits and the type in its low five:
    // loader flags 3 gives 3<<5 | 0 = 0x60. Then comes a big-endian length covering everything
    // after it. For loader and firmware blocks that includes the 4-byte address: 4 + 2 image bytes
    // = 6.
    f.blocks = {birdgen::loader(0x20000000, {0xAA, 0xBB}, 3), birdgen::firmware(0x1000, {0xCC}),
                birdgen::serialOffsets(0x1010, 0x1040), birdgen::startAddress(0x20000400),
                birdgen::info("12", "v1", "1A", "M")};
    // The builder writes this checksum as given, so the expected payload can end with these four
    // bytes.
    f.checksum = 0x0A0B0C0D;
    Bytes expected = {
        0x00, 0x00, 0x00, 0x05,                                                 // block count
        0x60, 0x00, 0x00, 0x00, 0x06, 0x20, 0x00, 0x00, 0x00, 0xAA, 0xBB,       // loader, flags 3
        0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x10, 0x00, 0xCC,             // firmware
        0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x10, 0x40, // serial offsets
        0x05, 0x00, 0x00, 0x00, 0x04, 0x20, 0x00, 0x04, 0x00,                   // start address
        0x04, 0x00, 0x00, 0x00, 0x40,                                           // info, 64 bytes
    };
    // The four info fields are each padded with blanks to 16 bytes, and 4 × 16 = 64 matches the
    // info block's declared length 0x40.
    for (const char* field : {"12", "v1", "1A", "M"}) {
        std::string text = field;
        text.resize(16, ' ');
        expected.insert(expected.end(), text.begin(), text.end());
    }
    expected.insert(expected.end(), {0x0A, 0x0B, 0x0C, 0x0D}); // file checksum
    EXPECT_EQ(birdgen::payload(f), expected);

    // build() prepends a 6-byte header (the signature, then the two version bytes) to a zlib
    // stream of the payload.
    Bytes file = birdgen::build(f);
    ASSERT_GT(file.size(), 6u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'b', 'i', 'r', 'd', 0x01, 0x01}));
    // The spare byte lets a stream that inflates exactly one byte too long still decode and fail
    // the comparison below. Anything longer makes uncompress return Z_BUF_ERROR instead.
    Bytes inflated(expected.size() + 1);
    // uncompress reads the buffer capacity from produced and writes the inflated length back into
    // it.
    uLongf produced = uLongf(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &produced, file.data() + 6, uLong(file.size() - 6)), Z_OK);
    inflated.resize(produced);
    EXPECT_EQ(inflated, expected);
}

// Skips the 4 address bytes at the start of a loader or firmware block's data. For the 100-byte
// loader image, length 104 leaves bytes 4 through 103.
Bytes imageOf(const BirdBlock& block)
{
    return Bytes(block.data + 4, block.data + block.length);
}

TEST_F(BirdFileTest, LoadsEveryBlockTypeWithFlagsLengthsAndAddresses)
{
    Bytes loaderImage = birdgen::pattern(100, 1);
    Bytes firmwareImage = birdgen::pattern(kImageSize, 2);
    Bytes reserved = {0xDE, 0xAD};
    Bytes unknown = {1, 2, 3};
    birdgen::File f;
    // Besides the known types, the list holds a reserved block and a block of type 17 with flags
    // 5. Both must be kept in order with their own flags and lengths, even though no getter uses
    // them.
    f.blocks = {
        birdgen::loader(0x20000000, loaderImage, 3),
        birdgen::firmware(kFirmwareBase, firmwareImage, 7),
        birdgen::serialOffsets(kSerialAddress, kDescriptorAddress),
        birdgen::raw(birdgen::TYPE_RESERVED, reserved, 1),
        birdgen::info("99528558", "2.12.0", "40F5849A", "USBHub3p"),
        birdgen::startAddress(0x20000400),
        birdgen::raw(17, unknown, 5),
    };
    f.checksum = 0xCAFEF00D;
    std::string path = write(f);
    // The static VerifyFile check runs on the path alone, before any object is built.
    ASSERT_TRUE(BirdFile::VerifyFile(path.c_str()));

    // Enables the BirdFile log package and gathers its output until the end of the test, so the
    // load's lines can be checked below.
    fwtest::LogCapture log(DEBUG_BirdFile);
    BirdFile bird(path.c_str());
    EXPECT_TRUE(bird.IsWellFormed());
    EXPECT_EQ(bird.Signature(), 0x62697264u); // "bird"
    EXPECT_EQ(bird.Version(), 0x0101u);
    EXPECT_EQ(bird.Checksum(), 0xCAFEF00Du);
    ASSERT_EQ(bird.BlockCount(), 7u);

    const auto& b = bird.Blocks();
    // Only the loader and firmware types report an address. The serial-offset and start-address
    // blocks, whose data also begins with an address, report 0. The loader's length is 104: 4
    // address bytes plus 100 image bytes.
    struct Expected {
        uint8_t type, flags;
        uint32_t length, address;
    } expected[] = {
        {0, 3, 104, 0x20000000}, {1, 7, 4 + kImageSize, kFirmwareBase}, {2, 0, 8, 0}, {3, 1, 2, 0},
        {4, 0, 64, 0},           {5, 0, 4, 0},                          {17, 5, 3, 0},
    };
    for (size_t i = 0; i < b.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b[i].type, expected[i].type);
        EXPECT_EQ(b[i].flags, expected[i].flags);
        EXPECT_EQ(b[i].length, expected[i].length);
        EXPECT_EQ(b[i].address, expected[i].address);
        // Every block's bytes must lie inside the one buffer given by Data() and DataSize(). In
        // other words, blocks point into the loaded payload.
        EXPECT_GE(b[i].data, bird.Data());
        EXPECT_LE(b[i].data + b[i].length, bird.Data() + bird.DataSize());
    }
    EXPECT_EQ(imageOf(b[0]), loaderImage);
    EXPECT_EQ(imageOf(b[1]), firmwareImage);
    // A reserved block has no address prefix, so its bytes are compared from offset 0 rather than
    // through imageOf.
    EXPECT_EQ(Bytes(b[3].data, b[3].data + 2), reserved);

    ASSERT_EQ(bird.FindBlocks(BLOCK_FIRMWARE).size(), 1u);
    // FindBlocks hands back the same data pointers as Blocks(). Type 9 is absent from the file and
    // yields an empty list.
    EXPECT_EQ(bird.FindBlocks(BLOCK_FIRMWARE)[0].data, b[1].data);
    EXPECT_TRUE(bird.FindBlocks(static_cast<BLOCK_TYPE>(9)).empty());

    // The build field reads as decimal and the serial field as hexadecimal: the text 40F5849A
    // becomes 0x40F5849A. Version and model come back without their blank padding.
    EXPECT_EQ(bird.GetBuild(), 99528558u);
    EXPECT_EQ(bird.GetVersion(), "2.12.0");
    EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(bird.ValidateSerialNumber(0x40F5849A));
    EXPECT_EQ(bird.GetModel(), "USBHub3p");
    EXPECT_TRUE(bird.HasSerialOffsets());
    EXPECT_EQ(bird.SerialNumberAddress(), kSerialAddress);
    EXPECT_EQ(bird.DescriptorAddress(), kDescriptorAddress);

    std::string text = log.text();
    EXPECT_NE(text.find("BIRDFILE: Loading File [" + path + "]\n"), std::string::npos);
    EXPECT_NE(text.find("BIRDFILE:\t\t File reports 7 blocks\n"), std::string::npos);
    // The type-17 block is logged with its type in hex (0x11), its flags as 05 and its length 3.
    EXPECT_NE(text.find("BIRDFILE:\t\t 11   05   3\n"), std::string::npos);
    // The model is logged with all 16 bytes of its field, padding included, while GetModel returns
    // it trimmed.
    EXPECT_NE(text.find("BIRDFILE:\t\t \t[USBHub3p        ]\n"), std::string::npos);
    EXPECT_NE(text.find("BIRDFILE:\t\t File checksum CAFEF00D\n"), std::string::npos);
    // The reported count of 7 equals the 7 blocks parsed, so no mismatch line may appear.
    EXPECT_EQ(text.find("mismatch"), std::string::npos);
}

TEST_F(BirdFileTest, InfoFieldsAndModelPrefixComparison)
{
    birdgen::File f;
    f.blocks = {birdgen::info("1234", "2.12.0", "1a2b3c4d", "USB")};
    BirdFile bird(write(f).c_str());
    EXPECT_EQ(bird.GetSerialNumber(), 0x1A2B3C4Du);
    // ValidateModel passes when its argument is a prefix of the stored model, and the comparison
    // is case sensitive. "US" and "" match "USB", while the longer "USBX", the lowercase "usb" and
    // "XUSB" do not.
    struct {
        const char* model;
        bool matches;
    } cases[] = {{"USB", true}, {"US", true}, {"", true}, {"USBX", false}, {"usb", false}, {"XUSB", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(bird.ValidateModel(c.model), c.matches) << c.model;
    }
    EXPECT_FALSE(bird.ValidateModel(nullptr));

    // Without an info block every getter answers "nothing".
    birdgen::File bare;
    bare.blocks = {birdgen::firmware(0, birdgen::pattern(16, 3))};
    BirdFile none(write(bare, "bare.bird").c_str());
    // These expectations mirror the ones above: ValidateModel("") succeeds only when an info block
    // exists. ValidateSerialNumber(0) matches the 0 that GetSerialNumber reports.
    EXPECT_EQ(none.GetBuild(), 0u);
    EXPECT_EQ(none.GetSerialNumber(), 0u);
    EXPECT_EQ(none.GetVersion(), "");
    EXPECT_FALSE(none.ValidateModel(""));
    EXPECT_TRUE(none.ValidateSerialNumber(0));
}

// The model check is a prefix comparison, so the model-name table must not
// let an image stamped with one model's name pass on another model: every
// model number's name accepts the images of that name and of no other.
TEST(ModelNameTable, EveryImageFitsOnlyItsOwnModel)
{
    std::vector<std::string> names;
    // Every model number from 0 to 255 must have a name that is non-empty, fits the 16-byte model
    // field and does not end in a blank.
    for (uint32_t model = 0; model <= 0xFF; ++model) {
        const std::string name = aDefs_GetModelName(model);
        ASSERT_FALSE(name.empty()) << model;
        ASSERT_LE(name.size(), 16u) << name << ": longer than the image's model field";
        ASSERT_NE(name.back(), ' ') << model;
        // Real names are allowed only for models 4 to 27. That range holds 27 − 4 + 1 = 24
        // numbers, so the count check below means every number in it has its own name.
        if (name != "Unknown") {
            EXPECT_TRUE(model >= 4 && model <= 27) << model;
            names.push_back(name);
        }
    }
    ASSERT_EQ(names.size(), 24u);
    // "Unknown" is stamped once, standing for all the other numbers.
    names.push_back("Unknown");
    for (const std::string& stamped : names) {
        birdgen::File f;
        f.blocks = {birdgen::info("1", "2.12.0", "40F5849A", stamped)};
        const Bytes bytes = birdgen::build(f);
        // Built in memory with LoadFromMemory, so the 25 × 25 checks write no files.
        BirdFile image;
        ASSERT_TRUE(image.LoadFromMemory(bytes.data(), bytes.size())) << stamped;
        // An image may pass only on a module of the very same name. So no name in the list may be
        // a proper prefix of another, since the prefix rule would let the shorter name's module
        // accept the longer name's image.
        for (const std::string& module : names) {
            EXPECT_EQ(image.ValidateModel(module.c_str()), stamped == module)
                << "image for " << stamped << " on a module named " << module;
        }
    }
}

TEST_F(BirdFileTest, ShortInfoBlockReadsAsBlankPadded)
{
    birdgen::File f;
    // A 3-byte info block ends inside its first field. Build still parses to 42, the missing
    // fields read as blank (version empty, serial 0), and ValidateModel("") passes because an info
    // block exists.
    f.blocks = {birdgen::raw(birdgen::TYPE_INFO, {'4', '2', ' '})};
    BirdFile bird(write(f).c_str());
    EXPECT_EQ(bird.GetBuild(), 42u);
    EXPECT_EQ(bird.GetVersion(), "");
    EXPECT_EQ(bird.GetSerialNumber(), 0u);
    EXPECT_TRUE(bird.ValidateModel(""));
}

TEST_F(BirdFileTest, ReplaceSerialNumberPatchesWordAndDescriptorOnly)
{
    Bytes image = birdgen::pattern(kImageSize, 9);
    Bytes other = birdgen::pattern(64, 10);
    birdgen::File f;
    // The second firmware block covers 0x8000 to 0x803F, which contains neither 0x1010 nor 0x1040,
    // so it must come through byte for byte.
    f.blocks = {birdgen::firmware(kFirmwareBase, image), birdgen::firmware(0x8000, other),
                birdgen::serialOffsets(kSerialAddress, kDescriptorAddress)};
    BirdFile bird(write(f).c_str());
    ASSERT_TRUE(bird.ReplaceSerialNumber(0x1A2B3C4D));

    auto blocks = bird.FindBlocks(BLOCK_FIRMWARE);
    Bytes patched = imageOf(blocks[0]);
    Bytes expected = image;
    // The serial word is written little-endian at image offset 0x10: 0x1A2B3C4D becomes 4D 3C 2B
    // 1A.
    const size_t s = kSerialAddress - kFirmwareBase;
    expected[s + 0] = 0x4D;
    expected[s + 1] = 0x3C;
    expected[s + 2] = 0x2B;
    expected[s + 3] = 0x1A;
    // The descriptor receives the serial as 8 upper-case hex characters at offsets 0x40, 0x42, …
    // 0x4E.
    const size_t d = kDescriptorAddress - kFirmwareBase;
    const char text[] = "1A2B3C4D";
    for (size_t i = 0; i < 8; ++i) {
        expected[d + 2 * i] = uint8_t(text[i]); // odd bytes keep their values
    }
    EXPECT_EQ(patched, expected);
    EXPECT_EQ(imageOf(blocks[1]), other); // neither address falls inside it
}

TEST_F(BirdFileTest, ReplaceSerialNumberHonoursImageBounds)
{
    // Serial word in the last 4 image bytes: written. Descriptor 1 byte too
    // far: would run past the image, so left alone.
    Bytes image = birdgen::pattern(64, 4);
    birdgen::File f;
    // With a 64-byte image, the serial word at offset 60 ends exactly at 64 and fits. The
    // descriptor at offset 49 is checked as 16 bytes, 49 + 16 = 65, which is one too many. It is
    // skipped even though its last character would land at 49 + 14 = 63. The call still returns
    // true.
    f.blocks = {birdgen::firmware(kFirmwareBase, image), birdgen::serialOffsets(kFirmwareBase + 60, kFirmwareBase + 49)};
    BirdFile bird(write(f).c_str());
    EXPECT_TRUE(bird.ReplaceSerialNumber(0x01020304));
    Bytes patched = imageOf(bird.FindBlocks(BLOCK_FIRMWARE)[0]);
    Bytes expected = image;
    expected[60] = 0x04;
    expected[61] = 0x03;
    expected[62] = 0x02;
    expected[63] = 0x01;
    EXPECT_EQ(patched, expected);

    // Addresses near 2^32 must not wrap around into the image.
    birdgen::File high;
    // The image spans 0xFFFFFFF0 to 0xFFFFFFF7. In 32-bit arithmetic, the serial end 0xFFFFFFFE +
    // 4 wraps to 2 and the descriptor end 0xFFFFFFF9 + 16 wraps to 9. Both addresses start beyond
    // the image, so nothing may be written.
    high.blocks = {birdgen::firmware(0xFFFFFFF0, birdgen::pattern(8, 5)), birdgen::serialOffsets(0xFFFFFFFE, 0xFFFFFFF9)};
    BirdFile wrap(write(high, "high.bird").c_str());
    Bytes before = imageOf(wrap.FindBlocks(BLOCK_FIRMWARE)[0]);
    // Only the untouched image matters here, so the return value goes unchecked.
    wrap.ReplaceSerialNumber(0xAABBCCDD);
    EXPECT_EQ(imageOf(wrap.FindBlocks(BLOCK_FIRMWARE)[0]), before);
}

TEST_F(BirdFileTest, ReplaceSerialNumberWithoutOffsetsChangesNothing)
{
    Bytes image = birdgen::pattern(64, 6);
    birdgen::File f;
    f.blocks = {birdgen::firmware(0, image)};
    BirdFile bird(write(f).c_str());
    EXPECT_FALSE(bird.HasSerialOffsets());
    // Without a serial-offset block, the call reports failure and writes nothing.
    EXPECT_FALSE(bird.ReplaceSerialNumber(0x12345678));
    EXPECT_EQ(imageOf(bird.FindBlocks(BLOCK_FIRMWARE)[0]), image);
}

// Reads the little-endian 32-bit word at byte offset at.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST_F(BirdFileTest, VectorChecksumMakesTableSumToZero)
{
    Bytes atZero = birdgen::pattern(64, 7);
    Bytes elsewhere = birdgen::pattern(64, 8);
    Bytes tooShort = birdgen::pattern(28, 9);
    birdgen::File f;
    // Only the first block is patched. The second starts at 0x4000 rather than 0. The third starts
    // at 0 but holds 28 bytes, fewer than the 32 that words 0 to 7 need.
    f.blocks = {birdgen::firmware(0, atZero), birdgen::firmware(0x4000, elsewhere), birdgen::firmware(0, tooShort)};
    BirdFile bird(write(f).c_str());
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    auto blocks = bird.FindBlocks(BLOCK_FIRMWARE);

    Bytes fixed = imageOf(blocks[0]);
    uint32_t sum = 0;
    // After the fix, words 0 to 4 and 6 to 7 add up to 0 modulo 2^32. Word 5 is left out of both
    // the sum and the change.
    for (size_t word : {0, 1, 2, 3, 4, 6, 7}) {
        sum += le32(fixed, word * 4);
    }
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(le32(fixed, 20), le32(atZero, 20)); // word 5 is not part of it
    EXPECT_EQ(Bytes(fixed.begin() + 32, fixed.end()), Bytes(atZero.begin() + 32, atZero.end()));
    EXPECT_EQ(imageOf(blocks[1]), elsewhere);
    EXPECT_EQ(imageOf(blocks[2]), tooShort);
}

TEST_F(BirdFileTest, DescramblesFirmwareWithKnownKey)
{
    // Key bytes 00 01 .. 0F (each word most significant byte first).
    const unsigned int key[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
    Bytes plain = birdgen::pattern(300, 11);
    // Scramble the way the decoder undoes it: s = b ^ K ^ previous b.
    Bytes scrambled(plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // The key bytes are 00 to 0F, so the key byte for position i is simply i % 16. Decoding
        // works from byte 0 of each image, after the address field, with the previous byte
        // starting at 0 in every block.
        scrambled[i] = uint8_t(plain[i] ^ (i % 16) ^ (i > 0 ? plain[i - 1] : 0));
    }
    Bytes loaderImage = birdgen::pattern(40, 12);
    birdgen::File f;
    f.blocks = {birdgen::loader(0, loaderImage), birdgen::firmware(0, scrambled),
                birdgen::firmware(0x100, {0, 0, 0, 0})};
    BirdFile bird(write(f).c_str());
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    auto firmware = bird.FindBlocks(BLOCK_FIRMWARE);
    EXPECT_EQ(imageOf(firmware[0]), plain);
    // Tracing the 4 zero bytes: b0 = 0^0^0 = 0, b1 = 0^1^0 = 1, b2 = 0^2^1 = 3, b3 = 0^3^3 = 0.
    // The key position and the previous byte both restart for this second block.
    EXPECT_EQ(imageOf(firmware[1]), (Bytes{0x00, 0x01, 0x03, 0x00}));
    // Loader blocks are not decoded.
    EXPECT_EQ(imageOf(bird.FindBlocks(BLOCK_LOADER)[0]), loaderImage);
    EXPECT_EQ(bird.FindBlocks(BLOCK_FIRMWARE)[0].address, 0u); // the address field is not touched

    // Decoding again does not restore the scrambled image.
    bird.DecodeFirmwareBlocks(key);
    // The transform is not its own inverse, so a second call does not undo the first.
    EXPECT_NE(imageOf(bird.FindBlocks(BLOCK_FIRMWARE)[0]), scrambled);
}

TEST_F(BirdFileTest, ValidateDataFindsPatternsAnywhereInFirmware)
{
    Bytes image = birdgen::pattern(64, 13);
    birdgen::File f;
    f.blocks = {birdgen::loader(0, {0xAA, 0xBB, 0xCC}), birdgen::firmware(0x11223344, image)};
    BirdFile bird(write(f).c_str());
    // The 4-byte pattern matches the firmware block's address field, stored big-endian. The search
    // therefore covers the whole block data, address included, while the loader's bytes are never
    // searched.
    const unsigned char address[] = {0x11, 0x22, 0x33, 0x44};
    const unsigned char tail[] = {image[62], image[63]};
    const unsigned char inLoader[] = {0xAA, 0xBB, 0xCC};
    EXPECT_TRUE(bird.ValidateData(address, 4));
    EXPECT_TRUE(bird.ValidateData(tail, 2)); // the very last position counts
    EXPECT_FALSE(bird.ValidateData(inLoader, 3));
    EXPECT_FALSE(bird.ValidateData(nullptr, 4));

    // An empty pattern occurs everywhere: every position of the firmware data.
    fwtest::LogCapture log(DEBUG_BirdFile);
    // An empty pattern is reported at each position of the 68-byte firmware data (4 address + 64
    // image), from 0 through 67.
    EXPECT_TRUE(bird.ValidateData(address, 0));
    std::string text = log.text();
    EXPECT_NE(text.find("Found data at 0\n"), std::string::npos);
    EXPECT_NE(text.find("Found data at 67\n"), std::string::npos);
}

TEST_F(BirdFileTest, DumpBlocksPrintsHexAndText)
{
    birdgen::File f;
    f.blocks = {birdgen::info("12", "v", "1", "M")};
    BirdFile bird(write(f).c_str());
    std::string out = dir / "dump.txt";
    // stdout is flushed first so that earlier buffered output does not land in the dump file. fd 1
    // is then saved, pointed at the file, flushed again and restored, in that order, so the dump
    // goes only to the file.
    fflush(stdout);
    int saved = dup(1);
    FILE* sink = fopen(out.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    dup2(fileno(sink), 1);
    bird.DumpBlocks(BLOCK_INFO);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
    std::string text = fwtest::readFile(out);
    // rfind with position 0 checks that the text starts with the banner.
    EXPECT_EQ(text.rfind("BIRDFILE: BLOCK DUMP [", 0), 0u);
    // Hex lines begin with a 6-digit hex offset and end in CR LF. The first line starts with the
    // bytes of the build field "12" followed by a padding blank.
    EXPECT_NE(text.find("\r\n000000: 31 32 20 "), std::string::npos);
    EXPECT_NE(text.find("\r\n000050: "), std::string::npos);
    EXPECT_NE(text.find(" 12              v "), std::string::npos);
}

TEST_F(BirdFileTest, MovingKeepsBlockPointersValid)
{
    Bytes image = birdgen::pattern(64, 14);
    birdgen::File f;
    f.blocks = {birdgen::firmware(0x100, image), birdgen::info("7", "1.0", "2", "X")};
    BirdFile original(write(f).c_str());
    // A copy of the block, holding the raw data pointer into the original's buffer.
    BirdBlock block = original.FindBlocks(BLOCK_FIRMWARE)[0];

    // Moving hands the buffer over unchanged, so the old pointer stays valid. The source is left
    // with no blocks and a null Data().
    BirdFile moved(std::move(original));
    EXPECT_EQ(original.BlockCount(), 0u);
    EXPECT_EQ(original.Data(), nullptr);
    EXPECT_EQ(moved.FindBlocks(BLOCK_FIRMWARE)[0].data, block.data);
    EXPECT_EQ(imageOf(block), image);

    BirdFile assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetBuild(), 7u);
    EXPECT_EQ(assigned.Blocks()[0].data, block.data);
    EXPECT_EQ(imageOf(block), image);
    // After move assignment, the source's path is empty as well.
    EXPECT_TRUE(moved.Path().empty());
}

TEST_F(BirdFileTest, VerifyFileChecksSignatureAndVersionBytes)
{
    // VerifyFile needs the exact lowercase four-letter signature and two non-zero version bytes.
    // 2.7 passes, while 1.0 and 0.1 fail.
    struct {
        const char* signature;
        uint8_t v0, v1;
        bool accepted;
    } cases[] = {
        {"bird", 1, 1, true}, {"bird", 2, 7, true}, {"bird", 1, 0, false},
        {"bird", 0, 1, false}, {"BIRD", 1, 1, false}, {"bir", 1, 1, false},
    };
    for (const auto& c : cases) {
        birdgen::File f;
        f.signature = c.signature;
        f.version[0] = c.v0;
        f.version[1] = c.v1;
        f.blocks = {birdgen::info("1", "1", "1", "M")};
        EXPECT_EQ(BirdFile::VerifyFile(write(f).c_str()), c.accepted) << c.signature << int(c.v0) << int(c.v1);
    }
    // Five bytes are one short of the six-byte header. A missing file, like a bad header, returns
    // false rather than throwing.
    EXPECT_FALSE(BirdFile::VerifyFile(writeBytes({'b', 'i', 'r', 'd', 1}).c_str())); // 5 bytes
    EXPECT_FALSE(BirdFile::VerifyFile((dir / "missing.bird").c_str()));
}

TEST_F(BirdFileTest, ForeignSignatureStillLoadsButFailsTheQuickCheck)
{
    birdgen::File f;
    f.signature = "BIRD";
    f.blocks = {birdgen::info("5", "1.0", "1", "M")};
    std::string path = write(f);
    EXPECT_FALSE(BirdFile::VerifyFile(path.c_str()));
    // Full loading does not check the signature; only VerifyFile does. Signature() reports
    // whatever four bytes the header holds.
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.Signature(), 0x42495244u);
    EXPECT_EQ(bird.GetBuild(), 5u);
}

TEST_F(BirdFileTest, LyingBlockCountLoadsButIsNotWellFormed)
{
    // The parser walks the blocks and ignores the count field. It finds 2 blocks every time, keeps
    // the field for ReportedBlockCount, and clears IsWellFormed. 0xFFFFFFFF is logged as int,
    // giving -1.
    for (uint32_t reported : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(reported);
        birdgen::File f;
        f.blocks = {birdgen::firmware(0, birdgen::pattern(32, 15)), birdgen::info("3", "1", "1", "M")};
        f.reportedCount = reported;
        fwtest::LogCapture log(DEBUG_BirdFile);
        BirdFile bird(write(f).c_str());
        EXPECT_EQ(bird.BlockCount(), 2u);
        EXPECT_EQ(bird.ReportedBlockCount(), reported);
        EXPECT_FALSE(bird.IsWellFormed());
        EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in number of blocks. (2 != " +
                                  std::to_string(int(reported)) + ")\n"),
                  std::string::npos);
    }
}

// Payloads whose structure does not fit: the load fails and reads nothing
// outside the data (AddressSanitizer watches the reads).
TEST_F(BirdFileTest, RejectsBlocksRunningPastThePayload)
{
    // Only the second block's declared length is changed. The correct value is 12, and larger
    // values reach into the 4 checksum bytes or past the payload end. The other cases drop the
    // checksum or add 3 or 6 stray bytes; six is more than a 5-byte block header.
    struct Case {
        const char* name;
        uint32_t declared; // length written for the second block
        bool omitChecksum;
        Bytes trailing;
    } cases[] = {
        {"length far past the end", 0xFFFFFFF0u, false, {}},
        {"length one past the end", 13u, false, {}},
        {"length eating the checksum", 12u + 2u, false, {}},
        {"no checksum", 12u, true, {}},
        {"stray bytes after the checksum", 12u, false, {1, 2, 3}},
        {"a header's worth of stray bytes", 12u, false, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        birdgen::File f;
        f.blocks = {birdgen::info("1", "1", "1", "M"), birdgen::raw(birdgen::TYPE_FIRMWARE, birdgen::pattern(12, 16))};
        f.blocks[1].declaredLength = c.declared;
        f.omitChecksum = c.omitChecksum;
        f.trailing = c.trailing;
        Bytes bytes = birdgen::build(f);
        fwtest::LogCapture log(DEBUG_BirdFile);
        BirdFile bird;
        // A failed LoadFromMemory leaves no blocks, and the file constructor throws
        // std::runtime_error on the same bytes.
        EXPECT_FALSE(bird.LoadFromMemory(bytes.data(), bytes.size()));
        EXPECT_EQ(bird.BlockCount(), 0u); // no partial image survives
        EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in data size."), std::string::npos);
        EXPECT_THROW(BirdFile{write(f).c_str()}, std::runtime_error);
    }
    // A correct declared length still loads (the table's control case).
    birdgen::File ok;
    ok.blocks = {birdgen::info("1", "1", "1", "M"), birdgen::raw(birdgen::TYPE_FIRMWARE, birdgen::pattern(12, 16))};
    ok.blocks[1].declaredLength = 12;
    EXPECT_NO_THROW(BirdFile{write(ok).c_str()});
}

TEST_F(BirdFileTest, RejectsPayloadsTooShortForCountAndChecksum)
{
    birdgen::File header;
    // Payloads of 0 to 7 bytes cannot hold the 4-byte count and the 4-byte checksum.
    for (size_t n : {0, 1, 3, 4, 7}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(BirdFile{writeBytes(birdgen::wrap(header, Bytes(n, 0))).c_str()}, std::runtime_error);
    }
    // Count 0 and a checksum: an empty but well-formed file.
    BirdFile empty(writeBytes(birdgen::wrap(header, Bytes(8, 0))).c_str());
    EXPECT_EQ(empty.BlockCount(), 0u);
    EXPECT_TRUE(empty.IsWellFormed());
}

TEST_F(BirdFileTest, RejectsTruncatedAndHeaderOnlyFiles)
{
    birdgen::File f;
    f.blocks = {birdgen::firmware(0, birdgen::pattern(4000, 17)), birdgen::info("1", "1", "1", "M")};
    Bytes whole = birdgen::build(f);
    // The cuts run from one byte short, through half the file, down into the header, and to an
    // empty file.
    for (size_t keep : {whole.size() - 1, whole.size() / 2, size_t(7), size_t(6), size_t(3), size_t(0)}) {
        SCOPED_TRACE(keep);
        std::string path = writeBytes(Bytes(whole.begin(), whole.begin() + long(keep)));
        fwtest::LogCapture log(DEBUG_BirdFile);
        EXPECT_THROW(BirdFile{path.c_str()}, std::runtime_error);
        if (keep <= BirdFile::HEADER_SIZE) {
            // No payload: the load fails quietly after its first line.
            EXPECT_EQ(log.text(), "BIRDFILE: Loading File [" + path + "]\n");
        }
    }
    // A missing file throws, whereas VerifyFile returns false for the same path.
    EXPECT_THROW(BirdFile{(dir / "missing.bird").c_str()}, std::runtime_error);
}

TEST_F(BirdFileTest, PayloadsInflateAtAnyRatioUpToTheCap)
{
    // A firmware image padded with 0xFF inflates hundreds of times over.
    birdgen::File padded;
    padded.blocks = {birdgen::firmware(0, Bytes(4 * 1024 * 1024, 0xFF))};
    Bytes bytes = birdgen::build(padded);
    // Checks that the fixture really compresses more than 100 to 1, so the load below covers a
    // high inflation ratio.
    ASSERT_GT(4u * 1024u * 1024u, 100 * (bytes.size() - 6));
    BirdFile bird;
    ASSERT_TRUE(bird.LoadFromMemory(bytes.data(), bytes.size()));
    ASSERT_EQ(bird.BlockCount(), 1u);
    EXPECT_EQ(bird.Blocks()[0].length, 4u + 4 * 1024 * 1024);

    // A stream cut short still fails.
    fwtest::LogCapture log(DEBUG_BirdFile);
    // Loading a truncated stream into an object that already holds a file fails with zlib's -5 and
    // drops the earlier blocks.
    Bytes cut(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
    EXPECT_FALSE(bird.LoadFromMemory(cut.data(), cut.size()));
    EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos);
    EXPECT_EQ(bird.BlockCount(), 0u);
}

TEST_F(BirdFileTest, PayloadInflatingBeyondTheCapFails)
{
    // About 300 MiB of zeros: a zlib stream of a few hundred KiB.
    constexpr size_t kInflated = BirdFile::MAX_INFLATED_SIZE + 32u * 1024u * 1024u;
    Bytes header = {'b', 'i', 'r', 'd', 0x01, 0x01};
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    Bytes zeros(1024 * 1024, 0);
    Bytes out(1024 * 1024);
    // The zeros are fed 1 MiB at a time, with Z_FINISH on the chunk that reaches kInflated. The
    // inner loop keeps draining while deflate fills the whole output buffer, since avail_out == 0
    // can mean more output is pending.
    for (size_t fed = 0; fed < kInflated; fed += zeros.size()) {
        z.next_in = zeros.data();
        z.avail_in = uInt(zeros.size());
        const int flush = fed + zeros.size() >= kInflated ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            // Compressed output is appended after the six header bytes, so the vector itself
            // becomes the file.
            header.insert(header.end(), out.begin(), out.end() - long(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    fwtest::LogCapture log(DEBUG_BirdFile);
    BirdFile bird;
    EXPECT_FALSE(bird.LoadFromMemory(header.data(), header.size()));
    EXPECT_NE(log.text().find("inflates beyond"), std::string::npos);
}

TEST_F(BirdFileTest, RefusesFilesAboveTheSizeLimitWithoutReadingThem)
{
    std::string path = dir / "huge.bird";
    birdgen::File f;
    f.blocks = {birdgen::info("1", "1", "1", "M")};
    ASSERT_TRUE(birdgen::writeFile(path, birdgen::build(f)));
    // truncate extends the file without writing data, so the size limit is tested without a disk
    // full of bytes.
    ASSERT_EQ(truncate(path.c_str(), off_t(BirdFile::MAX_FILE_SIZE) + 1), 0); // sparse
    fwtest::LogCapture log(DEBUG_BirdFile);
    EXPECT_THROW(BirdFile{path.c_str()}, std::runtime_error);
    EXPECT_NE(log.text().find("more than the"), std::string::npos);
}

TEST_F(BirdFileTest, LoadFromMemoryMatchesLoadFromFile)
{
    birdgen::File f;
    f.blocks = {birdgen::loader(0x10, birdgen::pattern(50, 19)), birdgen::info("88", "3.1.4", "ABCDEF01", "Hub")};
    Bytes bytes = birdgen::build(f);
    BirdFile fromFile(writeBytes(bytes).c_str());
    BirdFile fromMemory;
    // The third argument becomes Path(), and the inflated payload must match the file load byte
    // for byte.
    ASSERT_TRUE(fromMemory.LoadFromMemory(bytes.data(), bytes.size(), "mem"));
    ASSERT_EQ(fromMemory.DataSize(), fromFile.DataSize());
    EXPECT_EQ(memcmp(fromMemory.Data(), fromFile.Data(), fromFile.DataSize()), 0);
    EXPECT_EQ(fromMemory.GetVersion(), "3.1.4");
    EXPECT_EQ(fromMemory.Path(), "mem");
}

TEST_F(BirdFileTest, BirdgenCommandWritesWhatItIsTold)
{
    std::string path = dir / "cli.bird";
    // The timeout bounds a hanging tool. "#16" asks for 16 image bytes, so the loader length is 4
    // + 16 = 20. Blocks follow option order, with info at index 0 and the type-3 block at 5.
    // --count sets only the reported count.
    std::string command = std::string("timeout 30 ") + BIRDGEN_BINARY + " -o " + path +
                          " --info 4321,1.2.3,40F5849A,Hub --loader 20000000:#16 --firmware 1000:#64"
                          " --serial-offsets 1010,1020 --start 20000400 --block 3:#2 --count 9 --version 0207";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_TRUE(BirdFile::VerifyFile(path.c_str()));
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.Version(), 0x0207u);
    EXPECT_EQ(bird.GetBuild(), 4321u);
    EXPECT_EQ(bird.GetVersion(), "1.2.3");
    EXPECT_EQ(bird.GetModel(), "Hub");
    ASSERT_EQ(bird.BlockCount(), 6u);
    EXPECT_EQ(bird.ReportedBlockCount(), 9u);
    EXPECT_EQ(bird.Blocks()[1].address, 0x20000000u);
    EXPECT_EQ(bird.Blocks()[1].length, 20u);
    EXPECT_EQ(bird.Blocks()[2].address, 0x1000u);
    EXPECT_EQ(bird.DescriptorAddress(), 0x1020u);
    EXPECT_EQ(bird.Blocks()[5].type, 3u);

    // An option value that is not hex must make the tool exit non-zero; its error text is
    // discarded.
    EXPECT_NE(system((std::string("timeout 30 ") + BIRDGEN_BINARY + " -o " + path + " --start zz 2>/dev/null").c_str()),
              0);
}

} // namespace
