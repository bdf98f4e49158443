/*
 * Builds test files in memory: payload lays out a big-endian block count, then for each block a
 * header byte, a big-endian length and its data, then a CRC-32 and any trailing bytes, and wrap
 * prefixes a 4-byte signature and 2 version bytes to the zlib-compressed payload. The block
 * helpers fill Block::data, and build runs payload then wrap. The optional fields of File and
 * Block replace the count, lengths and checksum with values that need not match the data.
 */
#include "birdgen.h"

#include <zlib.h>

#include <cstdio>

namespace birdgen {

namespace {

constexpr uint8_t kTypeBits = 0x1F;
constexpr uint8_t kFlagBits = 0x07;
constexpr unsigned kFlagShift = 5;
constexpr size_t kSignatureSize = 4;

void putBig32(Bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The data is a 4-byte big-endian address followed by the image; address 0x00010000 gives 00 01 00
// 00.
Block addressed(uint8_t type, uint32_t address, const Bytes& image, uint8_t flags)
{
    Block b;
    b.type = type;
    b.flags = flags;
    putBig32(b.data, address);
    b.data.insert(b.data.end(), image.begin(), image.end());
    return b;
}

// Text longer than INFO_FIELD is cut; shorter text is padded with spaces, so each field is exactly
// INFO_FIELD bytes.
void putField(Bytes& out, const std::string& text)
{
    for (size_t i = 0; i < INFO_FIELD; ++i) {
        out.push_back(i < text.size() ? uint8_t(text[i]) : uint8_t(' '));
    }
}

} // namespace

Block loader(uint32_t address, const Bytes& image, uint8_t flags)
{
    return addressed(TYPE_LOADER, address, image, flags);
}

Block firmware(uint32_t address, const Bytes& image, uint8_t flags)
{
    return addressed(TYPE_FIRMWARE, address, image, flags);
}

Block serialOffsets(uint32_t serialAddress, uint32_t descriptorAddress)
{
    Block b;
    b.type = TYPE_SERIAL_OFFSETS;
    putBig32(b.data, serialAddress);
    putBig32(b.data, descriptorAddress);
    return b;
}

Block info(const std::string& build, const std::string& version, const std::string& serial,
           const std::string& model)
{
    Block b;
    b.type = TYPE_INFO;
    putField(b.data, build);
    putField(b.data, version);
    putField(b.data, serial);
    putField(b.data, model);
    return b;
}

Block startAddress(uint32_t address)
{
    Block b;
    b.type = TYPE_START_ADDRESS;
    putBig32(b.data, address);
    return b;
}

Block raw(uint8_t type, const Bytes& data, uint8_t flags)
{
    Block b;
    b.type = type;
    b.flags = flags;
    b.data = data;
    return b;
}

Bytes payload(const File& f)
{
    Bytes out;
    putBig32(out, f.reportedCount.value_or(uint32_t(f.blocks.size())));
    for (const Block& b : f.blocks) {
        // Type in the low 5 bits and flags in the top 3; type 3 with flags 2 gives 0x43, and
        // higher bits of either are dropped.
        out.push_back(uint8_t((b.type & kTypeBits) | ((b.flags & kFlagBits) << kFlagShift)));
        putBig32(out, b.declaredLength.value_or(uint32_t(b.data.size())));
        out.insert(out.end(), b.data.begin(), b.data.end());
    }
    if (!f.omitChecksum) {
        // The CRC covers the count, headers and data, but not the trailing bytes added after it.
        uint32_t sum = f.checksum.value_or(uint32_t(crc32(0L, out.data(), uInt(out.size()))));
        putBig32(out, sum);
    }
    out.insert(out.end(), f.trailing.begin(), f.trailing.end());
    return out;
}

Bytes deflate(const Bytes& bytes, int level)
{
    uLongf size = compressBound(uLong(bytes.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, bytes.data(), uLong(bytes.size()), level) != Z_OK) {
        // On failure the result is empty, and wrap then emits only the signature and version.
        return {};
    }
    out.resize(size);
    return out;
}

Bytes wrap(const File& f, const Bytes& body)
{
    Bytes out;
    for (size_t i = 0; i < kSignatureSize; ++i) {
        out.push_back(i < f.signature.size() ? uint8_t(f.signature[i]) : uint8_t(0));
    }
    out.push_back(f.version[0]);
    out.push_back(f.version[1]);
    Bytes z = deflate(body, f.level);
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

Bytes build(const File& f)
{
    return wrap(f, payload(f));
}

bool writeFile(const std::string& path, const Bytes& bytes)
{
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    // Empty input skips fwrite; the fclose result is checked so that errors of buffered writes are
    // reported.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1u;
    // Multiplying can reach 0, for instance when seed × constant equals 2^32 − 1.
    if (x == 0) {
        x = 1; // xorshift never leaves 0
    }
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

} // namespace birdgen
