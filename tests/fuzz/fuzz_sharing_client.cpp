// What a sharing server sends its clients: frames of any size and content,
// empty ones included, read through the real client stream (ZeroMQ over TCP
// on loopback) and collected into packets as the link reader does.
//
// Input: frames, each one length byte and that many bytes (a length past
// the end takes what is left).
#include <czmq.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ferrovane/aPacket.h"
#include "ferrovane/aStream.h"

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            abort();          \
        }                     \
    } while (0)

namespace {

constexpr uint32_t kReadWaitMs = 1000;

struct Server {
    Server()
    {
        zsys_handler_set(nullptr);
        router = zsock_new(ZMQ_ROUTER);
        port = router != nullptr ? zsock_bind(router, "tcp://127.0.0.1:*") : -1;
        if (port <= 0) {
            abort();
        }
        zsock_set_rcvtimeo(router, 2000);
    }
    zsock_t* router = nullptr;
    int port = 0;
};

Server& server()
{
    static Server instance;
    return instance;
}

} // namespace

// One client stream for the whole run: making and destroying one per input
// would only measure ZeroMQ's socket churn (its sockets close asynchronously,
// and a starved reaper lets them pile up to the context's limit).
struct Client {
    Client()
    {
        Server& s = server();
        if (aStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(s.port), &stream) != aErrNone) {
            abort();
        }
        // The client speaks first, so the server learns its identity.
        const uint8_t hello[] = {2, 1, 0};
        FUZZ_CHECK(aStream_Write(stream, hello, sizeof hello) == aErrNone);
        zmsg_t* first = zmsg_recv(s.router);
        FUZZ_CHECK(first != nullptr);
        identity = zmsg_pop(first);
        zmsg_destroy(&first);
    }
    aStreamRef stream = nullptr;
    zframe_t* identity = nullptr;
};

Client& client()
{
    static Client instance;
    return instance;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Server& s = server();
    Client& c = client();
    size_t total = 0;
    for (size_t at = 0; at < size;) {
        size_t length = data[at++];
        if (length > size - at) {
            length = size - at;
        }
        zmsg_t* msg = zmsg_new();
        zmsg_addmem(msg, zframe_data(c.identity), zframe_size(c.identity));
        zmsg_addmem(msg, data + at, length);
        FUZZ_CHECK(zmsg_send(&msg, s.router) == 0);
        total += length;
        at += length;
    }
    aPacket* packet = aPacket_Create();
    for (size_t got = 0; got < total; got++) {
        if (aStream_WaitReadable(c.stream, kReadWaitMs) != aErrNone) {
            break; // a frame the client could not take: the rest is lost, not waited for
        }
        uint8_t next = 0;
        if (aStream_Read(c.stream, &next, 1) != aErrNone) {
            break;
        }
        if (aPacket_AddByte(packet, next) != aErrNone || aPacket_IsComplete(packet)) {
            aPacket_Reset(packet);
        }
    }
    aPacket_Destroy(&packet);
    return 0;
}
