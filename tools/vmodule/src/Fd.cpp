#include "vmodule/Transports.h"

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

} // namespace vmodule
