// TCP socket stream kind: buffered non-blocking reads, a wait that receives
// (one blocking receive bounded by the wait's time), reconnection on reset,
// bounded writes.
#include "ferrovane/aStream.h"

#include "ThreadAnnotations.h"
#include "aStream_Kinds.h"
#include "ferrovane/aFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr size_t kReceiveBlock = 4096;
constexpr int kMaxWriteAttempts = 10;
constexpr int kAttemptPauseMs = 60;
constexpr auto kCloseSettle = std::chrono::milliseconds(10);
constexpr const char* kSourceName = "common/aStreamsocket";

std::atomic<bool> gDiagnostics{true};

void diagnostic(int line, const char* description, int error)
{
    if (gDiagnostics.load(std::memory_order_relaxed)) {
        printf("Error in File; %s on line; %d, %s: %d\n", kSourceName, line, description, error);
    }
}

struct SocketState {
    uint16_t check;
    sockaddr_in address;
    aFileDescriptor wakeFd; // eventfd, signalled on every (re)connection: ends a wait on a stale socket
    // The socket may be replaced by either side.
    fv::Mutex lock;
    aFileDescriptor fd FV_GUARDED_BY(lock);
    bool connected FV_GUARDED_BY(lock);
    bool peerClosed FV_GUARDED_BY(lock);
    // The socket a reader is receiving on in a wait, and one closed meanwhile
    // (shut down, so that the receive ends; the reader closes it).
    int receivingFd FV_GUARDED_BY(lock) = -1;
    aFileDescriptor retired FV_GUARDED_BY(lock);
    uint64_t connection FV_GUARDED_BY(lock) = 0; // counts connections made
    // Reading side only.
    aStreamReceiveBuffer<kReceiveBlock> received;
    uint64_t timeoutConnection = 0; // the connection whose receive time-out is timeoutMs
    int timeoutMs = -1;
};

SocketState* stateOf(void* state)
{
    auto* socketState = static_cast<SocketState*>(state);
    return socketState != nullptr && socketState->check == kSocketCheck ? socketState : nullptr;
}

void closeLocked(SocketState* s) FV_REQUIRES(s->lock)
{
    s->connected = false;
    if (s->fd) {
        if (s->fd.get() == s->receivingFd) {
            // A reader waits in a receive on it: end that receive now, and
            // leave the close to the reader (the number can't be reused
            // under it meanwhile).
            shutdown(s->fd.get(), SHUT_RDWR);
            s->retired = std::move(s->fd);
        } else if (s->fd.reset() != 0) {
            diagnostic(__LINE__, "close failed", errno);
        }
        std::this_thread::sleep_for(kCloseSettle);
    }
}

aErr connectFailure(SocketState* s, int error, int line) FV_REQUIRES(s->lock)
{
    closeLocked(s);
    switch (error) {
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
        return aErrConnection;
    default:
        diagnostic(line, "Unhandled socket connect error", error);
        return aErrIO;
    }
}

aErr optionFailure(SocketState* s, int line, const char* description) FV_REQUIRES(s->lock)
{
    const int error = errno;
    diagnostic(line, description, error);
    closeLocked(s);
    return aErrIO;
}

// (Re)connects; waits at most aSTREAM_SOCKET_CONNECT_TIMEOUT_MS.
aErr connectLocked(SocketState* s) FV_REQUIRES(s->lock)
{
    closeLocked(s);
    s->peerClosed = false;
    s->fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s->fd) {
        const int error = errno;
        diagnostic(__LINE__, "creating socket", error);
        return aErrIO;
    }
    if (connect(s->fd.get(), reinterpret_cast<const sockaddr*>(&s->address), sizeof s->address) != 0) {
        if (errno != EINPROGRESS) {
            return connectFailure(s, errno, __LINE__);
        }
        pollfd entry{s->fd.get(), POLLOUT, 0};
        const int ready = poll(&entry, 1, static_cast<int>(aSTREAM_SOCKET_CONNECT_TIMEOUT_MS));
        int error = ETIMEDOUT;
        socklen_t size = sizeof error;
        if (ready > 0 && getsockopt(s->fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            return connectFailure(s, error, __LINE__);
        }
    }
    s->connected = true;
    s->connection++;
    // Blocking from here on, for the wait's receive; every other receive and
    // send says MSG_DONTWAIT.
    const int flags = fcntl(s->fd.get(), F_GETFL);
    if (flags < 0 || fcntl(s->fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return optionFailure(s, __LINE__, "fcntl clearing O_NONBLOCK failed");
    }
    const int on = 1;
    if (setsockopt(s->fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        char text[96];
        snprintf(text, sizeof text, "setsockopt TCP_NODELAY failed: socket = %d, level = %d errno = %d", s->fd.get(),
                 IPPROTO_TCP, errno);
        return optionFailure(s, __LINE__, text);
    }
    const timeval noTimeout{};
    if (setsockopt(s->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0) {
        return optionFailure(s, __LINE__, "setsockopt SO_RCVTIMEO failed");
    }
    const linger resetOnClose{1, 0};
    if (setsockopt(s->fd.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) != 0) {
        return optionFailure(s, __LINE__, "setsockopt SO_LINGER failed");
    }
    const uint64_t one = 1;
    (void)!write(s->wakeFd.get(), &one, sizeof one);
    return aErrNone;
}

bool isReset(int error)
{
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

// Takes the outcome of a recv (n, and errno when n < 0) on the current
// socket: aErrNone when bytes came (now in the receive buffer); aErrNotReady
// for none (also after the peer closed, or when a reset connection was
// reconnected); another code when the socket can't be read.
aErr receivedLocked(SocketState* s, ssize_t n, int error, bool reconnect) FV_REQUIRES(s->lock)
{
    if (n > 0) {
        s->received.filled(static_cast<size_t>(n));
        return aErrNone;
    }
    if (n == 0) {
        s->peerClosed = true;
        return aErrNotReady;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        return aErrNotReady;
    }
    if (isReset(error) && reconnect) {
        const aErr err = connectLocked(s);
        return err == aErrNone ? aErrNotReady : err;
    }
    diagnostic(__LINE__, reconnect ? "Unhandled socket err on recv" : "recv failed after reset", error);
    s->peerClosed = true; // unusable for reading; the next write reconnects
    return aErrConnection;
}

// One recv of whatever is available into the receive buffer (which is
// empty). aErrNone when bytes came; aErrNotReady for none (also after the
// peer closed); a reset connection is reconnected once.
aErr receiveLocked(SocketState* s) FV_REQUIRES(s->lock)
{
    if (!s->connected) {
        return aErrConnection;
    }
    ssize_t n = recv(s->fd.get(), s->received.bytes, sizeof s->received.bytes, MSG_DONTWAIT);
    const int error = n < 0 ? errno : 0;
    aErr err = receivedLocked(s, n, error, true);
    if (err == aErrNotReady && isReset(error) && s->connected) {
        n = recv(s->fd.get(), s->received.bytes, sizeof s->received.bytes, MSG_DONTWAIT);
        err = receivedLocked(s, n, n < 0 ? errno : 0, false);
    }
    return err;
}

aErr socketGet(uint8_t* byte, void* state)
{
    SocketState* s = stateOf(state);
    if (s == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (s->received.empty()) {
        fv::MutexLock guard(s->lock);
        const aErr err = receiveLocked(s);
        if (err != aErrNone) {
            return err;
        }
    }
    *byte = s->received.take();
    return aErrNone;
}

void drainWake(SocketState* s)
{
    uint64_t count = 0;
    (void)!read(s->wakeFd.get(), &count, sizeof count);
}

// The receive time-out of the wait's blocking receive, set only when it
// changes (0 would mean no time-out: the caller never asks for that).
bool setReceiveTimeout(SocketState* s, int fd, uint64_t connection, int ms)
{
    if (s->timeoutConnection == connection && s->timeoutMs == ms) {
        return true;
    }
    const timeval bound{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        return false;
    }
    s->timeoutConnection = connection;
    s->timeoutMs = ms;
    return true;
}

// Waits by receiving: one blocking recv, bounded by the time left, fills the
// receive buffer as soon as bytes come (one system call where a readiness
// wait and a read would take two). A writer that reconnects meanwhile shuts
// the old socket down, which ends the receive.
aErr socketWait(void* state, uint32_t timeoutMs)
{
    SocketState* s = stateOf(state);
    if (s == nullptr) {
        return aErrParam;
    }
    if (!s->received.empty()) {
        return aErrNone;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = -1;
        bool usable = false;
        uint64_t connection = 0;
        {
            fv::MutexLock guard(s->lock);
            fd = s->fd.get();
            usable = s->connected && !s->peerClosed;
            connection = s->connection;
            s->receivingFd = usable ? fd : -1;
        }
        // Rounded up: a wait never turns into 0 ms receives just before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int leftMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        if (!usable) {
            // A dead connection is waited out on the wake signal alone: a
            // write that reconnects ends the wait.
            pollfd entry{s->wakeFd.get(), POLLIN, 0};
            const int ready = poll(&entry, 1, leftMs);
            if (ready < 0 && errno != EINTR) {
                return aErrIO;
            }
            if (ready > 0) {
                drainWake(s);
                continue;
            }
            if (Clock::now() >= deadline) {
                return aErrConnection;
            }
            continue;
        }
        int flags = MSG_DONTWAIT;
        if (leftMs > 0 && setReceiveTimeout(s, fd, connection, leftMs)) {
            flags = 0;
        } else if (leftMs > 0) {
            pollfd entry{fd, POLLIN, 0}; // no time-out on the socket: wait for input first
            poll(&entry, 1, leftMs);
        }
        const ssize_t n = recv(fd, s->received.bytes, sizeof s->received.bytes, flags);
        const int error = n < 0 ? errno : 0;
        aErr err = aErrNotReady;
        {
            fv::MutexLock guard(s->lock);
            s->receivingFd = -1;
            s->retired.reset();
            if (s->fd.get() != fd) {
                continue; // replaced meanwhile: whatever came was the old connection's
            }
            err = receivedLocked(s, n, error, true);
        }
        if (err == aErrNone) {
            return aErrNone;
        }
        if (err != aErrNotReady) {
            continue; // the connection is gone: wait on
        }
        if (Clock::now() >= deadline) {
            return aErrNotReady;
        }
    }
}

aErr socketWrite(const uint8_t* bytes, size_t length, void* state)
{
    SocketState* s = stateOf(state);
    if (s == nullptr || bytes == nullptr) {
        return aErrParam;
    }
    size_t sent = 0;
    int attempts = 0;
    while (sent < length && attempts < kMaxWriteAttempts) {
        int error = 0;
        int fd = -1;
        {
            fv::MutexLock guard(s->lock);
            if (!s->connected) {
                return aErrConnection;
            }
            if (s->peerClosed) {
                // The peer is gone: whatever went out now would be lost.
                attempts++;
                const aErr err = connectLocked(s);
                if (err != aErrNone) {
                    return err;
                }
            }
            fd = s->fd.get();
            const ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            error = errno;
            if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
                attempts++;
                const aErr err = connectLocked(s);
                if (err != aErrNone) {
                    return err;
                }
                continue;
            }
        }
        attempts++;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, kAttemptPauseMs); // room in the send buffer ends the pause
        } else {
            if (error != EINTR) {
                diagnostic(__LINE__, "Unhandled error occured on socket send", error);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptPauseMs));
        }
    }
    return sent == length ? aErrNone : aErrWrite;
}

aErr socketPut(uint8_t byte, void* state)
{
    return socketWrite(&byte, 1, state);
}

aErr socketDelete(void* state)
{
    SocketState* s = stateOf(state);
    if (s == nullptr) {
        return aErrIO;
    }
    {
        fv::MutexLock guard(s->lock);
        closeLocked(s);
    }
    s->check = 0;
    delete s;
    return aErrNone;
}

const aStreamOps kSocketOps = {socketGet, socketPut, socketWrite, socketDelete, socketWait};

} // namespace

void aStream_EnableSocketDiagnostics(bool enable)
{
    gDiagnostics.store(enable, std::memory_order_relaxed);
}

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    auto* s = new (std::nothrow) SocketState{};
    if (s == nullptr) {
        return aErrResource;
    }
    s->check = kSocketCheck;
    s->address.sin_family = AF_INET;
    s->address.sin_addr.s_addr = ipAddress;
    s->address.sin_port = htons(port);
    s->wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wakeFd) {
        delete s;
        return aErrResource;
    }
    aErr err;
    {
        fv::MutexLock guard(s->lock);
        err = connectLocked(s);
    }
    if (err == aErrNone) {
        *stream = aStream_CreateWithOps(&kSocketOps, s);
    }
    if (*stream == nullptr) {
        socketDelete(s);
        return aErrResource;
    }
    drainWake(s);
    return aErrNone;
}
