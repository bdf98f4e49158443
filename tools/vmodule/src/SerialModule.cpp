/*
 * Presents a virtual module on a pseudo-terminal. Start creates the master/slave pair, puts the
 * slave in raw mode, optionally points a symlink at it, and starts a thread running Run. Run polls
 * the master and a wake pipe, feeds host bytes into a serial-framed Session and writes back
 * whatever output the session reports as due. A restart output silences the module for the
 * module's quiet time and then begins a fresh session. An unplug output silences it until the
 * object is destroyed; the destructor stops and joins the thread and removes the symlink.
 */
#include "vmodule/Transports.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vmodule {

namespace {

constexpr int kMaxWaitMs = 1000;

// Loops until every byte is written and retries on EINTR. A zero or failed write returns false,
// possibly after part of the bytes were sent.
bool WriteAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

SerialModule::SerialModule(VirtualModule& module, std::string linkPath)
    : module_(module), linkPath_(std::move(linkPath)), session_(module, Framing::Serial)
{
}

SerialModule::~SerialModule()
{
    // The stop flag is set before the signal, so the thread, woken from poll, sees it at the top
    // of its loop and exits before the join.
    stop_ = true;
    wake_.Signal();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (!linkPath_.empty()) {
        ::unlink(linkPath_.c_str());
    }
}

std::string SerialModule::Path() const
{
    return linkPath_.empty() ? slavePath_ : linkPath_;
}

bool SerialModule::Start(std::string& error)
{
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ptsname(master.Get());
    if (name == nullptr) {
        error = "ptsname failed";
        return false;
    }
    slavePath_ = name;
    Fd slave(::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        error = "cannot open " + slavePath_;
        return false;
    }
    termios raw{};
    if (::tcgetattr(slave.Get(), &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(slave.Get(), TCSANOW, &raw);
    }
    // Any existing file at the link path is removed first. On failure the path is cleared so the
    // destructor does not unlink it.
    if (!linkPath_.empty()) {
        ::unlink(linkPath_.c_str());
        if (::symlink(slavePath_.c_str(), linkPath_.c_str()) != 0) {
            error = "cannot link " + linkPath_ + ": " + std::strerror(errno);
            linkPath_.clear();
            return false;
        }
    }
    if (!wake_.Open(error)) {
        return false;
    }
    // Descriptors are moved into members only once every earlier step has succeeded, so an earlier
    // return keeps nothing in them.
    master_ = std::move(master);
    slave_ = std::move(slave);
    session_.Begin(Clock::now());
    thread_ = std::thread(&SerialModule::Run, this);
    return true;
}

void SerialModule::Run()
{
    bool silent = false;   // restarting or pulled out
    bool unplugged = false;
    Clock::time_point quietUntil{};
    while (!stop_) {
        Clock::time_point now = Clock::now();
        // After a restart the module returns once quietUntil passes; an unplugged module never
        // does.
        if (silent && !unplugged && now >= quietUntil) {
            silent = false;
            session_.Begin(now);
        }
        if (!silent) {
            session_.Tick(now);
            Session::Due due = session_.TakeDue(now);
            if (!due.bytes.empty()) {
                WriteAll(master_.Get(), due.bytes);
            }
            if (due.restart || due.unplug) {
                silent = true;
                unplugged = unplugged || due.unplug;
                quietUntil = now + module_.QuietTime();
            }
        }
        Clock::time_point wake = now + Millis(kMaxWaitMs);
        if (!silent) {
            wake = std::min(wake, session_.NextWake());
        } else if (!unplugged) {
            wake = std::min(wake, quietUntil);
        }
        // The wait is rounded up by a millisecond so poll does not return just before the
        // deadline: 2.4 ms left truncates to 2, giving 3. The wait is capped at kMaxWaitMs and is
        // 0 if the deadline has already passed.
        const int waitMs = wake <= now ? 0
            : static_cast<int>(std::min<long long>(std::chrono::duration_cast<Millis>(wake - now).count() + 1,
                                                   kMaxWaitMs));
        pollfd fds[2] = {{wake_.ReadEnd(), POLLIN, 0}, {master_.Get(), POLLIN, 0}};
        // Any poll error other than EINTR ends the thread.
        if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint8_t buffer[1024];
            const ssize_t n = ::read(master_.Get(), buffer, sizeof buffer);
            // The read drains the master even while silent, but those bytes are dropped instead of
            // being decoded.
            if (n > 0 && !silent) {
                session_.Feed(buffer, static_cast<size_t>(n), Clock::now());
            }
        }
    }
}

} // namespace vmodule
