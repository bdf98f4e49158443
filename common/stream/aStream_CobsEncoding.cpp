// COBS-framed stream kind: packets out as CRC-8 checked COBS frames, frames
// in as packet bytes.
#include "ferrovane/aPacket.h"
#include "ferrovane/aStream.h"
#include "ferrovane/cobs.h"
#include "ferrovane/crc8.h"

#include <chrono>
#include <memory>
#include <new>

namespace {

constexpr uint16_t kCobsCheck = 0xC0B5;
constexpr size_t kCrcSize = 1;
constexpr size_t kDelimiterSize = 1;
constexpr uint8_t kDelimiter = 0x00;
// Largest legal incoming frame: a 28-byte packet and its CRC, encoded.
constexpr size_t kMaxFrame = cobs_encoded_size_max(aPACKET_MAX_WIRE + kCrcSize);
// Outgoing frames are built here: up to aSTREAM_COBS_MAX_DATA data bytes,
// so a full byte-array chunk (24 bytes and its four header bytes) goes out
// over a serial link as it does over every other transport.
constexpr size_t kMaxSentWire = aSTREAM_COBS_MAX_DATA + aPACKET_HEADER_SIZE;
constexpr size_t kSendBufferSize = cobs_encoded_size_max(kMaxSentWire + kCrcSize) + kDelimiterSize;
static_assert(cobs_encoded_size_max(kMaxSentWire + kCrcSize) + kDelimiterSize <= kSendBufferSize,
              "the largest accepted packet must fit the send buffer");

// Private state of one COBS stream. It keeps its own copy of the inner ops. After successful
// creation it owns innerState, which cobsDelete destroys.
struct CobsState {
    uint16_t check;
    aStreamOps inner;
    void* innerState;
    // Reading side.
    uint8_t frame[kMaxFrame];
    // frameCount counts the encoded bytes collected since the last delimiter. Bytes past kMaxFrame
    // are dropped and only set overlong.
    size_t frameCount;
    bool overlong;            // the frame outgrew kMaxFrame: it will be refused
    uint8_t decoded[kMaxFrame];
    size_t deliverCount;      // packet bytes of the decoded frame (CRC excluded)
    size_t deliverPos;
    bool badFramePending;     // a refused frame found by wait, reported by the next get
    // Writing side.
    aPacket_ptr outgoing;
    uint8_t send[kSendBufferSize];
};

CobsState* stateOf(void* state)
{
    auto* cobs = static_cast<CobsState*>(state);
    return cobs != nullptr && cobs->check == kCobsCheck ? cobs : nullptr;
}

enum class Pump { Idle, Frame, BadFrame };

// Checks a collected frame and, when good, sets up its delivery.
Pump finishFrame(CobsState* cobs)
{
    const bool overlong = cobs->overlong;
    const size_t count = cobs->frameCount;
    // Collection is reset before any check, so the next frame starts empty whether this one is
    // accepted or refused.
    cobs->frameCount = 0;
    cobs->overlong = false;
    if (overlong) {
        return Pump::BadFrame;
    }
    const size_t n = cobs_decode(cobs->frame, count, cobs->decoded);
    // A frame is kept only if it decodes to at least a header and a CRC, its length matches the
    // data size in its second byte, and the CRC over the rest equals its last byte. Example: a
    // second byte of 5 requires exactly aPACKET_HEADER_SIZE + 6 decoded bytes.
    if (n < aPACKET_HEADER_SIZE + kCrcSize || n != cobs->decoded[1] + aPACKET_HEADER_SIZE + kCrcSize ||
        !crc8_check(cobs->decoded, n - kCrcSize, cobs->decoded[n - kCrcSize])) {
        return Pump::BadFrame;
    }
    cobs->deliverCount = n - kCrcSize;
    cobs->deliverPos = 0;
    return Pump::Frame;
}

// Takes inner bytes until a frame ends or the inner channel has none now.
Pump pump(CobsState* cobs)
{
    // Any inner result other than aErrNone, a failure included, ends the pump as Idle and keeps
    // the partial frame for the next call. An overlong frame keeps consuming bytes up to its
    // delimiter, so the next frame starts in step.
    for (;;) {
        uint8_t byte = 0;
        if (cobs->inner.get(&byte, cobs->innerState) != aErrNone) {
            return Pump::Idle;
        }
        if (byte != kDelimiter) {
            if (cobs->frameCount < sizeof cobs->frame) {
                cobs->frame[cobs->frameCount++] = byte;
            } else {
                cobs->overlong = true;
            }
            continue;
        }
        if (cobs->frameCount == 0 && !cobs->overlong) {
            continue; // delimiters between frames
        }
        return finishFrame(cobs);
    }
}

bool delivering(const CobsState* cobs)
{
    return cobs->deliverPos < cobs->deliverCount;
}

// A refused frame that cobsWait found earlier is reported once, before anything else. A new frame
// is pumped only after the last one is fully handed out, at most one per call. Without an inner
// get nothing is ever delivered.
aErr cobsGet(uint8_t* byte, void* state)
{
    CobsState* cobs = stateOf(state);
    if (cobs == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (cobs->badFramePending) {
        cobs->badFramePending = false;
        return aErrPacket;
    }
    if (!delivering(cobs) && cobs->inner.get != nullptr) {
        switch (pump(cobs)) {
        case Pump::Idle:
            return aErrNotReady;
        case Pump::BadFrame:
            return aErrPacket;
        case Pump::Frame:
            break;
        }
    }
    if (!delivering(cobs)) {
        return aErrNotReady;
    }
    *byte = cobs->decoded[cobs->deliverPos++];
    return aErrNone;
}

aErr cobsWait(void* state, uint32_t timeoutMs)
{
    CobsState* cobs = stateOf(state);
    if (cobs == nullptr) {
        return aErrParam;
    }
    // Returns at once when a result is already waiting, or when the inner stream can't wait or
    // get; the next cobsGet then gives the answer.
    if (cobs->badFramePending || delivering(cobs) || cobs->inner.waitReadable == nullptr ||
        cobs->inner.get == nullptr) {
        return aErrNone;
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so stray bytes that wake the inner wait don't stretch the total.
    // Example: with 50 ms given and 30 ms spent, the inner wait gets 20 ms. Under 1 ms left
    // truncates to 0 and ends the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        switch (pump(cobs)) {
        case Pump::Frame:
            return aErrNone;
        case Pump::BadFrame:
            // The pump has already consumed the bad frame, so its failure is stored for the next
            // get to report.
            cobs->badFramePending = true;
            return aErrNone;
        case Pump::Idle:
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return aErrNotReady;
        }
        const aErr err = cobs->inner.waitReadable(cobs->innerState, static_cast<uint32_t>(left.count()));
        if (err != aErrNone) {
            return err;
        }
    }
}

aErr innerWrite(CobsState* cobs, const uint8_t* bytes, size_t length)
{
    // Uses the inner whole-buffer write when there is one. Otherwise the bytes go one by one
    // through put, which stops at the first error with the earlier bytes already sent.
    if (cobs->inner.write != nullptr) {
        return cobs->inner.write(bytes, length, cobs->innerState);
    }
    if (cobs->inner.put == nullptr) {
        return aErrMode;
    }
    for (size_t i = 0; i < length; i++) {
        const aErr err = cobs->inner.put(bytes[i], cobs->innerState);
        if (err != aErrNone) {
            return err;
        }
    }
    return aErrNone;
}

aErr sendPacket(CobsState* cobs)
{
    const aPacket* packet = cobs->outgoing.get();
    // Each packet is checked against the data size the send buffer was sized for. The CRC is
    // placed right after the wire bytes and encoded with them, and the length check keeps one slot
    // free for the delimiter.
    if (packet->dataSize > aSTREAM_COBS_MAX_DATA) {
        return aErrSize;
    }
    size_t wire = 0;
    if (aPacket_GetBytes(packet, cobs->send, kMaxSentWire, &wire) != aErrNone) {
        return aErrSize;
    }
    cobs->send[wire] = crc8_create(cobs->send, wire);
    size_t length = cobs_encode_inplace(cobs->send, wire + kCrcSize);
    if (length == 0 || length >= kSendBufferSize) {
        return aErrSize;
    }
    cobs->send[length++] = kDelimiter;
    return innerWrite(cobs, cobs->send, length);
}

aErr cobsWrite(const uint8_t* bytes, size_t length, void* state)
{
    CobsState* cobs = stateOf(state);
    if (cobs == nullptr || bytes == nullptr) {
        return aErrParam;
    }
    aErr result = aErrNone;
    // Bytes feed the packet assembler one at a time, and each completed packet is sent and the
    // assembler reset. A send error is kept while later packets still go out. Bytes of an
    // unfinished packet wait for the next write.
    for (size_t i = 0; i < length; i++) {
        if (aPacket_AddByte(cobs->outgoing.get(), bytes[i]) != aErrNone) {
            // Packet boundaries are lost: nothing after this byte can be trusted.
            aPacket_Reset(cobs->outgoing.get());
            return aErrPacket;
        }
        if (aPacket_IsComplete(cobs->outgoing.get())) {
            const aErr err = sendPacket(cobs);
            aPacket_Reset(cobs->outgoing.get());
            if (err != aErrNone) {
                result = err;
            }
        }
    }
    return result;
}

aErr cobsPut(uint8_t byte, void* state)
{
    CobsState* cobs = stateOf(state);
    if (cobs == nullptr) {
        return aErrParam;
    }
    // A put skips the framing: the byte goes to the inner stream as it is.
    if (cobs->inner.put != nullptr) {
        return cobs->inner.put(byte, cobs->innerState);
    }
    return innerWrite(cobs, &byte, 1);
}

aErr cobsDelete(void* state)
{
    CobsState* cobs = stateOf(state);
    if (cobs == nullptr) {
        return aErrParam;
    }
    // The inner stream is destroyed first and its result returned, but this state is freed even
    // when that fails.
    const aErr err = cobs->inner.destroy != nullptr ? cobs->inner.destroy(cobs->innerState) : aErrNone;
    cobs->check = 0;
    delete cobs;
    return err;
}

const aStreamOps kCobsOps = {cobsGet, cobsPut, cobsWrite, cobsDelete, cobsWait};

} // namespace

aErr aStream_CreateCobsEncodingOps(const aStreamOps* inner, void* innerState, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    if (inner == nullptr) {
        return aErrParam;
    }
    std::unique_ptr<CobsState> cobs(new (std::nothrow) CobsState{});
    if (!cobs) {
        return aErrMemory;
    }
    cobs->check = kCobsCheck;
    // The ops record is copied, so the caller's record need not outlive the stream. On any failure
    // innerState stays with the caller.
    cobs->inner = *inner;
    cobs->innerState = innerState;
    cobs->outgoing.reset(aPacket_Create());
    if (!cobs->outgoing) {
        return aErrMemory;
    }
    *stream = aStream_CreateWithOps(&kCobsOps, cobs.get());
    if (*stream == nullptr) {
        return aErrMemory;
    }
    cobs.release(); // the stream owns it now
    return aErrNone;
}

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc destroy, void* innerState, aStreamRef* stream)
{
    // No readiness wait is given, so cobsWait returns at once and reads rely on polling cobsGet.
    const aStreamOps inner{get, put, write, destroy, nullptr};
    return aStream_CreateCobsEncodingOps(&inner, innerState, stream);
}
