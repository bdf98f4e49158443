// The serial download protocol (SDP) side of an i.MX RT boot ROM, without
// its transport: commands of 16 bytes (big-endian fields), WRITE_FILE data,
// and replies made of a 4-byte security-mode word and a 4-byte status or
// data word. The serial and HID front ends frame the same replies
// differently. Written from the boot ROM's documented behaviour; shares no
// code with the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace imxsim {

constexpr uint32_t kSecurityOpen = 0x56787856;
constexpr uint32_t kStatusAck = 0xF0F0F0F0;
constexpr uint32_t kWriteComplete = 0x88888888;
constexpr uint32_t kUidLow = 0x401F4410;
constexpr uint32_t kUidHigh = 0x401F4420;
constexpr size_t kCommandSize = 16;

struct Faults {
    bool silence = false;    // never answers
    bool garbage = false;    // answers with bytes of the wrong count and value
    bool abortWrite = false; // gives up during the data of a WRITE_FILE and says so
    bool badStatus = false;  // a WRITE_FILE ends with a status other than complete
};

class BootRom {
public:
    // reply(security, word): one answer; rawGarbage(bytes): an answer that is
    // not of the protocol's form.
    using ReplyFn = std::function<void(uint32_t security, uint32_t word)>;
    using GarbageFn = std::function<void(const std::vector<uint8_t>& bytes)>;
    using JumpFn = std::function<void(uint32_t address)>;

    BootRom(uint64_t uid, const Faults& faults, ReplyFn reply, GarbageFn garbage, JumpFn jump);

    // Input while no WRITE_FILE data is due: a whole 16-byte command.
    void command(const uint8_t* bytes);
    // WRITE_FILE data; bytes beyond the announced count are ignored.
    void data(const uint8_t* bytes, size_t n);
    bool wantsData() const { return remaining_ > 0; }
    bool jumped() const { return jumped_; }
    // Every WRITE_FILE completed: load address -> image.
    const std::map<uint32_t, std::vector<uint8_t>>& loaded() const { return loaded_; }
    // The entry of the WRITE_FILE completed last (loaded() must not be empty).
    std::map<uint32_t, std::vector<uint8_t>>::const_iterator lastLoaded() const { return loaded_.find(writeAddress_); }

private:
    void answer(uint32_t word);

    uint64_t uid_;
    Faults faults_;
    ReplyFn reply_;
    GarbageFn garbage_;
    JumpFn jump_;
    uint32_t writeAddress_ = 0;
    size_t remaining_ = 0;
    std::vector<uint8_t> current_;
    std::map<uint32_t, std::vector<uint8_t>> loaded_;
    bool jumped_ = false;
    bool abortedOnce_ = false;
    bool discarding_ = false;
    uint32_t seed_ = 99;
};

} // namespace imxsim
