// Whole-file replacement that never leaves a half-written file behind.
//
// The new contents go to a hidden temporary file in the target's own
// directory (".NAME.tmp-PID-N"), are flushed to disk, and are then renamed
// over the target. Readers see either the old file or the new one; when any
// step fails the temporary file is removed and the old file stays as it was.
// An existing target keeps its permission bits; a new one gets 0666 less the
// umask. A symbolic link is written through: the file it names is replaced
// and the link stays. Not for concurrent writers of one path: the last
// rename wins.
#pragma once

#include <cstddef>

#include "ferrovane/aError.h"

// aErrNone on success. aErrParam for a null path or null data with a
// non-zero length; aErrNotFound when path names a directory (errno EISDIR)
// or a file this process may not write, a symbolic link that names nothing
// or loops, or when the temporary file can't be created (missing or
// unwritable directory); aErrIO when writing, flushing or the rename fails.
aErr ReplaceFileAtomically(const char* path, const void* data, size_t length);

// Test seam: lets a test fail one step of ReplaceFileAtomically as the
// system would. The hook gets the step and returns 0 to let it run, or an
// errno value to fail it with. Null (the default) injects nothing.
enum class AtomicFileStep { Create, Write, Sync, Rename };
using AtomicFileFaultHook = int (*)(AtomicFileStep step);
void AtomicFile_SetFaultHook(AtomicFileFaultHook hook);
