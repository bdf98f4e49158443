// Files and directories: the one implementation for the library and the
// application (see docs/DEVELOPING.md for what the application adds).
//
// Every function returns an aErr (aErrNone on success) unless it says
// otherwise, never throws, and takes NUL-terminated paths. Handles are not
// thread-safe: one thread at a time per handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "ferrovane/aError.h"

#define aDIR_PATH_SEP "/"

// Paths longer than this are refused by the file operations.
constexpr size_t aFILE_MAX_PATH = 1024;

struct aFile;
typedef aFile* aFileRef;

enum aFileMode : unsigned {
    aFileModeRead = 0,    // existing file, "rb"
    aFileModeWrite = 1,   // create or truncate, "wb"
    aFileModeAppend = 2,  // open or create, read and append, "ab+"
    aFileModeUnknown = 3, // refused: no handle
};

// True when path names an existing entry that is not a directory.
// False for null or over-long paths.
bool aFile_Exists(const char* path);

// Opens path in mode. Returns null for a null, empty or over-long path,
// aFileModeUnknown, or a failed open. A mode above aFileModeUnknown is a
// programming error and aborts.
aFileRef aFile_Open(const char* path, aFileMode mode);

// Closes and frees the handle and sets *file to null (also when the handle
// was invalid). aErrParam for a null pointer or an invalid handle.
aErr aFile_Close(aFileRef* file);

// Owning handle for C++ callers: closes the file when it goes.
struct aFile_deleter {
    void operator()(aFile* file) const { aFile_Close(&file); }
};
using aFile_ptr = std::unique_ptr<aFile, aFile_deleter>;

// Reads up to length bytes; *count (if given) receives the number read.
// aErrEOF when length > 0 and nothing was read; a short read is aErrNone.
// aErrMode for a write-only handle.
aErr aFile_Read(aFileRef file, void* buffer, size_t length, size_t* count);

// Writes length bytes; *count (if given) receives the number written.
// aErrIO when length > 0 and nothing was written; aErrMode for a read-only handle.
aErr aFile_Write(aFileRef file, const void* buffer, size_t length, size_t* count);

// File size in bytes; the position is preserved. aErrParam for a null size,
// aErrIO when seeking fails (size 0).
aErr aFile_GetSize(aFileRef file, size_t* size);

// origin: 0 start, 1 current position, 2 end. aErrRange when the target is
// negative or beyond the end; aErrIO when positions can't be read or set.
aErr aFile_Seek(aFileRef file, long offset, int origin);

// Stores the current position when it is greater than 0 (a position of 0
// leaves *position untouched). aErrIO when it can't be read.
aErr aFile_GetPosition(aFileRef file, long* position);

// Reads one line (newline kept) into buffer of size bytes; *length is its
// length. *length = 0 and buffer[0] = NUL are set before any check.
// aErrEOF at end of file, aErrIO on a read error, aErrOverrun when the line
// filled the buffer without its newline (the rest stays for the next call).
aErr aFile_ReadLine(aFileRef file, char* buffer, size_t size, size_t* length);

// Formatted write; aErrIO when formatting or writing fails.
aErr aFile_Printf(aFileRef file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Makes the stream unbuffered; aErrMode for a read-only handle or failure.
aErr aFile_SetUnbuffered(aFileRef file);

// Removes a file. aErrParam (null), aErrFileNameLength (over-long),
// aErrNotFound, aErrPermission, else aErrIO.
aErr aFile_Delete(const char* path);

// ---- Directories -----------------------------------------------------------

// One entry handed to an aDirectory_List callback.
struct aDirectoryListData {
    char path[2048]; // directory and entry name joined (at most 2047 characters)
    uint32_t size;   // entry size in bytes, low 32 bits
    int32_t isDirectory;
};

// Return false to stop the listing.
typedef bool (*aDirectoryListProc)(const aDirectoryListData* data, void* context);

// True when path names an existing directory; false for null.
bool aDirectory_Exists(const char* path);

// Creates path and every missing ancestor with mode. aErrNone when it exists
// afterwards; aErrPermission when a component could not be created;
// aErrParam for a null path.
aErr aDirectory_Ensure(const char* path, unsigned mode);

// Calls callback for every entry ("." and ".." included) in system order,
// skipping entries whose status can't be read. aErrNotFound when the
// directory can't be opened.
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* context);

// Joins components with "/" into destination (size bytes), never doubling
// a separator at a joint. The list ends with a null pointer; at most 9
// components after first. aErrParam when destination is also one of the
// components or there are too many; aErrOverrun when the result does not fit
// (destination keeps what was joined so far).
aErr aDirectory_BuildPath(char* destination, size_t size, const char* first, ...);
aErr aDirectory_JoinPath(char* destination, size_t size, const char* first, const char* second);

// Removes an empty directory; aErrUnknown on failure.
aErr aDirectory_Delete(const char* path);

// Removes a directory and everything below it. aErrNotFound when it can't be
// opened; aErrUnknown when an entry or the directory can't be removed.
aErr aDirectory_DeleteTree(const char* path);

// Current working directory; aErrParam when it doesn't fit or can't be read.
aErr aDirectory_CWD(char* buffer, size_t size);

// Full path of the running program; aErrRead when it can't be read or the
// buffer is too small.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);

// The current user's home directory (user database, else $HOME), cut to fit
// and always NUL-terminated. Always aErrNone; an unknown home gives "".
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);

// ---- Owners of system handles ------------------------------------------------
//
// Descriptors and stdio streams the library (and its users) open are held by
// these, so that no path leaks them. Open descriptors with O_CLOEXEC (and
// stdio streams with "e" in the mode) so that no child program inherits them.

// One file descriptor; closed when the owner goes. Not copyable.
class aFileDescriptor {
public:
    aFileDescriptor() = default;
    // Takes fd (a negative value holds nothing).
    explicit aFileDescriptor(int fd) noexcept : fd_(fd) {}
    ~aFileDescriptor() { reset(); }
    aFileDescriptor(aFileDescriptor&& other) noexcept : fd_(other.release()) {}
    aFileDescriptor& operator=(aFileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    aFileDescriptor(const aFileDescriptor&) = delete;
    aFileDescriptor& operator=(const aFileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the owner then holds nothing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes fd. Returns what close
    // returned (0 when nothing was held), so a caller can report a failed close.
    int reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// A stdio stream; fclose runs when the owner goes.
struct aStdioFile_deleter {
    void operator()(FILE* stream) const { fclose(stream); }
};
using aStdioFile_ptr = std::unique_ptr<FILE, aStdioFile_deleter>;
