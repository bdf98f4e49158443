/*
 * Loads a BIRD firmware package and edits its firmware images. The package is a header with a
 * big-endian signature and version, followed by a zlib stream that inflates to a block table. Load
 * or LoadFromMemory calls loadImage, which calls DecompressData to fill the owned buffer `data`.
 * ScanBlocks then records blocks whose data pointers point into that buffer, and
 * FindSerialNumberOffsets reads the patch addresses. The getters read fixed fields of the INFO
 * block. ReplaceSerialNumber, ReplaceVectorChecksum and DecodeFirmwareBlocks rewrite firmware
 * bytes in place, so they need a successful load first.
 */
#include "BirdFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>
#include <stdexcept>
#include <utility>

#include "Log.h"
#include "RegularFile.h"
#include "ferrovane/aPacket.h"

namespace {

constexpr size_t kWordSize = 4;
constexpr size_t kBlockHeaderSize = 5; // type byte and BE32 length
constexpr size_t kCountSize = 4;
constexpr size_t kChecksumSize = 4;
constexpr size_t kSerialTextLength = 8;  // "%08X"
constexpr size_t kDescriptorSpan = 16;   // eight 16-bit characters
constexpr size_t kVectorTableBytes = 32; // eight 32-bit words
constexpr size_t kVectorChecksumWord = 7;
constexpr size_t kVectorSkippedWord = 5;
constexpr size_t kKeyBytes = 16;
constexpr size_t kDumpBytesPerLine = 50;
constexpr size_t kBuildField = 0;
constexpr size_t kVersionField = 16;
constexpr size_t kSerialField = 32;
constexpr size_t kModelField = 48;
constexpr int kDecimal = 10;
constexpr int kHexadecimal = 16;

// The BIRD file's numbers are big-endian, as the packets'.
uint32_t GetInt(const unsigned char* p)
{
    return aUEI_RetrieveInt(p);
}

uint32_t GetShort(const unsigned char* p)
{
    return aUEI_RetrieveShort(p);
}

uint32_t getLittleInt(const unsigned char* p)
{
    // Image contents are little-endian: the bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void putLittleInt(unsigned char* p, uint32_t value)
{
    for (size_t i = 0; i < kWordSize; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The BE32 at offset of a block's data, 0 when the block is too short for it.
uint32_t wordAt(const BirdBlock& block, size_t offset)
{
    // A 6-byte block has a word at offset 0 (4 ≤ 6) but not at offset 4 (8 > 6), which gives 0.
    return block.length >= offset + kWordSize ? GetInt(block.data + offset) : 0;
}

// Image bytes of a loader or firmware block (data after the address field).
size_t imageSize(const BirdBlock& block)
{
    // A 36-byte block has 32 image bytes; a block of 4 bytes or fewer has none.
    return block.length > kWordSize ? block.length - kWordSize : 0;
}

} // namespace

const char* BirdBlockTypeName(uint8_t type)
{
    // Type values outside the enum fall through to "UNKNOWN".
    switch (static_cast<BLOCK_TYPE>(type)) {
    case BLOCK_LOADER:
        return "LOADER";
    case BLOCK_FIRMWARE:
        return "FIRMWARE";
    case BLOCK_SERIAL_OFFSETS:
        return "SERIAL_OFFSETS";
    case BLOCK_UNINTERPRETED:
        return "RESERVED";
    case BLOCK_INFO:
        return "INFO";
    case BLOCK_START_ADDRESS:
        return "START_ADDRESS";
    }
    return "UNKNOWN";
}

// A null path becomes "", which stat reports as missing, so the constructor throws.
BirdFile::BirdFile(const char* path_) : path(path_ != nullptr ? path_ : "")
{
    if (!Load()) {
        throw std::runtime_error("Failed to load bird data");
    }
}

BirdFile::BirdFile(BirdFile&& other) noexcept
{
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept
{
    if (this != &other) {
        path = std::exchange(other.path, std::string());
        signature = std::exchange(other.signature, 0);
        version = std::exchange(other.version, 0);
        checksum = std::exchange(other.checksum, 0);
        blockCount = std::exchange(other.blockCount, 0);
        // Moving `data` hands over the same buffer, so the moved block pointers still point into
        // memory the new owner holds.
        blocks = std::exchange(other.blocks, {});
        hasSerialOffsets = std::exchange(other.hasSerialOffsets, false);
        serialNumberAddress = std::exchange(other.serialNumberAddress, 0);
        descriptorAddress = std::exchange(other.descriptorAddress, 0);
        data = std::move(other.data);
        dataSize = std::exchange(other.dataSize, 0);
        reportedBlockCount = std::exchange(other.reportedBlockCount, 0);
        sizeMismatch = std::exchange(other.sizeMismatch, false);
        wellFormed = std::exchange(other.wellFormed, false);
    }
    return *this;
}

void BirdFile::reset()
{
    signature = 0;
    version = 0;
    checksum = 0;
    blockCount = 0;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberAddress = 0;
    descriptorAddress = 0;
    // `blocks` is cleared together with `data`, so no block is left pointing at freed memory.
    data.reset();
    dataSize = 0;
    reportedBlockCount = 0;
    sizeMismatch = false;
    wellFormed = false;
}

bool BirdFile::Load()
{
    const char* name = path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    reset();
    struct stat st;
    // Only a missing file is reported here; other stat errors go on to ReadRegularFile, which
    // gives its own reason.
    if (stat(name, &st) != 0 && errno == ENOENT) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        return false;
    }
    // A FIFO or device node is refused at once instead of blocking the read.
    std::vector<unsigned char> buffer;
    std::string reason;
    if (!ReadRegularFile(name, Links::Follow, MAX_FILE_SIZE, buffer, &reason)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s' (%s)\n", name, reason.c_str());
        return false;
    }
    return loadImage(buffer.data(), buffer.size());
}

bool BirdFile::LoadFromMemory(const unsigned char* bytes, size_t size, const char* name)
{
    path = name != nullptr ? name : "";
    reset();
    // A size of 0 passes this check, but loadImage then refuses anything no longer than the
    // header.
    if (bytes == nullptr || size > MAX_FILE_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s: no data or more than %zu bytes\n", path.c_str(),
                 MAX_FILE_SIZE);
        return false;
    }
    return loadImage(bytes, size);
}

bool BirdFile::loadImage(const unsigned char* bytes, size_t size)
{
    if (size <= HEADER_SIZE) {
        return false; // no payload
    }
    signature = GetInt(bytes);
    version = GetShort(bytes + kWordSize);
    if (!DecompressData(bytes + HEADER_SIZE, size - HEADER_SIZE)) {
        reset();
        return false;
    }
    bool parsed = ScanBlocks(data.get(), dataSize);
    // If parsing later turns out to have cut blocks short, the offsets found here are discarded by
    // the reset below.
    FindSerialNumberOffsets();
    // A block-count mismatch alone still loads, but leaves wellFormed false.
    if (sizeMismatch) {
        // Blocks were cut short: an image built from the rest would be incomplete.
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - blocks of %s do not fit in its data\n", path.c_str());
        reset();
        return false;
    }
    for (const BirdBlock& block : blocks) {
        if (block.type == BLOCK_SERIAL_OFFSETS) {
            hasSerialOffsets = true;
            FindSerialNumberOffsets();
            break;
        }
    }
    wellFormed = parsed;
    return true;
}

bool BirdFile::DecompressData(const unsigned char* buf, unsigned long size)
{
    // Streamed in chunks, so memory follows the payload's real size (padded
    // images inflate far beyond their compressed size) up to the cap.
    constexpr size_t kChunk = 64 * 1024;
    data.reset();
    dataSize = 0;
    z_stream stream{};
    int z = inflateInit(&stream);
    if (z != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        return false;
    }
    std::vector<unsigned char> out;
    stream.next_in = const_cast<Bytef*>(buf);
    stream.avail_in = uInt(size); // size is at most MAX_FILE_SIZE
    do {
        // The cap is checked before the buffer grows, so a stream that is not finished by
        // MAX_INFLATED_SIZE bytes fails with Z_MEM_ERROR.
        if (out.size() >= MAX_INFLATED_SIZE) {
            z = Z_MEM_ERROR;
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird data inflates beyond %zu bytes.\n", MAX_INFLATED_SIZE);
            break;
        }
        const size_t used = out.size();
        try {
            // Grows by 64 KiB, or by whatever room is left below the cap.
            out.resize(used + std::min(kChunk, MAX_INFLATED_SIZE - used));
        } catch (const std::bad_alloc&) {
            z = Z_MEM_ERROR;
            break;
        }
        stream.next_out = out.data() + used;
        stream.avail_out = uInt(out.size() - used);
        z = inflate(&stream, Z_NO_FLUSH);
        // Trims the buffer back to the bytes inflate actually produced.
        out.resize(out.size() - stream.avail_out);
        if (z == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            z = Z_BUF_ERROR; // input ended before the stream did
        }
    } while (z == Z_OK);
    inflateEnd(&stream);
    if (z != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z == Z_OK ? Z_BUF_ERROR : z);
        return false;
    }
    // At least one byte is allocated, so an empty stream still leaves `data` non-null.
    data.reset(new (std::nothrow) unsigned char[out.empty() ? 1 : out.size()]);
    if (data == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for %zu bytes of bird data.\n", out.size());
        return false;
    }
    memcpy(data.get(), out.data(), out.size());
    dataSize = uint32_t(out.size());
    return true;
}

bool BirdFile::ScanBlocks(const unsigned char* buf, unsigned int size)
{
    blockCount = 0;
    blocks.clear();
    sizeMismatch = false;
    // Layout: BE32 block count, then blocks (a type/flags byte, a BE32 length and the data), then
    // a BE32 checksum. Fewer than 8 bytes can't hold both numbers.
    if (size < kCountSize + kChecksumSize) {
        reportedBlockCount = size >= kCountSize ? GetInt(buf) : 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n", int(size));
        sizeMismatch = true;
        return false;
    }
    reportedBlockCount = GetInt(buf);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reportedBlockCount));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // All arithmetic in 64 bits: declared lengths may be anything.
    const uint64_t checksumAt = uint64_t(size) - kChecksumSize;
    uint64_t cursor = kCountSize;
    while (uint64_t(size) - cursor > kChecksumSize) {
        if (cursor + kBlockHeaderSize > checksumAt) {
            break; // a header that would eat into the checksum
        }
        const unsigned char* p = buf + cursor;
        BirdBlock block;
        block.type = p[0] & BIRD_FILE_TYPE_MASK;
        block.flags = uint8_t((p[0] & BIRD_FILE_FLAG_MASK) >> BIRD_FILE_FLAG_SHIFT);
        block.length = GetInt(p + 1);
        block.data = p + kBlockHeaderSize;
        // Done in 64 bits, so a declared length near 4 GiB cannot wrap and pass.
        if (cursor + kBlockHeaderSize + block.length > checksumAt) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Block %d declares %u bytes, more than the %llu left\n",
                     int(blockCount), block.length,
                     static_cast<unsigned long long>(checksumAt - cursor - kBlockHeaderSize));
            break;
        }
        // The first data word of a loader or firmware block is its load address.
        if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
            block.address = wordAt(block, 0);
        }
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));
        if (block.type == BLOCK_INFO) {
            unsigned char text[INFO_BLOCK_SIZE];
            memset(text, ' ', sizeof text);
            // A shorter INFO block is padded with spaces.
            memcpy(text, block.data, block.length < sizeof text ? block.length : sizeof text);
            for (size_t field = 0; field < INFO_BLOCK_SIZE; field += INFO_FIELD_SIZE) {
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(text + field));
            }
        }
        cursor += kBlockHeaderSize + uint64_t(block.length);
        ++blockCount;
        blocks.push_back(block);
    }

    bool result = true;
    // After a stop at the header check, between 5 and 8 bytes remain, so the count after the
    // checksum is non-zero and the size is flagged.
    int64_t remaining = int64_t(size) - int64_t(cursor);
    if (remaining >= int64_t(kChecksumSize)) {
        // The checksum is stored but not checked against the data.
        checksum = GetInt(buf + cursor);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    }
    remaining -= int64_t(kChecksumSize);
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        sizeMismatch = true;
        result = false;
    }
    if (blockCount != reportedBlockCount) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(reportedBlockCount));
        result = false;
    }
    return result;
}

bool BirdFile::FindSerialNumberOffsets()
{
    if (blockCount == 0) {
        return false;
    }
    for (const BirdBlock& block : blocks) {
        if (block.type == BLOCK_SERIAL_OFFSETS) {
            // The first SERIAL_OFFSETS block is used; a word the block is too short to hold reads
            // as 0.
            serialNumberAddress = wordAt(block, 0);
            descriptorAddress = wordAt(block, kWordSize);
            Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                     int(serialNumberAddress), int(descriptorAddress));
            return true;
        }
    }
    return false;
}

bool BirdFile::VerifyFile(const char* path)
{
    std::string reason;
    aFileDescriptor fd = OpenRegularFile(path, Links::Follow, &reason);
    if (!fd) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s' (%s)\n", path != nullptr ? path : "",
                 reason.c_str());
        return false;
    }
    unsigned char header[HEADER_SIZE] = {};
    size_t got = 0;
    // Reads until the header is full, the file ends or an error occurs; EINTR retries.
    while (got < sizeof header) {
        ssize_t n = read(fd.get(), header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    // Only the header is checked: the 4-byte signature, and bytes 4 and 5 both non-zero. The
    // payload is not inflated.
    return got == HEADER_SIZE && memcmp(header, BIRD_FILE_SIGNATURE, kWordSize) == 0 && header[4] != 0 &&
           header[5] != 0;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks) {
        if (block.type == type) {
            found.push_back(block);
        }
    }
    return found;
}

// Uses the first INFO block, copied space-padded and cut to INFO_BLOCK_SIZE bytes.
bool BirdFile::infoBlock(unsigned char (&out)[INFO_BLOCK_SIZE]) const
{
    for (const BirdBlock& block : blocks) {
        if (block.type == BLOCK_INFO) {
            memset(out, ' ', sizeof out);
            memcpy(out, block.data, block.length < sizeof out ? block.length : sizeof out);
            return true;
        }
    }
    return false;
}

uint32_t BirdFile::GetBuild() const
{
    unsigned char info[INFO_BLOCK_SIZE];
    if (!infoBlock(info)) {
        return 0;
    }
    char text[INFO_FIELD_SIZE];
    memcpy(text, info + kBuildField, INFO_FIELD_SIZE);
    // The field's last byte becomes NUL, and strtoul stops at the first non-digit, so "1234"
    // followed by spaces gives 1234 and text gives 0.
    text[INFO_FIELD_SIZE - 1] = '\0';
    return uint32_t(strtoul(text, nullptr, kDecimal));
}

std::string BirdFile::GetVersion() const
{
    unsigned char info[INFO_BLOCK_SIZE];
    if (!infoBlock(info)) {
        return {};
    }
    char text[INFO_FIELD_SIZE];
    memcpy(text, info + kVersionField, INFO_FIELD_SIZE);
    text[INFO_FIELD_SIZE - 1] = '\0';
    // Every space becomes NUL, so the string ends at the first space: "1.2.3 beta" gives "1.2.3".
    for (char& c : text) {
        if (c == ' ') {
            c = '\0';
        }
    }
    return std::string(text);
}

uint32_t BirdFile::GetSerialNumber() const
{
    unsigned char info[INFO_BLOCK_SIZE];
    if (!infoBlock(info)) {
        return 0;
    }
    char text[kSerialTextLength + 1];
    memcpy(text, info + kSerialField, kSerialTextLength);
    text[kSerialTextLength] = '\0';
    // The 8 characters are parsed as hexadecimal: "0A1B2C3D" gives 0x0A1B2C3D.
    return uint32_t(strtoul(text, nullptr, kHexadecimal));
}

std::string BirdFile::GetModel() const
{
    unsigned char info[INFO_BLOCK_SIZE];
    if (!infoBlock(info)) {
        return {};
    }
    std::string model(reinterpret_cast<const char*>(info + kModelField), INFO_FIELD_SIZE);
    // Cuts at the first NUL, then the loop drops trailing spaces.
    model.resize(strnlen(model.c_str(), INFO_FIELD_SIZE));
    while (!model.empty() && model.back() == ' ') {
        model.pop_back();
    }
    return model;
}

bool BirdFile::ValidateSerialNumber(unsigned int sn) const
{
    return sn == GetSerialNumber();
}

bool BirdFile::ValidateModel(const char* model) const
{
    unsigned char info[INFO_BLOCK_SIZE];
    if (model == nullptr || !infoBlock(info)) {
        return false;
    }
    char stored[INFO_FIELD_SIZE + 1];
    memcpy(stored, info + kModelField, INFO_FIELD_SIZE);
    stored[INFO_FIELD_SIZE] = '\0';
    for (size_t i = INFO_FIELD_SIZE; i-- > 0 && stored[i] == ' ';) {
        stored[i] = '\0';
    }
    // Only strlen(model) characters are compared, so this is a prefix match: "AB" matches a stored
    // "ABC", and an empty model matches any stored model.
    if (strncmp(stored, model, strlen(model)) != 0) {
        return false;
    }
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored, model);
    return true;
}

bool BirdFile::ReplaceSerialNumber(unsigned int sn)
{
    char text[kSerialTextLength + 1];
    snprintf(text, sizeof text, "%08X", sn);
    bool result = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) {
            continue;
        }
        // Computed from data.get() to get a writable pointer into the owned buffer; it skips the
        // block's address word.
        unsigned char* image = data.get() + (block.data - data.get()) + kWordSize;
        const uint64_t base = block.address;
        const uint64_t imageEnd = base + imageSize(block);
        const uint64_t s = serialNumberAddress;
        const uint64_t d = descriptorAddress;
        if (s != 0) {
            // Written only when all 4 bytes lie in this block's image. With base 0x1000 and 0x200
            // image bytes, 0x11FC fits (end 0x1200) but 0x11FD does not.
            if (s >= base && s + kWordSize <= imageEnd) {
                unsigned char* at = image + (s - base);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", getLittleInt(at),
                         sn);
                putLittleInt(at, sn);
            }
            // Set for each firmware block whenever a serial address exists, even if that address
            // lies outside the block.
            result = true;
        }
        if (d != 0 && d >= base && d + kDescriptorSpan <= imageEnd) {
            unsigned char* at = image + (d - base);
            // Descriptor characters are 16 bits wide; only the low byte of each is written, and
            // the high bytes are kept.
            for (size_t i = 0; i < kSerialTextLength; ++i) {
                at[2 * i] = static_cast<unsigned char>(text[i]);
            }
            result = true;
        }
    }
    return result;
}

bool BirdFile::ReplaceVectorChecksum()
{
    for (const BirdBlock& block : blocks) {
        // Only firmware blocks loaded at address 0 with at least 32 image bytes are changed,
        // because their image starts with the vector table.
        if (block.type != BLOCK_FIRMWARE || block.length < kWordSize || imageSize(block) < kVectorTableBytes ||
            GetInt(block.data) != 0) {
            continue;
        }
        unsigned char* image = data.get() + (block.data - data.get()) + kWordSize;
        uint32_t sum = 0;
        // Words 0 to 6 except word 5 are summed modulo 2^32. Word 7 gets the two's complement, so
        // those words and word 7 add up to 0; for example, a sum of 0x100 stores 0xFFFFFF00.
        for (size_t word = 0; word < kVectorChecksumWord; ++word) {
            if (word != kVectorSkippedWord) {
                sum += getLittleInt(image + word * kWordSize);
            }
        }
        uint32_t fresh = ~sum + 1u;
        unsigned char* slot = image + kVectorChecksumWord * kWordSize;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", getLittleInt(slot), fresh);
        putLittleInt(slot, fresh);
    }
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const unsigned int* key)
{
    if (key == nullptr) {
        return false;
    }
    unsigned char k[kKeyBytes];
    // Each key word is split big-endian: key[0] = 0x01020304 gives k[0..3] = 01 02 03 04.
    for (size_t word = 0; word < kKeyBytes / kWordSize; ++word) {
        for (size_t i = 0; i < kWordSize; ++i) {
            k[word * kWordSize + i] = static_cast<unsigned char>(key[word] >> (8 * (kWordSize - 1 - i)));
        }
    }
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) {
            continue;
        }
        unsigned char* image = data.get() + (block.data - data.get()) + kWordSize;
        unsigned char prev = 0;
        size_t n = imageSize(block);
        // Each output byte is the input byte XOR the key byte (cycling every 16) XOR the previous
        // output byte. The chain restarts at 0 for each block.
        for (size_t i = 0; i < n; ++i) {
            unsigned char b = static_cast<unsigned char>(image[i] ^ k[i % kKeyBytes] ^ prev);
            image[i] = b;
            prev = b;
        }
    }
    return true;
}

bool BirdFile::ValidateData(const unsigned char* pattern, unsigned int count) const
{
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool result = false;
    if (pattern != nullptr) {
        for (const BirdBlock& block : blocks) {
            if (block.type != BLOCK_FIRMWARE) {
                continue;
            }
            // Every start position that leaves count bytes, the last one included.
            const int64_t last = int64_t(block.length) - int64_t(count);
            for (int64_t i = 0; i <= last; ++i) {
                // Every match is logged; the search does not stop at the first.
                if (memcmp(block.data + i, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
                    result = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return result;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    std::string text;
    for (const BirdBlock& block : blocks) {
        if (block.type != type) {
            continue;
        }
        for (size_t i = 0; i < block.length; ++i) {
            if (i % kDumpBytesPerLine == 0) {
                // Each 50-byte line starts by printing the text of the previous line, so the first
                // line prints an empty text.
                printf(" %s\r\n%06zu: ", text.c_str(), i);
                text.clear();
            }
            unsigned char c = block.data[i];
            text.push_back(isprint(c) ? char(c) : ' ');
            printf("%02X ", c);
        }
        printf(" %s\n", text.c_str());
        text.clear();
    }
    printf("\n");
    return true;
}
