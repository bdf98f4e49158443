// The sharing set-up through the link manager's hooks, with a stand-in
// sharing server and a plain socket as the client transport: the module's
// address and model are learnt through the client link, and an error reply
// to the model query is never taken for the model.
#include <gtest/gtest.h>

#include <memory>

#include "aLink_internal.h"
#include "ferrovane/aServer.h"
#include "scripted_module.h"

namespace linktest {
namespace {

using ferrovane::link::SharingServer;

struct Told {
    uint16_t port = 0;
    uint8_t address = 0;
    uint8_t model = 0;
    int emptied = 0;
};
Told gTold;

class StandInServer : public SharingServer {
public:
    aErr start(uint16_t* port, uint32_t* networkInterface) override
    {
        *port = gTold.port;
        *networkInterface = TcpModule::Loopback();
        return aErrNone;
    }
    void setModuleAddress(uint8_t address) override { gTold.address = address; }
    void setModel(uint8_t model) override { gTold.model = model; }
    void emptyQueue() override { gTold.emptied++; }
};

std::unique_ptr<SharingServer> makeServer(aLinkRef, uint32_t, bool)
{
    return std::make_unique<StandInServer>();
}

aErr socketClient(uint32_t ipAddress, uint16_t port, aStreamRef* stream)
{
    return aStream_CreateSocket(ipAddress, port, stream);
}

struct Hooks {
    Hooks() { ferrovane::link::SetSharingHooks(makeServer, socketClient); }
    ~Hooks() { ferrovane::link::SetSharingHooks(ferrovane::link::MakeZmqSharingServer, aStream_CreateClient); }
};

TEST(Sharing, ServerLearnsAddressAndModelThroughTheClientLink)
{
    ModuleScript realScript;
    TcpModule real(realScript);
    ModuleScript served; // what the sharing server relays to
    served.SetHook([](const Bytes& p, Bytes& out) {
        if (p.size() == 5 && p[0] == kModule && p[2] == 3 && p[3] == 0x48) {
            // A refusal first, then the model: the code must not pass for it.
            out.insert(out.end(), {kModule, 4, 3, 8, 0x80, 29, kModule, 4, 3, 8, 0, 0x1B});
            return true;
        }
        return false;
    });
    TcpModule server(served);
    gTold = Told{};
    gTold.port = server.Port();
    Hooks hooks;

    aLinkRef realId = aLink_CreateTCPIP(0x1111, TcpModule::Loopback(), real.Port());
    ASSERT_NE(realId, 0u);
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    aLinkRef client = aLink_CreateServer(realId, &port, &networkInterface, true);
    ASSERT_NE(client, 0u);
    EXPECT_NE(client, realId);
    EXPECT_EQ(port, server.Port());
    EXPECT_EQ(gTold.address, kModule);
    EXPECT_EQ(gTold.model, 0x1B);
    // The real link is now in use as a shared device: a direct user is refused.
    EXPECT_EQ(aLink_CreateTCPIP(0x1111, TcpModule::Loopback(), real.Port()), 0u);
    // The client carries the real link's use: destroying it ends both.
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_EQ(aLink_Count(), 0u);
}

TEST(Sharing, AModuleThatAnswersWronglyLeavesNoClientBehind)
{
    ModuleScript realScript;
    TcpModule real(realScript);
    ModuleScript served;
    served.SetHook([](const Bytes& p, Bytes& out) {
        if (p[0] == kSyncRequest) {
            out.insert(out.end(), {kModule, 1, 0x55}); // not an empty sync answer
        }
        return true;
    });
    TcpModule server(served);
    gTold = Told{};
    gTold.port = server.Port();
    Hooks hooks;

    aLinkRef realId = aLink_CreateTCPIP(0x2222, TcpModule::Loopback(), real.Port());
    ASSERT_NE(realId, 0u);
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    EXPECT_EQ(aLink_CreateServer(realId, &port, &networkInterface, true), 0u);
    EXPECT_EQ(gTold.emptied, 5) << "five attempts";
    EXPECT_EQ(aLink_UseCount(realId), 1) << "the real link is as it was";
    EXPECT_EQ(aLink_Count(), 1u);
    aLinkRef again = aLink_CreateTCPIP(0x2222, TcpModule::Loopback(), real.Port());
    EXPECT_EQ(again, realId) << "no server attached any more";
    aLink_Destroy(&again);
    aLink_Destroy(&realId);
    EXPECT_EQ(aLink_Count(), 0u);
}

} // namespace
} // namespace linktest
