// A peer on 127.0.0.1 that speaks a fuzz input: for each input, one TCP
// connection is accepted, the input is written whole and the sending side is
// shut, then everything the host writes is read and dropped. Input ends as a
// closed connection (and reconnecting is refused), so the host's waits end
// at once instead of running into their time-outs. Every wait is bounded by
// kHostCloseMs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace fuzzpeer {

constexpr int kHostCloseMs = 2000;

class Peer {
public:
    Peer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            abort();
        }
        port_ = ntohs(address.sin_port);
    }
    ~Peer() { close(listener_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }
    static uint32_t address() { return htonl(INADDR_LOOPBACK); }

    // Serves data to the next connection on a thread of its own; every
    // later connection (a host that reconnects) is reset at once, so input
    // that has ended stays ended. finish() stops serving.
    void serve(const uint8_t* data, size_t size)
    {
        if (pipe2(stop_, O_CLOEXEC) != 0) {
            abort();
        }
        thread_ = std::thread([this, data, size] { run(data, size); });
    }
    void finish()
    {
        if (thread_.joinable()) {
            const char one = 1;
            (void)!write(stop_[1], &one, 1);
            thread_.join();
            close(stop_[0]);
            close(stop_[1]);
        }
    }

private:
    static void reset(int fd)
    {
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    }

    void run(const uint8_t* data, size_t size)
    {
        int fd = -1;
        bool served = false;
        for (;;) {
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(p, fd >= 0 ? 3 : 2, kHostCloseMs) <= 0 || (p[0].revents & POLLIN) != 0) {
                break;
            }
            if (p[1].revents & POLLIN) {
                const int next = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (next >= 0 && served) {
                    reset(next);
                } else if (next >= 0) {
                    served = true;
                    fd = next;
                    for (size_t sent = 0; sent < size;) {
                        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
                        if (n <= 0) {
                            break;
                        }
                        sent += static_cast<size_t>(n);
                    }
                    shutdown(fd, SHUT_WR);
                }
            }
            if (fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                uint8_t sink[512];
                if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
                    close(fd); // the host is done with it
                    fd = -1;
                }
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    int stop_[2] = {-1, -1};
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace fuzzpeer
