// Byte-by-byte packet collection on arbitrary input, as the link reader
// does it: every complete packet must read back within bounds and agree
// with the bytes that built it.
#include "ferrovane/aPacket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            abort();          \
        }                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // First byte: bit 0 set keeps feeding after errors (a careless caller).
    const bool resetOnError = (data[0] & 1) == 0;
    aPacket* packet = aPacket_Create();
    std::vector<uint8_t> fed;
    for (size_t i = 1; i < size; i++) {
        const aErr err = aPacket_AddByte(packet, data[i]);
        fed.push_back(data[i]);
        FUZZ_CHECK(packet->curSize <= aPACKET_MAX_WIRE + 1);
        FUZZ_CHECK(err == aErrNone || err == aErrPacket || err == aErrOverrun);
        if (aPacket_IsComplete(packet)) {
            const size_t wire = packet->dataSize + aPACKET_HEADER_SIZE;
            // Exactly sized: the sanitizers catch a byte too many.
            std::vector<uint8_t> buffer(wire);
            size_t written = 0;
            FUZZ_CHECK(aPacket_GetBytes(packet, buffer.data(), wire, &written) == aErrNone);
            FUZZ_CHECK(written == wire);
            if (err == aErrNone && resetOnError) {
                FUZZ_CHECK(fed == buffer);
            }
            aPacket* copy = aPacket_Copy(packet);
            FUZZ_CHECK(copy != nullptr);
            uint8_t value = 0;
            (void)aPacket_GetCmd(copy, &value);
            (void)aPacket_GetOption(copy, &value);
            (void)aPacket_GetIndex(copy, &value);
            (void)aUEI_isStreamPacket(copy);
            (void)aUEI_getBytesSequence(copy);
            (void)aUEI_getBytesContinue(copy);
            aPacket* answer = aPacket_CreateHeartbeatAnswer(copy);
            aPacket_Destroy(&answer);
            aPacket_Destroy(&copy);
            aPacket_Reset(packet);
            fed.clear();
        } else if (err != aErrNone && resetOnError) {
            aPacket_Reset(packet);
            fed.clear();
        }
    }
    aPacket_Destroy(&packet);
    return 0;
}
