// POSIX files and directories.
#include "ferrovane/aFile.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

// Every live aFile carries this mark; validFile accepts only handles with it, and aFile_Close
// zeroes it before freeing.
constexpr uint32_t kFileMark = 0xFEED;
constexpr size_t kMaxJoinedComponents = 9;
// Each entry path in aDirectory_DeleteTree must fit in this many bytes; a longer one stops the
// deletion with aErrUnknown.
constexpr size_t kTreePathSize = 2048;

} // namespace

// mode decides which calls are allowed. Append counts as both readable and writable because it is
// opened with "ab+".
struct aFile {
    uint32_t mark;
    aFileMode mode;
    FILE* stream;
};

namespace {

bool validFile(aFileRef file)
{
    return file != nullptr && file->mark == kFileMark;
}

bool readable(aFileRef file)
{
    return file->mode == aFileModeRead || file->mode == aFileModeAppend;
}

bool writable(aFileRef file)
{
    return file->mode == aFileModeWrite || file->mode == aFileModeAppend;
}

// Refuses a null pointer, an empty string and anything longer than aFILE_MAX_PATH.
bool pathUsable(const char* path)
{
    return path != nullptr && path[0] != '\0' && strlen(path) <= aFILE_MAX_PATH;
}

// stat follows symbolic links, so a link to a directory counts as a directory.
bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory stream (opendir sets close-on-exec on its descriptor).
struct DirectoryCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirectoryPtr = std::unique_ptr<DIR, DirectoryCloser>;

// EEXIST counts as success even when the name is a plain file; aDirectory_Ensure checks
// afterwards.
bool makeDirectory(const char* path, unsigned mode)
{
    return mkdir(path, mode_t(mode)) == 0 || errno == EEXIST;
}

} // namespace

// True only for something that stat reaches and that is not a directory; an empty or missing path
// gives false.
bool aFile_Exists(const char* path)
{
    if (path == nullptr || strlen(path) > aFILE_MAX_PATH) {
        return false;
    }
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Read maps to "rb" and Write truncates with "wb". Append uses "ab+", so reads are possible and
// every write goes to the end. The stream moves into the handle only after the allocation
// succeeded.
aFileRef aFile_Open(const char* path, aFileMode mode)
{
    assert(mode <= aFileModeUnknown && "aFile_Open: impossible open mode");
    if (!pathUsable(path) || mode == aFileModeUnknown) {
        return nullptr;
    }
    // "e": close-on-exec, so that no child program inherits the file.
    const char* how = mode == aFileModeRead ? "rbe" : mode == aFileModeWrite ? "wbe" : "ab+e";
    aStdioFile_ptr stream(fopen(path, how));
    if (!stream) {
        return nullptr;
    }
    auto* file = static_cast<aFile*>(malloc(sizeof(aFile)));
    if (file == nullptr) {
        return nullptr;
    }
    *file = aFile{kFileMark, mode, stream.release()};
    return file;
}

// *file is cleared before validation, so the caller's handle is null even on aErrParam. A failing
// fclose still frees the handle and returns aErrIO.
aErr aFile_Close(aFileRef* file)
{
    if (file == nullptr) {
        return aErrParam;
    }
    aFileRef f = *file;
    *file = nullptr;
    if (!validFile(f)) {
        return aErrParam;
    }
    aErr result = fclose(f->stream) == 0 ? aErrNone : aErrIO;
    f->mark = 0;
    free(f);
    return result;
}

// A zero length reads nothing and succeeds. A short read succeeds with the smaller count. Example:
// 100 bytes asked, 40 left gives count 40 and aErrNone; the next call gives count 0 and aErrEOF.
aErr aFile_Read(aFileRef file, void* buffer, size_t length, size_t* count)
{
    if (count != nullptr) {
        *count = 0;
    }
    if (!validFile(file) || (buffer == nullptr && length > 0)) {
        return aErrParam;
    }
    if (!readable(file)) {
        return aErrMode;
    }
    size_t n = length > 0 ? fread(buffer, 1, length, file->stream) : 0;
    if (count != nullptr) {
        *count = n;
    }
    return (length > 0 && n == 0) ? aErrEOF : aErrNone;
}

// Only a write of nothing at all is aErrIO. A partial write returns aErrNone with the smaller
// count.
aErr aFile_Write(aFileRef file, const void* buffer, size_t length, size_t* count)
{
    if (count != nullptr) {
        *count = 0;
    }
    if (!validFile(file) || (buffer == nullptr && length > 0)) {
        return aErrParam;
    }
    if (!writable(file)) {
        return aErrMode;
    }
    size_t n = length > 0 ? fwrite(buffer, 1, length, file->stream) : 0;
    if (count != nullptr) {
        *count = n;
    }
    return (length > 0 && n == 0) ? aErrIO : aErrNone;
}

// Seeks to the end to read its offset, then back to where it was, so the position is unchanged on
// success. *size stays 0 on failure.
aErr aFile_GetSize(aFileRef file, size_t* size)
{
    if (!validFile(file) || size == nullptr) {
        return aErrParam;
    }
    *size = 0;
    long here = ftell(file->stream);
    if (here < 0 || fseek(file->stream, 0, SEEK_END) != 0) {
        return aErrIO;
    }
    long end = ftell(file->stream);
    if (fseek(file->stream, here, SEEK_SET) != 0 || end < 0) {
        return aErrIO;
    }
    *size = size_t(end);
    return aErrNone;
}

// Origin 0 is the start, 1 the current position and 2 the end. The target must lie within [0,
// size]. Example: size 10 at position 4 with origin 1: offset 7 gives 11, aErrRange; offset -4
// gives 0, accepted.
aErr aFile_Seek(aFileRef file, long offset, int origin)
{
    if (!validFile(file) || origin < 0 || origin > 2) {
        return aErrParam;
    }
    size_t size = 0;
    long here = ftell(file->stream);
    if (here < 0 || aFile_GetSize(file, &size) != aErrNone) {
        return aErrIO;
    }
    long base = origin == 0 ? 0 : origin == 1 ? here : long(size);
    long target = base + offset;
    if (target < 0 || size_t(target) > size) {
        return aErrRange;
    }
    return fseek(file->stream, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetPosition(aFileRef file, long* position)
{
    if (!validFile(file) || position == nullptr) {
        return aErrParam;
    }
    long here = ftell(file->stream);
    if (here < 0) {
        return aErrIO;
    }
    if (here > 0) {
        *position = here;
    }
    return aErrNone;
}

// At least two bytes are needed: one character and the terminator. fgets keeps the newline.
// Example: size 5 and the line "abcdefg\n" give "abcd", length 4 and aErrOverrun; the rest is read
// by the next call.
aErr aFile_ReadLine(aFileRef file, char* buffer, size_t size, size_t* length)
{
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    if (!validFile(file) || buffer == nullptr || length == nullptr || size < 2) {
        return aErrParam;
    }
    if (!readable(file)) {
        return aErrMode;
    }
    // fgets takes an int count: stay within it.
    int capacity = size > size_t(INT32_MAX) ? INT32_MAX : int(size);
    if (fgets(buffer, capacity, file->stream) == nullptr) {
        buffer[0] = '\0';
        return feof(file->stream) ? aErrEOF : aErrIO;
    }
    *length = strlen(buffer);
    if (*length == size_t(capacity) - 1 && buffer[*length - 1] != '\n') {
        return aErrOverrun;
    }
    return aErrNone;
}

// Success means only that vfprintf returned no negative count.
aErr aFile_Printf(aFileRef file, const char* format, ...)
{
    if (!validFile(file) || format == nullptr) {
        return aErrParam;
    }
    if (!writable(file)) {
        return aErrMode;
    }
    va_list args;
    va_start(args, format);
    int n = vfprintf(file->stream, format, args);
    va_end(args);
    return n < 0 ? aErrIO : aErrNone;
}

// The C standard defines setvbuf only before any other operation on the stream, so this belongs
// right after aFile_Open. A read-only file gets aErrMode, the same as a setvbuf failure.
aErr aFile_SetUnbuffered(aFileRef file)
{
    if (!validFile(file)) {
        return aErrParam;
    }
    if (!writable(file) || setvbuf(file->stream, nullptr, _IONBF, 0) != 0) {
        return aErrMode;
    }
    return aErrNone;
}

// errno is mapped: a missing name gives aErrNotFound, EACCES or EPERM give aErrPermission, and
// everything else gives aErrIO.
aErr aFile_Delete(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    if (strlen(path) > aFILE_MAX_PATH) {
        return aErrFileNameLength;
    }
    if (unlink(path) == 0) {
        return aErrNone;
    }
    switch (errno) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}

// Takes the new descriptor first, then closes the old one if it was valid (not negative). Returns
// close's result, or 0 when none was held.
int aFileDescriptor::reset(int fd) noexcept
{
    const int old = std::exchange(fd_, fd);
    return old >= 0 ? close(old) : 0;
}

// ---- Directories -----------------------------------------------------------

bool aDirectory_Exists(const char* path)
{
    return path != nullptr && isDirectory(path);
}

// Example with "/a/b/c" where only "/a" exists: the search cuts back to "/a" and sets start to 2.
// The loop makes "/a/b", and the final step makes "/a/b/c". Any mkdir failure is reported as
// aErrPermission.
aErr aDirectory_Ensure(const char* path, unsigned mode)
{
    if (path == nullptr) {
        return aErrParam;
    }
    if (isDirectory(path)) {
        return aErrNone;
    }
    std::string work(path);
    const char sep = aDIR_PATH_SEP[0];

    // Find the longest existing directory prefix, cutting back one separator at a time.
    size_t start = 0;
    for (size_t cut = work.rfind(sep); cut != std::string::npos && cut > 0; cut = work.rfind(sep, cut - 1)) {
        if (isDirectory(work.substr(0, cut).c_str())) {
            start = cut;
            break;
        }
    }

    // Create every missing prefix after it, in order.
    aErr result = aErrNone;
    // Starts one past the existing prefix's separator, so that prefix is not tested again. With no
    // existing prefix, start is 0 and a relative first component such as "x" in "x/y" is still
    // made.
    for (size_t pos = work.find(sep, start + 1); pos != std::string::npos; pos = work.find(sep, pos + 1)) {
        if (pos == 0 || work[pos - 1] == sep) {
            continue; // the root, or an empty component
        }
        std::string prefix = work.substr(0, pos);
        if (!isDirectory(prefix.c_str()) && !makeDirectory(prefix.c_str(), mode)) {
            result = aErrPermission;
            break;
        }
    }
    // The loop only makes prefixes that end before a separator, so the last component is made
    // here.
    if (result == aErrNone && !isDirectory(path) && !makeDirectory(path, mode)) {
        result = aErrPermission;
    }
    // mkdir succeeds with EEXIST on a plain file of that name: check what stands there.
    if (result == aErrNone && !isDirectory(path)) {
        result = aErrPermission;
    }
    return result;
}

// Every entry is reported, "." and ".." included. Entries whose joined path doesn't fit or that
// stat can't reach are skipped silently. data is reused for each call, so the callback must copy
// what it keeps. Stopping early still returns aErrNone. Any opendir failure gives aErrNotFound.
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* context)
{
    if (path == nullptr || callback == nullptr) {
        return aErrParam;
    }
    DirectoryPtr dir(opendir(path));
    if (!dir) {
        return aErrNotFound;
    }
    aDirectoryListData data;
    while (const dirent* entry = readdir(dir.get())) {
        if (aDirectory_JoinPath(data.path, sizeof data.path, path, entry->d_name) != aErrNone) {
            continue;
        }
        struct stat st;
        if (stat(data.path, &st) != 0) {
            continue;
        }
        data.size = uint32_t(st.st_size);
        data.isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
        if (!callback(&data, context)) {
            break;
        }
    }
    return aErrNone;
}

namespace {

// Aliasing is checked by pointer equality only. first must leave room for at least one more byte.
// At each joint a separator is added when neither side has one, and one is dropped from the
// component when both do. Example with "/": "a"+"b", "a/"+"b" and "a/"+"/b" all give "a/b". On
// aErrOverrun the destination keeps what fit so far.
aErr buildPath(char* destination, size_t size, const char* first, const char* const* rest, size_t count)
{
    if (destination == nullptr || size == 0 || first == nullptr) {
        return aErrParam;
    }
    destination[0] = '\0';
    if (destination == first) {
        return aErrParam;
    }
    if (count > kMaxJoinedComponents) {
        return aErrParam;
    }
    for (size_t i = 0; i < count; ++i) {
        if (rest[i] == destination) {
            return aErrParam;
        }
    }
    const size_t sepLength = strlen(aDIR_PATH_SEP);
    size_t length = strlen(first);
    if (length >= size - 1) {
        return aErrOverrun;
    }
    memcpy(destination, first, length + 1);
    for (size_t i = 0; i < count; ++i) {
        const char* component = rest[i];
        size_t space = size - length - 1;
        bool endsWithSep = length >= sepLength && strcmp(destination + length - sepLength, aDIR_PATH_SEP) == 0;
        bool startsWithSep = strncmp(component, aDIR_PATH_SEP, sepLength) == 0;
        if (space >= 2 && !endsWithSep && !startsWithSep) {
            memcpy(destination + length, aDIR_PATH_SEP, sepLength + 1);
            length += sepLength;
            space -= sepLength;
        } else if (endsWithSep && startsWithSep) {
            component += sepLength; // never double the separator at a joint
        }
        size_t componentLength = strlen(component);
        if (componentLength >= space) {
            return aErrOverrun;
        }
        memcpy(destination + length, component, componentLength + 1);
        length += componentLength;
    }
    return aErrNone;
}

} // namespace

// The list must end with a null pointer. Ten slots let a tenth component be stored before the
// check. Ten or more components leave count at ten, which buildPath refuses with aErrParam, so
// nine is the most accepted.
aErr aDirectory_BuildPath(char* destination, size_t size, const char* first, ...)
{
    const char* rest[kMaxJoinedComponents + 1];
    size_t count = 0;
    va_list args;
    va_start(args, first);
    for (const char* c = va_arg(args, const char*); c != nullptr; c = va_arg(args, const char*)) {
        if (count > kMaxJoinedComponents) {
            count = kMaxJoinedComponents + 1; // too many: refused below
            break;
        }
        rest[count++] = c;
    }
    va_end(args);
    return buildPath(destination, size, first, rest, count);
}

aErr aDirectory_JoinPath(char* destination, size_t size, const char* first, const char* second)
{
    const char* rest[1] = {second};
    if (second == nullptr) {
        return aErrParam;
    }
    return buildPath(destination, size, first, rest, 1);
}

// rmdir removes only an empty directory; every failure is aErrUnknown.
aErr aDirectory_Delete(const char* path)
{
    return (path != nullptr && rmdir(path) == 0) ? aErrNone : aErrUnknown;
}

// lstat keeps symbolic links from being followed: a link to a directory is unlinked, not descended
// into. The first failure stops the walk and leaves the rest in place. Each level of recursion
// holds its own kTreePathSize buffer on the stack.
aErr aDirectory_DeleteTree(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    DirectoryPtr dir(opendir(path));
    if (!dir) {
        return aErrNotFound;
    }
    aErr result = aErrNone;
    char entryPath[kTreePathSize];
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (aDirectory_JoinPath(entryPath, sizeof entryPath, path, entry->d_name) != aErrNone) {
            result = aErrUnknown;
            break;
        }
        struct stat st;
        if (lstat(entryPath, &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Whatever stopped the subtree, this directory stays: not removed.
            if (aDirectory_DeleteTree(entryPath) != aErrNone) {
                result = aErrUnknown;
            }
        } else if (unlink(entryPath) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", entryPath);
            result = aErrUnknown;
        }
        if (result != aErrNone) {
            break;
        }
    }
    // The directory stream is closed before rmdir removes the directory.
    dir.reset();
    if (result == aErrNone && rmdir(path) != 0) {
        result = aErrUnknown;
    }
    return result;
}

// Every getcwd failure, a buffer that is too small included, gives aErrParam.
aErr aDirectory_CWD(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0 || getcwd(buffer, size) == nullptr) {
        return aErrParam;
    }
    return aErrNone;
}

// readlink writes no terminator. A result that fills the whole buffer may be cut short, so it is
// refused with an empty string.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return aErrRead;
    }
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = '\0';
        return aErrRead;
    }
    buffer[n] = '\0';
    return aErrNone;
}

// The password database comes first, then HOME, then an empty string. snprintf cuts the result to
// size, and it still returns aErrNone. pw_dir points into scratch, so it is copied out before this
// function returns.
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return aErrNone;
    }
    const char* home = nullptr;
    struct passwd entry;
    struct passwd* found = nullptr;
    char scratch[4096];
    if (getpwuid_r(getuid(), &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
        home = found->pw_dir;
    }
    if (home == nullptr) {
        home = getenv("HOME");
    }
    snprintf(buffer, size, "%s", home != nullptr ? home : "");
    return aErrNone;
}
