/*
 * Implements the protocol core that the transports share. command() decodes a 16-byte command and
 * either answers at once or, for WRITE_FILE, arms a transfer that data() fills until the announced
 * count is reached. Every answer goes through answer(), which applies the silence and garbage
 * faults and stops all output after a jump. Completed transfers are stored by load address, and a
 * later load at the same address replaces the earlier one. The callbacks run synchronously inside
 * command() and data().
 */
#include "ImxBootRom.h"

namespace imxsim {

namespace {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint32_t kBadStatus = 0x12345678;
constexpr uint32_t kMaxWriteFile = 1u << 20;
constexpr size_t kGarbageBytes = 5;
constexpr size_t kAbortAfter = 512; // the abort fault gives up once this much data came

uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

} // namespace

BootRom::BootRom(uint64_t uid, const Faults& faults, ReplyFn reply, GarbageFn garbage, JumpFn jump)
    : uid_(uid), faults_(faults), reply_(std::move(reply)), garbage_(std::move(garbage)), jump_(std::move(jump))
{
}

void BootRom::answer(uint32_t word)
{
    if (faults_.silence || jumped_) {
        return;
    }
    if (faults_.garbage) {
        std::vector<uint8_t> junk(kGarbageBytes);
        for (uint8_t& b : junk) {
            // A linear congruential step seeded at 99, so the garbage bytes are the same on every
            // run.
            seed_ = seed_ * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed_ >> 16);
        }
        garbage_(junk);
        return;
    }
    reply_(kSecurityOpen, word);
}

void BootRom::command(const uint8_t* bytes)
{
    if (jumped_) {
        return;
    }
    const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const uint32_t address = Be32(bytes + 2);
    // The count is read from bytes 7 to 10; byte 6 is not used.
    const uint32_t count = Be32(bytes + 7);
    switch (type) {
    case kErrorStatus:
        answer(kStatusAck);
        return;
    case kReadRegister:
        if (address == kUidLow) {
            answer(static_cast<uint32_t>(uid_));
        } else if (address == kUidHigh) {
            answer(static_cast<uint32_t>(uid_ >> 32));
        } else {
            answer(0);
        }
        return;
    case kWriteFile:
        // A refused WRITE_FILE answers at once and leaves no data due. An accepted one answers
        // only when its data is complete.
        if (count == 0 || count > kMaxWriteFile) {
            answer(kBadStatus);
            return;
        }
        writeAddress_ = address;
        remaining_ = count;
        current_.clear();
        return;
    case kJumpAddress:
        // The acknowledgement goes out before jumped_ is set, because answer() is silent once it
        // is set.
        answer(kStatusAck);
        jumped_ = true;
        jump_(address);
        return;
    default:
        answer(kBadStatus);
        return;
    }
}

void BootRom::data(const uint8_t* bytes, size_t n)
{
    const size_t take = n < remaining_ ? n : remaining_;
    if (discarding_) {
        // The rest of a transfer the ROM gave up on.
        remaining_ -= take;
        discarding_ = remaining_ > 0;
        return;
    }
    // This fires at most once per ROM. For example, a 2048-byte WRITE_FILE sent in 1024-byte
    // chunks aborts on the first chunk (0 + 1024 >= 512 and 2048 > 512) and then discards the
    // second. A transfer of 512 bytes or fewer never aborts.
    if (faults_.abortWrite && !abortedOnce_ && current_.size() + take >= kAbortAfter && remaining_ > kAbortAfter) {
        abortedOnce_ = true;
        remaining_ -= take;
        discarding_ = remaining_ > 0;
        answer(kBadStatus);
        return;
    }
    current_.insert(current_.end(), bytes, bytes + take);
    remaining_ -= take;
    if (remaining_ == 0) {
        loaded_[writeAddress_] = current_;
        answer(faults_.badStatus ? kBadStatus : kWriteComplete);
    }
}

} // namespace imxsim
