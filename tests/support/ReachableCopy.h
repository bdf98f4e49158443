// A copy of a built program that any user can run. The build tree may lie
// in a directory that only its owner can enter (a clone under /root), so a
// test that runs a program as another user runs such a copy, made in a
// fresh directory under /tmp and removed with it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

class ReachableCopy {
public:
    explicit ReachableCopy(const std::string& program)
    {
        char pattern[] = "/tmp/fv-reachable-XXXXXX";
        if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
            throw std::runtime_error("no directory for a reachable copy");
        }
        dir_ = pattern;
        path_ = dir_ + "/" + std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, path_);
        if (chmod(path_.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make " + path_ + " executable");
        }
    }
    ~ReachableCopy()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};
