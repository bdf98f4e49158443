/*
 * Replaces a file by writing a hidden temporary sibling, flushing it and renaming it over the
 * target, with every step done relative to one directory descriptor. ReplaceFileAtomically first
 * checks the arguments and splits the path. It then refuses targets it must not replace before
 * creating anything, and clears leftovers of dead writers. After that it creates, writes, syncs,
 * closes and renames the temporary. TempFile removes the temporary on every early return. The
 * atomic fault hook, shared by the whole process, lets a test fail any one step with a chosen
 * errno.
 */
#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RegularFile.h"

namespace {

constexpr mode_t kNewFileMode = 0666;
// Only EEXIST moves on to the next name; any other open error ends the replacement at once.
constexpr int kCreateAttempts = 16;
constexpr const char* kTempMarker = ".tmp-";

// Atomic so a test can set the hook while another thread is replacing a file; it is loaded again
// at every step.
std::atomic<AtomicFileFaultHook> faultHook{nullptr};
// Each candidate takes the next N, so names from one process differ even across threads; the PID
// in the name separates processes.
std::atomic<unsigned> tempCounter{0};

// 0 to go on, else the errno the hook injects for this step.
int injected(AtomicFileStep step)
{
    AtomicFileFaultHook hook = faultHook.load();
    return hook != nullptr ? hook(step) : 0;
}

void setReason(std::string* reason, const std::string& text)
{
    if (reason != nullptr) {
        *reason = text;
    }
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    // The descriptor belongs to the caller's aFileDescriptor, which is declared before the
    // TempFile and therefore destroyed after it, so it is still open when the unlink runs.
    int directory = -1; // not owned
    std::string name;
    aFileDescriptor fd;
    // Set only after the rename succeeds, when the temporary name no longer exists.
    bool keep = false;
    ~TempFile()
    {
        fd.reset();
        if (!keep && !name.empty()) {
            unlinkat(directory, name.c_str(), 0);
        }
    }
};

bool writeAll(int fd, const unsigned char* bytes, size_t length)
{
    while (length > 0) {
        // The hook is asked before every write call, so a test can fail a later chunk after part
        // of the data is already written.
        if (int e = injected(AtomicFileStep::Write)) {
            errno = e;
            return false;
        }
        ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A zero result for a non-zero length would loop forever, so it is reported as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

bool allDigits(const char* begin, const char* end)
{
    // An empty range fails, so ".a.tmp--3" and ".a.tmp-5-" give no owner.
    if (begin == end) {
        return false;
    }
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// The writer's PID of a temporary name ".NAME.tmp-PID-N", or 0.
pid_t tempOwner(const char* name)
{
    // Example: ".cfg.tmp-1234-7" yields 1234, while "cfg.tmp-1234-7" (no leading dot) and
    // ".cfg.tmp-12x-7" yield 0.
    if (name[0] != '.') {
        return 0;
    }
    const char* marker = strstr(name, kTempMarker);
    const char* last = nullptr;
    // For ".a.tmp-9.tmp-55-3" the last marker is taken, which gives owner 55.
    while (marker != nullptr) { // the last marker: NAME may hold one itself
        last = marker;
        marker = strstr(marker + 1, kTempMarker);
    }
    if (last == nullptr) {
        return 0;
    }
    const char* pid = last + strlen(kTempMarker);
    const char* dash = strchr(pid, '-');
    if (dash == nullptr || !allDigits(pid, dash) || !allDigits(dash + 1, name + strlen(name))) {
        return 0;
    }
    return pid_t(strtol(pid, nullptr, 10));
}

// Removes temporary files of writers that no longer run. Only regular files
// are removed; a failure is ignored (the replacement goes on).
void removeStaleTemporaries(int directory)
{
    // A separate descriptor is opened because closedir closes the one fdopendir takes; the
    // caller's directory descriptor stays open.
    int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        close(listing);
        return;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir)) {
        const pid_t owner = tempOwner(entry->d_name);
        // Skips non-temporaries, this process's own temporaries, and any PID that kill(pid, 0)
        // finds running. Only ESRCH counts as gone; EPERM means a process of another user holds
        // that PID.
        if (owner <= 0 || owner == self || kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st;
        // Not following links means a link or directory that only looks like a temporary is left
        // alone.
        if (fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            unlinkat(directory, entry->d_name, 0);
        }
    }
    closedir(dir);
}

} // namespace

void AtomicFile_SetFaultHook(AtomicFileFaultHook hook)
{
    faultHook.store(hook);
}

aErr ReplaceFileAtomically(const char* path, const void* data, size_t length, std::string* reason)
{
    // Null data with length 0 passes and produces an empty file.
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0)) {
        setReason(reason, "invalid arguments");
        return aErrParam;
    }
    const std::string target(path);
    const size_t slash = target.rfind('/');
    // "cfg" gives "." and "cfg"; "/cfg" gives "/" and "cfg"; "a/b/cfg" gives "a/b" and "cfg"; "a/"
    // leaves an empty name and gets aErrParam.
    const std::string directoryPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        setReason(reason, "names no file");
        return aErrParam;
    }

    // All later *at calls use this descriptor, so they act on the directory opened here even if
    // the path changes afterwards.
    aFileDescriptor directory(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        // errno is saved before lstat can overwrite it.
        const int error = errno;
        struct stat st;
        if (lstat(directoryPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            setReason(reason, "its directory " + directoryPath + " is a symbolic link");
            return aErrPermission;
        }
        setReason(reason, strerror(error));
        return aErrNotFound;
    }

    // Refuse what must not be replaced before anything is created: a rename
    // would put a regular file in place of a link, FIFO or device node, and
    // would replace a read-only file that an open for writing could not.
    struct stat old;
    // With AT_SYMLINK_NOFOLLOW a link target is reported as a link and refused below. Any fstatat
    // failure, ENOENT included, treats the target as new.
    const bool existed = fstatat(directory.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISDIR(old.st_mode)) {
        setReason(reason, strerror(EISDIR));
        errno = EISDIR;
        return aErrNotFound;
    }
    if (existed && !S_ISREG(old.st_mode)) {
        setReason(reason, std::string(NonRegularKind(old.st_mode)) + ", not a regular file; it was left as it is");
        return aErrPermission;
    }
    // AT_EACCESS checks against the effective user and group ids.
    if (existed && faccessat(directory.get(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        setReason(reason, strerror(errno));
        return aErrNotFound;
    }

    removeStaleTemporaries(directory.get());

    TempFile temp;
    temp.directory = directory.get();
    for (int attempt = 0; attempt < kCreateAttempts && !temp.fd; ++attempt) {
        std::string candidate =
            "." + name + kTempMarker + std::to_string(getpid()) + "-" + std::to_string(tempCounter++);
        if (int e = injected(AtomicFileStep::Create)) {
            setReason(reason, strerror(e));
            errno = e;
            return aErrNotFound;
        }
        int fd = openat(directory.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kNewFileMode);
        if (fd >= 0) {
            temp.name = candidate;
            temp.fd.reset(fd);
        } else if (errno != EEXIST) {
            setReason(reason, strerror(errno));
            return aErrNotFound;
        }
    }
    if (!temp.fd) {
        setReason(reason, "no free temporary file name");
        return aErrNotFound;
    }

    if (existed) {
        // All 07777 bits are copied before any data is written; the return value is ignored. A new
        // target keeps openat's 0666 less the umask.
        fchmod(temp.fd.get(), old.st_mode & 07777);
    }
    if (!writeAll(temp.fd.get(), static_cast<const unsigned char*>(data), length)) {
        setReason(reason, strerror(errno));
        return aErrIO;
    }
    // The data is synced before the rename, so the target name never points at contents still
    // missing from disk.
    int e = injected(AtomicFileStep::Sync);
    if (e != 0 || fsync(temp.fd.get()) != 0) {
        e = e != 0 ? e : errno;
        setReason(reason, strerror(e));
        errno = e;
        return aErrIO;
    }
    // release() stops TempFile from closing the descriptor a second time. A close error is still
    // reported, and the destructor then only unlinks.
    if (close(temp.fd.release()) != 0) {
        setReason(reason, strerror(errno));
        return aErrIO;
    }
    e = injected(AtomicFileStep::Rename);
    if (e != 0 || renameat(directory.get(), temp.name.c_str(), directory.get(), name.c_str()) != 0) {
        e = e != 0 ? e : errno;
        setReason(reason, strerror(e));
        errno = e;
        return aErrIO;
    }
    temp.keep = true;
    fsync(directory.get()); // makes the rename durable; a failure does not undo it
    return aErrNone;
}
