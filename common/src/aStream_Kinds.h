// The stream kinds inside the library. A kind is one source file that defines
// its aStreamOps record and the function that opens its private state; the
// public creators in aStream.h (or the kind's own header) wrap that state in a
// stream. To add a kind: add its file to common/CMakeLists.txt and, when other
// kinds build on it, declare its record and opener here.
#pragma once

#include "ferrovane/aStream.h"

// Serial port (aStream_Serial.cpp). Opens and configures the port; *state
// receives the private record (null on failure). Codes as aStream_CreateSerial.
extern const aStreamOps aStreamSerialOps;
aErr aStreamSerial_Open(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                        uint32_t stopBits, void** state);
