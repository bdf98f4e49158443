// Packed 32-bit version numbers and the library's own version.
//
// Two layouts share the value space:
//   legacy:   major in bits 31-28, minor in bits 27-24, patch in bits 23-0
//   extended: 0x2F in bits 31-24, major 23-16, minor 15-8, patch 7-0
// A value is legacy when it is below 0x20000000, or when its top nibble is 2
// and bits 27-24 are not 0xF. Everything else is extended.
#pragma once

#include <cstddef>
#include <cstdint>

// Packs a version; the extended layout is used when it is needed
// (major > 2, or major 2 with minor >= 15).
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

bool aVersion_IsLegacyFormat(uint32_t packed);
uint8_t aVersion_ParseMajor(uint32_t packed);
uint8_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);

// Writes "major.minor.patch" into buffer (truncated like snprintf) and
// returns what snprintf returns: the length the full text needs.
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

// The library's own version (the project's, currently 2.12.0).
uint8_t aVersion_GetMajor();
uint8_t aVersion_GetMinor();
uint32_t aVersion_GetPatch();
// "2.12.0"; static storage, never freed by the caller.
const char* aVersion_GetString();

// True when the library's own version is at least major.minor.patch.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint32_t patch);

// True when version a is at least version b. Each part is compared as an
// unsigned 8-bit value (a patch above 255 counts by its low byte only).
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint32_t aPatch,
                               uint8_t bMajor, uint8_t bMinor, uint32_t bPatch);

// The library's features: "VERSION" is the only one (case-sensitive).
bool aVersion_HasFeature(const char* name);
// A newly allocated text "VERSION - Version Query API"; release it with
// aVersion_DestroyFeatureList. Null when memory runs out.
char* aVersion_GetFeatureList();
// Frees the list and sets *list to null; harmless on a null pointer.
void aVersion_DestroyFeatureList(char** list);
