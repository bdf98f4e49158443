// The stream kinds inside the library. A kind is one source file that defines
// its aStreamOps record and the function that opens its private state; the
// public creators in aStream.h (or the kind's own header) wrap that state in a
// stream. To add a kind: add its file to common/CMakeLists.txt and, when other
// kinds build on it, declare its record and opener here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/aStream.h"

// Bytes fetched from a descriptor with one system call and handed out one at
// a time by a kind's get, so a reader costs one call per block, not per byte.
// Belongs to the reading side.
template <size_t Size>
struct aStreamReceiveBuffer {
    uint8_t bytes[Size];
    size_t count = 0;
    size_t pos = 0;

    bool empty() const { return pos == count; }
    uint8_t take() { return bytes[pos++]; }
    // n (> 0) bytes were read into bytes.
    void filled(size_t n)
    {
        count = n;
        pos = 0;
    }
};

// Serial port (aStream_Serial.cpp). Opens and configures the port; *state
// receives the private record (null on failure). Codes as aStream_CreateSerial.
extern const aStreamOps aStreamSerialOps;
aErr aStreamSerial_Open(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                        uint32_t stopBits, void** state);
