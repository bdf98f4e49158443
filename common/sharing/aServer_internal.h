// What the sharing server reads in the packets it passes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/aPacket.h"

namespace ferrovane::sharing {

// A frame as a packet's wire form: 2 to 30 bytes and a data size that matches
// the length exactly.
inline bool IsPacketFrame(const uint8_t* bytes, size_t length)
{
    return length >= aPACKET_HEADER_SIZE && length <= aPACKET_MAX_WIRE && bytes[1] <= aPACKET_MAX_DATA &&
           length == static_cast<size_t>(bytes[1]) + aPACKET_HEADER_SIZE;
}

// Commands of the module protocol that are not UEI payloads.
inline bool IsUeiPayload(const aPacket* packet)
{
    if (packet->dataSize < 3) {
        return false;
    }
    switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
        return false;
    default:
        return true;
    }
}

inline bool IsStreamSample(const aPacket* packet)
{
    return packet->dataSize > 4 && IsUeiPayload(packet) && packet->data[1] < aUEI_OPTION_GET &&
           (packet->data[2] & aUEI_SPECIFIER_STREAM) != 0;
}

} // namespace ferrovane::sharing
