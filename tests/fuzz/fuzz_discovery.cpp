// What anyone on the network can send a host that looks for modules: direct
// Ethernet discovery replies (up to 16 bytes) and sharing servers' 128-byte
// announcements. Byte 0 picks the reader (bit 0: announcement) and, for a
// reply, byte 1-4 the sender's address; the rest is the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ferrovane/aDiscovery.h"

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            abort();          \
        }                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    linkSpec spec{};
    if (data[0] & 1) {
        if (aDiscovery_ParseAnnouncement(data + 1, size - 1, &spec)) {
            FUZZ_CHECK(size - 1 == LINKSPEC_SIZE);
            FUZZ_CHECK(spec.type >= CLIENT && spec.type <= CLIENT_SERIAL);
            FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&spec)[LINKSPEC_SIZE - 1] == 0);
        }
        return 0;
    }
    if (size < 5) {
        return 0;
    }
    uint32_t from = 0;
    memcpy(&from, data + 1, sizeof from);
    if (aDiscovery_ParseReply(data + 5, size - 5, from, &spec)) {
        FUZZ_CHECK(size - 5 >= 8 && size - 5 <= 16);
        FUZZ_CHECK(spec.type == TCPIP && spec.t.ip.ipAddress == from);
        FUZZ_CHECK(spec.t.ip.ipPort <= 0xFFFF);
    }
    return 0;
}
