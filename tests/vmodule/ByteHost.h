// The host end of a virtual module's transport, as raw bytes: a TCP client
// or an open serial device. Every wait is bounded.
#pragma once

#include "vmodule/Wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace vmtest {

// Owns one file descriptor for the host side of a test link: a loopback TCP socket from Connect or
// ConnectWithin, or a raw-mode terminal from OpenSerial. It moves bytes over that descriptor with
// bounded waits. Receive polls and reads until it has the asked count or its deadline passes, and
// it sets closed_ when a read returns zero or fails; DroppedWithin repeats short receives until
// that flag is set. The type is move-only, so exactly one object closes the descriptor.
class ByteHost {
public:
    ByteHost() = default;
    explicit ByteHost(int fd) : fd_(fd) {}
    ~ByteHost() { Close(); }
    // The source gives up its descriptor, so its destructor leaves it open.
    ByteHost(ByteHost&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ByteHost& operator=(ByteHost&& other) noexcept
    {
        if (this != &other) {
            Close();
            fd_ = other.fd_;
            closed_ = other.closed_;
            other.fd_ = -1;
        }
        return *this;
    }
    ByteHost(const ByteHost&) = delete;
    ByteHost& operator=(const ByteHost&) = delete;

    // A TCP connection to 127.0.0.1:port; not Ok() when refused.
    static ByteHost Connect(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection closes the socket and yields a default host whose Ok() is false.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            ::close(fd);
            return ByteHost();
        }
        const int on = 1;
        // Turns off Nagle batching so short packets go out at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return ByteHost(fd);
    }
    // Connects once the module takes connections again (bounded).
    static ByteHost ConnectWithin(uint16_t port, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            ByteHost host = Connect(port);
            // Returns the last attempt even when it failed, so callers check Ok(); attempts are 20
            // ms apart.
            if (host.Ok() || std::chrono::steady_clock::now() >= end) {
                return host;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The slave side of a pseudo-terminal, raw, as a serial port is opened.
    static ByteHost OpenSerial(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            termios raw{};
            tcgetattr(fd, &raw);
            // Raw mode lets bytes pass through unchanged, without echo or line processing.
            cfmakeraw(&raw);
            tcsetattr(fd, TCSANOW, &raw);
        }
        return ByteHost(fd);
    }

    bool Ok() const { return fd_ >= 0; }
    void Close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool Send(const vmodule::Bytes& bytes)
    {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on a serial descriptor send fails
        // because it is not a socket, so write is tried instead.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ||
               ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Up to count bytes, waiting at most timeout in all.
    vmodule::Bytes Receive(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
    {
        vmodule::Bytes out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            // Recomputed on each pass, so the timeout bounds the whole call and not each poll.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            uint8_t buffer[512];
            // Never asks for more than is still missing, so out never grows past count.
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    // True when the peer closed or reset the connection within timeout.
    bool DroppedWithin(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < end) {
            Receive(4096, std::chrono::milliseconds(50));
        }
        return closed_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

} // namespace vmtest
