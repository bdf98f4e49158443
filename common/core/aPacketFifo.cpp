// Packet FIFOs with their registry, and the packet log ring.
#include "ferrovane/aPacketFifo.h"

#include "ThreadAnnotations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Serial numbers start at 1 so that "window - 1" (everything older than the
// head) is always a valid number.
constexpr uint64_t kFirstSerial = 1;

// A stored packet with the serial Put gave it; the serial lets AwaitFirst tell packets already
// offered to its filter from new ones.
struct SerialPacket {
    uint64_t serial;
    aPacket_ptr packet;
};

// One FIFO, owned through shared_ptr by the registry and by each call that looked it up, so a call
// still running keeps it alive after Destroy drops the registry's reference.
struct packetFifo {
    fv::Mutex mutex;
    std::condition_variable condition;
    std::deque<SerialPacket> queue FV_GUARDED_BY(mutex); // serials increase from head to tail
    size_t waiters FV_GUARDED_BY(mutex) = 0;             // threads inside waitLocked
    // Cleared by Destroy under the mutex; after that Put refuses and the waiting loops stop.
    std::atomic<bool> active{true};
    std::atomic<uint64_t> window{kFirstSerial}; // serial of the head, or the next serial when empty
    // Incremented by Put under the mutex and never reset; only the order of serials is compared,
    // so gaps do not matter.
    std::atomic<uint64_t> nextSerial{kFirstSerial};

    packetFifo() = default;
    packetFifo(const packetFifo&) = delete;
    packetFifo& operator=(const packetFifo&) = delete;
    // Only the last reference is left: nobody else can hold the mutex.
    ~packetFifo() FV_NO_THREAD_SAFETY_ANALYSIS { clearLocked(); }

    // Destroying the deque destroys each packet through its aPacket_ptr; window then equals the
    // serial the next Put will use.
    void clearLocked() FV_REQUIRES(mutex)
    {
        queue.clear();
        window = nextSerial.load();
    }

    // Must follow every change at the head of the queue, because AwaitFirst derives its starting
    // point from window.
    void updateWindowLocked() FV_REQUIRES(mutex) { window = queue.empty() ? nextSerial.load() : queue.front().serial; }

    // Ownership passes to the caller, who releases the packet with aPacket_Destroy; entry may sit
    // anywhere in the queue.
    aPacket* removeLocked(std::deque<SerialPacket>::iterator entry) FV_REQUIRES(mutex)
    {
        // The stored packet is already the copy made at put: hand it over.
        aPacket* packet = entry->packet.release();
        queue.erase(entry);
        updateWindowLocked();
        return packet;
    }

    // Blocks until a put, the destruction or the deadline (or a spurious
    // wake-up), counted in waiters meanwhile. The mutex is released only
    // inside the wait, so a thread seen in waiters is really waiting.
    void waitLocked(fv::MutexLock& lock, Clock::time_point deadline) FV_REQUIRES(mutex)
    {
        ++waiters;
        condition.wait_until(lock.unique(), deadline);
        --waiters;
    }
};

struct Registry {
    fv::Mutex mutex; // gpPacketFifoDictionaryMutex
    std::map<aPacketFifoId, std::shared_ptr<packetFifo>> fifos FV_GUARDED_BY(mutex); // gpPacketFifoDictionary
    std::atomic<aPacketFifoId> sequentialId{0};                 // gpSequentialId
};

// Never destroyed: FIFOs may still be used by threads while the process exits.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

// Hands back its own reference and releases the registry mutex before any FIFO mutex is taken, so
// the two locks never nest.
std::shared_ptr<packetFifo> lookup(aPacketFifoId id)
{
    Registry& r = registry();
    fv::MutexLock guard(r.mutex);
    auto found = r.fifos.find(id);
    return found == r.fifos.end() ? nullptr : found->second;
}

// A timeout of 0 gives a deadline of now: the waiting loops then look once and never block.
Clock::time_point deadlineAfter(uint32_t timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

aPacketFifoId aPacketFifo_Create()
{
    std::shared_ptr<packetFifo> fifo(new (std::nothrow) packetFifo);
    if (!fifo) {
        return 0;
    }
    Registry& r = registry();
    // Pre-incrementing from 0 makes the first id 1, which leaves 0 to mean failure; an id drawn
    // before a failed emplace is not reused.
    const aPacketFifoId id = ++r.sequentialId;
    try {
        fv::MutexLock guard(r.mutex);
        r.fifos.emplace(id, std::move(fifo));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return id;
}

// Unregisters first so no new look-up finds the FIFO, then empties and deactivates it under its
// own mutex and wakes every waiter; the last remaining reference destroys it.
aErr aPacketFifo_Destroy(aPacketFifoId* id)
{
    if (id == nullptr) {
        return aErrParam;
    }
    std::shared_ptr<packetFifo> fifo;
    {
        Registry& r = registry();
        fv::MutexLock guard(r.mutex);
        auto found = r.fifos.find(*id);
        if (found == r.fifos.end()) {
            return aErrNotFound;
        }
        fifo = std::move(found->second);
        r.fifos.erase(found);
    }
    *id = 0;
    {
        fv::MutexLock guard(fifo->mutex);
        fifo->clearLocked();
        fifo->active = false;
    }
    fifo->condition.notify_all();
    return aErrNone;
}

// Queues a copy, so the caller keeps its packet. An unknown id, a bad packet, a destroyed FIFO and
// each allocation failure all give aErrParam.
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || packet == nullptr || packet->check != aPACKET_CHECK) {
        return aErrParam;
    }
    bool overflowed = false;
    {
        fv::MutexLock guard(fifo->mutex);
        if (!fifo->active) {
            return aErrParam; // destroyed after the look-up
        }
        const uint64_t serial = fifo->nextSerial++;
        aPacket_ptr copy(aPacket_Copy(packet));
        if (!copy) {
            return aErrParam;
        }
        try {
            fifo->queue.push_back(SerialPacket{serial, std::move(copy)});
        } catch (const std::bad_alloc&) {
            return aErrParam;
        }
        // Example: at capacity, the new packet is stored and the oldest is dropped, so the length
        // stays at capacity and the call returns aErrOverrun.
        if (fifo->queue.size() > aPACKETFIFO_CAPACITY) {
            // Full: the oldest packet goes, never the ones behind it.
            fifo->queue.pop_front();
            overflowed = true;
        }
        fifo->updateWindowLocked();
    }
    // Every waiter is woken, because each AwaitFirst caller has its own filter and must see the
    // new packet.
    fifo->condition.notify_all();
    return overflowed ? aErrOverrun : aErrNone;
}

aPacket* aPacketFifo_Get(aPacketFifoId id)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo) {
        return nullptr;
    }
    fv::MutexLock guard(fifo->mutex);
    return fifo->queue.empty() ? nullptr : fifo->removeLocked(fifo->queue.begin());
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo) {
        return nullptr;
    }
    const auto deadline = deadlineAfter(timeoutMs);
    fv::MutexLock lock(fifo->mutex);
    // Leaves on a packet, on destruction (which has emptied the queue, so null follows) or at the
    // deadline; the loop absorbs spurious wake-ups.
    while (fifo->queue.empty() && fifo->active && Clock::now() < deadline) {
        fifo->waitLocked(lock, deadline);
    }
    return fifo->queue.empty() ? nullptr : fifo->removeLocked(fifo->queue.begin());
}

// Removes the oldest packet the filter accepts; the filter runs with the FIFO mutex held, from the
// head on until one matches.
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || filter == nullptr) {
        return nullptr;
    }
    fv::MutexLock guard(fifo->mutex);
    for (auto entry = fifo->queue.begin(); entry != fifo->queue.end(); ++entry) {
        if (filter(entry->packet.get(), reference)) {
            return fifo->removeLocked(entry);
        }
    }
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilter filter, void* reference, uint32_t timeoutMs)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || filter == nullptr) {
        return nullptr;
    }
    const auto deadline = deadlineAfter(timeoutMs);
    fv::MutexLock lock(fifo->mutex);
    // Everything up to lastExamined has been offered to the filter already.
    uint64_t lastExamined = fifo->window - 1;
    for (;;) {
        for (auto entry = fifo->queue.begin(); entry != fifo->queue.end(); ++entry) {
            if (entry->serial <= lastExamined) {
                continue;
            }
            if (filter(entry->packet.get(), reference)) {
                return fifo->removeLocked(entry);
            }
            lastExamined = entry->serial;
        }
        // Checked after the walk, so a packet queued before the deadline still gets offered; after
        // Destroy the queue is empty.
        if (!fifo->active || Clock::now() >= deadline) {
            return nullptr;
        }
        // Wakes on every put (and on destruction); the walk above then offers
        // only the packets that are new. Waking after the deadline leads to
        // one final walk.
        fifo->waitLocked(lock, deadline);
    }
}

// Removes and destroys each packet the filter accepts and keeps the rest in order; remove_if
// applies the filter exactly once per packet, so removed is exact.
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilter filter, void* reference)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo || filter == nullptr) {
        return 0;
    }
    fv::MutexLock guard(fifo->mutex);
    size_t removed = 0;
    auto kept = std::remove_if(fifo->queue.begin(), fifo->queue.end(), [&](SerialPacket& entry) {
        if (!filter(entry.packet.get(), reference)) {
            return false;
        }
        removed++;
        return true;
    });
    fifo->queue.erase(kept, fifo->queue.end());
    fifo->updateWindowLocked();
    return removed;
}

size_t aPacketFifo_GetLength(aPacketFifoId id)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo) {
        return 0;
    }
    fv::MutexLock guard(fifo->mutex);
    return fifo->queue.size();
}

// Counts threads blocked in Await or AwaitFirst at this moment; a thread between a wake-up and its
// next wait is not counted.
size_t aPacketFifo_GetWaiterCount(aPacketFifoId id)
{
    std::shared_ptr<packetFifo> fifo = lookup(id);
    if (!fifo) {
        return 0;
    }
    fv::MutexLock guard(fifo->mutex);
    return fifo->waiters;
}

// ---- Packet log --------------------------------------------------------------

struct aPacketLog {
    // Entries lie oldest first: a direction byte, a length byte, then the data, wrapping at size.
    uint8_t* ring;
    size_t size;
    size_t start; // oldest entry
    // One byte always stays free (spare is size - 1 - used), so a full ring never has start ==
    // end.
    size_t end;   // next free byte; start == end: empty
    bool enabled;
};

namespace {

size_t used(const aPacketLog* log)
{
    // Example: size 10, start 7 and end 3 give (3 + 10 - 7) % 10 = 6 bytes in use.
    return (log->end + log->size - log->start) % log->size;
}

size_t spare(const aPacketLog* log)
{
    return log->size - 1 - used(log);
}

uint8_t at(const aPacketLog* log, size_t offset)
{
    return log->ring[(log->start + offset) % log->size];
}

// Reads the oldest entry's length byte and moves start past its header and data; the ring must not
// be empty.
void dropOldest(aPacketLog* log)
{
    const size_t length = at(log, 1);
    log->start = (log->start + aPACKETLOG_ENTRY_OVERHEAD + length) % log->size;
}

void append(aPacketLog* log, uint8_t byte)
{
    log->ring[log->end] = byte;
    log->end = (log->end + 1) % log->size;
}

} // namespace

aPacketLog* aPacketLog_Create(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    auto* log = new (std::nothrow) aPacketLog{};
    if (log == nullptr) {
        return nullptr;
    }
    log->ring = static_cast<uint8_t*>(malloc(size));
    if (log->ring == nullptr) {
        delete log;
        return nullptr;
    }
    log->size = size;
    log->enabled = true;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, size_t length, const uint8_t* bytes)
{
    if (log == nullptr || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    // An entry with length + overhead >= size can't fit even into an empty ring of size - 1 usable
    // bytes; refusing it lets the loop below always end.
    if (length > aPACKETLOG_MAX_ENTRY || length + aPACKETLOG_ENTRY_OVERHEAD >= log->size) {
        return aErrOverrun;
    }
    while (spare(log) < length + aPACKETLOG_ENTRY_OVERHEAD) {
        dropOldest(log);
    }
    append(log, direction);
    append(log, static_cast<uint8_t>(length));
    for (size_t i = 0; i < length; i++) {
        append(log, bytes[i]);
    }
    return aErrNone;
}

// *length carries the capacity in and the entry length out. Example: capacity 4 with a 10-byte
// entry sets *length to 10 and returns aErrOverrun, and the entry stays in the ring.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer)
{
    if (log == nullptr || direction == nullptr || length == nullptr || buffer == nullptr) {
        return aErrParam;
    }
    if (log->start == log->end) {
        return aErrNotFound;
    }
    const size_t entryLength = at(log, 1);
    const size_t capacity = *length;
    *length = entryLength;
    if (entryLength > capacity) {
        return aErrOverrun;
    }
    *direction = at(log, 0);
    for (size_t i = 0; i < entryLength; i++) {
        buffer[i] = at(log, aPACKETLOG_ENTRY_OVERHEAD + i);
    }
    dropOldest(log);
    return aErrNone;
}

void aPacketLog_SetEnabled(aPacketLog* log, bool enabled)
{
    if (log != nullptr) {
        log->enabled = enabled;
    }
}

bool aPacketLog_IsEnabled(const aPacketLog* log)
{
    return log != nullptr && log->enabled;
}

// A null *log gives aErrNone; only a null log pointer is refused.
aErr aPacketLog_Destroy(aPacketLog** log)
{
    if (log == nullptr) {
        return aErrParam;
    }
    if (*log != nullptr) {
        free((*log)->ring);
        delete *log;
        *log = nullptr;
    }
    return aErrNone;
}
