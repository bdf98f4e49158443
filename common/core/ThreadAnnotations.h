// Clang thread-safety annotations for the library's mutex-guarded state, and
// the annotated mutex they need (libstdc++'s std::mutex carries none). With
// clang, -Wthread-safety checks that guarded fields are touched only with
// their mutex held; with other compilers the macros expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define FV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FV_THREAD_ANNOTATION(x)
#endif

#define FV_CAPABILITY(x) FV_THREAD_ANNOTATION(capability(x))
#define FV_SCOPED_CAPABILITY FV_THREAD_ANNOTATION(scoped_lockable)
#define FV_GUARDED_BY(x) FV_THREAD_ANNOTATION(guarded_by(x))
#define FV_PT_GUARDED_BY(x) FV_THREAD_ANNOTATION(pt_guarded_by(x))
#define FV_REQUIRES(...) FV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FV_EXCLUDES(...) FV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FV_ACQUIRE(...) FV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FV_RELEASE(...) FV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FV_TRY_ACQUIRE(...) FV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FV_RETURN_CAPABILITY(x) FV_THREAD_ANNOTATION(lock_returned(x))
#define FV_NO_THREAD_SAFETY_ANALYSIS FV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fv {

// A std::mutex the analysis knows as a capability.
class FV_CAPABILITY("mutex") Mutex {
public:
    void lock() FV_ACQUIRE() { mutex_.lock(); }
    void unlock() FV_RELEASE() { mutex_.unlock(); }
    bool try_lock() FV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // The underlying mutex, for std::unique_lock and condition variables.
    std::mutex& native() FV_RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope. unique() serves condition-variable waits: the
// analysis treats the mutex as held across the wait, which is what the code
// after the wait may rely on.
class FV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) FV_ACQUIRE(mutex) : lock_(mutex.native()) {}
    // Takes over a Mutex the caller holds already (after its try_lock).
    MutexLock(Mutex& mutex, std::adopt_lock_t) FV_REQUIRES(mutex) : lock_(mutex.native(), std::adopt_lock) {}
    ~MutexLock() FV_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    std::unique_lock<std::mutex>& unique() { return lock_; }
    // Lets go for a while (to make something slow without the lock) and
    // takes the mutex again; the analysis follows both.
    void unlock() FV_RELEASE() { lock_.unlock(); }
    void lock() FV_ACQUIRE() { lock_.lock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace fv
