/*
 * Checks the error-code text tables and the version helpers of the platform library. The error
 * tests pin codes to their identifier and description and check that every identifier from 0 to
 * aErrUnknown is distinct. The version tests pack and parse the two 32-bit layouts, compare
 * versions, read the library's own version and query its feature list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ferrovane/aError.h"
#include "ferrovane/aVersion.h"

namespace {

struct ErrorCase {
    uint32_t code;
    const char* id;
    const char* description;
};

TEST(ErrorTexts, EveryCodeHasItsTexts)
{
    // Codes 34, 35 and the largest 32-bit values all report the aErrUnknown row, so a code past
    // the table falls back to that row.
    const ErrorCase cases[] = {
        {0, "aErrNone", "Success, no error"},
        {1, "aErrMemory", "Memory allocation"},
        {6, "aErrIO", "Input/Output error"},
        {11, "aErrNotReady", "Not ready, no bytes available"},
        {18, "aErrTimeout", "Timeout occurred"},
        {23, "aErrCancel", "Cancellation occurred, or did not complete"},
        {27, "aErrShortCommand", "Ferrovane command to short"},
        {33, "aErrStreamStale", "Stream value is stale"},
        {34, "aErrUnknown", "Unknown error"},
        {35, "aErrUnknown", "Unknown error"},
        {0x7FFFFFFF, "aErrUnknown", "Unknown error"},
        {0xFFFFFFFF, "aErrUnknown", "Unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(aError_GetErrorText(aErr(c.code)), c.id);
        EXPECT_STREQ(aError_GetErrorDescription(aErr(c.code)), c.description);
    }
}

TEST(ErrorTexts, IdentifiersAreDistinctAndNamedAfterTheirCode)
{
    // Every identifier starts with "aErr" and no two codes share one: a
    // table that lost or duplicated a row would shift every later text.
    for (uint32_t a = 0; a <= aErrUnknown; ++a) {
        EXPECT_EQ(strncmp(aError_GetErrorText(aErr(a)), "aErr", 4), 0) << a;
        EXPECT_STRNE(aError_GetErrorDescription(aErr(a)), "") << a;
        for (uint32_t b = a + 1; b <= aErrUnknown; ++b) {
            EXPECT_STRNE(aError_GetErrorText(aErr(a)), aError_GetErrorText(aErr(b))) << a << " " << b;
        }
    }
    // These two enumerators are checked by name as well, so each resolves to its own identifier.
    EXPECT_STREQ(aError_GetErrorText(aErrConfiguration), "aErrConfiguration");
    EXPECT_STREQ(aError_GetErrorText(aErrInvalidOption), "aErrInvalidOption");
}

struct PackCase {
    uint8_t major, minor, patch;
    uint32_t packed;
};

TEST(Version, PackChoosesLayout)
{
    // By these cases the legacy layout puts major in the top nibble, minor in the next and patch
    // in the low 24 bits, as 2.12.0 gives 0x2C000000. From 2.15 on, Pack writes 0x2F and then one
    // byte each for major, minor and patch, as 2.15.1 gives 0x2F020F01 and 3.0.0 gives 0x2F030000.
    const PackCase cases[] = {
        {2, 12, 0, 0x2C000000},  {2, 15, 1, 0x2F020F01}, {3, 0, 0, 0x2F030000},
        {2, 14, 255, 0x2E0000FF}, {1, 15, 7, 0x1F000007}, {0, 0, 0, 0},
        {255, 255, 255, 0x2FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch));
        EXPECT_EQ(aVersion_Pack(c.major, c.minor, c.patch), c.packed);
        EXPECT_EQ(aVersion_ParseMajor(c.packed), c.major);
        EXPECT_EQ(aVersion_ParseMinor(c.packed), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(c.packed), c.patch);
    }
}

struct ParseCase {
    uint32_t packed;
    bool legacy;
    uint8_t major, minor;
    uint32_t patch;
    const char* text;
};

TEST(Version, ParseBothLayouts)
{
    // In these cases a top byte of 0x2F, or a top nibble of 3 or more, reads extended, with bytes
    // 1 to 3 as major, minor and patch, so 0x30010203 is 1.2.3. Other values read legacy, so
    // 0x2EFFFFFF is 2.14.16777215.
    const ParseCase cases[] = {
        {0x2C000005, true, 2, 12, 5, "2.12.5"},
        {0x2F020F01, false, 2, 15, 1, "2.15.1"},
        {0x1000ABCD, true, 1, 0, 43981, "1.0.43981"},
        {0x1FFFFFFF, true, 1, 15, 16777215, "1.15.16777215"},
        {0x2EFFFFFF, true, 2, 14, 16777215, "2.14.16777215"},
        {0x30010203, false, 1, 2, 3, "1.2.3"}, // top nibble 3: extended
        {0xFF0A0B0C, false, 10, 11, 12, "10.11.12"},
        {0x2C000000, true, 2, 12, 0, "2.12.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.packed);
        EXPECT_EQ(aVersion_IsLegacyFormat(c.packed), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(c.packed), c.major);
        EXPECT_EQ(aVersion_ParseMinor(c.packed), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(c.packed), c.patch);
        char text[32];
        // ParseString returns the length of the full text, as snprintf does.
        EXPECT_EQ(aVersion_ParseString(c.packed, text, sizeof text), int(strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }
}

TEST(Version, ParseStringTruncatesLikeSnprintf)
{
    char text[4] = {'x', 'x', 'x', 'x'};
    // 2.12.0 needs 6 characters. A 4-byte buffer keeps the first 3 and a NUL, and the return value
    // still says 6.
    EXPECT_EQ(aVersion_ParseString(0x2C000000, text, sizeof text), 6);
    EXPECT_STREQ(text, "2.1");
    // A null buffer of size 0 only measures the text.
    EXPECT_EQ(aVersion_ParseString(0x2C000000, nullptr, 0), 6);
}

TEST(Version, CompareAndLibraryVersion)
{
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 4));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 3, 2, 10, 4));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 255, 255));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 9, 255, 2, 10, 0));
    // Patches compare by their low byte only.
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 256, 2, 10, 1));

    // The library reports 2.12.0, so 2.12.1 and 3.0.0 count as newer, and anything up to 2.12.0
    // passes.
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 1));
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 0));
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 200));
    EXPECT_TRUE(aVersion_IsAtLeast(1, 255, 255));
    EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));

    EXPECT_STREQ(aVersion_GetString(), "2.12.0");
    EXPECT_EQ(aVersion_GetString(), aVersion_GetString()); // built once
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_EQ(aVersion_GetPatch(), 0u);
}

TEST(Version, Features)
{
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    // The feature lookup is exact: case and trailing blanks both count, and null is refused.
    EXPECT_FALSE(aVersion_HasFeature("version"));
    EXPECT_FALSE(aVersion_HasFeature("VERSION "));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));

    // The caller owns the list and releases it through DestroyFeatureList, which also nulls the
    // caller's pointer.
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    EXPECT_EQ(strlen(list), 27u);
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
    aVersion_DestroyFeatureList(&list); // twice is harmless
    aVersion_DestroyFeatureList(nullptr);
}

} // namespace
