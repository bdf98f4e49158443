// The process-wide link registry: entries with use counts, newest first.
// Look-up with a new use, and the last release with the unlink, are single
// locked steps, so a link being torn down can never be found again.
#include "aLink_internal.h"

#include <chrono>
#include <list>

namespace ferrovane::link {
namespace {

// One registered link. The id is the key every look-up compares. The use count starts at 1 in
// Register and stops at INT16_MAX. referenced and server are handed out by ReleaseAndUnlink when
// the last use goes.
struct Entry {
    aLinkRef id = 0;
    aLinkRef referenced = 0;
    Identity identity;
    int16_t useCount = 0;
    std::shared_ptr<SharingServer> server;
    std::shared_ptr<LinkRecord> link;
};

// One mutex guards both the list and the id counter. Any look-up, count change or unlink is
// therefore a single step against every other call in this file.
struct Registry {
    fv::Mutex lock; // "aLink_Managed"
    // Newest first: Register pushes to the front, so FindAndAddRef, scanning from the front,
    // matches the most recently registered link with a given identity.
    std::list<Entry> entries FV_GUARDED_BY(lock);
    aLinkRef lastId FV_GUARDED_BY(lock) = 0;
};

// Never destroyed: links a program leaves open at exit keep running until
// the process ends instead of being torn down behind their threads.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// The caller must hold r.lock. The returned pointer points into the list, so it may only be used
// while that lock stays held; ReleaseAndUnlink can erase the entry as soon as it is released.
Entry* findLocked(Registry& r, aLinkRef id) FV_REQUIRES(r.lock)
{
    for (Entry& entry : r.entries) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

// Atomic function pointers, so SetSharingHooks may swap the hooks while other threads load them
// without the registry lock. The two stores are separate, so a reader between them can see a new
// server factory with the old client factory.
std::atomic<SharingServerFactory> gServerFactory{MakeZmqSharingServer};
std::atomic<ClientStreamFactory> gClientFactory{aStream_CreateClient};

} // namespace

// The status is swapped under stateMutex, and leftRunning counts only exits from running: 2→4 adds
// one, while 4→2 and 2→2 add nothing. Waiters are notified after the mutex is released.
void LinkRecord::setStatus(int value)
{
    {
        fv::MutexLock guard(stateMutex);
        if (status.exchange(value) == aLINK_STATUS_RUNNING && value != aLINK_STATUS_RUNNING) {
            leftRunning.fetch_add(1);
        }
    }
    stateChanged.notify_all();
}

// Steady clock: monotonic and unaffected by wall-clock changes. Its epoch is arbitrary, so only
// differences between two results mean anything.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetSharingHooks(SharingServerFactory server, ClientStreamFactory client)
{
    gServerFactory.store(server);
    gClientFactory.store(client);
}

SharingServerFactory GetSharingServerFactory()
{
    return gServerFactory.load();
}

ClientStreamFactory GetClientStreamFactory()
{
    return gClientFactory.load();
}

// Pre-increment under the lock, so the first id is 1 and two threads never get the same number.
// Find treats 0 as no link.
aLinkRef NewId()
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    return ++r.lastId;
}

// The entry is built outside the lock, and only the push takes it. The creator is counted as its
// first user.
void Register(const Identity& identity, std::shared_ptr<LinkRecord> link)
{
    Registry& r = registry();
    Entry entry;
    entry.id = link->id;
    entry.identity = identity;
    entry.useCount = 1;
    entry.link = std::move(link);
    fv::MutexLock guard(r.lock);
    r.entries.push_front(std::move(entry));
}

// A copy of the shared pointer is returned, so the record stays alive after the lock is released
// even if its entry is unlinked at once.
std::shared_ptr<LinkRecord> Find(aLinkRef id)
{
    if (id == 0) {
        return nullptr;
    }
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    return entry != nullptr ? entry->link : nullptr;
}

bool FindIdentity(aLinkRef id, Identity* identity)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    if (entry == nullptr) {
        return false;
    }
    *identity = entry->identity;
    return true;
}

// Matches on type and the first identity word only. Both refusals (a shared link when refuseShared
// is set, or a full count) return Shared and leave the count and *id untouched. Only Found writes
// *id.
Reuse FindAndAddRef(uint32_t type, uint32_t ident0, bool refuseShared, aLinkRef* id)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    for (Entry& entry : r.entries) {
        if (entry.identity.type == type && entry.identity.ident[0] == ident0) {
            if (refuseShared && entry.server) {
                return Reuse::Shared;
            }
            if (entry.useCount == INT16_MAX) {
                return Reuse::Shared; // no more users can be counted
            }
            entry.useCount++;
            *id = entry.id;
            return Reuse::Found;
        }
    }
    return Reuse::NotFound;
}

// False both for an unknown id and for a count already at INT16_MAX; the two cases can't be told
// apart.
bool AddRef(aLinkRef id)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    if (entry == nullptr || entry->useCount == INT16_MAX) {
        return false;
    }
    entry->useCount++;
    return true;
}

// known is set for any matching entry. Example: count 2 gives 1, returning known with null
// pointers. Count 1 gives 0, moving out the link, server and referenced id and erasing the entry
// under the same lock, so no FindAndAddRef can find it afterwards. The caller tears down what is
// returned, outside the lock.
Released ReleaseAndUnlink(aLinkRef id)
{
    Released out;
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (it->id != id) {
            continue;
        }
        out.known = true;
        if (--it->useCount > 0) {
            return out;
        }
        out.link = std::move(it->link);
        out.server = std::move(it->server);
        out.referenced = it->referenced;
        r.entries.erase(it);
        return out;
    }
    return out;
}

// Replaces any server already attached; there is no check for one.
bool AttachServer(aLinkRef id, std::shared_ptr<SharingServer> server)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    if (entry == nullptr) {
        return false;
    }
    entry->server = std::move(server);
    return true;
}

// Moves the server out and leaves the entry with none; null for an unknown id.
std::shared_ptr<SharingServer> DetachServer(aLinkRef id)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    return entry != nullptr ? std::move(entry->server) : nullptr;
}

// An unknown id is ignored silently.
void SetReferenced(aLinkRef id, aLinkRef referenced)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    if (entry != nullptr) {
        entry->referenced = referenced;
    }
}

int UseCount(aLinkRef id)
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    Entry* entry = findLocked(r, id);
    return entry != nullptr ? entry->useCount : 0;
}

size_t Count()
{
    Registry& r = registry();
    fv::MutexLock guard(r.lock);
    return r.entries.size();
}

} // namespace ferrovane::link
