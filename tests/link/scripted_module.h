// A scripted module for link tests, written apart from the library (it uses
// none of the library's packet code): it reads the host's packets from the
// plain wire form (address, size, data) and answers Sync requests, UEI gets,
// sets and calls (bytes in chunks both ways), module queries and I2C
// transfers from tables the test fills. Transports wrap it: a TCP listener,
// a pseudo-terminal with COBS framing, an emulated USB device.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "reference_framing.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 2;     // the module's own address
constexpr uint8_t kRouted = 6;     // a module behind it on its bus
constexpr uint8_t kSyncRequest = 0xAD;
constexpr uint8_t kRouteRequest = 0xAF;

// One entity option's content as the module holds it.
struct Entry {
    int width = 1;      // 0 none, 1, 2, 4 bytes, -1 byte array
    uint32_t value = 0;
    Bytes bytes;        // width -1
    uint8_t error = 0;  // non-zero: every request is refused with this code
};

// Every member that reads or changes shared state takes mutex_, so transport threads can call Feed
// while the test thread fills entries and waits. Replies are built inside Feed with the lock still
// held.
class ModuleScript {
public:
    using Key = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>; // address, command, option, index
    // Sees every host packet first; true: handled (replies appended to out).
    using Hook = std::function<bool(const Bytes& packet, Bytes& out)>;

    // Replaces any entry at that key. A request is looked up with its option masked to six bits
    // and its index to five, so an entry set with higher bits is never matched.
    void Set(uint8_t address, uint8_t command, uint8_t option, uint8_t index, Entry entry)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        table_[Key{address, command, option, index}] = std::move(entry);
    }
    // operator[] inserts a default Entry (width 1, value 0) for a missing key. Afterwards a hasUEI
    // query also finds that key.
    Entry Get(uint8_t address, uint8_t command, uint8_t option, uint8_t index)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return table_[Key{address, command, option, index}];
    }
    // The hook runs inside Feed with mutex_ held. std::mutex is not recursive, so a hook that
    // calls a locking member of this object deadlocks.
    void SetHook(Hook hook)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        hook_ = std::move(hook);
    }
    // Atomic flags written without the lock and read inside Feed.
    void SetAnswerSync(bool answer) { answerSync_ = answer; }
    void SetSilent(bool silent) { silent_ = silent; }
    void SetAddresses(std::set<uint8_t> addresses)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        addresses_ = std::move(addresses);
    }

    // Every packet the host sent, in order.
    std::vector<Bytes> Received()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    // Counts packets by their first byte, the destination. Every stored packet has at least two
    // bytes because Feed keeps only whole packets.
    size_t CountTo(uint8_t address)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t n = 0;
        for (const Bytes& p : received_) {
            n += p[0] == address ? 1 : 0;
        }
        return n;
    }
    // Waits (bounded) until pred holds for the received packets.
    bool WaitFor(const std::function<bool(const std::vector<Bytes>&)>& pred, int timeoutMs = 3000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Feed notifies after each call, so the predicate is rechecked on every batch of host
        // bytes. Returns false if it still fails after timeoutMs.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(received_); });
    }

    // Host bytes in; module bytes out.
    Bytes Feed(const uint8_t* data, size_t length)
    {
        Bytes out;
        std::lock_guard<std::mutex> guard(mutex_);
        // Buffering lets a packet split across reads be handled once its rest arrives.
        pending_.insert(pending_.end(), data, data + length);
        // A packet is two header bytes plus the size in its second byte. E.g. 02 03 aa bb cc is
        // five bytes, while 02 03 aa waits for more.
        while (pending_.size() >= 2 && pending_.size() >= 2u + pending_[1]) {
            Bytes packet(pending_.begin(), pending_.begin() + 2 + pending_[1]);
            pending_.erase(pending_.begin(), pending_.begin() + 2 + pending_[1]);
            received_.push_back(packet);
            // A silent module still records the packet, so tests can see what the host sent
            // although nothing answers.
            if (!silent_) {
                answer(packet, out);
            }
        }
        // Notifies even when no whole packet arrived; WaitFor just rechecks.
        changed_.notify_all();
        return out;
    }

    // Sends bytes as packets of at most 24 data bytes, each ending in a sequence byte whose top
    // bit means more follows. E.g. 30 bytes give size 28 with sequence 0x80, then size 10 with
    // sequence 0x01. Empty bytes still give one packet of size 4 with sequence 0.
    static void Chunked(Bytes& out, uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                        const Bytes& bytes)
    {
        size_t offset = 0;
        uint8_t sequence = 0;
        do {
            const size_t n = std::min<size_t>(24, bytes.size() - offset);
            const bool more = offset + n < bytes.size();
            out.push_back(address);
            out.push_back(static_cast<uint8_t>(n + 4));
            out.push_back(command);
            out.push_back(option);
            out.push_back(index);
            out.insert(out.end(), bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + n));
            // Only seven bits are kept, so the sequence wraps after 128 chunks.
            out.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (sequence & 0x7F)));
            sequence++;
            offset += n;
        } while (offset < bytes.size());
    }

private:
    void answer(const Bytes& p, Bytes& out)
    {
        // The hook sees each packet before every rule below, sync included.
        if (hook_ && hook_(p, out)) {
            return;
        }
        const uint8_t address = p[0];
        const uint8_t size = p[1];
        // Sync is answered whatever addresses_ holds, with a bare header from the lowest address,
        // since the set is ordered.
        if (address == kSyncRequest) {
            if (answerSync_) {
                out.push_back(*addresses_.begin());
                out.push_back(0);
            }
            return;
        }
        // Packets for other addresses, and empty ones, get no reply.
        if (addresses_.count(address) == 0 || size == 0) {
            return;
        }
        const uint8_t command = p[2];
        if (command == 0) {
            return; // a heartbeat answer
        }
        if (command == 73 && size >= 2) {
            query(p, out);
            return;
        }
        // With fewer than three data bytes there is no option and index to read at p[3] and p[4].
        if (size < 3) {
            return;
        }
        const uint8_t option = p[3];
        const uint8_t index = p[4] & 0x1F;
        // An unknown key is inserted as a default entry, so a get of it answers with one zero byte
        // rather than an error.
        Entry& entry = table_[Key{address, command, static_cast<uint8_t>(option & 0x3F), index}];
        const bool get = (option & 0x40) != 0;
        if (entry.error != 0) {
            // The error reply carries the plain option for a get, or the option with its top two
            // bits set for a set. It then carries the index with 0x80 and the error code.
            push(out, address, {command, static_cast<uint8_t>(get ? option & 0x3F : option | 0xC0),
                                static_cast<uint8_t>(index | 0x80), entry.error});
            return;
        }
        if (get) {
            const uint8_t plain = option & 0x3F;
            if (entry.width < 0) {
                Chunked(out, address, command, plain, index, entry.bytes);
                return;
            }
            // The value goes most significant byte first in width bytes. Width 2 with value 0x1234
            // gives command, option, index, 0x12, 0x34; width 0 sends just the three header bytes.
            Bytes data = {command, plain, index};
            for (int i = entry.width - 1; i >= 0; i--) {
                data.push_back(static_cast<uint8_t>(entry.value >> (8 * i)));
            }
            push(out, address, data);
            return;
        }
        const Bytes value(p.begin() + 5, p.end());
        if (entry.width < 0) {
            // A chunk: bytes then the sequence byte.
            if (value.empty()) {
                return;
            }
            const uint8_t sequence = value.back();
            // A chunk arriving with no transfer open starts a fresh buffer. collecting_ is shared
            // by all keys, so one array transfer runs at a time.
            if (!inTransfer_) {
                collecting_.clear();
            }
            collecting_.insert(collecting_.end(), value.begin(), value.end() - 1);
            inTransfer_ = (sequence & 0x80) != 0;
            // Chunks with 0x80 set get no reply; only the last one stores the array and is
            // acknowledged below.
            if (inTransfer_) {
                return;
            }
            entry.bytes = collecting_;
        } else {
            // Bytes fold most significant first whatever the width: 01 02 becomes 0x0102, and past
            // four bytes only the last four remain.
            uint32_t v = 0;
            for (uint8_t b : value) {
                v = (v << 8) | b;
            }
            entry.value = v;
        }
        // The acknowledgement echoes command and index, with the option's top two bits set.
        push(out, address, {command, static_cast<uint8_t>(option | 0xC0), index});
    }

    // Called from answer with mutex_ held; sub-commands other than the two below get no reply.
    void query(const Bytes& p, Bytes& out)
    {
        const uint8_t address = p[0];
        const uint8_t sub = p[3];
        // Needs exactly eight bytes; p[4] to p[6] are looked up as command, option and index,
        // masked as in answer.
        if (sub == 1 && p.size() == 8) { // hasUEI
            const Key key{address, p[4], static_cast<uint8_t>(p[5] & 0x3F), static_cast<uint8_t>(p[6] & 0x1F)};
            // Code 0 for a key in the table, 29 otherwise; the reply echoes the three looked-up
            // bytes before it.
            const uint8_t code = table_.count(key) != 0 ? 0 : 29;
            push(out, address, {73, 1, p[4], p[5], p[6], code});
        } else if (sub == 0xFF) {
            push(out, address, {73, 0xFF, 0x00, 0x01, 0x02, 0x03});
        }
    }

public:
    // The size byte is data.size() cast to eight bits, so data must stay within 255 bytes.
    static void push(Bytes& out, uint8_t address, const Bytes& data)
    {
        out.push_back(address);
        out.push_back(static_cast<uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, Entry> table_;
    Hook hook_;
    // The addresses answered for; the sync reply uses the lowest.
    std::set<uint8_t> addresses_ = {kModule};
    std::atomic<bool> answerSync_{true};
    std::atomic<bool> silent_{false};
    // Host bytes that do not yet form a whole packet.
    Bytes pending_;
    Bytes collecting_;
    // True between a chunk with the more bit and the last chunk of a byte-array set.
    bool inTransfer_ = false;
    std::vector<Bytes> received_;
};

// The module on a TCP listener on 127.0.0.1; one connection at a time, served
// by a thread with bounded polls.
class TcpModule {
public:
    // Binding port 0 lets the kernel pick a free port, read back through getsockname. If any step
    // fails, port_ stays 0. The thread starts last, once listener_ is set.
    explicit TcpModule(ModuleScript& script) : script_(script)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~TcpModule()
    {
        // The thread is stopped and joined before the sockets close, so run no longer uses them;
        // it sees stop_ within one 20 ms poll.
        stop_ = true;
        thread_.join();
        closeConnection(false);
        StopListening();
    }
    TcpModule(const TcpModule&) = delete;
    TcpModule& operator=(const TcpModule&) = delete;

    uint16_t Port() const { return port_; }
    static uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

    // Raw bytes to the host (garbage, floods, unsolicited packets).
    void Send(const Bytes& bytes)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits up to three seconds for a host. With none, sendLocked finds no connection and
        // sends nothing.
        connectedCv_.wait_for(lock, std::chrono::milliseconds(3000), [this] { return connection_ >= 0; });
        sendLocked(bytes);
    }
    bool WaitConnected(int timeoutMs = 3000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return connectedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return connection_ >= 0; });
    }
    int Accepted() const { return accepted_.load(); }
    // The peer vanishes: the connection closes (FIN) or resets (RST).
    void Drop(bool reset)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closeConnection(reset);
    }
    void StopListening()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (listener_ >= 0) {
            shutdown(listener_, SHUT_RDWR); // stops listening now, also while polled
            close(listener_);
            listener_ = -1;
        }
    }

private:
    // Call with mutex_ held. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A
    // full buffer waits up to 100 ms per try, and any other failure abandons the remaining bytes.
    void sendLocked(const Bytes& bytes)
    {
        size_t done = 0;
        while (connection_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd entry{connection_, POLLOUT, 0};
                poll(&entry, 1, 100);
                continue;
            }
            break;
        }
    }
    void closeConnection(bool reset)
    {
        if (connection_ >= 0) {
            if (reset) {
                // Linger on with zero time makes close reset the connection instead of ending it
                // in order.
                const linger now{1, 0};
                setsockopt(connection_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            close(connection_);
            connection_ = -1;
        }
    }
    // Descriptors are copied under the lock but polled without it, so Send, Drop and StopListening
    // are not held off for the 20 ms; poll skips a descriptor of -1.
    void run()
    {
        while (!stop_) {
            pollfd entries[2];
            {
                std::lock_guard<std::mutex> guard(mutex_);
                entries[0] = {listener_, POLLIN, 0};
                entries[1] = {connection_, POLLIN, 0};
            }
            if (poll(entries, 2, 20) <= 0) {
                continue;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            // Compared with the current descriptor because Drop or StopListening may have changed
            // it during the poll.
            if (entries[0].fd >= 0 && entries[0].fd == listener_ && (entries[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // A new connection replaces the previous one, which is closed without reset.
                    closeConnection(false);
                    connection_ = fd;
                    const int on = 1;
                    // Disables Nagle's delay so small replies leave at once.
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    accepted_++;
                    connectedCv_.notify_all();
                }
                continue;
            }
            if (entries[1].fd >= 0 && entries[1].fd == connection_ && entries[1].revents != 0) {
                uint8_t buffer[4096];
                const ssize_t n = recv(connection_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    // Zero bytes means the peer closed; EAGAIN and EINTR retry at the next poll.
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        closeConnection(false);
                    }
                    continue;
                }
                // Replies go out while the lock is still held, so they cannot interleave with a
                // Send.
                sendLocked(script_.Feed(buffer, static_cast<size_t>(n)));
            }
        }
    }

    ModuleScript& script_;
    std::mutex mutex_;
    std::condition_variable connectedCv_;
    int listener_ = -1;
    int connection_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Textbook COBS decoding of one frame (without its 0x00 delimiter).
inline bool CobsDecode(const Bytes& in, Bytes& out)
{
    out.clear();
    size_t i = 0;
    // Each code byte c is followed by c-1 data bytes, and a zero is implied after the group unless
    // c is 0xFF or the group ends the input. E.g. 03 11 22 02 33 decodes to 11 22 00 33.
    while (i < in.size()) {
        const uint8_t code = in[i];
        if (code == 0 || i + code > in.size()) {
            return false;
        }
        out.insert(out.end(), in.begin() + static_cast<long>(i) + 1, in.begin() + static_cast<long>(i) + code);
        i += code;
        if (code != 0xFF && i < in.size()) {
            out.push_back(0);
        }
    }
    return true;
}

// Splits concatenated wire-form packets.
inline std::vector<Bytes> SplitPackets(const Bytes& bytes)
{
    std::vector<Bytes> out;
    size_t i = 0;
    // Trailing bytes that do not make a whole packet are dropped: 02 01 aa 02 gives the single
    // packet 02 01 aa.
    while (i + 2 <= bytes.size() && i + 2 + bytes[i + 1] <= bytes.size()) {
        out.emplace_back(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + 2 + bytes[i + 1]));
        i += 2 + bytes[i + 1];
    }
    return out;
}

// The module on the master side of a pseudo-terminal; the library opens the
// slave as its serial port. Every packet travels as one COBS frame with its
// CRC-8 and a 0x00 delimiter.
class PtyModule {
public:
    explicit PtyModule(ModuleScript& script) : script_(script)
    {
        // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. grantpt
        // and unlockpt must succeed before the slave can be opened.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            slave_ = ptsname(master_);
            // Keeps the terminal alive between the library's close and open.
            keeper_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        }
        // If opening failed, run returns at once because master_ is -1.
        thread_ = std::thread([this] { run(); });
    }
    ~PtyModule()
    {
        // Joined before Hangup, so run is not reading the master while it closes.
        stop_ = true;
        thread_.join();
        Hangup();
        if (keeper_ >= 0) {
            close(keeper_);
        }
    }
    PtyModule(const PtyModule&) = delete;
    PtyModule& operator=(const PtyModule&) = delete;

    const char* Slave() const { return slave_.c_str(); }
    // Raw bytes onto the line (no framing).
    void SendRaw(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        writeLocked(bytes);
    }
    // Packets, each framed.
    void SendPackets(const Bytes& packets)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Script output may hold several packets; each becomes its own frame.
        for (const Bytes& p : SplitPackets(packets)) {
            writeLocked(reference::frame(p));
        }
    }
    void Hangup()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Closing the master hangs up the slave the library holds; run stops at its next check.
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

private:
    void writeLocked(const Bytes& bytes)
    {
        size_t done = 0;
        // Call with mutex_ held; a failed or zero write drops the rest.
        while (master_ >= 0 && done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void run()
    {
        Bytes frame;
        while (!stop_) {
            int fd;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // Read under the lock, then polled and read without it, so writers are not held
                // off.
                fd = master_;
            }
            if (fd < 0) {
                return;
            }
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0 || (entry.revents & POLLIN) == 0) {
                continue;
            }
            uint8_t buffer[512];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            for (ssize_t i = 0; i < n; i++) {
                // frame persists across reads until a 0x00 delimiter, so a frame split between
                // reads is joined.
                if (buffer[i] != 0) {
                    frame.push_back(buffer[i]);
                    continue;
                }
                Bytes decoded;
                // At least three bytes: a two-byte header plus the CRC byte. Frames that fail to
                // decode, are too short or fail the CRC are dropped without reply, as is the empty
                // frame from two delimiters in a row.
                if (CobsDecode(frame, decoded) && decoded.size() >= 3) {
                    const uint8_t crc = decoded.back();
                    decoded.pop_back();
                    if (reference::crc8(decoded) == crc) {
                        // SendPackets takes mutex_ itself; run holds no lock here.
                        SendPackets(script_.Feed(decoded.data(), decoded.size()));
                    }
                }
                frame.clear();
            }
        }
    }

    ModuleScript& script_;
    std::mutex mutex_;
    int master_ = -1;
    // The slave descriptor stays open from construction to destruction.
    int keeper_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace linktest
