// The stream record, its push-back ring and the generic operations.
#include "ferrovane/aStream.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Wraps a kind's operations and private state in a checked stream record and builds buffered reads
// and writes on top of it. Every read goes through take, which drains the push-back ring before
// calling the kind's get. When a read stops early with aErrNotReady, or a record read fills its
// buffer, the bytes already taken go back into the ring through unread, so the next call sees them
// again in the same order. Record reads scan for a terminator of any length and keep a partly
// matched prefix pending. Writes use the kind's write for several bytes and otherwise put one byte
// at a time.
constexpr size_t kRingStep = 512;
// Reads of up to this many bytes need no heap scratch buffer (the link
// reader reads one byte at a time).
constexpr size_t kStackScratch = 64;

} // namespace

// check holds aSTREAM_CHECK while the record is alive: valid compares against it and
// aStream_Destroy zeroes it. ops is copied in, so the caller's aStreamOps need not outlive the
// stream.
struct aStream {
    uint16_t check;
    aStreamOps ops;
    void* state;
    // Push-back ring: count bytes from readPos (circular). One byte always
    // stays free, as in a classic ring.
    uint8_t* ring;
    // Zero, with ring null, until the first unread; take indexes the ring only when ringCount > 0,
    // so it never takes a modulo by zero.
    size_t ringSize;
    size_t ringCount;
    size_t readPos;
};

namespace {

bool valid(const aStream* stream)
{
    return stream != nullptr && stream->check == aSTREAM_CHECK;
}

// Makes room for extra more bytes, keeping the held ones in order.
aErr ringReserve(aStream* stream, size_t extra)
{
    // Worked example: ringSize 512, ringCount 510, extra 2 gives 512 >= 512, so the ring grows to
    // 1024. The held bytes are copied to index 0 and readPos is reset.
    if (stream->ringCount + extra < stream->ringSize) {
        return aErrNone;
    }
    size_t size = stream->ringSize;
    while (stream->ringCount + extra >= size) {
        size += kRingStep;
    }
    auto* grown = static_cast<uint8_t*>(malloc(size));
    if (grown == nullptr) {
        // The old ring and its bytes stay untouched on failure.
        return aErrMemory;
    }
    for (size_t i = 0; i < stream->ringCount; i++) {
        grown[i] = stream->ring[(stream->readPos + i) % stream->ringSize];
    }
    free(stream->ring);
    stream->ring = grown;
    stream->ringSize = size;
    stream->readPos = 0;
    return aErrNone;
}

// Puts bytes back in front of the ring, in their order.
aErr unread(aStream* stream, const uint8_t* bytes, size_t n)
{
    if (n == 0) {
        return aErrNone;
    }
    const aErr err = ringReserve(stream, n);
    if (err != aErrNone) {
        return err;
    }
    // Moves readPos back n slots. After ringReserve, n is less than ringSize, and adding ringSize
    // first avoids unsigned underflow. Example: readPos 2, size 512, n 5 gives 509, and the bytes
    // fill 509..511, 0 and 1, ending just before the old front.
    stream->readPos = (stream->readPos + stream->ringSize - n % stream->ringSize) % stream->ringSize;
    for (size_t i = 0; i < n; i++) {
        stream->ring[(stream->readPos + i) % stream->ringSize] = bytes[i];
    }
    stream->ringCount += n;
    return aErrNone;
}

// The next byte: from the ring, else from the kind's get.
aErr take(aStream* stream, uint8_t* byte)
{
    if (stream->ringCount > 0) {
        *byte = stream->ring[stream->readPos];
        stream->readPos = (stream->readPos + 1) % stream->ringSize;
        stream->ringCount--;
        return aErrNone;
    }
    // With the ring empty, the kind's get alone decides the result, including aErrNotReady and
    // aErrEOF.
    return stream->ops.get(byte, stream->state);
}

// Frees on scope exit; nullptr stays unused.
struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

} // namespace

aStreamRef aStream_CreateWithOps(const aStreamOps* ops, void* state)
{
    if (ops == nullptr) {
        return nullptr;
    }
    // Value-initialisation leaves ring null and its counts zero. If allocation fails, null is
    // returned and state stays with the caller.
    auto* stream = new (std::nothrow) aStream{};
    if (stream != nullptr) {
        stream->check = aSTREAM_CHECK;
        stream->ops = *ops;
        stream->state = state;
    }
    return stream;
}

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc destroy, void* state)
{
    // Streams made this way leave the fifth op null.
    const aStreamOps ops{get, put, write, destroy, nullptr};
    return aStream_CreateWithOps(&ops, state);
}

aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t n)
{
    if (!valid(stream) || buffer == nullptr) {
        return aErrParam;
    }
    if (stream->ops.get == nullptr) {
        return aErrMode;
    }
    if (n == 0) {
        return aErrNone;
    }
    // Bytes gather in scratch, not in buffer. On aErrNotReady or any other error, the caller's
    // buffer is left unwritten.
    uint8_t small[kStackScratch];
    HeapBytes heap;
    uint8_t* scratch = small;
    if (n > sizeof small) {
        heap.reset(static_cast<uint8_t*>(malloc(n)));
        if (!heap) {
            return aErrResource;
        }
        scratch = heap.get();
    }
    for (size_t i = 0; i < n; i++) {
        const aErr err = take(stream, &scratch[i]);
        switch (err) {
        case aErrNone:
            continue;
        case aErrNotReady: {
            // Pushes the i bytes back so a retry reads the same sequence. A ring allocation
            // failure is returned in place of aErrNotReady.
            const aErr kept = unread(stream, scratch, i);
            return kept == aErrNone ? aErrNotReady : kept;
        }
        case aErrEOF:
            // The first i bytes reach buffer even though aErrEOF is returned.
            memcpy(buffer, scratch, i);
            return aErrEOF;
        default:
            return err;
        }
    }
    memcpy(buffer, scratch, n);
    return aErrNone;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* bytes, size_t n)
{
    if (!valid(stream) || bytes == nullptr) {
        return aErrParam;
    }
    if (stream->ops.write == nullptr && stream->ops.put == nullptr) {
        return aErrMode;
    }
    if (n == 0) {
        return aErrNone;
    }
    // Several bytes go to write. A single byte goes to put when there is one, and to write
    // otherwise.
    if (stream->ops.write != nullptr && (n > 1 || stream->ops.put == nullptr)) {
        return stream->ops.write(bytes, n, stream->state);
    }
    for (size_t i = 0; i < n; i++) {
        const aErr err = stream->ops.put(bytes[i], stream->state);
        if (err != aErrNone) {
            return err;
        }
    }
    return aErrNone;
}

aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs)
{
    if (!valid(stream)) {
        return aErrParam;
    }
    // Bytes held in the ring count as readable. A kind without waitReadable is treated as always
    // ready.
    if (stream->ringCount > 0 || stream->ops.waitReadable == nullptr) {
        return aErrNone;
    }
    return stream->ops.waitReadable(stream->state, timeoutMs);
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* count, size_t maxLength,
                        const uint8_t* terminator, size_t terminatorLength)
{
    if (!valid(stream) || buffer == nullptr || count == nullptr || terminator == nullptr ||
        terminatorLength == 0) {
        return aErrParam;
    }
    *count = 0;
    if (stream->ops.get == nullptr) {
        return aErrMode;
    }
    size_t stored = 0;
    size_t matched = 0; // terminator[0 .. matched) read, not yet known to be data
    // Separates input that ends before any byte (aErrEOF) from a last record with no terminator
    // (aErrNone).
    bool anyByte = false;

    while (stored < maxLength) {
        uint8_t byte = 0;
        const aErr err = take(stream, &byte);
        if (err == aErrNotReady) {
            // Give back everything read, in order: the stored bytes, then the prefix.
            aErr kept = unread(stream, terminator, matched);
            if (kept == aErrNone) {
                kept = unread(stream, buffer, stored);
            }
            return kept == aErrNone ? aErrNotReady : kept;
        }
        if (err == aErrEOF) {
            // A prefix cut short by the end of input is data.
            const size_t fit = matched < maxLength - stored ? matched : maxLength - stored;
            memcpy(buffer + stored, terminator, fit);
            stored += fit;
            *count = stored;
            const aErr kept = unread(stream, terminator + fit, matched - fit);
            if (kept != aErrNone) {
                return kept;
            }
            return anyByte ? aErrNone : aErrEOF;
        }
        if (err != aErrNone) {
            *count = stored;
            return err;
        }
        anyByte = true;
        if (byte == terminator[matched]) {
            if (++matched == terminatorLength) {
                *count = stored;
                return aErrNone;
            }
            continue;
        }
        // Mismatch. The bytes read since the last data byte are
        // S = terminator[0 .. matched) + byte. Its longest proper suffix that
        // starts the terminator stays pending; the bytes before it are data.
        const size_t length = matched + 1;
        auto at = [&](size_t i) { return i < matched ? terminator[i] : byte; };
        // The smallest shift whose tail S[shift..) equals the terminator's start. Example:
        // terminator "aab", matched 2, byte 'a' gives S "aaa" and shift 1, so one 'a' is stored
        // and matched stays 2. With terminator "ab" and byte 'c' after "a", no tail matches, shift
        // reaches length, and both bytes are stored.
        size_t shift = 1;
        for (; shift < length; shift++) {
            bool prefix = true;
            for (size_t i = shift; i < length && prefix; i++) {
                prefix = at(i) == terminator[i - shift];
            }
            if (prefix) {
                break;
            }
        }
        for (size_t i = 0; i < shift; i++) {
            if (stored == maxLength) {
                // Full: give back S[i .. length) (unstored data, then the suffix).
                aErr kept = unread(stream, &byte, 1);
                if (kept == aErrNone && i < matched) {
                    kept = unread(stream, terminator + i, matched - i);
                }
                *count = stored;
                return kept;
            }
            buffer[stored++] = at(i);
        }
        matched = length - shift;
    }
    *count = stored;
    // Full with a prefix pending: it may be the next record's terminator.
    return unread(stream, terminator, matched);
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* bytes, size_t n, const uint8_t* terminator,
                         size_t terminatorLength)
{
    // n and terminatorLength may each be zero, as long as their pointers are given whenever they
    // are not.
    if (!valid(stream) || (bytes == nullptr && n > 0) || (terminator == nullptr && terminatorLength > 0)) {
        return aErrParam;
    }
    const size_t total = n + terminatorLength;
    if (total == 0) {
        return aErrNone;
    }
    // Joining data and terminator lets aStream_Write hand a kind with write the whole record in
    // one call.
    HeapBytes joined(static_cast<uint8_t*>(malloc(total)));
    if (!joined) {
        return aErrResource;
    }
    if (n > 0) {
        memcpy(joined.get(), bytes, n);
    }
    if (terminatorLength > 0) {
        memcpy(joined.get() + n, terminator, terminatorLength);
    }
    return aStream_Write(stream, joined.get(), total);
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return aErrParam;
    }
    static const uint8_t nul = 0;
    size_t count = 0;
    buffer[0] = '\0';
    // size - 1 keeps room for the NUL written at buffer[count]. For example, size 8 reads at most
    // 7 characters.
    const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &count, size - 1, &nul, 1);
    buffer[count] = '\0';
    return err;
}

aErr aStream_WriteCString(aStreamRef stream, const char* text)
{
    if (text == nullptr) {
        return aErrParam;
    }
    // The + 1 sends the string's NUL as well.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t size, const char* terminatorText)
{
    if (buffer == nullptr || size == 0 || terminatorText == nullptr) {
        return aErrParam;
    }
    size_t count = 0;
    buffer[0] = '\0';
    const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &count, size - 1,
                                        reinterpret_cast<const uint8_t*>(terminatorText),
                                        strlen(terminatorText));
    buffer[count] = '\0';
    return err;
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminatorText)
{
    if (text == nullptr || terminatorText == nullptr) {
        return aErrParam;
    }
    // The terminator's own NUL is written after the terminator.
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminatorText), strlen(terminatorText) + 1);
}

aErr aStream_Flush(aStreamRef from, aStreamRef to)
{
    if (!valid(from) || !valid(to)) {
        return aErrParam;
    }
    if (from->ops.get == nullptr || to->ops.put == nullptr) {
        return aErrMode;
    }
    // Copies one byte at a time until end of input, which counts as success. aErrNotReady or any
    // other failure, from either side, is returned as it is.
    for (;;) {
        uint8_t byte = 0;
        const aErr err = take(from, &byte);
        if (err == aErrEOF) {
            return aErrNone;
        }
        if (err != aErrNone) {
            return err;
        }
        const aErr put = to->ops.put(byte, to->state);
        if (put != aErrNone) {
            return put;
        }
    }
}

aErr aStream_Destroy(aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    aStream* s = *stream;
    *stream = nullptr;
    if (!valid(s)) {
        return aErrParam;
    }
    // The ring and the record are freed whatever destroy returns, and destroy's code is then
    // returned.
    const aErr err = s->ops.destroy != nullptr ? s->ops.destroy(s->state) : aErrNone;
    free(s->ring);
    s->check = 0;
    delete s;
    return err;
}
