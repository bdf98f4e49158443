// Client stream kind: a byte stream to a device-sharing server over ZeroMQ.
//
// The link's reader and writer threads each get a socket of their own: the
// writer sends frames into the outgoing pair, the reader takes them from the
// incoming pair, and a worker thread moves frames between the pairs and the
// DEALER connected to the server. A write is one packet frame; reads hand out
// the bytes of the frames that arrive, one at a time.
#include "ferrovane/aStream.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "czmq_owners.h"
#include "ferrovane/aSocketOwner.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kWorkerPollMs = 1000;
// With kAttemptPause, a send that keeps failing gives up after 100 tries spaced 1 ms apart, about
// 100 ms.
constexpr int kSendAttempts = 100;
constexpr auto kAttemptPause = std::chrono::milliseconds(1);

using ferrovane::czmq::ZsockPtr;
using ferrovane::czmq::ZactorPtr;
using ferrovane::czmq::ZframePtr;

// Linger 0 lets the socket close without waiting on unsent frames. A send timeout of 0 makes a
// full queue fail the send at once instead of blocking. Returns null when the socket can't be
// made.
ZsockPtr makeDealer()
{
    ZsockPtr sock(zsock_new(ZMQ_DEALER));
    if (sock) {
        zsock_set_linger(sock.get(), 0);
        zsock_set_sndtimeo(sock.get(), 0);
    }
    return sock;
}

// A frame of bytes, tried up to kSendAttempts times without blocking.
bool sendWithRetry(zsock_t* sock, const uint8_t* bytes, size_t length)
{
    for (int attempt = 0; attempt < kSendAttempts; attempt++) {
        zframe_t* frame = zframe_new(bytes, length);
        if (frame == nullptr) {
            return false;
        }
        if (zframe_send(&frame, sock, ZFRAME_DONTWAIT) == 0) {
            return true;
        }
        zframe_destroy(&frame);
        std::this_thread::sleep_for(kAttemptPause);
    }
    return false;
}

// Private state of one client stream. The check lets stateOf refuse pointers that don't carry
// kClientCheck.
struct ClientState {
    uint16_t check = kClientCheck;
    ZsockPtr server;
    ZsockPtr outBound, outConnected; // writer -> worker
    ZsockPtr inBound, inConnected;   // worker -> reader
    ZactorPtr worker;
    // Reading side only.
    ZframePtr frame;
    size_t position = 0;

    ~ClientState()
    {
        worker.reset(); // first: it uses the sockets
    }
};

ClientState* stateOf(void* state)
{
    auto* s = static_cast<ClientState*>(state);
    return s != nullptr && s->check == kClientCheck ? s : nullptr;
}

// Runs on the zactor's thread and reaches server, outConnected and inConnected through the state,
// which must outlive it. Signalling the pipe after the poller is built lets zactor_new return.
void workerTask(zsock_t* pipe, void* args)
{
    auto* s = static_cast<ClientState*>(args);
    zpoller_t* poller = zpoller_new(pipe, s->server.get(), s->outConnected.get(), nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kWorkerPollMs);
        // zactor_destroy sends a message on the pipe, which ends the loop. A null result after the
        // one-second timeout matches no socket, and the loop waits again.
        if (which == pipe) {
            break;
        }
        if (which == s->server.get()) {
            zframe_t* frame = zframe_recv(s->server.get());
            if (frame != nullptr) {
                // Server frames go to the reader's pair with retries. After the last failed try
                // the frame is dropped.
                sendWithRetry(s->inConnected.get(), zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        } else if (which == s->outConnected.get()) {
            zframe_t* frame = zframe_recv(s->outConnected.get());
            if (frame != nullptr) {
                // Outgoing frames get one non-blocking send to the server. A frame that fails to
                // send is destroyed here.
                zframe_send(&frame, s->server.get(), ZFRAME_DONTWAIT);
                zframe_destroy(&frame);
            }
        }
    }
    zpoller_destroy(&poller);
}

// Never blocks: with no frame in progress it polls the incoming pair with a zero timeout. Example:
// a 3-byte frame is handed out over three calls, and the third releases it, so the fourth call
// polls again.
aErr clientGet(uint8_t* byte, void* state)
{
    ClientState* s = stateOf(state);
    if (s == nullptr) {
        return aErrParam;
    }
    if (!s->frame) {
        zmq_pollitem_t item{zsock_resolve(s->inBound.get()), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 0) <= 0 || (item.revents & ZMQ_POLLIN) == 0) {
            return aErrNotReady;
        }
        s->frame.reset(zframe_recv(s->inBound.get()));
        s->position = 0;
        if (!s->frame) {
            return aErrIO;
        }
    }
    *byte = zframe_data(s->frame.get())[s->position++];
    if (s->position >= zframe_size(s->frame.get())) {
        s->frame.reset();
    }
    return aErrNone;
}

aErr clientPut(uint8_t, void* state)
{
    return stateOf(state) == nullptr ? aErrParam : aErrUnimplemented;
}

aErr clientWrite(const uint8_t* bytes, size_t length, void* state)
{
    ClientState* s = stateOf(state);
    if (s == nullptr) {
        return aErrParam;
    }
    // One write is one frame, forwarded unchanged, so the bytes of two writes are never merged or
    // split.
    return sendWithRetry(s->outBound.get(), bytes, length) ? aErrNone : aErrIO;
}

aErr clientWait(void* state, uint32_t timeoutMs)
{
    ClientState* s = stateOf(state);
    if (s == nullptr) {
        return aErrParam;
    }
    if (s->frame) {
        return aErrNone;
    }
    zmq_pollitem_t item{zsock_resolve(s->inBound.get()), 0, ZMQ_POLLIN, 0};
    // Waits up to timeoutMs for a frame but leaves it queued for clientGet to take.
    const int n = zmq_poll(&item, 1, static_cast<long>(timeoutMs));
    if (n < 0) {
        return zmq_errno() == EINTR ? aErrNotReady : aErrIO;
    }
    return n > 0 ? aErrNone : aErrNotReady;
}

aErr clientDelete(void* state)
{
    ClientState* s = stateOf(state);
    if (s == nullptr) {
        return aErrParam;
    }
    s->check = 0;
    delete s;
    return aErrNone;
}

const aStreamOps kClientOps = {clientGet, clientPut, clientWrite, clientDelete, clientWait};

// An in-process pair (unreachable from outside this process): 1 when made,
// -1 when a socket can't be had, 0 when the bind or connect fails.
int makePair(const void* owner, const char* role, ZsockPtr* bound, ZsockPtr* connected)
{
    // The counter keeps endpoint names unique even when a new state reuses the address of a freed
    // one.
    static std::atomic<unsigned> serial{0};
    *bound = makeDealer();
    *connected = makeDealer();
    if (!*bound || !*connected) {
        return -1;
    }
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://ferrovane-client-%p-%u-%s", owner, serial.fetch_add(1), role);
    if (zsock_bind(bound->get(), "%s", endpoint) != 0) {
        return 0;
    }
    return zsock_connect(connected->get(), "%s", endpoint) == 0 ? 1 : 0;
}

} // namespace

// ipAddress goes straight into s_addr, so it is in network byte order. Once the state is
// allocated, any early return frees it through the unique_ptr, and the destructor stops the worker
// before the sockets close.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    uint32_t owner = 0;
    // For an address of this host, the owner of the listening socket must be found and trusted, or
    // the call fails with aErrPermission. Other addresses skip the check.
    if (aSocketOwner_IsHostAddress(ipAddress) &&
        (!aSocketOwner_Listener(ipAddress, port, &owner) || !aSocketOwner_IsTrustedUser(owner))) {
        return aErrPermission;
    }
    ferrovane::czmq::EnsureZsys();
    std::unique_ptr<ClientState> s(new (std::nothrow) ClientState);
    if (!s) {
        return aErrResource;
    }
    const int outPort = makePair(s.get(), "out", &s->outBound, &s->outConnected);
    const int inPort = makePair(s.get(), "in", &s->inBound, &s->inConnected);
    if (outPort < 0 || inPort < 0) {
        return aErrMemory;
    }
    if (outPort == 0 || inPort == 0) {
        return aErrConnection;
    }
    s->server = makeDealer();
    if (!s->server) {
        return aErrMemory;
    }
    char text[INET_ADDRSTRLEN];
    in_addr address{};
    address.s_addr = ipAddress;
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr ||
        zsock_connect(s->server.get(), "tcp://%s:%u", text, static_cast<unsigned>(port)) != 0) {
        return aErrConnection;
    }
    s->worker.reset(zactor_new(workerTask, s.get()));
    if (!s->worker) {
        return aErrResource;
    }
    aStreamRef made = aStream_CreateWithOps(&kClientOps, s.get());
    if (made == nullptr) {
        return aErrResource;
    }
    // From here the stream owns the state, and clientDelete frees it.
    s.release();
    *stream = made;
    return aErrNone;
}
