/*
 * Presents a virtual module as a TCP server that speaks counted framing through a Session, with
 * one host connection at a time. Start opens the wake pipe, binds and listens, and starts Run's
 * thread, which polls the wake pipe, the listener and the connection. When the session reports
 * restart or unplug, the listener is swapped for a bound but not listening socket and the
 * connection is reset. After the module's quiet time a restarted module listens again on the same
 * socket, while an unplugged one stays away until destruction.
 */
#include "vmodule/Transports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmodule {

namespace {

constexpr int kMaxWaitMs = 1000;
// The number of pending connects the kernel may queue. Any connect accepted while a connection is
// held is reset straight away.
constexpr int kBacklog = 4;

// Closes with a reset rather than an orderly shutdown, as a module that
// loses power or restarts does.
void ResetClose(Fd& fd)
{
    if (!fd) {
        return;
    }
    // A zero linger time makes the close that follows send a reset instead of a FIN.
    linger hard{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.Reset();
}

// Uses MSG_NOSIGNAL, so a host that has gone away yields an error instead of SIGPIPE. Together
// with the one-second send timeout set at accept, a stalled host also makes this return false.
bool SendAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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

// Rounds up by a millisecond so poll does not wake just short of until: 7.3 ms left gives 7+1 = 8.
// The result is capped at kMaxWaitMs and is 0 once until has passed.
int WaitMs(Clock::time_point until, Clock::time_point now)
{
    if (until <= now) {
        return 0;
    }
    const auto ms = std::chrono::duration_cast<Millis>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, kMaxWaitMs));
}

} // namespace

TcpModule::TcpModule(VirtualModule& module, std::string address, uint16_t port)
    : module_(module), address_(std::move(address)), port_(port), session_(module, Framing::Counted)
{
}

TcpModule::~TcpModule()
{
    stop_ = true;
    wake_.Signal();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Binds a socket to the module's address and port without listening: it
// holds the port while the module is away, so connects are refused and no
// other program can take the port meanwhile.
bool TcpModule::Reserve(std::string& error)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    // Lets the port be bound again while earlier connections on it are still winding down.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port_);
    if (inet_pton(AF_INET, address_.c_str(), &where.sin_addr) != 1) {
        error = "not an IPv4 address: " + address_;
        return false;
    }
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        error = "cannot bind " + address_ + ":" + std::to_string(port_) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof where;
    // Reads back the bound address to learn which port the kernel chose when port_ is 0.
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&where), &length);
    if (port_ == 0) {
        port_ = ntohs(where.sin_port); // later binds reuse the port picked first
    }
    // The socket stays bound but not listening until Listen takes it.
    reserved_ = std::move(fd);
    return true;
}

bool TcpModule::Listen(std::string& error)
{
    // Uses the held socket if there is one, so the port picked at first is kept; otherwise it
    // binds anew.
    if (!reserved_ && !Reserve(error)) {
        return false;
    }
    if (::listen(reserved_.Get(), kBacklog) != 0) {
        error = "cannot listen on " + address_ + ":" + std::to_string(port_) + ": " + std::strerror(errno);
        return false;
    }
    // If listen fails, reserved_ still holds the bound socket and reachable_ is unchanged.
    listener_ = std::move(reserved_);
    reachable_ = true;
    return true;
}

bool TcpModule::Start(std::string& error)
{
    if (!wake_.Open(error)) {
        return false;
    }
    if (!Listen(error)) {
        return false;
    }
    thread_ = std::thread(&TcpModule::Run, this);
    return true;
}

void TcpModule::DropConnection()
{
    ResetClose(connection_);
}

void TcpModule::Run()
{
    bool unplugged = false;
    Clock::time_point quietUntil{};
    while (!stop_) {
        Clock::time_point now = Clock::now();
        // Comes back after a restart once the quiet time passes. A failed Listen is retried one
        // quiet time later, and an unplugged module never comes back.
        if (!listener_ && !unplugged && now >= quietUntil) {
            std::string error;
            if (!Listen(error)) {
                module_.NoteProblem("cannot come back: " + error);
                quietUntil = now + module_.QuietTime();
            }
        }
        if (connection_) {
            session_.Tick(now);
            Session::Due due = session_.TakeDue(now);
            // A send that fails, including one timed out by SO_SNDTIMEO, drops the connection. The
            // session keeps its queue until the next connection's Begin clears it.
            if (!due.bytes.empty() && !SendAll(connection_.Get(), due.bytes)) {
                connection_.Reset();
            }
            if (due.restart || due.unplug) {
                // The port is held again, and the module marked away, before
                // the host can see the drop and reconnect: a free port on
                // loopback invites a socket that connects to itself, or
                // another program's listener.
                reachable_ = false;
                listener_.Reset();
                std::string error;
                if (!Reserve(error)) {
                    module_.NoteProblem("port not held while away: " + error);
                }
                DropConnection();
                unplugged = unplugged || due.unplug;
                quietUntil = now + module_.QuietTime();
            }
        }
        Clock::time_point wake = now + Millis(kMaxWaitMs);
        if (connection_) {
            wake = std::min(wake, session_.NextWake());
        }
        if (!listener_ && !unplugged) {
            wake = std::min(wake, quietUntil);
        }
        pollfd fds[3] = {{wake_.ReadEnd(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}, {connection_.Get(), POLLIN, 0}};
        if (::poll(fds, 3, WaitMs(wake, now)) < 0 && errno != EINTR) {
            break;
        }
        // Time is read again after poll, so accepted connections and fed bytes are stamped with
        // when they arrived, not when the wait began.
        now = Clock::now();
        if (fds[1].revents & POLLIN) {
            Fd incoming(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (incoming) {
                if (connection_) {
                    // Is the one we hold still there? A host that reconnects
                    // may have reset it a moment ago.
                    char probe;
                    const ssize_t n = ::recv(connection_.Get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
                    // Zero means the host closed its end, and an error other than would-block
                    // means it is gone. Either way the held connection is dropped so the new one
                    // can be accepted.
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        connection_.Reset();
                    }
                }
                // A busy fault refuses the connect even when no connection is held, and a refused
                // connect is reset instead of kept.
                if (module_.CurrentFaults().busy || connection_) {
                    module_.NoteProblem("connection refused: module in use");
                    ResetClose(incoming);
                } else {
                    const int on = 1;
                    // TCP_NODELAY sends each reply at once instead of batching small writes. The
                    // one-second send timeout keeps a stalled host from blocking the loop in
                    // SendAll.
                    setsockopt(incoming.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    timeval sendLimit{1, 0};
                    setsockopt(incoming.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
                    connection_ = std::move(incoming);
                    // Each accepted connection starts a fresh session, which clears anything
                    // queued for the previous one.
                    session_.Begin(now);
                }
            }
        }
        // POLLHUP and POLLERR are included so the recv below sees the close or error and drops the
        // connection.
        if (connection_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buffer[4096];
            const ssize_t n = ::recv(connection_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                session_.Feed(buffer, static_cast<size_t>(n), now);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                connection_.Reset();
            }
        }
    }
}

} // namespace vmodule
