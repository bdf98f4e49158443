// Mutexes, threads and time: the one millisecond clock and sleep for the
// library and the application (aTime_GetMSTicks for durations and time-outs,
// aTime_MSSleep for pauses).
#pragma once

#include <cstdint>

#include "ferrovane/aError.h"

struct aMutex;
typedef aMutex* aMutexRef;

struct aThread;
typedef aThread* aThreadRef;

// A non-recursive mutex with a name of at most 255 characters (null gives "").
// Returns null when the name is longer, memory runs out or init fails.
aMutexRef aMutex_Create(const char* name);
// The stored name; null for a null handle.
const char* aMutex_Identifier(aMutexRef mutex);
// Blocks until owned. aErrParam (null/invalid), aErrDuplicate when the caller
// already owns it, else aErrUnknown.
aErr aMutex_Lock(aMutexRef mutex);
// Never blocks. aErrBusy when held; aErrParam (null/invalid), else aErrUnknown.
aErr aMutex_TryLock(aMutexRef mutex);
// aErrPermission when the caller is not the owner; aErrParam, aErrUnknown.
aErr aMutex_Unlock(aMutexRef mutex);
// Destroys, frees and nulls *mutex whatever the outcome. aErrParam for a null
// handle, aErrBusy when it was locked, aErrResource, aErrUnknown.
aErr aMutex_Destroy(aMutexRef* mutex);

typedef void* (*aThreadProc)(void* argument);

// Starts a joinable thread at once; null when it can't be started.
aThreadRef aThread_Create(aThreadProc function, void* argument);
// Joins the thread, frees and nulls *thread. Returns the join result
// (0 on success); EINVAL for a null handle.
int aThread_Destroy(aThreadRef* thread);
// Sleeps 5 microseconds.
void aThread_Yield();

// Wall-clock milliseconds since the Unix epoch; 0 when the clock can't be
// read. Use for durations by subtraction.
uint64_t aTime_GetMSTicks();
// Milliseconds of the monotonic clock (CLOCK_MONOTONIC): never jumps with
// the wall clock, so time-outs and durations measured with it stay right
// when the time of day is set. Only differences mean anything.
uint64_t aTime_GetMonotonicMS();
// Sleeps ms milliseconds; always aErrNone.
aErr aTime_MSSleep(uint32_t ms);
int osMSSleep(uint32_t ms);
