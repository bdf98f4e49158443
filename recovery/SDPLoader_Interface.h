// The byte transport under SDPLoader: one packet out, whatever arrives in.
// One implementation per transport (HID_SDPLoader, Serial_SDPLoader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the transport; false when it cannot be opened.
    virtual bool init() = 0;
    // Sends one packet (byte 0 is the HID report id). Returns the bytes the
    // transport took, or a negative value on failure. Bounded in time.
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    // Appends what arrives within timeoutMs (0: only what is already there)
    // to buffer. Returns the count appended (negative on failure). Bounded by
    // bytes and time even when the peer never stops sending.
    virtual ssize_t readData(std::vector<uint8_t>& buffer, int timeoutMs) = 0;
    // ORs the 32-bit status or data word of a complete reply (word index
    // index, at most 15) into *out; false when the reply has the wrong size.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t index, uint32_t* out) = 0;

protected:
    SDPLoader_Interface() = default;
    SDPLoader_Interface(const SDPLoader_Interface&) = default;
    SDPLoader_Interface& operator=(const SDPLoader_Interface&) = default;
};
