// Everything a module sends its host over a link: the sync answer,
// heartbeats, unsolicited packets, UEI replies of every type (8, 16, 32 bit,
// errors, byte-array chunks) and module query replies, read by the real link
// reader and the entity classes over a TCP connection on loopback.
//
// Input: byte 0 picks the entity command the host asks, byte 1 a mask of the
// requests it makes; the rest is what the module sends, from the first byte
// (normally the sync answer 02 00 02 00) to the closed connection.
#include <cstdint>
#include <cstdlib>

#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "fuzz_peer.h"

using namespace Halcyrix::Ferrovane;

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            abort();          \
        }                     \
    } while (0)

namespace {

constexpr size_t kControlBytes = 2;
constexpr size_t kBufferSize = 512;

fuzzpeer::Peer& peer()
{
    static fuzzpeer::Peer instance;
    return instance;
}

void ask(Module& module, uint8_t command, uint8_t mask)
{
    EntityClass entity;
    entity.init(&module, command, 0);
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    if (mask & 0x01) {
        (void)entity.getUEI8(1, &v8);
        (void)entity.getUEI16(2, &v16);
        (void)entity.getUEI32(3, 1, &v32);
    }
    if (mask & 0x02) {
        (void)entity.setUEI32(4, 0x01020304);
        (void)entity.callUEI(5);
    }
    if (mask & 0x04) {
        uint8_t buffer[kBufferSize];
        size_t count = 0;
        const aErr err = entity.getUEIBytes(6, buffer, sizeof buffer, &count);
        FUZZ_CHECK(err != aErrNone || count <= sizeof buffer);
    }
    if (mask & 0x08) {
        const uint8_t bytes[60] = {1, 2, 3};
        (void)entity.setUEIBytes(7, bytes, sizeof bytes);
    }
    if (mask & 0x10) {
        uint32_t build = 0;
        uint8_t count = 0;
        (void)module.getBuild(&build);
        (void)module.hasUEI(command, 1, 0, 0);
        (void)module.classQuantity(command, &count);
        (void)module.subClassQuantity(command, 0, &count);
        const uint8_t echo[4] = {9, 8, 7, 6};
        (void)module.debug(echo, sizeof echo);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kControlBytes) {
        return 0;
    }
    peer().serve(data + kControlBytes, size - kControlBytes);
    {
        Module module(2, false, 0);
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0; // no sharing server: only the link is under test
        module.setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = 0x01020304;
        spec.t.ip.ipAddress = fuzzpeer::Peer::address();
        spec.t.ip.ipPort = peer().port();
        if (module.connectFromSpec(spec) == aErrNone) {
            ask(module, data[0], data[1]);
        }
        module.disconnect();
    }
    peer().finish();
    return 0;
}
