// Helpers shared by the firmware tests: a temporary directory, a display
// that records messages, a log capture and small file utilities.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

#include "Log.h"
#include "TempDir.h"
#include "ferrovane/aFile.h"

namespace fwtest {

using ::TempDir;

// Sends the log of the given packages into memory while it lives.
class LogCapture {
public:
    explicit LogCapture(unsigned packages) : packages_(packages)
    {
        stream_ = open_memstream(&buffer_, &size_);
        Log::SetOutput(stream_);
        Log::ActivatePackage(packages_);
    }
    ~LogCapture()
    {
        Log::DeactivatePackage(packages_);
        Log::SetOutput(nullptr);
        if (stream_ != nullptr) {
            fclose(stream_);
        }
        free(buffer_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text()
    {
        if (stream_ == nullptr) {
            return {};
        }
        fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    unsigned packages_;
    FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

// Names in a directory, "." and ".." left out.
inline std::set<std::string> listNames(const std::string& directory)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Runs body in a child process whose file permissions are enforced: as root
// the child first drops to the unprivileged "nobody" ids, so whatever it must
// reach has to be open to all. Returns body's result as the child's exit
// status; -1 when the child did not exit normally, 126 when it could not drop.
inline int runUnprivileged(const std::function<int()>& body)
{
    constexpr uid_t kNobody = 65534;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(126);
        }
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

inline bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace fwtest
