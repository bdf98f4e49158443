// A pseudo-terminal pair standing in for a serial port: the library opens
// the slave path, the test plays the device on the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            slavePath_ = ptsname(master_);
        }
        // Keep one slave descriptor open: it holds the terminal's settings
        // for inspection, and keeps the master from seeing a hang-up between
        // the library's close and open.
        if (!slavePath_.empty()) {
            observer_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
        }
    }
    ~PtyPair()
    {
        closeMaster();
        if (observer_ >= 0) {
            close(observer_);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && observer_ >= 0; }
    const char* slave() const { return slavePath_.c_str(); }
    int observer() const { return observer_; }

    void send(const std::vector<uint8_t>& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // What the library wrote, collected until count bytes came or the
    // bounded wait ran out.
    std::vector<uint8_t> receive(size_t count, int timeoutMs = 1000) const
    {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            uint8_t buffer[512];
            const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    void closeMaster()
    {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    int observer_ = -1;
    std::string slavePath_;
};
