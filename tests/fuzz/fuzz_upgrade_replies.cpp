// What a module sends while it is being upgraded: INIT, DATA, PREPARE, SUM,
// WRITE and status replies of the upgrade command, and the byte-array path's
// replies, read by UpdaterEntity through the real link over TCP on loopback.
//
// Input: byte 0 is a mask of the steps the host takes (bit 0 verify sums,
// bit 1 the byte-array check); the rest is what the module sends, from the
// sync answer (02 00 02 00) to the closed connection.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "UpdaterEntity.h"
#include "ferrovane/Module.h"
#include "fuzz_peer.h"

using namespace Halcyrix::Ferrovane;

namespace {

fuzzpeer::Peer& peer()
{
    static fuzzpeer::Peer instance;
    return instance;
}

void upgrade(Module& module, uint8_t mask)
{
    UpdaterEntity entity;
    entity.init(&module, 0, (mask & 1) != 0, true);
    if (entity.LoaderInit() != aErrNone) {
        return;
    }
    std::vector<uint8_t> block(4 + 100);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<uint8_t>(i * 7);
    }
    (void)entity.LoaderTransfer(block.data(), static_cast<unsigned>(block.size()));
    if (mask & 2) {
        (void)entity.CheckUEIDataSupport();
        (void)entity.CheckPooledPacketsSupport();
    }
    unsigned short blockSize = 0;
    if (entity.TransferPrepare(block.data(), static_cast<unsigned>(block.size()), 0, blockSize) == aErrNone) {
        (void)entity.FirmwareWrite(static_cast<unsigned>(block.size() - 4));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    peer().serve(data + 1, size - 1);
    {
        Module module(2, false, 0);
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0;
        module.setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = 0x01020304;
        spec.t.ip.ipAddress = fuzzpeer::Peer::address();
        spec.t.ip.ipPort = peer().port();
        if (module.connectFromSpec(spec) == aErrNone) {
            upgrade(module, data[0]);
        }
        module.disconnect();
    }
    peer().finish();
    return 0;
}
