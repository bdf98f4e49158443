// POSIX mutexes, threads and time.
#include "ferrovane/aThread.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <new>
#include <thread>
#include <time.h>

namespace {

// Longest accepted name; the name array has one more byte for the terminating NUL.
constexpr size_t kMaxMutexName = 255;
constexpr uint32_t kMutexMark = 0x4D55;
// aThread_Yield sleeps for this many microseconds.
constexpr useconds_t kYieldMicroseconds = 5;
// Each nanosleep piece stays below one second so tv_nsec stays below 1000000000.
constexpr uint64_t kMaxSleepPieceMicroseconds = 999999;

// deadlock is the code returned for EDEADLK: aMutex_Lock passes aErrDuplicate, so a relock by the
// owning thread returns that code.
aErr mutexError(int rc, aErr deadlock)
{
    switch (rc) {
    case 0:
        return aErrNone;
    case EDEADLK:
        return deadlock;
    case EINVAL:
        return aErrParam;
    case EBUSY:
        return aErrBusy;
    case EPERM:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

} // namespace

struct aMutex {
    uint32_t mark;
    pthread_mutex_t mutex;
    std::atomic<std::thread::id> owner; // default id while unlocked
    char name[kMaxMutexName + 1];
};

struct aThread {
    pthread_t thread;
};

namespace {

bool validMutex(aMutexRef m)
{
    return m != nullptr && m->mark == kMutexMark;
}

} // namespace

aMutexRef aMutex_Create(const char* name)
{
    if (name == nullptr) {
        name = "";
    }
    // A name of exactly 255 characters is accepted; 256 is refused.
    if (strlen(name) > kMaxMutexName) {
        return nullptr;
    }
    auto* m = new (std::nothrow) aMutex;
    if (m == nullptr) {
        return nullptr;
    }
    // Error checking, so that relocking from the owner reports EDEADLK instead of hanging.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        return nullptr;
    }
    // The mark is set only after pthread_mutex_init succeeds, so a mutex that failed to initialize
    // never passes validMutex.
    m->mark = kMutexMark;
    // snprintf copies and NUL-terminates; the length check above means the name is never cut.
    snprintf(m->name, sizeof m->name, "%s", name);
    return m;
}

const char* aMutex_Identifier(aMutexRef mutex)
{
    return validMutex(mutex) ? mutex->name : nullptr;
}

aErr aMutex_Lock(aMutexRef mutex)
{
    if (!validMutex(mutex)) {
        return aErrParam;
    }
    aErr result = mutexError(pthread_mutex_lock(&mutex->mutex), aErrDuplicate);
    if (result == aErrNone) {
        // The owner is recorded only after the lock is held, so aMutex_Unlock can check that its
        // caller holds the mutex.
        mutex->owner = std::this_thread::get_id();
    }
    return result;
}

aErr aMutex_TryLock(aMutexRef mutex)
{
    if (!validMutex(mutex)) {
        return aErrParam;
    }
    // A mutex already held, even by the caller, makes trylock fail with EBUSY, so the result is
    // aErrBusy rather than a deadlock code.
    aErr result = mutexError(pthread_mutex_trylock(&mutex->mutex), aErrUnknown);
    if (result == aErrNone) {
        mutex->owner = std::this_thread::get_id();
    }
    return result;
}

aErr aMutex_Unlock(aMutexRef mutex)
{
    if (!validMutex(mutex)) {
        return aErrParam;
    }
    // Only the thread that locked the mutex may unlock it; any other caller gets aErrPermission
    // before pthread is asked.
    if (mutex->owner.load() != std::this_thread::get_id()) {
        return aErrPermission;
    }
    // Cleared before unlocking: once unlocked another thread may lock and store its own id, which
    // clearing afterwards would overwrite.
    mutex->owner = std::thread::id();
    aErr result = mutexError(pthread_mutex_unlock(&mutex->mutex), aErrUnknown);
    if (result != aErrNone) {
        // The unlock failed, so the mutex is still held by this thread and its id is put back.
        mutex->owner = std::this_thread::get_id();
    }
    return result;
}

aErr aMutex_Destroy(aMutexRef* mutex)
{
    if (mutex == nullptr || *mutex == nullptr) {
        return aErrParam;
    }
    aMutexRef m = *mutex;
    *mutex = nullptr;
    if (!validMutex(m)) {
        return aErrParam;
    }
    // Destroying a locked mutex is undefined for pthreads: find out first.
    // Held by another thread: that thread will still unlock it, so the
    // memory is left alone (leaked) rather than freed under it.
    if (m->owner.load() == std::this_thread::get_id()) {
        m->owner = std::thread::id();
        pthread_mutex_unlock(&m->mutex);
        pthread_mutex_destroy(&m->mutex);
        m->mark = 0;
        delete m;
        return aErrBusy;
    }
    // Trylock shows whether another thread holds the mutex; on success it is unlocked again so
    // that destroy sees it unlocked.
    int rc = pthread_mutex_trylock(&m->mutex);
    if (rc == EBUSY) {
        return aErrBusy;
    }
    if (rc == 0) {
        pthread_mutex_unlock(&m->mutex);
    }
    rc = pthread_mutex_destroy(&m->mutex);
    m->mark = 0;
    delete m;
    switch (rc) {
    case 0:
        return aErrNone;
    case EBUSY:
        return aErrBusy;
    case EINVAL:
        return aErrParam;
    case EAGAIN:
    case ENOMEM:
        return aErrResource;
    default:
        return aErrUnknown;
    }
}

aThreadRef aThread_Create(aThreadProc function, void* argument)
{
    if (function == nullptr) {
        return nullptr;
    }
    auto* t = new (std::nothrow) aThread;
    if (t == nullptr) {
        return nullptr;
    }
    if (pthread_create(&t->thread, nullptr, function, argument) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

int aThread_Destroy(aThreadRef* thread)
{
    if (thread == nullptr || *thread == nullptr) {
        return EINVAL;
    }
    aThreadRef t = *thread;
    *thread = nullptr;
    // Blocks until the thread function returns; its return value is discarded and pthread_join's
    // error code (0 on success) is returned.
    int rc = pthread_join(t->thread, nullptr);
    delete t;
    return rc;
}

void aThread_Yield()
{
    usleep(kYieldMicroseconds);
}

uint64_t aTime_GetMSTicks()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    // Wall-clock milliseconds since the epoch, so it moves when the system clock is set; 0 when
    // the time can't be read.
    return uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u;
}

uint64_t aTime_GetMonotonicMS()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    // Milliseconds from an unspecified starting point that setting the clock doesn't move; 0 when
    // the clock can't be read.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

aErr aTime_MSSleep(uint32_t ms)
{
    // Microseconds in 64 bits: the largest ms, 4294967295, gives about 4.3e12, far inside the
    // range.
    uint64_t remaining = uint64_t(ms) * 1000u;
    while (remaining > 0) {
        // 2500 ms is 2500000 microseconds, slept as pieces of 999999, 999999 and 500002.
        uint64_t piece = remaining > kMaxSleepPieceMicroseconds ? kMaxSleepPieceMicroseconds : remaining;
        struct timespec ts = {time_t(piece / 1000000u), long(piece % 1000000u) * 1000L};
        // On EINTR nanosleep stores the time left in ts, so the retry sleeps only the rest of the
        // piece; any other error gives up that piece.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        remaining -= piece;
    }
    // Always aErrNone, whatever nanosleep returned.
    return aErrNone;
}

int osMSSleep(uint32_t ms)
{
    // Wrapper returning 0 in every case.
    aTime_MSSleep(ms);
    return 0;
}
