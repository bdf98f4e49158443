// BIRD firmware files: one build of one module's loader and firmware images
// plus descriptive text, in a zlib-compressed block container.
//
// File: "bird", a 2-byte version, then one zlib stream. Inflated payload:
// block count (BE32), the blocks back to back, file checksum (BE32). Block:
// one byte (type in bits 0-4, flags in bits 5-7), data length L (BE32), L
// bytes of data. Numbers in the file are big-endian unless said otherwise.
//
// Diagnostics go to the log under DEBUG_BirdFile; DumpBlocks prints to
// standard output. A BirdFile is only read from disk, never written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,         // BE32 load address, then the loader image
    BLOCK_FIRMWARE = 1,       // BE32 load address, then the firmware image
    BLOCK_SERIAL_OFFSETS = 2, // BE32 serial-number address, BE32 descriptor address (0: none)
    BLOCK_UNINTERPRETED = 3,  // kept like any other block; nothing reads it
    BLOCK_INFO = 4,           // four 16-byte blank-padded texts: build, version, serial (hex), model
    BLOCK_START_ADDRESS = 5,  // BE32 start address of a recovery loader
};

// Name of a block type for people ("LOADER", ...); "UNKNOWN" for values
// outside the enumeration.
const char* BirdBlockTypeName(uint8_t type);

// One parsed block, copied by value. data points into the decompressed
// buffer of the BirdFile that produced it and holds exactly length bytes;
// it is valid only while that BirdFile lives (moves keep it valid).
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;       // bits 5-7 of the type byte, shifted down (0-7)
    uint32_t length = 0;     // L, the length of the block data
    uint32_t address = 0;    // loader and firmware blocks with L >= 4: BE32 at data; else 0
    const unsigned char* data = nullptr; // loader/firmware: the address field, image at data + 4
};

class BirdFile {
public:
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
    static constexpr unsigned BIRD_FILE_FLAG_SHIFT = 5;
    static constexpr char BIRD_FILE_SIGNATURE[] = "bird";
    static constexpr unsigned char BIRD_FILE_VERSION[2] = {0x01, 0x01};
    static constexpr size_t HEADER_SIZE = 6;      // signature and version
    // Files above this size are refused before anything is allocated.
    static constexpr size_t MAX_FILE_SIZE = 32u * 1024u * 1024u;
    // Payloads inflate at any ratio (0xFF padding compresses to almost
    // nothing) up to this size; larger ones fail to load.
    static constexpr size_t MAX_INFLATED_SIZE = 256u * 1024u * 1024u;
    static constexpr size_t INFO_FIELD_SIZE = 16;
    static constexpr size_t INFO_BLOCK_SIZE = 4 * INFO_FIELD_SIZE;

    // Empty object (no blocks, all numbers 0): a target for move assignment.
    BirdFile() = default;
    // Loads path. Throws std::runtime_error("Failed to load bird data") when
    // Load fails.
    explicit BirdFile(const char* path);

    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    // Moves transfer every member, the buffer included; block pointers handed
    // out before stay valid. The source is left empty.
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    ~BirdFile() = default;

    // Reads, inflates and parses the file at the constructor's path. False
    // when the file is missing, unreadable, larger than MAX_FILE_SIZE, has no
    // payload, fails to inflate (or inflates beyond MAX_INFLATED_SIZE), or
    // its blocks and checksum do not fit in the payload (a block whose
    // declared length runs past the end). A block count that differs from
    // the blocks present is logged and still loads (see IsWellFormed).
    bool Load();
    // The same over a whole file image already in memory (bytes are copied
    // as needed; the caller keeps ownership). path is only used in messages.
    bool LoadFromMemory(const unsigned char* bytes, size_t size, const char* path = "<memory>");

    // Quick format check before a full load: the first 6 bytes are "bird"
    // and two non-zero version bytes. False when the file can't be opened or
    // is shorter.
    static bool VerifyFile(const char* path);

    // Copies of all blocks of that type, in file order.
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;

    // From the first BLOCK_INFO block; 0 / "" when there is none. A short
    // info block reads as if padded with blanks.
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    uint32_t GetSerialNumber() const;
    // The model field without trailing blanks; "" when there is no info block.
    std::string GetModel() const;
    bool ValidateSerialNumber(unsigned int sn) const;
    // Prefix comparison: the stored model's first strlen(model) characters
    // equal model (stored "USB" matches "US" and ""). False without an info
    // block or for a null model.
    bool ValidateModel(const char* model) const;

    // Writes sn into every firmware image that holds the serial-number
    // address (little-endian word) and the descriptor address (the eight
    // "%08X" characters into every second byte). True when there is a
    // firmware block and the serial-number address is set (whether or not
    // it falls inside an image), or the descriptor was written. Only the
    // in-memory image changes.
    bool ReplaceSerialNumber(unsigned int sn);
    // Recomputes word 7 of the vector table (two's complement of words
    // 0-4 and 6, little-endian) of firmware images loaded at address 0 and
    // at least 32 bytes long. Always true.
    bool ReplaceVectorChecksum();
    // Descrambles every firmware image in place with the 16-byte key made of
    // key[0..3] most significant byte first: b = in ^ K[i % 16] ^ previous b.
    // Not an involution: running it twice does not restore the image.
    // Always true.
    bool DecodeFirmwareBlocks(const unsigned int* key);
    // True when pattern (count bytes) occurs in the data of a firmware block
    // (address field included), at any position up to the very end; every
    // match is logged. An empty pattern matches at every position. False for
    // a null pattern.
    bool ValidateData(const unsigned char* pattern, unsigned int count) const;
    // Hex and text dump of every block of that type to standard output.
    bool DumpBlocks(BLOCK_TYPE type) const;

    const std::string& Path() const { return path; }
    uint32_t Signature() const { return signature; }
    uint32_t Version() const { return version; }
    uint32_t Checksum() const { return checksum; }
    uint32_t BlockCount() const { return blockCount; }
    uint32_t ReportedBlockCount() const { return reportedBlockCount; }
    const std::vector<BirdBlock>& Blocks() const { return blocks; }
    bool HasSerialOffsets() const { return hasSerialOffsets; }
    uint32_t SerialNumberAddress() const { return serialNumberAddress; }
    uint32_t DescriptorAddress() const { return descriptorAddress; }
    const unsigned char* Data() const { return data.get(); }
    uint32_t DataSize() const { return dataSize; }
    // True after a load whose payload parsed exactly: every block and the
    // checksum fit, and the reported block count matches the blocks found.
    bool IsWellFormed() const { return wellFormed; }

private:
    bool ScanBlocks(const unsigned char* buf, unsigned int size);
    bool DecompressData(const unsigned char* buf, unsigned long size);
    bool FindSerialNumberOffsets();
    bool loadImage(const unsigned char* bytes, size_t size);
    void reset();
    // The first info block copied into a blank-padded buffer; false if none.
    bool infoBlock(unsigned char (&out)[INFO_BLOCK_SIZE]) const;

    std::string path;
    uint32_t signature = 0;
    uint32_t version = 0;
    uint32_t checksum = 0;
    uint32_t blockCount = 0;
    std::vector<BirdBlock> blocks;
    bool hasSerialOffsets = false;
    uint32_t serialNumberAddress = 0;
    uint32_t descriptorAddress = 0;
    std::unique_ptr<unsigned char[]> data;
    uint32_t dataSize = 0;
    uint32_t reportedBlockCount = 0;
    bool sizeMismatch = false; // blocks or checksum did not fit the payload
    bool wellFormed = false;
};
