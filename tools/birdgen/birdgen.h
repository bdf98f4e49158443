// birdgen: builds BIRD firmware files from a description, for test fixtures
// and device simulators. Any block, any count, any declared length: it
// builds damaged files as readily as good ones.
//
// Layout written: "bird", two version bytes, then one zlib stream (zlib's
// compress format) of: block count (BE32), blocks (type|flags<<5 byte, BE32
// length, data), checksum (BE32), then any trailing bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace birdgen {

using Bytes = std::vector<uint8_t>;

// Block types as the file format numbers them.
enum Type : uint8_t {
    TYPE_LOADER = 0,
    TYPE_FIRMWARE = 1,
    TYPE_SERIAL_OFFSETS = 2,
    TYPE_RESERVED = 3,
    TYPE_INFO = 4,
    TYPE_START_ADDRESS = 5,
};

constexpr size_t INFO_FIELD = 16;

struct Block {
    uint8_t type = 0;  // low 5 bits used
    uint8_t flags = 0; // low 3 bits used
    Bytes data;
    // Written as the length instead of data.size(): a block that lies.
    std::optional<uint32_t> declaredLength;
};

// Loader / firmware: BE32 address followed by the image.
Block loader(uint32_t address, const Bytes& image, uint8_t flags = 0);
Block firmware(uint32_t address, const Bytes& image, uint8_t flags = 0);
// BE32 serial-number address, BE32 descriptor address.
Block serialOffsets(uint32_t serialAddress, uint32_t descriptorAddress);
// Four 16-byte texts padded with blanks (longer texts are cut).
Block info(const std::string& build, const std::string& version, const std::string& serial,
           const std::string& model);
Block startAddress(uint32_t address);
Block raw(uint8_t type, const Bytes& data, uint8_t flags = 0);

struct File {
    std::vector<Block> blocks;
    std::string signature = "bird"; // first 4 bytes, padded with NULs or cut
    uint8_t version[2] = {0x01, 0x01};
    std::optional<uint32_t> reportedCount; // default: blocks.size()
    std::optional<uint32_t> checksum;      // default: CRC-32 of the payload before it
    bool omitChecksum = false;
    Bytes trailing; // appended to the payload after the checksum
    int level = 9;  // zlib compression level
};

// The inflated payload of f.
Bytes payload(const File& f);
// zlib's compress format of bytes.
Bytes deflate(const Bytes& bytes, int level = 9);
// Header of f followed by deflate(body): for payloads built by hand.
Bytes wrap(const File& f, const Bytes& body);
// The whole file.
Bytes build(const File& f);
// Writes bytes to path; false on any failure.
bool writeFile(const std::string& path, const Bytes& bytes);
// n reproducible pseudo-random bytes.
Bytes pattern(size_t n, uint32_t seed);

} // namespace birdgen
