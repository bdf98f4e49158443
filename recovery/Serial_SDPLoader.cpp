/*
 * Implements the SDP transport on a POSIX serial port. init opens it raw at 115200 8N1, waits
 * settleMs and flushes whatever arrived meanwhile. writeData drops the report id and keeps writing
 * until the packet is out or WRITE_TIME_LIMIT_MS passes. readData waits up to the caller's timeout
 * for a first byte, then gathers bytes while they keep coming, within byte and time caps. The
 * descriptor lives in PrivateSerial_SDPLoader; the destructor flushes and closes it.
 */
#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Log.h"

// fd stays -1 until init succeeds; writeData and readData return -1 while it is.
struct PrivateSerial_SDPLoader {
    std::string path;
    int fd = -1;
    termios settings{};
};

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, clamped to 0 once it has passed, so it can serve as a poll timeout
// or be tested against 0.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& path) : p(std::make_unique<PrivateSerial_SDPLoader>())
{
    p->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (p->fd >= 0) {
        // Discards unsent and unread bytes before closing, so nothing still queued goes out after
        // the object is gone.
        tcflush(p->fd, TCIOFLUSH);
        close(p->fd);
        p->fd = -1;
    }
}

bool Serial_SDPLoader::init()
{
    // A second call on an open port does nothing and succeeds.
    if (p->fd >= 0) {
        return true;
    }
    // Non-blocking, so read and write never hang; the loops below wait with poll instead.
    const int fd = open(p->path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Could not open [%s]\n", p->path.c_str());
        return false;
    }
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        close(fd);
        return false;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cflag &= ~(PARENB | CSTOPB | CRTSCTS);
    // VMIN and VTIME of 0 make read return at once with what is there, which readData relies on
    // after poll reports data.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return false;
    }
    p->fd = fd;
    p->settings = t;
    // Waits settleMs (1000 ms unless setSettleMs changed it), then drops anything received
    // meanwhile, so a first reply is not mixed with earlier bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    // A packet needs its report id plus at least one byte; a 17-byte command sends 16 bytes and
    // returns 16 when all went out.
    if (p->fd < 0 || packet.size() < 2) {
        return -1;
    }
    // The report id is not sent over a serial port.
    const uint8_t* bytes = packet.data() + 1;
    const size_t length = packet.size() - 1;
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(WRITE_TIME_LIMIT_MS);
    while (done < length) {
        const ssize_t n = write(p->fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN, EWOULDBLOCK and EINTR only wait; any other error ends the write, returning the
        // bytes already out, or -1 when none were.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Serial write failed after %zu bytes\n", done);
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        const int left = MsLeft(deadline);
        // Past WRITE_TIME_LIMIT_MS the partial count is returned, so a stalled port ends the call
        // after about 2 s.
        if (left == 0) {
            Log::log(DEBUG_iMXSerial, "Serial write timed out after %zu bytes\n", done);
            break;
        }
        pollfd pfd{p->fd, POLLOUT, 0};
        poll(&pfd, 1, left < 1 ? left : 1);
    }
    return static_cast<ssize_t>(done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& buffer, int timeoutMs)
{
    if (p->fd < 0) {
        return -1;
    }
    // Wait up to the timeout for the first byte, then take what keeps
    // arriving, never more than MAX_READ_BYTES or MAX_READ_TIME_MS.
    const auto start = Clock::now();
    const auto firstDeadline = start + std::chrono::milliseconds(timeoutMs);
    // The hard deadline counts from the end of the first wait, so one call lasts about timeoutMs +
    // MAX_READ_TIME_MS at most.
    const auto hardDeadline = firstDeadline + std::chrono::milliseconds(MAX_READ_TIME_MS);
    constexpr int kQuietMs = 5; // a reply's bytes follow each other closely
    ssize_t total = 0;
    uint8_t chunk[256];
    for (;;) {
        // After the first byte only a 5 ms gap is waited for; a silence that long ends the read.
        const int wait = total == 0 ? MsLeft(firstDeadline) : kQuietMs;
        pollfd pfd{p->fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready <= 0 || (pfd.revents & POLLIN) == 0) {
            break;
        }
        // room keeps total at or below MAX_READ_BYTES, and each read takes at most 256 bytes.
        const size_t room = MAX_READ_BYTES - static_cast<size_t>(total);
        const ssize_t n = read(p->fd, chunk, room < sizeof chunk ? room : sizeof chunk);
        if (n <= 0) {
            break;
        }
        buffer.insert(buffer.end(), chunk, chunk + n);
        total += n;
        if (static_cast<size_t>(total) >= MAX_READ_BYTES || MsLeft(hardDeadline) == 0) {
            Log::log(DEBUG_iMXSerial, "Serial read stopped at its limit (%zd bytes)\n", total);
            break;
        }
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, size_t index, uint32_t* out)
{
    constexpr size_t kWordOffset = 4;
    // An index above 15, or a reply shorter than REPLY_SIZE (8) plus four bytes per index, is
    // refused with *out untouched.
    if (index > 15 || buffer.size() < REPLY_SIZE + 4 * index) {
        return false;
    }
    const size_t at = kWordOffset + index;
    *out |= static_cast<uint32_t>(buffer[at]) | static_cast<uint32_t>(buffer[at + 1]) << 8 |
            static_cast<uint32_t>(buffer[at + 2]) << 16 | static_cast<uint32_t>(buffer[at + 3]) << 24;
    return true;
}
