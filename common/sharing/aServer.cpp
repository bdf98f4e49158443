// The device-sharing server (see aServer.h).
//
// Threads and sockets: the broker owns the frontend ROUTER and the bound ends
// of the streaming and sync pairs; the sync worker owns the connected sync
// end and is the only one that talks to the real link; the link's reader
// thread runs the stream filter, which alone writes the connected streaming
// end. The discovery responder (loopback multicast) is a third worker; with
// beacons the broker polls the beacon actor itself.
//
// Between the sync worker and the broker every frame starts with a tag byte,
// so a server command can never be taken for a short reply.
#include "ferrovane/aServer.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "aLink_internal.h"
#include "aServer_gate.h"
#include "aServer_internal.h"
#include "ferrovane/aDiscovery.h"
#include "ferrovane/aLinkSpec.h"
#include "ferrovane/aMulticast.h"
#include "ThreadAnnotations.h"
#include "czmq_owners.h"

using namespace ferrovane::sharing;

namespace {

constexpr uint32_t kLoopbackInterface = 0x0100007F;
// At most this many IPv4 interfaces are read when aServer_Start picks the address to bind.
constexpr int kInterfaceCapacity = 50;
// Poll time-out of the broker and sync loops, so each loop also runs at least once a second
// without traffic.
constexpr int kWorkerPollMs = 1000;
// A request waits at most kReplyWaitMs for each reply packet, in slices of kReplySliceMs: 2000 /
// 100 gives 20 waits, with a stop check between them.
constexpr int kReplyWaitMs = 2000;
constexpr int kReplySliceMs = 100;
// Stream samples are batched in a buffer of this size; a batch is sent once it holds more than
// kStreamFlushAt bytes.
constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kStreamFlushAt = 4065;
// Beacon payloads that start with these bytes (without the terminating zero) count as discovery
// probes.
constexpr char kBeaconMagic[] = "Ferrovane2-Discovery";
constexpr size_t kBeaconMagicLength = sizeof kBeaconMagic - 1;
// After a probe the beacon publishes the announcement every kBeaconIntervalMs until
// kAnnouncementMs have passed.
constexpr int kBeaconIntervalMs = 100;
constexpr int64_t kAnnouncementMs = 2000;
// Rounds over all probe ports that responderTask makes while looking for a free one.
constexpr int kPortSearches = 50;
constexpr int kResponderWaitMs = 1000;

// Command pipe: empty the reply queue.
constexpr uint8_t kFlushSignal = 5;

// Multicast answers probes on loopback through responderTask; Beacon answers zbeacon probes from
// the broker loop and is used when the server is bound to a real interface.
enum class DiscoveryKind { Multicast, Beacon };

using Bytes = std::vector<uint8_t>;
using ferrovane::link::PacketPtr;

using ferrovane::czmq::ZsockPtr;
using ferrovane::czmq::ZactorPtr;
using ferrovane::czmq::EnsureZsys;

// Linger 0 lets a socket close without waiting for unsent messages; a send time-out of 0 makes
// every send return at once instead of blocking, even when flags are 0.
ZsockPtr makeSocket(int type)
{
    ZsockPtr sock(zsock_new(type));
    if (sock) {
        zsock_set_linger(sock.get(), 0);
        zsock_set_sndtimeo(sock.get(), 0);
    }
    return sock;
}

// An in-process pair (unreachable from outside this process): binds one end
// to a name of its own and connects the other to it. False on failure.
bool makePair(const void* owner, const char* role, ZsockPtr* bound, ZsockPtr* connected)
{
    // The serial number keeps endpoint names unique even when the same server object and role make
    // a pair again.
    static std::atomic<unsigned> serial{0};
    *bound = makeSocket(ZMQ_DEALER);
    *connected = makeSocket(ZMQ_DEALER);
    if (!*bound || !*connected) {
        return false;
    }
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://ferrovane-server-%p-%u-%s", owner, serial.fetch_add(1), role);
    // The bind comes before the connect; false when either fails.
    return zsock_bind(bound->get(), "%s", endpoint) == 0 && zsock_connect(connected->get(), "%s", endpoint) == 0;
}

// Null unless IsPacketFrame accepts the bytes; otherwise a packet is built from the first two
// header bytes and the data after aPACKET_HEADER_SIZE.
PacketPtr toPacket(const uint8_t* bytes, size_t length)
{
    if (!IsPacketFrame(bytes, length)) {
        return nullptr;
    }
    return PacketPtr(aPacket_CreateWithData(bytes[0], bytes[1], bytes + aPACKET_HEADER_SIZE));
}

// Empty bytes when aPacket_GetBytes fails.
Bytes wireOf(const aPacket* packet)
{
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) {
        return {};
    }
    return Bytes(wire, wire + length);
}

// True for a UEI chunk that fills its packet and says more follows: a middle chunk of a
// multi-packet transfer.
bool isFullContinuedChunk(const aPacket* packet)
{
    return IsUeiPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

// Non-blocking by default; false when the frame can't be made or the send fails.
bool sendFrame(zsock_t* sock, const uint8_t* bytes, size_t length, int flags = ZFRAME_DONTWAIT)
{
    zframe_t* frame = zframe_new(bytes, length);
    return frame != nullptr && zframe_send(&frame, sock, flags) == 0;
}

} // namespace

// Shared by the caller's thread, the broker, the sync worker, the responder and the link's reader
// thread; fields that threads write after start are atomics.
struct aServer {
    aLinkRef linkId = 0;
    uint32_t serialNumber = 0;
    // Set from the link's type in aServer_Create.
    uint32_t announcedType = CLIENT;
    bool localOnly = true;
    uint32_t networkInterface = kLoopbackInterface;
    uint32_t serverAddress = kLoopbackInterface;
    // model and moduleAddress are set by the application while the broker and responder read them;
    // a model of 0 keeps the server from answering probes.
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    // Written by the responder once it owns a probe port; stays 0 when none was found.
    std::atomic<uint16_t> probePort{0};
    // Set by aServer_Destroy so that awaitReply gives up within one slice.
    std::atomic<bool> stopping{false};

    ZsockPtr frontend, streamBound, streamConnected, syncBound, syncConnected;
    int frontendPort = 0;
    DiscoveryKind kind = DiscoveryKind::Multicast;
    ZactorPtr beacon;      // kind Beacon: polled by the broker
    ZactorPtr responder;   // kind Multicast
    ZactorPtr broker, sync;
    bool filterInstalled = false;
    std::string zapDomain; // who may connect: see aServer_gate.h

    // Stream filter only (the link's reader thread).
    uint8_t streamBuffer[kStreamBufferSize];
    // Bytes in streamBuffer not yet sent to the broker.
    size_t streamLength = 0;

    // The linkSpec sent to a probe: the client type for this link, the serial number, the current
    // module and model, and the frontend's address and port.
    linkSpec announcement() const
    {
        linkSpec spec{};
        spec.type = announcedType;
        spec.serialNumber = serialNumber;
        spec.module = moduleAddress.load();
        spec.model = model.load();
        spec.t.ip.ipAddress = serverAddress;
        spec.t.ip.ipPort = static_cast<uint32_t>(frontendPort);
        return spec;
    }
};

namespace {

// ---- Broker ------------------------------------------------------------------------

class Broker {
public:
    // Router gets two outputs: frames for the sync worker go out on syncBound, frames for a client
    // on the frontend under that client's identity.
    explicit Broker(aServer* server)
        : s_(server),
          router_([this](const uint8_t* bytes, size_t length) { sendFrame(s_->syncBound.get(), bytes, length); },
                  [this](const std::string& identity, const uint8_t* bytes, size_t length) {
                      sendToClient(identity, bytes, length);
                  })
    {
    }

    void run(zsock_t* pipe)
    {
        // A null poller still signals the pipe below, so zactor_new returns, and then the loop
        // never runs.
        zpoller_t* poller = zpoller_new(pipe, s_->syncBound.get(), s_->frontend.get(), s_->streamBound.get(), nullptr);
        if (poller != nullptr && s_->beacon) {
            zpoller_add(poller, s_->beacon.get());
        }
        // The signal tells the creating thread that the actor is ready.
        zsock_signal(pipe, 0);
        bool running = poller != nullptr;
        while (running) {
            void* which = zpoller_wait(poller, kWorkerPollMs);
            if (which == pipe) {
                running = onPipe(pipe);
            } else if (which == s_->frontend.get()) {
                onFrontend();
            } else if (which == s_->syncBound.get()) {
                onSync();
            } else if (which == s_->streamBound.get()) {
                onStreaming();
            } else if (s_->beacon && which == s_->beacon.get()) {
                onBeacon();
            }
            // Checked on every pass, time-outs included, so a publication started at t ends
            // between 2000 and about 3000 ms later with SILENCE.
            if (publishing_ && nowMs() - publishedAt_ > kAnnouncementMs) {
                zstr_sendx(s_->beacon.get(), "SILENCE", nullptr);
                publishing_ = false;
            }
        }
        zpoller_destroy(&poller);
    }

private:
    static int64_t nowMs() { return ferrovane::link::NowMs(); }

    // Only an 8-byte frame whose first byte is kFlushSignal (as aServer_FlushFIFO sends) flushes
    // the router's queue and keeps the broker running; a null message or anything else ends the
    // loop.
    bool onPipe(zsock_t* pipe)
    {
        zmsg_t* msg = zmsg_recv(pipe);
        if (msg == nullptr) {
            return false;
        }
        zframe_t* first = zmsg_first(msg);
        const bool flush = first != nullptr && zframe_size(first) == 8 && zframe_data(first)[0] == kFlushSignal;
        zmsg_destroy(&msg);
        if (flush) {
            router_.flush();
            return true;
        }
        return false;
    }

    // A ROUTER message: identity frame, then payload. zmsg_send clears msg on success, so the
    // destroy afterwards only frees a message that could not be sent.
    void sendToClient(const std::string& identity, const uint8_t* bytes, size_t length)
    {
        zmsg_t* msg = zmsg_new();
        zmsg_addmem(msg, identity.data(), identity.size());
        zmsg_addmem(msg, bytes, length);
        zmsg_send(&msg, s_->frontend.get());
        zmsg_destroy(&msg);
    }

    // Only messages of exactly two frames (client identity and packet bytes) reach the router;
    // others are dropped.
    void onFrontend()
    {
        zmsg_t* msg = zmsg_recv(s_->frontend.get());
        if (msg == nullptr) {
            return;
        }
        zframe_t* idFrame = zmsg_first(msg);
        zframe_t* packetFrame = zmsg_next(msg);
        if (idFrame != nullptr && packetFrame != nullptr && zmsg_size(msg) == 2) {
            const std::string identity(reinterpret_cast<const char*>(zframe_data(idFrame)), zframe_size(idFrame));
            router_.onClientFrame(identity, zframe_data(packetFrame), zframe_size(packetFrame));
        }
        zmsg_destroy(&msg);
    }

    void onSync()
    {
        zframe_t* frame = zframe_recv(s_->syncBound.get());
        if (frame != nullptr) {
            router_.onSyncFrame(zframe_data(frame), zframe_size(frame));
            zframe_destroy(&frame);
        }
    }

    void onStreaming()
    {
        zframe_t* frame = zframe_recv(s_->streamBound.get());
        if (frame != nullptr) {
            router_.onStreamFrame(zframe_data(frame), zframe_size(frame));
            zframe_destroy(&frame);
        }
    }

    // zbeacon delivers the sender's address as a string, then the payload frame; only the payload
    // is checked for the magic prefix.
    void onBeacon()
    {
        char* sender = zstr_recv(s_->beacon.get());
        zframe_t* frame = sender != nullptr ? zframe_recv(s_->beacon.get()) : nullptr;
        zstr_free(&sender);
        const bool probe = frame != nullptr && zframe_size(frame) >= kBeaconMagicLength &&
                           memcmp(zframe_data(frame), kBeaconMagic, kBeaconMagicLength) == 0;
        zframe_destroy(&frame);
        // Ignored while an announcement is already being published, or while the model is still 0.
        if (!probe || publishing_ || s_->model.load() == 0) {
            return;
        }
        const linkSpec spec = s_->announcement();
        // The linkSpec is published as raw bytes every kBeaconIntervalMs until the broker sends
        // SILENCE.
        zsock_send(s_->beacon.get(), "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMs);
        publishing_ = true;
        publishedAt_ = nowMs();
    }

    aServer* s_;
    Router router_;
    bool publishing_ = false;
    int64_t publishedAt_ = 0;
};

void brokerTask(zsock_t* pipe, void* args)
{
    Broker broker(static_cast<aServer*>(args));
    broker.run(pipe);
}

// ---- Sync worker ---------------------------------------------------------------------

struct ReplyMatch {
    // Address the request went to, whether it was a UEI, and its first data byte when it has one
    // (else 0).
    uint8_t address;
    bool uei;
    uint8_t command;
};

// A request to the sync address is answered by an empty packet from any address; otherwise the
// address must match and, for a UEI request, the reply's first data byte must equal the request's
// command byte.
bool matchesRequest(const aPacket* packet, void* reference)
{
    const auto* match = static_cast<const ReplyMatch*>(reference);
    if (match->address == aPACKET_SYNC_ADDRESS) {
        return packet->dataSize == 0; // the module answers a sync from its own address
    }
    if (packet->address != match->address) {
        return false;
    }
    return !match->uei || (packet->dataSize > 0 && packet->data[0] == match->command);
}

bool anyPacket(const aPacket*, void*)
{
    return true;
}

// Four bytes: the tag, the command, then count high byte first; a count of 3 gives {kTagCommand,
// command, 0x00, 0x03}.
void sendCommand(zsock_t* sock, uint8_t command, uint16_t count)
{
    const uint8_t bytes[] = {kTagCommand, command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    sendFrame(sock, bytes, sizeof bytes, 0);
}

// One reply packet, waiting in slices so that a destroy is not held up.
PacketPtr awaitReply(aServer* s, ReplyMatch* match)
{
    // Returns early once stopping is set, so a destroy waits at most about one slice for this
    // worker.
    for (int waited = 0; waited < kReplyWaitMs && !s->stopping.load(); waited += kReplySliceMs) {
        PacketPtr reply(aLink_AwaitFirst(s->linkId, matchesRequest, match, kReplySliceMs));
        if (reply) {
            return reply;
        }
    }
    return nullptr;
}

void handleRequest(aServer* s, zsock_t* sock, const aPacket* request)
{
    // Packets to the route address and middle chunks of a multi-packet UEI get no reply, so
    // nothing is drained or awaited for them.
    const bool needsReply = request->address != aPACKET_ROUTE_ADDRESS && !isFullContinuedChunk(request);
    if (needsReply) {
        // Whatever came in unasked (a late reply to an abandoned request)
        // must not pass for this request's reply.
        aLink_DrainPackets(s->linkId, anyPacket, nullptr);
    }
    // A failed send is reported as a dropped packet only when the client is waiting for a reply.
    if (aLink_PutPacket(s->linkId, request) != aErrNone) {
        if (needsReply) {
            sendCommand(sock, kCmdDroppedPacket, 0);
        }
        return;
    }
    if (!needsReply) {
        return;
    }
    // The match is made from the request itself, so a reply from another address or to another
    // command is left in the link.
    ReplyMatch match{request->address, IsUeiPayload(request), request->dataSize > 0 ? request->data[0] : uint8_t{0}};
    std::vector<Bytes> replies;
    // Gathers a chunked reply: each full continued chunk asks for one more packet, up to
    // kMaxReplyChunks. Example: two full continued chunks and a last short one give three frames.
    while (replies.size() < kMaxReplyChunks) {
        PacketPtr reply = awaitReply(s, &match);
        if (!reply) {
            break;
        }
        // Each reply frame is the tag followed by the packet's wire bytes.
        Bytes frame{kTagReply};
        const Bytes wire = wireOf(reply.get());
        frame.insert(frame.end(), wire.begin(), wire.end());
        replies.push_back(std::move(frame));
        if (!isFullContinuedChunk(reply.get())) {
            break;
        }
    }
    // No reply within the wait counts as a dropped packet.
    if (replies.empty()) {
        sendCommand(sock, kCmdDroppedPacket, 0);
        return;
    }
    // The count goes first so the broker knows how many reply frames follow.
    sendCommand(sock, kCmdIncomingPackets, static_cast<uint16_t>(replies.size()));
    for (const Bytes& frame : replies) {
        sendFrame(sock, frame.data(), frame.size(), 0);
    }
}

// The only thread that sends requests to the link and awaits its replies, so requests from all
// clients go out one at a time.
void syncTask(zsock_t* pipe, void* args)
{
    auto* s = static_cast<aServer*>(args);
    zsock_t* sock = s->syncConnected.get();
    zpoller_t* poller = zpoller_new(pipe, sock, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kWorkerPollMs);
        // Any message on the pipe ends the worker.
        if (which == pipe) {
            break;
        }
        if (which != sock) {
            continue;
        }
        zframe_t* frame = zframe_recv(sock);
        if (frame == nullptr) {
            continue;
        }
        // Frames that are not packet frames are dropped without an answer.
        PacketPtr request = toPacket(zframe_data(frame), zframe_size(frame));
        zframe_destroy(&frame);
        if (request) {
            handleRequest(s, sock, request.get());
        }
    }
    zpoller_destroy(&poller);
}

// ---- Multicast responder -------------------------------------------------------------

void responderTask(zsock_t* pipe, void* args)
{
    // Looks for a probe port i that no other socket holds, claims it with an exclusive receiver
    // and sends replies to reply port i; if the sender can't be made, the receiver is released and
    // the search goes on.
    auto* s = static_cast<aServer*>(args);
    aMulticast_ptr receiver, sender;
    for (int attempt = 0; attempt < kPortSearches && !sender; attempt++) {
        for (int k = 0; k < aSERVER_PROBE_PORTS && !receiver; k++) {
            receiver.reset(aMulticast_CreateExclusive(kLoopbackInterface, aSERVER_PROBE_GROUP,
                                                      static_cast<uint16_t>(aSERVER_PROBE_PORT_BASE + k)));
            if (receiver) {
                sender.reset(aMulticast_Create(kLoopbackInterface, aSERVER_PROBE_GROUP,
                                               static_cast<uint16_t>(aSERVER_REPLY_PORT_BASE + k), true));
                if (sender) {
                    s->probePort.store(static_cast<uint16_t>(aSERVER_PROBE_PORT_BASE + k));
                } else {
                    receiver.reset();
                }
            }
        }
    }
    // The signal is sent whether or not a port was found; aServer_Start then sees probePort still
    // 0.
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                                  {nullptr, aMulticast_Descriptor(receiver.get()), ZMQ_POLLIN, 0}};
        // Without a receiver only the pipe is polled.
        const int n = zmq_poll(items, receiver ? 2 : 1, kResponderWaitMs);
        if (n < 0 && zmq_errno() != EINTR) {
            break;
        }
        if (items[0].revents & ZMQ_POLLIN) {
            break; // any message ends the responder
        }
        if (receiver && (items[1].revents & ZMQ_POLLIN)) {
            uint8_t probe[8];
            // A probe counts only when exactly four bytes arrive and they equal
            // aSERVER_PROBE_MAGIC; any other size leaves magic at 0.
            const int got = aMulticast_ReceiveWithin(receiver.get(), probe, sizeof probe, 0);
            uint32_t magic = 0;
            if (got == static_cast<int>(sizeof magic)) {
                memcpy(&magic, probe, sizeof magic);
            }
            if (magic == aSERVER_PROBE_MAGIC && s->model.load() != 0) {
                const linkSpec spec = s->announcement();
                aMulticast_Send(sender.get(), reinterpret_cast<const uint8_t*>(&spec), sizeof spec);
            }
        }
    }
}

// ---- Stream filter ---------------------------------------------------------------------

void flushStream(aServer* s)
{
    // Sends the batch to the broker without blocking and empties the buffer either way.
    if (s->streamLength > 0) {
        sendFrame(s->streamConnected.get(), s->streamBuffer, s->streamLength);
        s->streamLength = 0;
    }
}

// Runs on the link's reader thread, the only one that touches streamBuffer, streamLength and
// streamConnected. Returns true only for stream samples, which it has buffered.
bool streamingPacketFilter(const aPacket* packet, void* reference)
{
    auto* s = static_cast<aServer*>(reference);
    bool consumed = false;
    if (IsStreamSample(packet)) {
        const Bytes wire = wireOf(packet);
        // The buffer is flushed first when the sample would not fit: 4060 buffered plus a 40-byte
        // sample is over 4096, so the 4060 bytes go out and the sample starts a new batch.
        if (s->streamLength + wire.size() > kStreamBufferSize) {
            flushStream(s);
        }
        memcpy(s->streamBuffer + s->streamLength, wire.data(), wire.size());
        s->streamLength += wire.size();
        consumed = true;
    }
    // A heartbeat sends whatever is batched; otherwise a batch goes out once it passes
    // kStreamFlushAt, for example 4050 plus a 20-byte sample gives 4070.
    if (aPacket_IsHeartbeat(packet) || s->streamLength > kStreamFlushAt) {
        flushStream(s);
    }
    return consumed;
}

bool drainAll(const aPacket*, void*)
{
    return true;
}

} // namespace

// ---- czmq set-up -----------------------------------------------------------------------

// ---- Server ----------------------------------------------------------------------------

aServer* aServer_Create(aLinkRef linkId, uint32_t networkInterface, bool localOnly)
{
    // Null when the link is unknown or its type has no client type to announce.
    ferrovane::link::Identity identity;
    if (!ferrovane::link::FindIdentity(linkId, &identity)) {
        return nullptr;
    }
    uint32_t announced = 0;
    switch (identity.type) {
    case USB: announced = CLIENT_USB; break;
    case TCPIP: announced = CLIENT_TCPIP; break;
    case SERIAL: announced = CLIENT_SERIAL; break;
    default: return nullptr;
    }
    auto* server = new (std::nothrow) aServer;
    if (server == nullptr) {
        return nullptr;
    }
    server->linkId = linkId;
    // The first identity word becomes the announced serial number.
    server->serialNumber = identity.ident[0];
    server->announcedType = announced;
    server->localOnly = localOnly;
    // 0 means loopback, as for aMulticast.
    server->networkInterface = networkInterface == 0 ? kLoopbackInterface : networkInterface;
    return server;
}

// Set-up order: sockets, access gate, frontend bind and discovery, worker actors, then the stream
// filter and a drain of the link's queue. Any failure returns at once; aServer_Destroy releases
// what was made.
aErr aServer_Start(aServer* s)
{
    if (s == nullptr) {
        return aErrParam;
    }
    EnsureZsys();
    s->frontend = makeSocket(ZMQ_ROUTER);
    const bool paired = makePair(s, "stream", &s->streamBound, &s->streamConnected) &&
                        makePair(s, "sync", &s->syncBound, &s->syncConnected);
    if (!s->frontend || !paired) {
        return aErrResource;
    }
    uint32_t interfaces[kInterfaceCapacity];
    const int known = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    GatePolicy policy;
    // The server stays on loopback when asked to, or when no IPv4 interface can be read.
    policy.loopbackOnly = s->localOnly || known == 0;
    policy.allowed = AllowedClients();
    if (policy.loopbackOnly) {
        policy.boundAddress = kLoopbackInterface;
    } else {
        // A non-local server left on loopback takes the first interface found.
        if (s->networkInterface == kLoopbackInterface) {
            s->networkInterface = interfaces[0];
        }
        policy.boundAddress = s->networkInterface;
    }
    // An empty domain means the gate could not register the policy.
    s->zapDomain = GateRegister(policy);
    if (s->zapDomain.empty()) {
        return aErrResource;
    }
    // Set before the bind, so connections to the frontend are checked under this domain.
    zsock_set_zap_domain(s->frontend.get(), s->zapDomain.c_str());
    if (policy.loopbackOnly) {
        s->kind = DiscoveryKind::Multicast;
        s->serverAddress = kLoopbackInterface;
        // Binding to port * gives an ephemeral port; zsock_bind returns its number, or -1 on
        // failure.
        s->frontendPort = zsock_bind(s->frontend.get(), "tcp://127.0.0.1:*");
    } else {
        char text[INET_ADDRSTRLEN];
        // The interface is passed to zbeacon under a lock that is released once the beacon exists.
        if (aDiscovery_ConvertIPv4Interface(s->networkInterface, text, sizeof text) == 0 ||
            !zBeaconInterface_setAndLock(text)) {
            return aErrResource;
        }
        s->beacon.reset(zactor_new(zbeacon, nullptr));
        zBeaconInterface_unlock();
        if (!s->beacon) {
            return aErrResource;
        }
        s->kind = DiscoveryKind::Beacon;
        zsock_send(s->beacon.get(), "si", "CONFIGURE", static_cast<int>(aSERVER_BEACON_PORT));
        // CONFIGURE answers with the beacon's own address as text; the server announces that
        // address, so it must parse as IPv4.
        char* own = zstr_recv(s->beacon.get());
        in_addr address{};
        const bool ok = own != nullptr && inet_pton(AF_INET, own, &address) == 1;
        zstr_free(&own);
        if (!ok) {
            return aErrResource;
        }
        s->serverAddress = address.s_addr;
        // Only beacons whose payload starts with the magic are delivered to the broker.
        zsock_send(s->beacon.get(), "sb", "SUBSCRIBE", kBeaconMagic, kBeaconMagicLength);
        zsock_set_rcvtimeo(s->beacon.get(), kBeaconIntervalMs);
        s->frontendPort = zsock_bind(s->frontend.get(), "tcp://%s:*", text);
    }
    if (s->frontendPort <= 0) {
        return aErrResource;
    }
    GateSetPort(s->zapDomain, static_cast<uint16_t>(s->frontendPort));
    // zactor_new returns once the task has signalled its pipe, so the responder has set probePort
    // (or failed) before the check below.
    s->broker.reset(zactor_new(brokerTask, s));
    s->sync.reset(zactor_new(syncTask, s));
    if (s->kind == DiscoveryKind::Multicast) {
        s->responder.reset(zactor_new(responderTask, s));
        if (!s->responder || s->probePort.load() == 0) {
            return aErrResource;
        }
    }
    if (!s->broker || !s->sync) {
        return aErrResource;
    }
    // Installed only after the sockets and workers exist, since the filter writes streamConnected
    // right away.
    if (aLink_InstallUserPacketFilter(s->linkId, streamingPacketFilter, s) != aErrNone) {
        return aErrResource;
    }
    s->filterInstalled = true;
    // Packets already queued on the link are discarded.
    aLink_DrainPackets(s->linkId, drainAll, nullptr);
    return aErrNone;
}

aErr aServer_Destroy(aServer** server)
{
    // aErrParam for a null pointer or a null server; otherwise *server is cleared first.
    if (server == nullptr || *server == nullptr) {
        return aErrParam;
    }
    aServer* s = *server;
    *server = nullptr;
    // The filter goes first, so the reader thread stops using the buffer and stream socket before
    // they are freed.
    if (s->filterInstalled) {
        aLink_InstallUserPacketFilter(s->linkId, nullptr, nullptr);
    }
    // Lets the sync worker leave awaitReply within one slice, so destroying its actor does not
    // wait out the whole reply time.
    s->stopping.store(true);
    // Workers are stopped before the sockets they poll are closed.
    s->sync.reset();
    s->broker.reset();
    s->responder.reset();
    s->beacon.reset();
    s->frontend.reset();
    s->streamBound.reset();
    s->streamConnected.reset();
    s->syncBound.reset();
    s->syncConnected.reset();
    // The gate entry is removed only when it was registered.
    if (!s->zapDomain.empty()) {
        GateUnregister(s->zapDomain);
    }
    delete s;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port)
{
    if (server == nullptr || port == nullptr) {
        return aErrParam;
    }
    *port = static_cast<uint16_t>(server->frontendPort);
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface)
{
    if (server == nullptr || networkInterface == nullptr) {
        return aErrParam;
    }
    *networkInterface = server->kind == DiscoveryKind::Multicast ? kLoopbackInterface : server->networkInterface;
    return aErrNone;
}

aErr aServer_GetProbePort(aServer* server, uint16_t* port)
{
    if (server == nullptr || port == nullptr) {
        return aErrParam;
    }
    *port = server->probePort.load();
    return aErrNone;
}

aErr aServer_GetRefusedClients(aServer* server, uint64_t* count)
{
    if (server == nullptr || count == nullptr) {
        return aErrParam;
    }
    *count = server->zapDomain.empty() ? 0 : GateRefused(server->zapDomain);
    return aErrNone;
}

namespace {

// One allowed-client list for the whole process, read by aServer_Start through AllowedClients.
fv::Mutex gAllowedLock;
std::vector<uint32_t> gAllowed FV_GUARDED_BY(gAllowedLock);

} // namespace

// Returns a copy taken under the lock.
std::vector<uint32_t> ferrovane::sharing::AllowedClients()
{
    fv::MutexLock guard(gAllowedLock);
    return gAllowed;
}

// Replaces the whole list; a null pointer with count 0 empties it. aErrParam for a null pointer
// with a nonzero count.
aErr aServer_AllowClients(const uint32_t* addresses, size_t count)
{
    if (addresses == nullptr && count > 0) {
        return aErrParam;
    }
    fv::MutexLock guard(gAllowedLock);
    gAllowed.assign(addresses, addresses + count);
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address)
{
    if (server == nullptr) {
        return aErrParam;
    }
    server->moduleAddress.store(address);
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model)
{
    if (server == nullptr) {
        return aErrParam;
    }
    server->model.store(model);
    return aErrNone;
}

// aErrParam also for a server that was never started; aErrIO when the signal can't be sent to the
// broker.
aErr aServer_FlushFIFO(aServer* server)
{
    if (server == nullptr || !server->broker) {
        return aErrParam;
    }
    // An 8-byte frame whose first byte is kFlushSignal and the rest zero, the only pipe message
    // onPipe treats as a flush.
    uint8_t signal[8] = {kFlushSignal};
    return sendFrame(zactor_sock(server->broker.get()), signal, sizeof signal, 0) ? aErrNone : aErrIO;
}

// ---- The link manager's hook ----------------------------------------------------------

namespace {

// Adapter for the link manager: owns the aServer and destroys it with itself.
class ZmqSharingServer : public ferrovane::link::SharingServer {
public:
    explicit ZmqSharingServer(aServer* server) : server_(server) {}
    ~ZmqSharingServer() override { aServer_Destroy(&server_); }
    ZmqSharingServer(const ZmqSharingServer&) = delete;
    ZmqSharingServer& operator=(const ZmqSharingServer&) = delete;

    aErr start(uint16_t* port, uint32_t* networkInterface) override
    {
        const aErr err = aServer_Start(server_);
        if (err != aErrNone) {
            return err;
        }
        aServer_GetPort(server_, port);
        // Clients connect to the address the frontend is bound to.
        *networkInterface = server_->serverAddress;
        return aErrNone;
    }
    void setModuleAddress(uint8_t address) override { aServer_SetModuleAddress(server_, address); }
    void setModel(uint8_t model) override { aServer_SetModel(server_, model); }
    void emptyQueue() override { aServer_FlushFIFO(server_); }

private:
    aServer* server_;
};

} // namespace

// Null when aServer_Create fails; the server is not started here.
std::unique_ptr<ferrovane::link::SharingServer> ferrovane::link::MakeZmqSharingServer(aLinkRef realLink,
                                                                                     uint32_t networkInterface,
                                                                                     bool localOnly)
{
    aServer* server = aServer_Create(realLink, networkInterface, localOnly);
    if (server == nullptr) {
        return nullptr;
    }
    return std::make_unique<ZmqSharingServer>(server);
}
