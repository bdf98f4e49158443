// The link manager: one live connection per module (a stream, an incoming
// and an outgoing packet FIFO, a reader and a writer thread), kept in one
// process-wide registry and handed out as small integer identifiers with use
// counts, so that several users of one module share one link.
//
// Identifiers: the first link is 1, each new link the next number; numbers
// are never reused within a process, so a stale identifier fails with a code
// (aErrParam, null, 0 or status 5 as listed) and never reaches another link.
//
// Status (aLink_GetStatus):
//   0 stopped, 1 starting, 2 running (synchronised; the only status in which
//   packets are sent and received), 3 stopping, 4 synchronising, 5 no stream
//   (also the answer for an unknown identifier), 6 stream failure (the peer
//   closed, reset or vanished; the reader retries), 8 queuing a received
//   packet failed.
//
// Threads: every function may be called from any thread. The reader and the
// writer thread block while idle (the reader in a bounded wait of
// the stream, the writer on the outgoing FIFO), so an idle link costs no CPU.
// Sync restarts are paced: at most one group of six Sync requests per
// aLINK_SYNC_RESTART_MS while the module stays silent or sends garbage, and
// none while the outgoing queue already holds aLINK_SYNC_QUEUE_LIMIT packets.
//
// Waits (aLink_AwaitPacket, aLink_AwaitFirst) end with null as soon as the
// link leaves status 2 (resynchronisation, a stream failure, stop), within
// aLINK_AWAIT_SLICE_MS. A thread that waits for a packet reads the stream
// itself while no other thread is reading it, so a reply reaches the thread
// that waits for it without a hand-over between threads; the reader thread
// stands back while anyone waits, and for aLINK_STAND_BACK_MS after.
//
// Ownership: packets handed in are copied; packets handed out are the
// caller's (aPacket_Destroy). A link owns its stream from creation on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/aError.h"
#include "ferrovane/aPacket.h"
#include "ferrovane/aPacketFifo.h"
#include "ferrovane/aStream.h"

typedef uint32_t aLinkRef;

enum aLinkStatus : int {
    aLINK_STATUS_STOPPED = 0,
    aLINK_STATUS_STARTING = 1,
    aLINK_STATUS_RUNNING = 2,
    aLINK_STATUS_STOPPING = 3,
    aLINK_STATUS_SYNCING = 4,
    aLINK_STATUS_NO_STREAM = 5,
    aLINK_STATUS_IO_ERROR = 6,
    aLINK_STATUS_QUEUE_ERROR = 8,
};

constexpr uint16_t aLINK_CHECK = 0xCEED;
constexpr uint32_t aLINK_START_TIMEOUT_MS = 2000;   // threads up and running
constexpr uint32_t aLINK_SYNC_TIMEOUT_MS = 2000;    // aLink_Sync: module answered
constexpr uint32_t aLINK_SYNC_SETTLE_MS = 100;      // late sync answers drained after a sync
constexpr uint32_t aLINK_SYNC_RESTART_MS = 100;     // pace of sync request groups
constexpr size_t aLINK_SYNC_GROUP = 6;              // Sync requests per group
constexpr size_t aLINK_SYNC_QUEUE_LIMIT = 64;       // no new group above this outgoing length
constexpr uint32_t aLINK_IDLE_WAIT_MS = 100;        // reader thread's wait for input while idle
constexpr uint32_t aLINK_IO_RETRY_MS = 100;         // reader's pause after a stream failure
constexpr uint32_t aLINK_WRITER_WAIT_MS = 1000;     // writer's wait for a queued packet
constexpr uint32_t aLINK_STOP_FLUSH_MS = 200;       // Stop: bound of the final flush
constexpr uint32_t aLINK_AWAIT_SLICE_MS = 20;       // status is re-checked this often in waits
constexpr uint32_t aLINK_STAND_BACK_MS = 20;        // reader thread: reading left to waiters after a wait
constexpr size_t aLINK_READ_TURN_BYTES = 4096;      // bytes one turn of reading handles at most
constexpr size_t aLINK_POOL_BUFFER = 4096;          // pooled writes: one buffer
constexpr size_t aLINK_POOL_LIMIT = 4066;           // ... filled while below this
constexpr uint32_t aLINK_RESET_ATTEMPTS = 19;       // Reset: stream remake attempts
constexpr uint32_t aLINK_RESET_RETRY_MS = 100;
constexpr int32_t aLINK_PACKETLOG_MAX = 0x4000000;  // 64 MiB
constexpr int32_t aLINK_PACKETLOG_DEFAULT = 0x10000;

// Sync state machine states (0 while not synchronising).
enum aLinkSyncState : uint8_t {
    kSyncStateIdle = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// Sees every complete incoming packet first, on the thread that reads the
// stream (the reader thread, or a thread waiting for a packet), with the
// link's filter mutex held: it must not install or remove filters. True
// consumes the packet (it reaches no FIFO).
typedef bool (*aLinkPacketFilter)(const aPacket* packet, void* reference);

// ---- Creation ----------------------------------------------------------------
//
// Each returns the id of a running link, or 0 on any failure (then no
// registry entry and no thread is left behind). A link to the same target
// (serial number and transport) that already exists is shared: its use count
// rises by one and its id is returned; finding it and counting the new user
// is one atomic step, so a link being torn down is never revived.

// USB module by serial number; the link is synchronised with the module
// before it is handed out. 0 when the module can't be opened or doesn't
// answer the sync, or when the link is already shared through a sharing
// server (reach it through a client link then).
aLinkRef aLink_CreateUSB(uint32_t serialNumber);

// Module on the network at ipAddress (network byte order) and port. Not
// synchronised at creation: status 2 at once; garbage or an odd address
// makes it resynchronise. Shared by (serial number, TCP).
aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port);

// Module on a serial port, packets framed with COBS and CRC-8, no parity, 8
// data bits, 1 stop bit. baudRate one of 2400, 4800, 9600, 19200, 38400,
// 57600, 115200, 230400 (else 0). Not synchronised at creation. Shared by
// (serial number, serial).
aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);

// A link over a stream the caller made (type 0, never shared). The link owns
// the stream from this call on, also when it fails (the stream is destroyed
// and *stream set to null either way). Not synchronised at creation.
aLinkRef aLink_Create(aStreamRef* stream);

// A link through a device-sharing server. With a non-zero referenceId the
// referenced link gains one use and its id is returned (0 when it is not
// registered). Without one a new client link is made over a ZeroMQ client
// stream (aStream_CreateClient) to the server at ipAddress (network byte
// order):port; 0 when that stream can't be made.
aLinkRef aLink_CreateClient(uint32_t ipAddress, uint16_t port, aLinkRef referenceId);

// Attaches a sharing server to the real link and returns the id of a client
// link that reaches it; the server's port and interface are written back.
// localOnly serves 127.0.0.1 only (found by the loopback probe), else the
// server binds the given interface and announces itself by beacons. 0, with
// nothing changed, when the real link is unknown or already shared, the
// server can't start, or the module doesn't answer through it.
aLinkRef aLink_CreateServer(aLinkRef realLinkId, uint16_t* port, uint32_t* networkInterface, bool localOnly);

// ---- Life cycle --------------------------------------------------------------

// Starts the reader and writer threads (a running link: aErrNone at once),
// waits up to aLINK_START_TIMEOUT_MS for both to run, then queues a Route
// request with value 1. aErrResource when a thread can't start,
// aErrIndexRange when they did not come up in time (the link is stopped
// again), aErrParam for an unknown id.
aErr aLink_Start(aLinkRef id);

// Drops one use and sets *id to 0 (also for an unknown id: aErrParam). When
// the last use goes, the link is unlinked from the registry in the same step
// and torn down: user filter removed, threads stopped and joined, sharing
// server and referenced link released, FIFOs, log and stream destroyed.
// aErrParam for a null pointer.
aErr aLink_Destroy(aLinkRef* id);

// Stops the link, remakes its stream and FIFOs and starts it again. Only a
// USB or TCP link can remake its stream: a serial link, a link made over a
// given stream and a client link are refused with aErrMode and left exactly
// as they were. When no stream can be made within aLINK_RESET_ATTEMPTS, the
// link is started without one (status 6) and that start's result returned.
aErr aLink_Reset(aLinkRef id);

// Resynchronises: status 4, six Sync requests; waits up to
// aLINK_SYNC_TIMEOUT_MS for the module's A,0,A,0 (aErrNone, else
// aErrNotReady); then drops the unsent requests, lets late answers settle
// for aLINK_SYNC_SETTLE_MS and drops every queued incoming packet.
// aErrParam for an unknown id; aErrNotReady for a stopped link.
aErr aLink_Sync(aLinkRef id);

// The status (aLinkStatus); aLINK_STATUS_NO_STREAM for an unknown id.
int aLink_GetStatus(aLinkRef id);
// Waits up to timeoutMs while the link's status is still `status`, waking on
// the change itself, and returns the status then (`status` when the time ran
// out). aLINK_STATUS_NO_STREAM at once for an unknown id.
int aLink_AwaitStatusChange(aLinkRef id, int status, uint32_t timeoutMs);

// ---- Packets -----------------------------------------------------------------

// Sends a packet: when nothing is queued before it and the writer is not
// writing, it is written at once from the calling
// thread, sparing the hand-over to the writer, and the write's result is
// returned; otherwise a copy is queued for the writer. Order is kept either
// way. aErrParam for an unknown id or an invalid packet; aErrConnection
// unless the link's threads run; aErrOverrun when the outgoing queue
// overflowed (its oldest packet was dropped, this one is queued).
aErr aLink_PutPacket(aLinkRef id, const aPacket* packet);

// Sends count packets in order, as aLink_PutPacket would each, except that on
// a pooled link with nothing queued and the writer not writing they leave
// from the calling thread in as few stream writes as aLINK_POOL_BUFFER
// allows. Stops at the first packet that fails; aErrParam when any packet is
// invalid (nothing is sent then).
aErr aLink_PutPackets(aLinkRef id, const aPacket* const* packets, size_t count);

// Next incoming packet without waiting / waiting up to timeoutMs. The
// wait gives null for a link not in status 2, on time-out, and as soon as
// the link leaves status 2 during the wait; both give null for an unknown
// id. Packets queued before the link left status 2 can still be taken
// without waiting.
aPacket* aLink_GetPacket(aLinkRef id);
aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t timeoutMs);

// First incoming packet that predicate accepts, without waiting / waiting up
// to timeoutMs; other packets stay queued. Null as for aLink_GetPacket /
// aLink_AwaitPacket, and for a null predicate. The predicate runs with the
// FIFO's lock held and may be offered the same packet again in a later
// slice of a wait: it records what it sees only when it accepts.
aPacket* aLink_GetFirst(aLinkRef id, aPacketFifoFilter predicate, void* reference);
aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFifoFilter predicate, void* reference, uint32_t timeoutMs);

// Removes the incoming packets the predicate accepts; their number (0 for an
// unknown id or a null predicate).
size_t aLink_DrainPackets(aLinkRef id, aPacketFifoFilter predicate, void* reference);

// Incoming packets dropped because the incoming queue overflowed (the oldest
// go first); 0 for an unknown id.
uint64_t aLink_DroppedPackets(aLinkRef id);

// Installs (or with a null filter removes) the user packet filter, under the
// filter mutex. aErrParam for an unknown id.
aErr aLink_InstallUserPacketFilter(aLinkRef id, aLinkPacketFilter filter, void* reference);

// Pooled writes: the writer gathers queued packets into one stream write of
// at most aLINK_POOL_BUFFER bytes. aErrParam for an unknown id.
aErr aLink_EnablePooledPackets(aLinkRef id, bool pooled);

// Queues a Route request (address 0xAF, one data byte: value).
// aErrNotFound for an unknown id, aErrMemory when the packet can't be made,
// else as aLink_PutPacket without the status check.
aErr aLink_ForceRoute(aLinkRef id, uint8_t value);

// ---- Packet-debug log --------------------------------------------------------
//
// A ring (aPacketLog) recording sent (1) and received (2) packets and text
// notes (3) while it exists. Every access holds the link's log mutex.

// aErrParam above aLINK_PACKETLOG_MAX or for an unknown id; aErrBusy once the
// log exists; a size of 0 or less stores 0 (the default size then applies).
aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int32_t size);
// Creates the log (aLINK_PACKETLOG_DEFAULT bytes unless a size was set) and
// marks it enabled; an existing log is only marked enabled. aErrResource
// when it can't be made; aErrParam for an unknown id.
aErr aLink_PacketDebug_Enable(aLinkRef id);
// Clears the enabled mark (recording goes on while the log exists).
// aErrNotReady without a log.
aErr aLink_PacketDebug_Disable(aLinkRef id);
// Takes the oldest entry (aPacketLog_Get: *length is the capacity on entry).
// aErrNotReady without a log; aErrNotFound when it is empty.
aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* direction, size_t* length, uint8_t* buffer);
// As aLink_PacketDebug_Read, but an empty log is waited on up to timeoutMs,
// waking when an entry is added: aErrNotFound when none came in that time.
// Without a log (also when it goes meanwhile) aErrNotReady at once; aErrParam
// for an unknown id or a null argument.
aErr aLink_PacketDebug_Await(aLinkRef id, uint8_t* direction, size_t* length, uint8_t* buffer,
                             uint32_t timeoutMs);
// Appends an entry. aErrNotReady without a log.
aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t direction, size_t length, const uint8_t* bytes);

// ---- Introspection for tests and tools ----------------------------------------

// Use count of a registered link; 0 for an unknown id.
int aLink_UseCount(aLinkRef id);
// Number of registered links.
size_t aLink_Count();
