// Private parts of the link manager: the link record, the registry entry,
// the registry's functions and the hooks through which the device-sharing
// server and its client stream plug in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ferrovane/aLink.h"
#include "ferrovane/aLinkSpec.h"
#include "ferrovane/aPacket.h"
#include "ferrovane/aPacketFifo.h"
#include "ferrovane/aStream.h"
#include "ThreadAnnotations.h"

namespace ferrovane::link {

// The library's owners, under the short names the link code uses.
using StreamPtr = aStream_ptr;
using PacketPtr = aPacket_ptr;
using PacketLogPtr = aPacketLog_ptr;

// One live link. Shared (std::shared_ptr) between the registry and every
// operation in progress, so a concurrent destroy never frees it under a user.
struct LinkRecord {
    uint16_t check = aLINK_CHECK;
    aLinkRef id = 0;

    // Shared without a lock between the threads and the users.
    std::atomic<bool> running{false};
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> writerStarted{false};
    std::atomic<int> status{aLINK_STATUS_STOPPED};
    // Times the link left status 2: a wait that polls the status can miss a
    // resynchronisation that ends within one slice, but not this count.
    std::atomic<uint64_t> leftRunning{0};
    std::atomic<aPacketFifoId> inFifo{0};
    std::atomic<aPacketFifoId> outFifo{0};
    std::atomic<bool> pooled{false};
    std::atomic<uint64_t> dropped{0};
    std::atomic<int> heartbeat{0};     // 0 idle, 2 up answered, 3 down answered
    std::atomic<bool> syncArmed{false};  // a group was queued by aLink_Sync
    std::atomic<int64_t> lastSyncGroupMs{INT64_MIN / 2};

    // Start, stop, reset and teardown run under this lock; it guards the
    // thread handles, and the stream is replaced only with it held, while
    // the threads stand.
    fv::Mutex lifecycle;
    std::thread reader FV_GUARDED_BY(lifecycle);
    std::thread writer FV_GUARDED_BY(lifecycle);

    // Writes to the stream are one at a time: the writer thread's, and a
    // sender's own when nothing is queued before it (see aLink_PutPacket).
    // The stream is replaced (set, remade, dropped) with this lock held too.
    fv::Mutex writeMutex;
    StreamPtr stream FV_GUARDED_BY(writeMutex);
    // The stream for the holder of the read role, which reads it without
    // writeMutex: the stream is replaced only while the threads stand and no
    // one holds the role.
    aStream* readStream() FV_NO_THREAD_SAFETY_ANALYSIS { return stream.get(); }
    // Packets put on the outgoing queue and not yet written or dropped.
    std::atomic<int64_t> pendingOut{0};

    // Reading the stream is a role, held by one thread at a time: the reader
    // thread while no one waits for a reply, and otherwise a thread waiting
    // for a reply, which then reads the reply itself (see aLink_AwaitFirst).
    fv::Mutex roleMutex;
    std::condition_variable roleChanged;  // role released, packet delivered, stop
    std::condition_variable readerParked; // the reader thread's wait to read again
    bool roleHeld FV_GUARDED_BY(roleMutex) = false;
    int awaiting FV_GUARDED_BY(roleMutex) = 0;       // threads inside an await
    int sleepers FV_GUARDED_BY(roleMutex) = 0;       // threads waiting on roleChanged
    int64_t standBackUntilMs FV_GUARDED_BY(roleMutex) = 0; // the reader thread leaves the role to waiters until then
    std::atomic<uint64_t> deliveries{0};  // packets put on the incoming queue (changed under roleMutex)

    // The read role's state, touched only by the role's holder (and by start
    // and stop while the threads stand).
    PacketPtr collector;
    uint8_t syncState = kSyncStateIdle;
    uint8_t syncAddress = 1;
    bool dry = false;           // the last read found nothing: wait before reading again
    bool waitSaidReady = false; // ... and the wait before it said there was input

    // Status changes and stop requests are signalled here; the state itself
    // is atomic (status, running, the started flags).
    fv::Mutex stateMutex;
    std::condition_variable stateChanged;

    fv::Mutex logMutex;
    std::condition_variable logChanged; // an entry was added, or the log went
    PacketLogPtr log FV_GUARDED_BY(logMutex);
    int32_t logSize FV_GUARDED_BY(logMutex) = 0;

    fv::Mutex filterMutex; // held while the filter runs
    aLinkPacketFilter filter FV_GUARDED_BY(filterMutex) = nullptr;
    void* filterReference FV_GUARDED_BY(filterMutex) = nullptr;

    void setStatus(int value);
};

// The device-sharing server attached to a real link (the ZeroMQ server of
// sharing/aServer.cpp, or a test's stand-in).
class SharingServer {
public:
    virtual ~SharingServer() = default;
    // Starts serving; writes back the port and interface it uses.
    virtual aErr start(uint16_t* port, uint32_t* networkInterface) = 0;
    virtual void setModuleAddress(uint8_t address) = 0;
    virtual void setModel(uint8_t model) = 0;
    // Drops whatever the server has queued for its clients.
    virtual void emptyQueue() = 0;
};

typedef std::unique_ptr<SharingServer> (*SharingServerFactory)(aLinkRef realLink, uint32_t networkInterface,
                                                                bool localOnly);
typedef aErr (*ClientStreamFactory)(uint32_t ipAddress, uint16_t port, aStreamRef* stream);

// The ZeroMQ sharing server and client stream (sharing/aServer.cpp,
// stream/aStream_Client.cpp) are installed from the start; tests may put others in, and null removes them.
std::unique_ptr<SharingServer> MakeZmqSharingServer(aLinkRef realLink, uint32_t networkInterface, bool localOnly);
void SetSharingHooks(SharingServerFactory server, ClientStreamFactory client);
SharingServerFactory GetSharingServerFactory();
ClientStreamFactory GetClientStreamFactory();

// ---- Registry ------------------------------------------------------------------
//
// Every function takes the registry lock for its own duration only.

struct Identity {
    uint32_t type = 0;
    uint32_t ident[3] = {0, 0, 0};
};

// A fresh identifier (never reused).
aLinkRef NewId();
// Registers a started link with use count 1.
void Register(const Identity& identity, std::shared_ptr<LinkRecord> link);
std::shared_ptr<LinkRecord> Find(aLinkRef id);
bool FindIdentity(aLinkRef id, Identity* identity);

enum class Reuse { Found, NotFound, Shared };
// Finds the link of (type, identifier 0) and counts one more use, in one
// step. Shared: it has a sharing server and refuseShared was asked.
Reuse FindAndAddRef(uint32_t type, uint32_t ident0, bool refuseShared, aLinkRef* id);
// Counts one more use of a registered id; false when unknown.
bool AddRef(aLinkRef id);

struct Released {
    bool known = false;
    std::shared_ptr<LinkRecord> link;       // set when this was the last use
    std::shared_ptr<SharingServer> server;  // ... with what the entry held
    aLinkRef referenced = 0;
};
// Drops one use; at the last, unlinks the entry in the same step.
Released ReleaseAndUnlink(aLinkRef id);

// False when the id is not registered.
bool AttachServer(aLinkRef id, std::shared_ptr<SharingServer> server);
std::shared_ptr<SharingServer> DetachServer(aLinkRef id);

// For tests: how many threads wait inside aLink_AwaitPacket or
// aLink_AwaitFirst on the link (0 for an unknown id).
int AwaitingThreads(aLinkRef id);
void SetReferenced(aLinkRef id, aLinkRef referenced);
int UseCount(aLinkRef id);
size_t Count();

int64_t NowMs();

// How the link's threads are started: the default makes a std::thread and
// answers false when that fails. Tests replace it to make a start fail.
typedef bool (*ThreadStarter)(std::thread* thread, void (*body)(LinkRecord*), LinkRecord* link);
void SetThreadStarter(ThreadStarter starter); // null: the default

} // namespace ferrovane::link
