// Sharing a link: a device-sharing server wraps a real link and the caller
// talks to the module through a client link to that server. The server and
// the client stream plug in through SetSharingHooks; without them sharing
// fails cleanly (id 0) and leaves the real link as it was.
#include "ferrovane/aLink.h"

#include "aLink_internal.h"

using namespace ferrovane::link;

namespace {

constexpr int kModuleQueryAttempts = 5;
constexpr uint32_t kModuleReplyMs = 1000;
constexpr uint32_t kRetryPauseMs = 10;
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kModelOption = 8;

struct ModelQuery {
    uint8_t module;
};

bool isSyncAnswer(const aPacket*, void*)
{
    return true; // the first packet of any kind decides
}

// The model reply: [3][8][index][model] from the module. An error reply
// (specifier bit 7) carries a code, not a model, and is not taken.
bool isModelReply(const aPacket* packet, void* reference)
{
    const auto* query = static_cast<const ModelQuery*>(reference);
    return packet->address == query->module && packet->dataSize == 4 && packet->data[0] == kSystemCommand &&
           packet->data[1] == kModelOption && (packet->data[2] & aUEI_SPECIFIER_ERROR) == 0;
}

// Learns the module's address and model through the client link and tells
// the server. aErrNone, aErrIO (an unexpected answer) or aErrTimeout.
aErr introduce(aLinkRef client, SharingServer* server)
{
    ferrovane::link::PacketPtr sync(aPacket_CreateSyncRequest());
    if (!sync || aLink_PutPacket(client, sync.get()) != aErrNone) {
        return aErrIO;
    }
    ferrovane::link::PacketPtr answer(aLink_AwaitFirst(client, isSyncAnswer, nullptr, kModuleReplyMs));
    if (!answer) {
        return aErrTimeout;
    }
    if (answer->dataSize != 0 || answer->address == 0) {
        return aErrIO;
    }
    const uint8_t module = answer->address;
    server->setModuleAddress(module);
    const uint8_t get[] = {kSystemCommand, static_cast<uint8_t>(kModelOption | aUEI_OPTION_GET),
                           aUEI_SPECIFIER_REQUEST};
    ferrovane::link::PacketPtr request(aPacket_CreateWithData(module, sizeof get, get));
    if (!request || aLink_PutPacket(client, request.get()) != aErrNone) {
        return aErrIO;
    }
    ModelQuery query{module};
    ferrovane::link::PacketPtr model(aLink_AwaitFirst(client, isModelReply, &query, kModuleReplyMs));
    if (!model) {
        return aErrTimeout;
    }
    server->setModel(model->data[3]);
    return aErrNone;
}

} // namespace

aLinkRef aLink_CreateServer(aLinkRef realLinkId, uint16_t* port, uint32_t* networkInterface, bool localOnly)
{
    SharingServerFactory factory = GetSharingServerFactory();
    if (factory == nullptr || port == nullptr || networkInterface == nullptr || !Find(realLinkId)) {
        return 0;
    }
    std::shared_ptr<SharingServer> server = factory(realLinkId, *networkInterface, localOnly);
    if (!server || server->start(port, networkInterface) != aErrNone || !AttachServer(realLinkId, server)) {
        return 0;
    }
    aLinkRef client = aLink_CreateClient(*networkInterface, *port, 0);
    if (client == 0) {
        DetachServer(realLinkId);
        return 0;
    }
    SetReferenced(client, realLinkId);
    for (int attempt = 0; attempt < kModuleQueryAttempts; attempt++) {
        if (introduce(client, server.get()) == aErrNone) {
            return client;
        }
        server->emptyQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    // The client's reference would release the real link too: take it back first.
    SetReferenced(client, 0);
    aLink_Destroy(&client);
    DetachServer(realLinkId);
    return 0;
}
