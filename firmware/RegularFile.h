// Opening and reading files that must be plain regular files: a FIFO, a
// device node or a directory is refused without ever blocking on it, and a
// symbolic link is refused too where the caller asks for that.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ferrovane/aFile.h"

enum class Links { Follow, Refuse };

// Opens path for reading: O_NONBLOCK (so a FIFO without a writer does not
// hang the open), fstat of the opened descriptor, anything but a regular
// file refused, then O_NONBLOCK cleared. With Links::Refuse a symbolic link
// as the last path component is refused (O_NOFOLLOW). O_CLOEXEC always.
// On failure the result is invalid and reason (when non-null) says why, as
// "is a FIFO, not a regular file" or the system's text ("Permission denied").
aFileDescriptor OpenRegularFile(const char* path, Links links, std::string* reason);

// The whole file through OpenRegularFile. False (reason set) when it can't be
// opened, is larger than maxSize ("holds more than the N bytes allowed") or a read fails.
bool ReadRegularFile(const char* path, Links links, size_t maxSize, std::vector<unsigned char>& out,
                     std::string* reason);

// Why an entry of kind mode (st_mode) is not a regular file, for messages:
// "is a symbolic link", "is a FIFO", "is a directory", "is a device node",
// "is a socket"; "" for a regular file.
const char* NonRegularKind(unsigned mode);

// What path is, without following a link, for messages: "a symbolic link",
// "a FIFO", "a directory", "a device node", "a socket", "a regular file";
// "missing" when lstat fails.
const char* EntryKindNoun(const char* path);
