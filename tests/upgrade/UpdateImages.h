// BIRD files for the update tests and what a module's flash must hold after
// installing one. Shared by the updater runs over USB and over TCPIP.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "birdgen.h"

#include <gtest/gtest.h>

namespace fvtest {

constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr uint32_t kSerialAddress = kFirmwareAddress + 0x100;

inline std::string HexSerial(uint32_t serial)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A BIRD file for a module: a loader, a firmware image (its bytes depend on
// the build) with room for the serial number, the info block.
inline std::string WriteBird(const std::string& path, unsigned build, const std::string& model,
                             const std::string& serial)
{
    using Bytes = std::vector<uint8_t>;
    birdgen::File file;
    file.blocks.push_back(birdgen::info(std::to_string(build), "2.12.1", serial, model));
    Bytes firmware(3000);
    for (size_t i = 0; i < firmware.size(); ++i) {
        firmware[i] = uint8_t(i * 7 + build);
    }
    file.blocks.push_back(birdgen::loader(0x20000000, Bytes(500)));
    file.blocks.push_back(birdgen::firmware(kFirmwareAddress, firmware));
    file.blocks.push_back(birdgen::serialOffsets(kSerialAddress, 0));
    const Bytes bytes = birdgen::build(file);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    return path;
}

// What the flash of the module with this serial number holds after
// installing path: the firmware block with the serial number patched in.
inline std::vector<uint8_t> ExpectedFlash(const std::string& path, uint32_t serial)
{
    BirdFile bird(path.c_str());
    EXPECT_TRUE(bird.ReplaceSerialNumber(serial));
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BLOCK_FIRMWARE);
    EXPECT_EQ(blocks.size(), 1U);
    if (blocks.size() != 1) {
        return {};
    }
    return std::vector<uint8_t>(blocks[0].data + 4, blocks[0].data + blocks[0].length);
}

} // namespace fvtest
