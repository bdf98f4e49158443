/*
 * Collects OUT bytes and serves IN bytes from a queue the test fills, with every setting and
 * buffer shared between the test thread and the handler thread under one mutex. Fault counters are
 * used up one per URB: for OUT a failure outranks a hold, for IN a failure outranks the flood.
 * Setting a counter replaces what remains rather than adding to it. HandleOut signals outChanged_
 * so WaitForOut can wake.
 */
#include "usbmock/UsbPeer.h"

#include <algorithm>

namespace usbmock {

void BytePipe::PushIn(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> BytePipe::Out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::vector<size_t> BytePipe::OutChunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outChunks_;
}

bool BytePipe::WaitForOut(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false when the timeout ends with fewer than count bytes; the predicate is checked
    // again after spurious wakeups.
    return outChanged_.wait_for(lock, timeout, [&] { return out_.size() >= count; });
}

void BytePipe::FailIn(size_t count, UrbStatus status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failIn_ = count;
    failInStatus_ = status;
}

void BytePipe::FailOut(size_t count, UrbStatus status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failOut_ = count;
    failOutStatus_ = status;
}

void BytePipe::HoldOut(size_t count, size_t accepted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdOut_ = count;
    holdAccepted_ = accepted;
}

void BytePipe::SetClearHaltFails(bool fails)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clearHaltFails_ = fails;
}

void BytePipe::SetFlood(bool flood)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flood_ = flood;
}

void BytePipe::SetEcho(bool echo)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = echo;
}

size_t BytePipe::ClearHaltCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clearHalts_;
}

OutReply BytePipe::HandleOut(uint8_t endpoint, const uint8_t* data, size_t length)
{
    (void)endpoint;
    OutReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before any fault applies, so failed and held URBs show in OutChunks but failed
        // ones add nothing to Out.
        outChunks_.push_back(length);
        if (failOut_ > 0) {
            --failOut_;
            reply.status = failOutStatus_;
            reply.accepted = 0;
            return reply;
        }
        size_t taken = length;
        if (holdOut_ > 0) {
            --holdOut_;
            // E.g. a 100-byte URB with holdAccepted_ 40 takes 40 bytes and is marked held.
            taken = std::min(length, holdAccepted_);
            reply.hold = true;
        }
        out_.insert(out_.end(), data, data + taken);
        if (echo_) {
            in_.insert(in_.end(), data, data + taken);
        }
        reply.accepted = taken;
    }
    // Notified after the lock is released, so a woken waiter does not block on the mutex at once.
    outChanged_.notify_all();
    return reply;
}

std::optional<InReply> BytePipe::HandleIn(uint8_t endpoint, size_t maxLength)
{
    (void)endpoint;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failIn_ > 0) {
        --failIn_;
        return InReply{failInStatus_, {}};
    }
    InReply reply;
    if (flood_) {
        reply.data.resize(maxLength);
        for (auto& byte : reply.data) {
            // The uint8_t counter wraps after 255 and carries on across URBs.
            byte = floodNext_++;
        }
        return reply;
    }
    // Nothing queued: the URB stays pending and is asked again later.
    if (in_.empty()) {
        return std::nullopt;
    }
    // E.g. 5 bytes queued and maxLength 3: 3 go now and 2 stay for the next URB.
    const size_t n = std::min(maxLength, in_.size());
    reply.data.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return reply;
}

bool BytePipe::HandleClearHalt(uint8_t endpoint)
{
    (void)endpoint;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the request is made to fail.
    ++clearHalts_;
    return !clearHaltFails_;
}

} // namespace usbmock
