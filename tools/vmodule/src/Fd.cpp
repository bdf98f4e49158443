/*
 * Fd owns one descriptor (-1 for none) and closes it when it is replaced. WakePipe is a pipe whose
 * write end wakes a poll loop waiting on its read end.
 */
#include "vmodule/Transports.h"

#include <fcntl.h>
#include <unistd.h>

namespace vmodule {

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

int Fd::Release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::Reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool WakePipe::Open(std::string& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    ends_[0].Reset(fds[0]);
    ends_[1].Reset(fds[1]);
    return true;
}

// Writes one byte; does nothing before Open.
void WakePipe::Signal() const
{
    if (ends_[1]) {
        const char byte = 0;
        (void)!::write(ends_[1].Get(), &byte, 1);
    }
}

} // namespace vmodule
