// A TCP peer on 127.0.0.1 for socket-stream tests: listens on a free port,
// accepts and talks with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

class TcpPeer {
public:
    // A receiveBuffer of zero or less keeps the system default size; a positive one is set on the
    // listener before listen so the accepted connections start with it.
    explicit TcpPeer(int receiveBuffer = 0)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer > 0) {
            // Inherited by accepted connections.
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then
        // reads the chosen port back into the same struct.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // If socket, bind, listen or getsockname fails, port_ stays 0, so a caller can tell that
        // setup failed.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~TcpPeer()
    {
        drop();
        stopListening();
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    // Host byte order; 0 when setup failed.
    uint16_t port() const { return port_; }
    // Network byte order, ready to compare with sin_addr.s_addr or s_addr fields.
    static uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

    // Takes the next connection (dropping the current one), waiting at most timeoutMs.
    bool accept(int timeoutMs = 2000)
    {
        // Polling first means accept4 never blocks past the timeout, and on a timeout the current
        // connection is kept, because drop runs only once a new connection is ready.
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1) {
            return false;
        }
        drop();
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return connection_ >= 0;
    }

    // Loops because one send may write only part of the buffer; MSG_NOSIGNAL makes a write to a
    // closed peer return an error instead of raising SIGPIPE. Returns false on any error or
    // zero-byte write, including when there is no connection.
    bool send(const std::vector<uint8_t>& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Returns up to count bytes and fewer when a wait times out, the peer closes or recv fails.
    // The timeout applies to each wait, not to the whole call.
    std::vector<uint8_t> receive(size_t count, int timeoutMs = 2000) const
    {
        std::vector<uint8_t> out;
        while (out.size() < count) {
            pollfd entry{connection_, POLLIN, 0};
            if (poll(&entry, 1, timeoutMs) != 1) {
                break;
            }
            uint8_t buffer[65536];
            // Capping the read at what is still missing leaves later bytes in the socket for the
            // next receive.
            const ssize_t n = recv(connection_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // Closes the connection: gracefully (FIN) or with a reset (RST).
    void drop(bool reset = false)
    {
        if (connection_ >= 0) {
            if (reset) {
                // Linger on with a zero time makes close discard unsent data and send RST instead
                // of FIN.
                const linger now{1, 0};
                setsockopt(connection_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            close(connection_);
            connection_ = -1;
        }
    }

    void stopListening()
    {
        if (listener_ >= 0) {
            close(listener_);
            listener_ = -1;
        }
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
};
