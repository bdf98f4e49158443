// The test side of an emulated USB device's bulk and interrupt endpoints.
//
// Every method runs on the umockdev handler thread, concurrently with the
// test's own thread: implementations guard their state. They must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace usbmock {

// How a URB ends, as the kernel reports it to the host.
enum class UrbStatus {
    Ok,       // 0
    Stall,    // -EPIPE: the endpoint halted
    Error,    // -EPROTO: a bus or protocol error
    Overflow, // -EOVERFLOW: the device sent more than asked for (babble)
};

// Answer to one OUT URB.
struct OutReply {
    static constexpr size_t kAll = SIZE_MAX;
    UrbStatus status = UrbStatus::Ok;
    size_t accepted = kAll; // bytes the device took (clamped to the URB's length)
    bool hold = false;      // never complete: the host times out and discards it
};

// Answer to one IN URB.
struct InReply {
    UrbStatus status = UrbStatus::Ok;
    std::vector<uint8_t> data; // at most the URB's length
};

class UsbPeer {
public:
    virtual ~UsbPeer() = default;
    virtual OutReply HandleOut(uint8_t endpoint, const uint8_t* data, size_t length) = 0;
    // nullopt: nothing to send now; the URB stays pending and is asked again.
    virtual std::optional<InReply> HandleIn(uint8_t endpoint, size_t maxLength) = 0;
    // False: the clear-halt request fails.
    virtual bool HandleClearHalt(uint8_t endpoint) { (void)endpoint; return true; }
};

// A byte pipe with fault injection: OUT bytes are collected, IN bytes come
// from a queue the test fills. Faults apply to the next URBs in order.
class BytePipe : public UsbPeer {
public:
    using Clock = std::chrono::steady_clock;

    // Queues bytes for the IN endpoint.
    void PushIn(const std::vector<uint8_t>& bytes);
    // Every byte the device accepted on OUT, in order.
    std::vector<uint8_t> Out() const;
    // The length of every OUT URB as the host submitted it.
    std::vector<size_t> OutChunks() const;
    // Waits (bounded) until at least count OUT bytes were accepted.
    bool WaitForOut(size_t count, std::chrono::milliseconds timeout) const;

    // The next count IN URBs end with status and no data.
    void FailIn(size_t count, UrbStatus status);
    // The next count OUT URBs end with status and take nothing.
    void FailOut(size_t count, UrbStatus status);
    // The next count OUT URBs take `accepted` bytes, then never complete.
    void HoldOut(size_t count, size_t accepted);
    // Clear-halt requests fail while set.
    void SetClearHaltFails(bool fails);
    // Every IN URB is answered at once with a full buffer of a running byte
    // counter (0, 1, ... 255, 0, ...), never running dry.
    void SetFlood(bool flood);
    // Every accepted OUT byte is also queued for IN (a loopback device).
    void SetEcho(bool echo);

    size_t ClearHaltCount() const;

    OutReply HandleOut(uint8_t endpoint, const uint8_t* data, size_t length) override;
    std::optional<InReply> HandleIn(uint8_t endpoint, size_t maxLength) override;
    bool HandleClearHalt(uint8_t endpoint) override;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable outChanged_;
    std::deque<uint8_t> in_;
    std::vector<uint8_t> out_;
    std::vector<size_t> outChunks_;
    size_t failIn_ = 0;
    UrbStatus failInStatus_ = UrbStatus::Ok;
    size_t failOut_ = 0;
    UrbStatus failOutStatus_ = UrbStatus::Ok;
    size_t holdOut_ = 0;
    size_t holdAccepted_ = 0;
    bool clearHaltFails_ = false;
    bool flood_ = false;
    bool echo_ = false;
    uint8_t floodNext_ = 0;
    size_t clearHalts_ = 0;
};

} // namespace usbmock
