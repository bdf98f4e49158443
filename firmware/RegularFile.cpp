/*
 * Opens and reads files only when they are regular files, so that a FIFO, device node or directory
 * is reported instead of read or waited on. OpenRegularFile opens without blocking, checks the
 * type on the opened descriptor, not on the name, and only then switches back to blocking reads.
 * ReadRegularFile builds on it and adds a size cap that holds even when the file grows during the
 * read. NonRegularKind and EntryKindNoun turn file types into message text, and setReason fills
 * the caller's reason only when the caller asked for one.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The final return covers any type that none of the macros above match.
const char* NonRegularKind(unsigned mode)
{
    if (S_ISREG(mode)) return "";
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device node";
    if (S_ISSOCK(mode)) return "is a socket";
    return "is not a regular file";
}

// Uses lstat, so a link is named as a link and not as its target; a null path or any lstat
// failure, not only a missing entry, gives "missing".
const char* EntryKindNoun(const char* path)
{
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0) return "missing";
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

namespace {

// Every failure path reports through here, so callers may pass null when they need no message.
void setReason(std::string* reason, const std::string& text)
{
    if (reason != nullptr) {
        *reason = text;
    }
}

} // namespace

aFileDescriptor OpenRegularFile(const char* path, Links links, std::string* reason)
{
    if (path == nullptr || path[0] == '\0') {
        setReason(reason, "no path given");
        return aFileDescriptor();
    }
    // O_NONBLOCK makes opening a FIFO that has no writer return at once instead of hanging;
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refuse) {
        flags |= O_NOFOLLOW;
    }
    aFileDescriptor fd(open(path, flags));
    if (!fd) {
        const int error = errno;
        struct stat st;
        // ELOOP also arises from too many links elsewhere in the path, so lstat confirms that the
        // last component really is a link before the message says so.
        if (links == Links::Refuse && error == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
            setReason(reason, "is a symbolic link, which the store does not follow");
        } else {
            setReason(reason, strerror(error));
        }
        return aFileDescriptor();
    }
    // The type is checked on the open descriptor, so an entry swapped in after the name was
    // resolved cannot pass the check.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        setReason(reason, strerror(errno));
        return aFileDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        setReason(reason, std::string(NonRegularKind(st.st_mode)) + ", not a regular file");
        return aFileDescriptor();
    }
    // O_NONBLOCK is cleared once the entry is known to be regular, so the reads below behave as
    // ordinary blocking reads.
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        setReason(reason, strerror(errno));
        return aFileDescriptor();
    }
    return fd;
}

bool ReadRegularFile(const char* path, Links links, size_t maxSize, std::vector<unsigned char>& out,
                     std::string* reason)
{
    out.clear();
    aFileDescriptor fd = OpenRegularFile(path, links, reason);
    if (!fd) {
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        setReason(reason, strerror(errno));
        return false;
    }
    // An early refusal based on the stated size; the loop still enforces the cap because the file
    // may grow while it is read.
    if (size_t(st.st_size) > maxSize) {
        setReason(reason, "holds more than the " + std::to_string(maxSize) + " bytes allowed");
        return false;
    }
    // The size may change under us: read to the end, never past maxSize.
    constexpr size_t kChunk = 64 * 1024;
    size_t used = 0;
    for (;;) {
        // The buffer grows in 64 KiB steps but never beyond maxSize + 1. For example, with maxSize
        // 100000 it grows to 65536 and then to 100001; the spare byte lets the loop see a file
        // that grew past the cap.
        if (out.size() < used + kChunk) {
            out.resize(std::min(used + kChunk, maxSize + 1));
        }
        if (used == out.size()) {
            setReason(reason, "holds more than the " + std::to_string(maxSize) + " bytes allowed");
            out.clear();
            return false;
        }
        ssize_t n = read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            // An interrupted read is simply retried at the same offset.
            if (errno == EINTR) {
                continue;
            }
            setReason(reason, strerror(errno));
            out.clear();
            return false;
        }
        if (n == 0) {
            break;
        }
        used += size_t(n);
        // Reading into the spare byte means the file holds more than maxSize bytes.
        if (used > maxSize) {
            setReason(reason, "holds more than the " + std::to_string(maxSize) + " bytes allowed");
            out.clear();
            return false;
        }
    }
    // Shrinks the buffer to the bytes actually read.
    out.resize(used);
    return true;
}
