// Packet FIFOs: thread-safe queues of packets between a link's threads and
// the code that sends commands and awaits replies; and the packet log, a byte
// ring that records traffic.
//
// FIFOs are named by 64-bit identifiers (never pointers) from a process-wide
// registry: a stale or unknown identifier makes each function return its
// failure value (0, null, aErrParam or aErrNotFound as listed). The first
// FIFO gets identifier 1; 0 is never handed out.
//
// Threads: any number of threads may put, get, wait and drain concurrently.
// Each FIFO has its own mutex and condition variable; every put and the
// destruction wake all waiters. A FIFO found by an operation lives until that
// operation has finished, even when another thread destroys it meanwhile.
// The registry lock and a FIFO's lock are never held together.
//
// Ownership: Put stores its own copy (the caller keeps its packet). Every
// packet returned is the caller's, to release with aPacket_Destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ferrovane/aError.h"
#include "ferrovane/aPacket.h"

typedef uint64_t aPacketFifoId;

// At most this many packets are queued; a put beyond drops the oldest (see Put).
constexpr size_t aPACKETFIFO_CAPACITY = 1000;

// Predicate over a queued packet. Runs with the FIFO's mutex held: it must
// not call into the same FIFO. It may record what it sees behind reference.
typedef bool (*aPacketFifoFilter)(const aPacket* packet, void* reference);

// A new empty FIFO's identifier; 0 when it cannot be made.
aPacketFifoId aPacketFifo_Create();

// Unregisters the FIFO, destroys its queued packets, wakes every waiter (they
// return null) and sets *id to 0. aErrParam for a null id, aErrNotFound for
// an identifier that is not registered.
aErr aPacketFifo_Destroy(aPacketFifoId* id);

// Appends a copy of packet and wakes all waiters. A put that would make the
// queue hold more than aPACKETFIFO_CAPACITY packets drops the oldest one
// (only that one: the others, replies still awaited among them, stay) and
// returns aErrOverrun; the new packet is queued. aErrParam for an unknown
// id, an invalid packet or a failed copy.
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet);

// Removes and returns the head packet; null when empty or unknown. Never waits.
aPacket* aPacketFifo_Get(aPacketFifoId id);

// As Get, but waits up to timeoutMs (monotonic clock) for a packet; null on
// time-out, destruction or an unknown id. timeoutMs 0 never waits.
aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs);

// Removes and returns the first packet in queue order for which
// filter(packet, reference) is true; null when none does. Never waits.
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference);

// As GetFirst, but waits up to timeoutMs for a matching packet. Within one
// call the filter sees each packet at most once, however many other packets
// arrive or leave meanwhile; packets that do not match stay queued for other
// consumers. Wakes as soon as a put arrives. Null on time-out, destruction,
// an unknown id or a null filter.
aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference, uint32_t timeoutMs);

// Removes and destroys every packet for which the filter is true, keeping
// the others in order; returns how many went (0 for an unknown id or a null
// filter).
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilter filter, void* reference);

// Number of queued packets; 0 for an unknown id.
size_t aPacketFifo_GetLength(aPacketFifoId id);

// Number of threads blocked right now in Await or AwaitFirst on this FIFO;
// 0 for an unknown id. A counted thread is inside its wait, so a put or a
// destruction that follows reaches it. For tests and diagnostics.
size_t aPacketFifo_GetWaiterCount(aPacketFifoId id);

// ---- Packet log --------------------------------------------------------------
//
// A byte ring of a size fixed at creation holding entries of: direction byte,
// length byte, that many bytes. One byte of the ring always stays free. No
// lock of its own: its user serialises access.

enum aPacketLogDirection : uint8_t {
    aPACKETLOG_SENT = 1,
    aPACKETLOG_RECEIVED = 2,
    aPACKETLOG_NOTE = 3,
};

constexpr size_t aPACKETLOG_ENTRY_OVERHEAD = 2; // direction + length
constexpr size_t aPACKETLOG_MAX_ENTRY = 255;    // bytes in one entry (one length byte)

struct aPacketLog;

// A log with a ring of size bytes; null for size 0 or when memory runs out.
// It starts enabled.
aPacketLog* aPacketLog_Create(size_t size);

// Appends one entry. aErrOverrun when length + 2 is at least the ring's size
// or length is above aPACKETLOG_MAX_ENTRY (nothing changes); otherwise the
// oldest whole entries are dropped until it fits with one byte to spare.
// aErrParam for a null log, or null bytes with length > 0.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, size_t length, const uint8_t* bytes);

// Takes the oldest entry. On entry *length is the buffer's capacity; on
// return the entry's length. aErrNotFound when empty; aErrOverrun when the
// entry is longer than the capacity (it stays in the log); aErrParam for a
// null argument.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer);

// The enabled mark, kept for the log's user: recording does not look at it.
void aPacketLog_SetEnabled(aPacketLog* log, bool enabled);
bool aPacketLog_IsEnabled(const aPacketLog* log);

// Frees the log and sets *log to null. aErrParam for a null pointer.
aErr aPacketLog_Destroy(aPacketLog** log);

// Owning handle for C++ callers: destroys the log when it goes.
struct aPacketLog_deleter {
    void operator()(aPacketLog* log) const { aPacketLog_Destroy(&log); }
};
using aPacketLog_ptr = std::unique_ptr<aPacketLog, aPacketLog_deleter>;
