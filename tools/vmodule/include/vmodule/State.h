// What a virtual module keeps across restarts and across runs: its identity
// and the memory the upgrade protocol writes. Saved as a small text file
// (key=value lines, memory as hex runs) that a test can read back.
#pragma once

#include "vmodule/Wire.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace vmodule {

constexpr uint32_t kDefaultSerialNumber = 0xBFFEEBDE; // a loader that lost its identity
constexpr uint32_t kOtherSerialNumber = 0x0BADF00D;   // another module in its place
constexpr uint32_t kPooledPacketsFeature = 0x80000000;

// Packed version numbers as modules report them (legacy layout up to 2.14.x,
// extended layout above).
uint32_t PackVersion(unsigned major, unsigned minor, unsigned patch);

// Memory as runs of bytes by start address; writes merge with the runs they
// touch. Unwritten bytes read as 0xFF, like erased flash.
class Memory {
public:
    void Write(uint32_t address, const Bytes& bytes);
    Bytes Read(uint32_t address, size_t length) const;
    const std::map<uint32_t, Bytes>& Runs() const { return runs_; }
    bool Empty() const { return runs_.empty(); }
    void Clear() { runs_.clear(); }

private:
    std::map<uint32_t, Bytes> runs_;
};

enum class Running { Firmware, Loader };

struct ModuleState {
    uint32_t serial = 0x40F5849A;
    uint8_t model = 19;
    uint8_t address = 2;
    uint8_t router = 2;
    uint32_t version = PackVersion(2, 12, 0);
    uint32_t build = 5000;
    uint32_t nextBuild = 0;   // build after a completed upgrade; 0: build + 1
    uint32_t nextVersion = 0; // version after a completed upgrade; 0: unchanged
    std::string name = "vmodule";
    uint32_t protocolFeatures = kPooledPacketsFeature;
    uint32_t loadBase = 0x10000000;
    uint16_t writeBlockSize = 256;
    Running running = Running::Firmware;
    // The processor identifier a recovery loader reports (system option 39,
    // subindex j = word 3 - j); modules without one refuse the option.
    bool hasFingerprint = false;
    std::array<uint32_t, 4> fingerprint{};
    Memory flash;  // written by WRITE in the loader
    Memory loader; // loader image received by the running firmware

    // Text form; Parse returns false (and leaves state alone) on any bad line.
    std::string Serialize() const;
    static bool Parse(const std::string& text, ModuleState& state, std::string& error);
    // File forms; Load of a missing file is an error, Save writes atomically.
    bool Save(const std::string& path, std::string& error) const;
    static bool Load(const std::string& path, ModuleState& state, std::string& error);
};

// Four hex words separated by spaces or commas; false (words untouched) else.
bool ParseFingerprint(const std::string& text, std::array<uint32_t, 4>& words);

} // namespace vmodule
