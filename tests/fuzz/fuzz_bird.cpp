// Fuzzes the BIRD file parser and every operation on a loaded file.
//
// The first input byte picks what the rest is: odd, the inflated payload
// (compressed here, so the fuzzer explores block parsing without having to
// find valid zlib streams); even, a whole file as it would lie on disk.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "BirdFile.h"

namespace {

constexpr unsigned char kHeader[] = {'b', 'i', 'r', 'd', 0x01, 0x01};
constexpr int kFastLevel = 1;

void checkBlocksInside(const BirdFile& bird)
{
    const unsigned char* begin = bird.Data();
    const unsigned char* end = begin + bird.DataSize();
    for (const BirdBlock& block : bird.Blocks()) {
        if (block.data < begin || block.data > end || block.length > size_t(end - block.data)) {
            abort();
        }
    }
    if (bird.BlockCount() != bird.Blocks().size()) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<unsigned char> file;
    if ((data[0] & 1) != 0) {
        uLongf packed = compressBound(uLong(size - 1));
        file.assign(kHeader, kHeader + sizeof kHeader);
        file.resize(sizeof kHeader + packed);
        if (compress2(file.data() + sizeof kHeader, &packed, data + 1, uLong(size - 1), kFastLevel) != Z_OK) {
            return 0;
        }
        file.resize(sizeof kHeader + packed);
    } else {
        file.assign(data + 1, data + size);
    }

    BirdFile bird;
    if (!bird.LoadFromMemory(file.data(), file.size(), "fuzz")) {
        if (bird.BlockCount() != 0 || !bird.Blocks().empty()) {
            abort(); // a failed load keeps nothing
        }
        return 0;
    }
    checkBlocksInside(bird);

    (void)bird.GetBuild();
    (void)bird.GetVersion();
    (void)bird.GetSerialNumber();
    (void)bird.GetModel();
    (void)bird.ValidateModel("USB");
    (void)bird.ValidateSerialNumber(0x1A2B3C4D);
    (void)bird.FindBlocks(BLOCK_START_ADDRESS);
    const unsigned char pattern[] = {0x00, 0x20};
    (void)bird.ValidateData(pattern, sizeof pattern);
    bird.ReplaceSerialNumber(0x1A2B3C4D);
    bird.ReplaceVectorChecksum();
    const unsigned int key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    bird.DecodeFirmwareBlocks(key);

    BirdFile moved(std::move(bird));
    checkBlocksInside(moved);
    return 0;
}
