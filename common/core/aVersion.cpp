/*
 * Packs a version triple into one 32-bit word in one of two layouts and reads it back, and reports
 * the library's own version and its single feature from build-time constants. Legacy words hold
 * major in bits 28-31, minor in bits 24-27 and patch in the low bits. From 2.15 on, and for any
 * major above 2, major, minor and patch become bytes added to 0x2F000000. aVersion_IsLegacyFormat
 * tells the layouts apart, and each parser dispatches on it. The feature list is a heap string the
 * caller hands back to aVersion_DestroyFeatureList.
 */
#include "ferrovane/aVersion.h"

#include "ferrovane/aBuildVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kLibMajor = FERROVANE_VERSION_MAJOR;
constexpr uint8_t kLibMinor = FERROVANE_VERSION_MINOR;
constexpr uint32_t kLibPatch = FERROVANE_VERSION_PATCH;

constexpr uint32_t kExtendedMarker = 0x2F000000u;
constexpr uint32_t kLegacyLimit = 0x20000000u;
constexpr uint8_t kFirstExtendedMinorOfMajor2 = 15;

constexpr const char* kFeatureName = "VERSION";
constexpr const char* kFeatureSeparator = " - ";
constexpr const char* kFeatureDescription = "Version Query API";
constexpr size_t kFeatureListSize = 29;

} // namespace

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    // Example: (2, 14, 3) packs in the legacy layout as 0x2E000003, while (2, 15, 0) packs as
    // 0x2F000000 + 0x20000 + 0xF00 = 0x2F020F00.
    if (major > 2 || (major == 2 && minor >= kFirstExtendedMinorOfMajor2)) {
        return kExtendedMarker + (uint32_t(major) << 16) + (uint32_t(minor) << 8) + patch;
    }
    // Only the low four bits of minor are stored here.
    return (uint32_t(major) << 28) | (uint32_t(minor & 0x0F) << 24) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed)
{
    if (packed < kLegacyLimit) {
        return true;
    }
    // A top nibble of 2 with a minor nibble of 0xF is the extended marker, so 0x2F020F00 parses as
    // major 2 (bits 16-23), minor 15 and patch 0.
    return (packed >> 28) == 2 && ((packed >> 24) & 0x0F) != 0x0F;
}

uint8_t aVersion_ParseMajor(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? uint8_t(packed >> 28) : uint8_t(packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? uint8_t((packed >> 24) & 0x0F) : uint8_t(packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? (packed & 0x00FFFFFFu) : (packed & 0xFFu);
}

// Returns snprintf's count, which is the length the full text needs, even when buffer is too small
// and the text is cut short.
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size)
{
    return snprintf(buffer, size, "%d.%d.%d", int(aVersion_ParseMajor(packed)),
                    int(aVersion_ParseMinor(packed)), int(aVersion_ParsePatch(packed)));
}

uint8_t aVersion_GetMajor() { return kLibMajor; }
uint8_t aVersion_GetMinor() { return kLibMinor; }
uint32_t aVersion_GetPatch() { return kLibPatch; }

const char* aVersion_GetString()
{
    return FERROVANE_VERSION_STRING;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint32_t patch)
{
    return aVersion_IsAtLeastCompare(kLibMajor, kLibMinor, kLibPatch, major, minor, patch);
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint32_t aPatch,
                               uint8_t bMajor, uint8_t bMinor, uint32_t bPatch)
{
    if (aMajor != bMajor) {
        return aMajor > bMajor;
    }
    if (aMinor != bMinor) {
        return aMinor > bMinor;
    }
    // Patches are compared on their low byte only.
    return uint8_t(aPatch) >= uint8_t(bPatch);
}

bool aVersion_HasFeature(const char* name)
{
    return name != nullptr && strcmp(name, kFeatureName) == 0;
}

char* aVersion_GetFeatureList()
{
    char* list = static_cast<char*>(calloc(kFeatureListSize, 1));
    if (list != nullptr) {
        snprintf(list, kFeatureListSize, "%s%s%s", kFeatureName, kFeatureSeparator, kFeatureDescription);
    }
    return list;
}

void aVersion_DestroyFeatureList(char** list)
{
    if (list != nullptr) {
        free(*list);
        *list = nullptr;
    }
}
