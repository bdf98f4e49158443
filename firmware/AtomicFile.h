// Whole-file replacement that never leaves a half-written file behind.
//
// The new contents go to a hidden temporary file in the target's own
// directory (".NAME.tmp-PID-N"), are flushed to disk, and are then renamed
// over the target. Readers see either the old file or the new one; when any
// step fails the temporary file is removed and the old file stays as it was.
// An existing target keeps its permission bits; a new one gets 0666 less the
// umask. Not for concurrent writers of one path: the last rename wins.
//
// Made for the local store, where another user or a stray tool may have
// planted links and special files: nothing is written through a symbolic
// link, neither the target's nor its directory's last component. The
// directory is opened once (O_NOFOLLOW) and every later step works relative
// to that descriptor, so a link swapped in half way is never followed.
//
// Temporary files that a killed writer left behind (".NAME.tmp-PID-N" whose
// PID no longer runs) are removed from the directory on the next replacement
// there. A reused PID keeps its leftovers until that process ends too.
#pragma once

#include <cstddef>
#include <string>

#include "ferrovane/aError.h"

// aErrNone on success. aErrParam for a null path or null data with a
// non-zero length. aErrPermission, before anything is created, when the
// target is a symbolic link or anything else but a regular file (FIFO,
// device node, socket), or its directory is a symbolic link. aErrNotFound
// when path names a directory or a file this process may not write, or the
// directory is missing or unwritable. aErrIO when writing, flushing or the
// rename fails. reason (when non-null) gets the cause for a message: "is a
// symbolic link", "is a FIFO", or the system's text ("Permission denied").
aErr ReplaceFileAtomically(const char* path, const void* data, size_t length, std::string* reason = nullptr);

// Test seam: lets a test fail one step of ReplaceFileAtomically as the
// system would. The hook gets the step and returns 0 to let it run, or an
// errno value to fail it with. Null (the default) injects nothing.
enum class AtomicFileStep { Create, Write, Sync, Rename };
using AtomicFileFaultHook = int (*)(AtomicFileStep step);
void AtomicFile_SetFaultHook(AtomicFileFaultHook hook);
