// The link manager: creation per transport, the reader and writer threads,
// synchronisation, heartbeats, pooled writes, waits, stop, destroy and reset.
#include "ferrovane/aLink.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "aLink_internal.h"

using namespace ferrovane::link;

namespace {

constexpr uint32_t kNoStreamPollMs = 5; // a stream kind without a readiness wait

bool isStopping(LinkRecord* link)
{
    return !link->running.load();
}

// Wakes whoever waits on the link's state (flags set without the state lock).
void signal(LinkRecord* link)
{
    { fv::MutexLock guard(link->stateMutex); }
    link->stateChanged.notify_all();
}

// Sleeps up to ms, or less when the link is stopped meanwhile.
void pause(LinkRecord* link, int64_t ms)
{
    if (ms <= 0) {
        return;
    }
    fv::MutexLock lock(link->stateMutex);
    link->stateChanged.wait_for(lock.unique(), std::chrono::milliseconds(ms), [link] { return isStopping(link); });
}

// Every packet for the writer goes through here, so that pendingOut counts
// what is queued and not yet written.
aErr enqueue(LinkRecord* link, const aPacket* packet)
{
    link->pendingOut.fetch_add(1);
    const aErr err = aPacketFifo_Put(link->outFifo.load(), packet);
    if (err != aErrNone) {
        link->pendingOut.fetch_sub(1); // this one failed, or the oldest was dropped
    }
    return err;
}

// The writer wrote or dropped n queued packets.
void written(LinkRecord* link, int64_t n)
{
    int64_t now = link->pendingOut.load();
    while (!link->pendingOut.compare_exchange_weak(now, std::max<int64_t>(0, now - n))) {
    }
}

void logPacket(LinkRecord* link, uint8_t direction, const aPacket* packet)
{
    {
        fv::MutexLock guard(link->logMutex);
        if (!link->log) {
            return;
        }
        uint8_t wire[aPACKET_MAX_WIRE];
        size_t written = 0;
        if (aPacket_GetBytes(packet, wire, sizeof wire, &written) != aErrNone ||
            aPacketLog_Put(link->log.get(), direction, written, wire) != aErrNone) {
            return;
        }
    }
    link->logChanged.notify_all();
}

void resetCollector(LinkRecord* link)
{
    if (link->collector) {
        aPacket_Reset(link->collector.get());
    }
}

// Queues six Sync requests unless a group went out less than
// aLINK_SYNC_RESTART_MS ago or the outgoing queue is already long.
bool queueSyncGroup(LinkRecord* link)
{
    const int64_t now = NowMs();
    if (now - link->lastSyncGroupMs.load() < static_cast<int64_t>(aLINK_SYNC_RESTART_MS)) {
        return false;
    }
    const aPacketFifoId out = link->outFifo.load();
    if (aPacketFifo_GetLength(out) >= aLINK_SYNC_QUEUE_LIMIT) {
        return false;
    }
    PacketPtr sync(aPacket_CreateSyncRequest());
    if (!sync) {
        return false;
    }
    link->lastSyncGroupMs.store(now);
    bool all = true;
    for (size_t i = 0; i < aLINK_SYNC_GROUP; i++) {
        all = enqueue(link, sync.get()) == aErrNone && all;
    }
    return all;
}

// Reader thread: the stream is out of step (or silent while synchronising).
void startSync(LinkRecord* link)
{
    if (link->status.load() != aLINK_STATUS_SYNCING) {
        link->setStatus(aLINK_STATUS_SYNCING);
    }
    link->syncState = kSyncStateStart;
    resetCollector(link);
    queueSyncGroup(link);
    // Answers to a group sent a moment ago may still be on their way: look
    // for them whether or not a new group went out now.
    link->syncState = kSyncStateByte1;
}

void feedSync(LinkRecord* link, uint8_t b)
{
    switch (link->syncState) {
    case kSyncStateByte1:
        if (b != 0 && (b & 1) == 0) {
            link->syncAddress = b;
            link->syncState = kSyncStateByte2;
        } else {
            startSync(link);
        }
        return;
    case kSyncStateByte2:
        link->syncState = b == 0 ? kSyncStateByte3 : kSyncStateStart;
        return;
    case kSyncStateByte3:
        link->syncState = b == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        return;
    case kSyncStateByte4:
        if (b == 0) {
            link->syncState = kSyncStateIdle;
            resetCollector(link);
            link->setStatus(aLINK_STATUS_RUNNING);
        } else {
            link->syncState = kSyncStateStart;
        }
        return;
    case kSyncStateIdle:
    case kSyncStateStart:
    default:
        startSync(link);
        return;
    }
}

// Reader thread: one complete packet.
void deliver(LinkRecord* link, const aPacket* packet)
{
    logPacket(link, aPACKETLOG_RECEIVED, packet);
    {
        fv::MutexLock guard(link->filterMutex);
        if (link->filter != nullptr && link->filter(packet, link->filterReference)) {
            return;
        }
    }
    if (aPacket_IsHeartbeat(packet)) {
        const uint8_t value = packet->data[1];
        if (link->heartbeat.load() < 2) {
            link->heartbeat.store(value == aPACKET_HEARTBEAT_UP ? 2 : 3);
            PacketPtr answer(aPacket_CreateHeartbeatAnswer(packet));
            if (answer) {
                enqueue(link, answer.get());
            }
            link->heartbeat.store(0);
        }
        return; // heartbeats never reach the incoming queue
    }
    const aErr err = aPacketFifo_Put(link->inFifo.load(), packet);
    if (err == aErrOverrun) {
        link->dropped.fetch_add(1);
    } else if (err != aErrNone) {
        link->setStatus(aLINK_STATUS_QUEUE_ERROR);
        return;
    }
    bool wake;
    {
        fv::MutexLock guard(link->roleMutex);
        link->deliveries.fetch_add(1);
        wake = link->sleepers > 0;
    }
    if (wake) {
        link->roleChanged.notify_all(); // a waiter may find its packet
    }
}

// Returns true when b completed a packet.
bool handleByte(LinkRecord* link, uint8_t b)
{
    const int status = link->status.load();
    if (status == aLINK_STATUS_SYNCING) {
        if (link->syncState == kSyncStateIdle && link->syncArmed.exchange(false)) {
            link->syncState = kSyncStateByte1; // aLink_Sync queued the group
        }
        feedSync(link, b);
        return false;
    }
    if (status == aLINK_STATUS_IO_ERROR) {
        startSync(link); // input again after a failure: find the packet boundaries anew
        return false;
    }
    aPacket* packet = link->collector.get();
    const aErr err = aPacket_AddByte(packet, b);
    if (err != aErrNone || (packet->curSize == 1 && (packet->address & 1) != 0)) {
        startSync(link);
        return false;
    }
    if (!aPacket_IsComplete(packet)) {
        return false;
    }
    deliver(link, packet);
    aPacket_Reset(packet);
    return true;
}

// ---- Reading ------------------------------------------------------------------
//
// Whoever holds the read role reads the stream, handles every byte and
// delivers the packets: the reader thread while no one waits for a packet,
// otherwise a waiting thread, which so reads its own reply (one thread less
// to wake on every round trip). The role's state (collector, sync state, dry
// flags) is touched only by its holder.

// A stream failure (peer closed, reset, unplugged): waits end because the
// status leaves 2.
void streamFailed(LinkRecord* link)
{
    if (link->status.load() != aLINK_STATUS_IO_ERROR) {
        link->setStatus(aLINK_STATUS_IO_ERROR);
    }
}

// With the role held: reads and handles bytes until a packet completes or
// aLINK_READ_TURN_BYTES went by (aErrNone), or until the stream runs dry and
// one wait of up to waitMs ends without input (aErrNotReady). A stream
// failure sets status 6 and returns its code.
aErr readTurn(LinkRecord* link, uint32_t waitMs)
{
    aStream* stream = link->readStream();
    if (stream == nullptr) {
        streamFailed(link);
        return aErrIO;
    }
    bool waited = false;
    for (size_t handled = 0; link->running.load() && handled < aLINK_READ_TURN_BYTES;) {
        if (link->dry) {
            if (waited) {
                return aErrNotReady;
            }
            waited = true;
            const aErr ready = aStream_WaitReadable(stream, waitMs);
            if (ready == aErrNone) {
                link->dry = false;
                link->waitSaidReady = true;
                continue;
            }
            if (ready == aErrNotReady) {
                const int status = link->status.load();
                if (status == aLINK_STATUS_SYNCING || status == aLINK_STATUS_IO_ERROR) {
                    startSync(link);
                }
                return aErrNotReady;
            }
            streamFailed(link); // a wait that keeps failing: the device is gone
            return ready;
        }
        uint8_t b = 0;
        const aErr err = aStream_Read(stream, &b, 1);
        if (err == aErrNotReady) {
            if (link->waitSaidReady) {
                pause(link, kNoStreamPollMs); // a kind whose wait can't block
            }
            link->waitSaidReady = false;
            link->dry = true;
            continue;
        }
        link->waitSaidReady = false;
        handled++;
        if (err == aErrPacket) {
            startSync(link); // a framed stream refused a damaged frame
            continue;
        }
        if (err != aErrNone) {
            streamFailed(link);
            return err;
        }
        if (handleByte(link, b)) {
            // After a whole packet, ask the stream whether more is there
            // rather than try a read that would most likely come back empty.
            link->dry = true;
            return aErrNone;
        }
    }
    return aErrNone;
}

void releaseRole(LinkRecord* link)
{
    bool wake;
    {
        fv::MutexLock guard(link->roleMutex);
        link->roleHeld = false;
        wake = link->sleepers > 0;
    }
    if (wake) {
        link->roleChanged.notify_all();
    }
}

// Reader thread: takes the role when it is free, no one waits for a packet
// and the stand-back time is over; otherwise waits (bounded) and answers false.
bool takeRoleAsReader(LinkRecord* link)
{
    fv::MutexLock lock(link->roleMutex);
    if (!link->running.load()) {
        return false;
    }
    // While others read, look again after the stand-back time: the last
    // waiter leaves without a signal (that would cost every round trip a
    // wake-up), so unsolicited packets wait at most about twice that long.
    int64_t wait = aLINK_STAND_BACK_MS;
    if (!link->roleHeld && link->awaiting == 0) {
        wait = link->standBackUntilMs - NowMs();
        if (wait <= 0) {
            link->roleHeld = true;
            return true;
        }
    }
    link->readerParked.wait_for(lock.unique(), std::chrono::milliseconds(wait));
    return false;
}

void readerLoop(LinkRecord* link)
{
    link->readerStarted.store(true);
    link->setStatus(aLINK_STATUS_RUNNING);
    while (link->running.load()) {
        if (!takeRoleAsReader(link)) {
            continue;
        }
        const int64_t started = NowMs();
        const aErr err = readTurn(link, aLINK_IDLE_WAIT_MS);
        releaseRole(link);
        if (err != aErrNone && err != aErrNotReady) {
            // Retry a failed stream at a bounded pace.
            pause(link, static_cast<int64_t>(aLINK_IO_RETRY_MS) - (NowMs() - started));
        }
    }
}

// A waiting thread: takes the role when it is free (true); otherwise waits
// up to sliceMs until a packet arrives after `seen` deliveries or the role
// is released, and answers false.
bool takeRoleOrWait(LinkRecord* link, uint64_t seen, uint32_t sliceMs)
{
    fv::MutexLock lock(link->roleMutex);
    if (!link->running.load()) {
        return false;
    }
    if (!link->roleHeld) {
        link->roleHeld = true;
        return true;
    }
    link->sleepers++;
    link->roleChanged.wait_for(lock.unique(), std::chrono::milliseconds(sliceMs), [link, seen]() FV_REQUIRES(link->roleMutex) {
        return link->deliveries.load() != seen || !link->roleHeld || !link->running.load();
    });
    link->sleepers--;
    return false;
}

// Counts a thread in an await for its lifetime; when it leaves, the reader
// thread stands back a moment longer, so that the thread's next request finds
// the role free.
class AwaitScope {
public:
    explicit AwaitScope(LinkRecord* link) : link_(link)
    {
        fv::MutexLock guard(link_->roleMutex);
        link_->awaiting++;
    }
    ~AwaitScope()
    {
        fv::MutexLock guard(link_->roleMutex);
        link_->awaiting--;
        link_->standBackUntilMs = NowMs() + aLINK_STAND_BACK_MS;
    }
    AwaitScope(const AwaitScope&) = delete;
    AwaitScope& operator=(const AwaitScope&) = delete;

private:
    LinkRecord* link_;
};

// Writes first (and, pooled, whatever else is queued) in one write; returns
// how many queued packets it took. A failed write loses them.
int64_t writePackets(LinkRecord* link, PacketPtr first) FV_REQUIRES(link->writeMutex)
{
    uint8_t buffer[aLINK_POOL_BUFFER];
    size_t used = 0;
    int64_t taken = 1;
    if (aPacket_GetBytes(first.get(), buffer, sizeof buffer, &used) != aErrNone) {
        return taken;
    }
    if (link->pooled.load()) {
        while (used < aLINK_POOL_LIMIT && used + aPACKET_MAX_WIRE <= sizeof buffer) {
            PacketPtr next(aPacketFifo_Get(link->outFifo.load()));
            if (!next) {
                break;
            }
            taken++;
            size_t more = 0;
            if (aPacket_GetBytes(next.get(), buffer + used, sizeof buffer - used, &more) == aErrNone) {
                used += more;
            }
            logPacket(link, aPACKETLOG_SENT, next.get());
        }
    }
    aStream_Write(link->stream.get(), buffer, used);
    logPacket(link, aPACKETLOG_SENT, first.get());
    return taken;
}

void writerLoop(LinkRecord* link)
{
    link->writerStarted.store(true);
    signal(link);
    while (link->running.load()) {
        const aPacketFifoId out = link->outFifo.load();
        PacketPtr packet(aPacketFifo_Await(out, aLINK_WRITER_WAIT_MS));
        if (!packet) {
            if (aPacketFifo_GetLength(out) == 0 && out == 0) {
                pause(link, aLINK_WRITER_WAIT_MS); // no queue: nothing to wait on
            }
            continue;
        }
        fv::MutexLock guard(link->writeMutex);
        const int64_t n = link->stream ? writePackets(link, std::move(packet)) : 1; // a failed write loses them
        written(link, n);
    }
    // Flush what is left, but never long, and not into a dead stream.
    const int64_t deadline = NowMs() + aLINK_STOP_FLUSH_MS;
    fv::MutexLock guard(link->writeMutex);
    while (link->stream && NowMs() < deadline) {
        PacketPtr packet(aPacketFifo_Get(link->outFifo.load()));
        if (!packet) {
            break;
        }
        uint8_t wire[aPACKET_MAX_WIRE];
        size_t length = 0;
        written(link, 1);
        if (aPacket_GetBytes(packet.get(), wire, sizeof wire, &length) != aErrNone ||
            aStream_Write(link->stream.get(), wire, length) != aErrNone) {
            break;
        }
        logPacket(link, aPACKETLOG_SENT, packet.get());
    }
}

bool waitForStatus(LinkRecord* link, uint32_t timeoutMs, bool (*done)(LinkRecord*))
{
    fv::MutexLock lock(link->stateMutex);
    return link->stateChanged.wait_for(lock.unique(), std::chrono::milliseconds(timeoutMs), [link, done] { return done(link); });
}

// With the lifecycle lock held.
void stopLocked(LinkRecord* link) FV_REQUIRES(link->lifecycle)
{
    if (!link->reader.joinable() && !link->writer.joinable()) {
        link->running.store(false);
        return;
    }
    link->setStatus(aLINK_STATUS_STOPPING);
    {
        fv::MutexLock guard(link->stateMutex);
        link->running.store(false);
    }
    link->stateChanged.notify_all();
    {
        // No one takes the read role from here on; a waiting thread that
        // holds it gives it back within its slice.
        fv::MutexLock lock(link->roleMutex);
        link->readerParked.notify_all();
        link->roleChanged.notify_all();
        link->sleepers++;
        link->roleChanged.wait(lock.unique(), [link]() FV_REQUIRES(link->roleMutex) { return !link->roleHeld; });
        link->sleepers--;
    }
    // Route 0 goes out with the writer's final flush; queuing it also wakes
    // the writer, which finds running cleared after its wait.
    PacketPtr route(aPacket_CreateRouteRequest(0));
    if (route) {
        enqueue(link, route.get());
    }
    // Whichever threads exist are joined, also when only one ever started.
    if (link->reader.joinable()) {
        link->reader.join();
    }
    if (link->writer.joinable()) {
        link->writer.join();
    }
    link->readerStarted.store(false);
    link->writerStarted.store(false);
    resetCollector(link);
    link->syncState = kSyncStateIdle;
    link->heartbeat.store(0);
    link->setStatus(aLINK_STATUS_STOPPED);
}

aErr forceRoute(LinkRecord* link, uint8_t value)
{
    PacketPtr route(aPacket_CreateRouteRequest(value));
    if (!route) {
        return aErrMemory;
    }
    const aErr err = enqueue(link, route.get());
    return err == aErrOverrun ? aErrNone : err;
}

bool startThread(std::thread* thread, void (*body)(LinkRecord*), LinkRecord* link)
{
    try {
        *thread = std::thread(body, link);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::atomic<ThreadStarter> gThreadStarter{startThread};

// With the lifecycle lock held.
aErr startLocked(LinkRecord* link) FV_REQUIRES(link->lifecycle)
{
    if (link->running.load()) {
        return aErrNone;
    }
    {
        fv::MutexLock guard(link->roleMutex);
        link->syncAddress = 1;
        link->syncState = kSyncStateIdle;
        link->dry = false;
        link->waitSaidReady = false;
        link->standBackUntilMs = 0;
    }
    link->running.store(true);
    link->setStatus(aLINK_STATUS_STARTING);
    link->heartbeat.store(0);
    link->readerStarted.store(false);
    link->writerStarted.store(false);
    ThreadStarter start = gThreadStarter.load();
    if (!start(&link->reader, readerLoop, link) || !start(&link->writer, writerLoop, link)) {
        stopLocked(link); // joins whichever thread did start
        return aErrResource;
    }
    const bool up = waitForStatus(link, aLINK_START_TIMEOUT_MS, [](LinkRecord* l) {
        return l->readerStarted.load() && l->writerStarted.load() && l->status.load() != aLINK_STATUS_STARTING;
    });
    if (!up) {
        stopLocked(link);
        return aErrIndexRange;
    }
    return forceRoute(link, 1);
}

// Fills a fresh record (aLink_Init).
bool initRecord(LinkRecord* link, aLinkRef id, StreamPtr stream)
{
    link->check = aLINK_CHECK;
    link->id = id;
    link->running.store(false);
    link->status.store(stream ? aLINK_STATUS_STOPPED : aLINK_STATUS_NO_STREAM);
    {
        fv::MutexLock guard(link->writeMutex); // a sender may be writing
        link->stream = std::move(stream);
    }
    link->inFifo.store(aPacketFifo_Create());
    link->outFifo.store(aPacketFifo_Create());
    link->collector.reset(aPacket_Create());
    link->pendingOut.store(0);
    link->heartbeat.store(0);
    link->pooled.store(false);
    return link->inFifo.load() != 0 && link->outFifo.load() != 0 && link->collector;
}

void destroyFifos(LinkRecord* link)
{
    aPacketFifoId in = link->inFifo.exchange(0);
    aPacketFifoId out = link->outFifo.exchange(0);
    if (in != 0) {
        const aErr err = aPacketFifo_Destroy(&in);
        if (err != aErrNone) {
            printf("Error in File; %s on line; %d, %s: %d\n", "common/aLink", __LINE__,
                   "Error encountered destoying inFromModule fifo", static_cast<int>(err));
        }
    }
    if (out != 0) {
        const aErr err = aPacketFifo_Destroy(&out);
        if (err != aErrNone) {
            printf("Error in File; %s on line; %d, %s: %d\n", "common/aLink", __LINE__,
                   "Error encountered destoying OutToModule fifo", static_cast<int>(err));
        }
    }
}

// Stops and releases everything the record holds.
void teardown(LinkRecord* link)
{
    {
        fv::MutexLock guard(link->filterMutex);
        link->filter = nullptr;
        link->filterReference = nullptr;
    }
    fv::MutexLock guard(link->lifecycle);
    stopLocked(link);
    destroyFifos(link);
    link->collector.reset();
    {
        fv::MutexLock writeGuard(link->writeMutex);
        link->stream.reset();
    }
    {
        fv::MutexLock logGuard(link->logMutex);
        link->log.reset();
    }
    link->logChanged.notify_all();
}

// Builds, starts and registers a link over stream; 0 on failure (nothing
// left behind). The stream is owned from here on.
aLinkRef makeLink(const Identity& identity, StreamPtr stream)
{
    auto link = std::make_shared<LinkRecord>();
    const aLinkRef id = NewId();
    if (!initRecord(link.get(), id, std::move(stream))) {
        teardown(link.get());
        return 0;
    }
    aErr err;
    {
        fv::MutexLock guard(link->lifecycle);
        err = startLocked(link.get());
    }
    if (err != aErrNone) {
        teardown(link.get());
        return 0;
    }
    Register(identity, std::move(link));
    return id;
}

// Creation of links is serialised, so two creators of the same target never
// both make one.
fv::Mutex& creationLock()
{
    static fv::Mutex lock;
    return lock;
}

aLinkRef reuseOrCreate(const Identity& identity, bool refuseShared, bool syncNew,
                       aErr (*open)(const Identity&, aStreamRef*))
{
    fv::MutexLock guard(creationLock());
    aLinkRef id = 0;
    switch (FindAndAddRef(identity.type, identity.ident[0], refuseShared, &id)) {
    case Reuse::Found:
        return id;
    case Reuse::Shared:
        return 0;
    case Reuse::NotFound:
        break;
    }
    aStreamRef raw = nullptr;
    if (open(identity, &raw) != aErrNone || raw == nullptr) {
        aStream_Destroy(&raw);
        return 0;
    }
    id = makeLink(identity, StreamPtr(raw));
    if (id != 0 && syncNew && aLink_Sync(id) != aErrNone) {
        aLink_Destroy(&id);
    }
    return id;
}

bool baudIndex(uint32_t baudRate, uint32_t* index)
{
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint32_t i = 0; i < sizeof kRates / sizeof kRates[0]; i++) {
        if (kRates[i] == baudRate) {
            *index = i;
            return true;
        }
    }
    return false;
}

aErr openUsb(const Identity& identity, aStreamRef* stream)
{
    return aStream_CreateUSB(identity.ident[0], stream);
}

aErr openTcp(const Identity& identity, aStreamRef* stream)
{
    return aStream_CreateSocket(identity.ident[1], static_cast<uint16_t>(identity.ident[2]), stream);
}

// Remakes the stream of a link kind that can be remade; aErrMode otherwise.
aErr reopen(const Identity& identity, aStreamRef* stream)
{
    switch (identity.type) {
    case USB:
        return openUsb(identity, stream);
    case TCPIP:
        return openTcp(identity, stream);
    case CLIENT:
    case CLIENT_USB:
    case CLIENT_TCPIP:
    case CLIENT_SERIAL: {
        ClientStreamFactory factory = GetClientStreamFactory();
        return factory != nullptr ? factory(identity.ident[0], static_cast<uint16_t>(identity.ident[1]), stream)
                                  : aErrMode;
    }
    default:
        return aErrMode;
    }
}

// Runs use on the link's packet log with the log's lock held: aErrParam for
// an unknown id, aErrNotReady while the link has no log.
template <typename Use>
aErr withLog(aLinkRef id, Use use)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    fv::MutexLock guard(link->logMutex);
    return link->log ? use(link->log.get()) : aErrNotReady;
}

bool isRunning(LinkRecord* link)
{
    return link->running.load() && link->status.load() == aLINK_STATUS_RUNNING;
}

} // namespace

void ferrovane::link::SetThreadStarter(ThreadStarter starter)
{
    gThreadStarter.store(starter != nullptr ? starter : startThread);
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber)
{
    Identity identity;
    identity.type = USB;
    identity.ident[0] = serialNumber;
    return reuseOrCreate(identity, true, true, openUsb);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port)
{
    Identity identity;
    identity.type = TCPIP;
    identity.ident[0] = serialNumber;
    identity.ident[1] = ipAddress;
    identity.ident[2] = port;
    return reuseOrCreate(identity, true, false, openTcp);
}

aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate)
{
    uint32_t index = 0;
    if (portName == nullptr || !baudIndex(baudRate, &index)) {
        return 0;
    }
    fv::MutexLock guard(creationLock());
    aLinkRef id = 0;
    if (FindAndAddRef(SERIAL, serialNumber, false, &id) == Reuse::Found) {
        return id;
    }
    aStreamRef raw = nullptr;
    if (aStream_CreateSerial_Packetized(portName, index, false, aSTREAM_DATABITS_8, aSTREAM_STOPBITS_1, &raw) !=
            aErrNone ||
        raw == nullptr) {
        aStream_Destroy(&raw);
        return 0;
    }
    Identity identity;
    identity.type = SERIAL;
    identity.ident[0] = serialNumber;
    return makeLink(identity, StreamPtr(raw));
}

aLinkRef aLink_Create(aStreamRef* stream)
{
    if (stream == nullptr || *stream == nullptr) {
        return 0;
    }
    StreamPtr owned(*stream);
    *stream = nullptr;
    Identity identity;
    identity.type = INVALID;
    identity.ident[0] = UINT32_MAX;
    fv::MutexLock guard(creationLock());
    return makeLink(identity, std::move(owned));
}

aLinkRef aLink_CreateClient(uint32_t ipAddress, uint16_t port, aLinkRef referenceId)
{
    fv::MutexLock guard(creationLock());
    if (referenceId != 0) {
        return AddRef(referenceId) ? referenceId : 0;
    }
    ClientStreamFactory factory = GetClientStreamFactory();
    if (factory == nullptr) {
        return 0; // the client stream was taken out (tests do)
    }
    static std::atomic<uint32_t> ordinal{0};
    Identity identity;
    identity.type = CLIENT;
    identity.ident[0] = ipAddress;
    identity.ident[1] = port;
    identity.ident[2] = ordinal.fetch_add(1);
    aStreamRef raw = nullptr;
    if (factory(ipAddress, port, &raw) != aErrNone || raw == nullptr) {
        aStream_Destroy(&raw);
        return 0;
    }
    return makeLink(identity, StreamPtr(raw));
}

aErr aLink_Start(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    fv::MutexLock guard(link->lifecycle);
    return startLocked(link.get());
}

aErr aLink_Destroy(aLinkRef* id)
{
    if (id == nullptr) {
        return aErrParam;
    }
    const aLinkRef mine = *id;
    *id = 0;
    Released released = ReleaseAndUnlink(mine);
    if (!released.known) {
        return aErrParam;
    }
    if (!released.link) {
        return aErrNone; // other users remain
    }
    {
        fv::MutexLock guard(released.link->filterMutex);
        released.link->filter = nullptr;
    }
    {
        fv::MutexLock guard(released.link->lifecycle);
        stopLocked(released.link.get());
    }
    released.server.reset();
    if (released.referenced != 0) {
        aLink_Destroy(&released.referenced);
    }
    teardown(released.link.get());
    return aErrNone;
}

aErr aLink_Reset(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    Identity identity;
    if (!link || !FindIdentity(id, &identity)) {
        return aErrParam;
    }
    // A kind whose stream can't be made again keeps the one it has.
    const bool remakeable = identity.type == USB || identity.type == TCPIP ||
                            (identity.type >= CLIENT && identity.type <= CLIENT_SERIAL &&
                             GetClientStreamFactory() != nullptr);
    if (!remakeable) {
        return aErrMode;
    }
    fv::MutexLock guard(link->lifecycle);
    stopLocked(link.get());
    destroyFifos(link.get());
    {
        fv::MutexLock writeGuard(link->writeMutex);
        link->stream.reset();
    }
    StreamPtr stream;
    for (uint32_t attempt = 0; attempt < aLINK_RESET_ATTEMPTS; attempt++) {
        aStreamRef raw = nullptr;
        if (reopen(identity, &raw) == aErrNone && raw != nullptr) {
            stream.reset(raw);
            break;
        }
        aStream_Destroy(&raw);
        std::this_thread::sleep_for(std::chrono::milliseconds(aLINK_RESET_RETRY_MS));
    }
    if (!initRecord(link.get(), id, std::move(stream))) {
        return aErrResource;
    }
    return startLocked(link.get());
}

aErr aLink_Sync(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    if (!link->running.load()) {
        return aErrNotReady;
    }
    link->syncArmed.store(false);
    link->setStatus(aLINK_STATUS_SYNCING);
    link->lastSyncGroupMs.store(INT64_MIN / 2);
    if (queueSyncGroup(link.get())) {
        link->syncArmed.store(true);
    }
    const bool synced = waitForStatus(link.get(), aLINK_SYNC_TIMEOUT_MS, [](LinkRecord* l) {
        return l->status.load() == aLINK_STATUS_RUNNING || !l->running.load();
    }) && link->status.load() == aLINK_STATUS_RUNNING;
    written(link.get(), static_cast<int64_t>(aPacketFifo_DrainPackets(
                            link->outFifo.load(), [](const aPacket*, void*) { return true; }, nullptr)));
    pause(link.get(), aLINK_SYNC_SETTLE_MS);
    aPacketFifo_DrainPackets(
        link->inFifo.load(), [](const aPacket*, void*) { return true; }, nullptr);
    return synced ? aErrNone : aErrNotReady;
}

int aLink_GetStatus(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    return link ? link->status.load() : aLINK_STATUS_NO_STREAM;
}

int ferrovane::link::AwaitingThreads(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return 0;
    }
    fv::MutexLock guard(link->roleMutex);
    return link->awaiting;
}

int aLink_AwaitStatusChange(aLinkRef id, int status, uint32_t timeoutMs)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aLINK_STATUS_NO_STREAM;
    }
    // setStatus changes the status under stateMutex, so no change slips in
    // between the look and the wait.
    fv::MutexLock lock(link->stateMutex);
    link->stateChanged.wait_for(lock.unique(), std::chrono::milliseconds(timeoutMs),
                                [&link, status] { return link->status.load() != status; });
    return link->status.load();
}

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet)
{
    return aLink_PutPackets(id, &packet, 1);
}

aErr aLink_PutPackets(aLinkRef id, const aPacket* const* packets, size_t count)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link || (packets == nullptr && count > 0)) {
        return aErrParam;
    }
    for (size_t i = 0; i < count; i++) {
        if (packets[i] == nullptr || packets[i]->check != aPACKET_CHECK) {
            return aErrParam;
        }
    }
    if (!link->running.load()) {
        return aErrConnection;
    }
    // Nothing queued and the writer not writing: write from this thread and
    // spare the hand-over to the writer (the packets still follow every
    // packet queued before them, since those are all written). One packet
    // per write unless the link is pooled.
    if (link->pendingOut.load() == 0 && link->writeMutex.try_lock()) {
        fv::MutexLock guard(link->writeMutex, std::adopt_lock);
        if (link->pendingOut.load() == 0 && link->stream && link->running.load()) {
            const size_t limit = link->pooled.load() ? aLINK_POOL_LIMIT : 1;
            uint8_t buffer[aLINK_POOL_BUFFER];
            size_t used = 0;
            size_t first = 0;
            for (size_t i = 0; i < count; i++) {
                size_t length = 0;
                if (aPacket_GetBytes(packets[i], buffer + used, sizeof buffer - used, &length) != aErrNone) {
                    return aErrParam;
                }
                used += length;
                if (i + 1 == count || used >= limit || used + aPACKET_MAX_WIRE > sizeof buffer) {
                    const aErr err = aStream_Write(link->stream.get(), buffer, used);
                    for (size_t j = first; j <= i; j++) {
                        logPacket(link.get(), aPACKETLOG_SENT, packets[j]);
                    }
                    if (err != aErrNone) {
                        return err;
                    }
                    used = 0;
                    first = i + 1;
                }
            }
            return aErrNone;
        }
    }
    aErr result = aErrNone;
    for (size_t i = 0; i < count; i++) {
        const aErr err = enqueue(link.get(), packets[i]);
        if (err == aErrOverrun) {
            result = err; // queued; an older packet made room
        } else if (err != aErrNone) {
            return err;
        }
    }
    return result;
}

aPacket* aLink_GetPacket(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    return link ? aPacketFifo_Get(link->inFifo.load()) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFifoFilter predicate, void* reference)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    return link && predicate != nullptr ? aPacketFifo_GetFirst(link->inFifo.load(), predicate, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFifoFilter predicate, void* reference, uint32_t timeoutMs)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link || predicate == nullptr) {
        return nullptr;
    }
    // Give up as soon as the link leaves status 2, also when it came back
    // meanwhile (a quick resynchronisation lost the awaited reply).
    const uint64_t left0 = link->leftRunning.load();
    const int64_t deadline = NowMs() + timeoutMs;
    AwaitScope scope(link.get());
    for (;;) {
        if (!isRunning(link.get()) || link->leftRunning.load() != left0) {
            return nullptr;
        }
        const uint64_t seen = link->deliveries.load();
        aPacket* packet = aPacketFifo_GetFirst(link->inFifo.load(), predicate, reference);
        const int64_t left = deadline - NowMs();
        if (packet != nullptr || left <= 0) {
            return packet;
        }
        const uint32_t slice = static_cast<uint32_t>(std::min<int64_t>(left, aLINK_AWAIT_SLICE_MS));
        if (takeRoleOrWait(link.get(), seen, slice)) {
            readTurn(link.get(), slice);
            releaseRole(link.get());
        }
    }
}

aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t timeoutMs)
{
    return aLink_AwaitFirst(id, [](const aPacket*, void*) { return true; }, nullptr, timeoutMs);
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFifoFilter predicate, void* reference)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    return link && predicate != nullptr ? aPacketFifo_DrainPackets(link->inFifo.load(), predicate, reference) : 0;
}

uint64_t aLink_DroppedPackets(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    return link ? link->dropped.load() : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aLinkPacketFilter filter, void* reference)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    fv::MutexLock guard(link->filterMutex);
    link->filter = filter;
    link->filterReference = filter != nullptr ? reference : nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool pooled)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    link->pooled.store(pooled);
    return aErrNone;
}

aErr aLink_ForceRoute(aLinkRef id, uint8_t value)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrNotFound;
    }
    return forceRoute(link.get(), value);
}

aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int32_t size)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link || size > aLINK_PACKETLOG_MAX) {
        return aErrParam;
    }
    fv::MutexLock guard(link->logMutex);
    if (link->log) {
        return aErrBusy;
    }
    link->logSize = size > 0 ? size : 0;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkRef id)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    fv::MutexLock guard(link->logMutex);
    if (!link->log) {
        const int32_t size = link->logSize > 0 ? link->logSize : aLINK_PACKETLOG_DEFAULT;
        link->log.reset(aPacketLog_Create(static_cast<size_t>(size)));
        if (!link->log) {
            return aErrResource;
        }
    }
    aPacketLog_SetEnabled(link->log.get(), true);
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(aLinkRef id)
{
    return withLog(id, [](aPacketLog* log) {
        aPacketLog_SetEnabled(log, false);
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* direction, size_t* length, uint8_t* buffer)
{
    return withLog(id, [&](aPacketLog* log) { return aPacketLog_Get(log, direction, length, buffer); });
}

aErr aLink_PacketDebug_Await(aLinkRef id, uint8_t* direction, size_t* length, uint8_t* buffer, uint32_t timeoutMs)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    if (length == nullptr) {
        return aErrParam;
    }
    const size_t capacity = *length;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    fv::MutexLock lock(link->logMutex);
    for (;;) {
        if (!link->log) {
            return aErrNotReady;
        }
        *length = capacity;
        const aErr err = aPacketLog_Get(link->log.get(), direction, length, buffer);
        if (err != aErrNotFound) {
            return err;
        }
        if (link->logChanged.wait_until(lock.unique(), deadline) == std::cv_status::timeout) {
            // One last look: an entry may have come with the deadline.
            if (!link->log) {
                return aErrNotReady;
            }
            *length = capacity;
            return aPacketLog_Get(link->log.get(), direction, length, buffer);
        }
    }
}

aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t direction, size_t length, const uint8_t* bytes)
{
    std::shared_ptr<LinkRecord> link = Find(id);
    if (!link) {
        return aErrParam;
    }
    aErr err;
    {
        fv::MutexLock guard(link->logMutex);
        err = link->log ? aPacketLog_Put(link->log.get(), direction, length, bytes) : aErrNotReady;
    }
    if (err == aErrNone) {
        link->logChanged.notify_all();
    }
    return err;
}

int aLink_UseCount(aLinkRef id)
{
    return UseCount(id);
}

size_t aLink_Count()
{
    return Count();
}
