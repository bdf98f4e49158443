#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

constexpr mode_t kNewFileMode = 0666;
constexpr int kCreateAttempts = 16;

std::atomic<AtomicFileFaultHook> faultHook{nullptr};
std::atomic<unsigned> tempCounter{0};

// 0 to go on, else the errno the hook injects for this step.
int injected(AtomicFileStep step)
{
    AtomicFileFaultHook hook = faultHook.load();
    return hook != nullptr ? hook(step) : 0;
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TempFile()
    {
        if (fd >= 0) {
            close(fd);
        }
        if (!keep && !path.empty()) {
            unlink(path.c_str());
        }
    }
};

bool writeAll(int fd, const unsigned char* bytes, size_t length)
{
    while (length > 0) {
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
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// Makes the rename itself durable; a failure here does not undo it.
void syncDirectory(const std::string& directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// path, or for a symbolic link the file it names: an open for writing writes
// through a link, while a rename over it would replace the link itself.
// Empty (errno set) for a link that names nothing or loops.
std::string resolveLink(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        return path;
    }
    char* real = realpath(path, nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string resolved(real);
    free(real);
    return resolved;
}

} // namespace

void AtomicFile_SetFaultHook(AtomicFileFaultHook hook)
{
    faultHook.store(hook);
}

aErr ReplaceFileAtomically(const char* path, const void* data, size_t length)
{
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    const std::string target = resolveLink(path);
    if (target.empty()) {
        return aErrNotFound;
    }
    const size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) {
        return aErrParam;
    }

    // A directory in the way, or a file this process may not write, can't be
    // opened for writing: fail as such an open would, before anything is
    // created (a rename would replace a read-only file regardless).
    struct stat old;
    const bool existed = stat(target.c_str(), &old) == 0;
    if (existed && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return aErrNotFound;
    }
    if (existed && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return aErrNotFound;
    }

    TempFile temp;
    for (int attempt = 0; attempt < kCreateAttempts && temp.fd < 0; ++attempt) {
        std::string candidate = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                                name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(tempCounter++);
        if (int e = injected(AtomicFileStep::Create)) {
            errno = e;
            return aErrNotFound;
        }
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) {
            temp.path = candidate;
            temp.fd = fd;
        } else if (errno != EEXIST) {
            return aErrNotFound;
        }
    }
    if (temp.fd < 0) {
        return aErrNotFound;
    }

    if (existed && S_ISREG(old.st_mode)) {
        fchmod(temp.fd, old.st_mode & 07777);
    }
    if (!writeAll(temp.fd, static_cast<const unsigned char*>(data), length)) {
        return aErrIO;
    }
    if (int e = injected(AtomicFileStep::Sync)) {
        errno = e;
        return aErrIO;
    }
    if (fsync(temp.fd) != 0) {
        return aErrIO;
    }
    int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0) {
        return aErrIO;
    }
    if (int e = injected(AtomicFileStep::Rename)) {
        errno = e;
        return aErrIO;
    }
    if (rename(temp.path.c_str(), target.c_str()) != 0) {
        return aErrIO;
    }
    temp.keep = true;
    syncDirectory(directory);
    return aErrNone;
}
