// A worker thread that calls a function with an open file again and again
// while it is enabled (the packet log's writer).
#pragma once

#include <cstdio>

#include "ferrovane/aError.h"

struct aLogger;
// Called on the logger's thread; it should block briefly (a bounded wait) so
// the thread never spins.
typedef void (*aLoggerProc)(FILE* file, int id);

// A disabled logger over path (opened for appending, unbuffered); null when
// the file can't be opened or memory runs out.
aLogger* aLogger_Create(int id, aLoggerProc callback, const char* path);
// Starts the thread: aErrNone (also when already enabled), aErrParam for an
// invalid logger, aErrResource when the thread can't start.
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread: aErrNone; aErrParam for an invalid logger;
// called from the logger's own thread it only clears the flag.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file, frees the logger and clears the pointer. A null
// or invalid logger gives aErrNone without effect.
aErr aLogger_Destroy(aLogger** logger);
