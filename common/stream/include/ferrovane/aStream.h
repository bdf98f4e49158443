// Byte streams: one record of operations per kind of channel (serial port,
// packet-framed serial port, COBS-framed wrapper, TCP socket, files, and the
// kinds that live in their own headers such as USB), behind one generic
// interface with a push-back ring shared by all kinds.
//
// Return codes of reading (the kinds' get and aStream_Read):
//   aErrNone      the byte(s) were delivered;
//   aErrNotReady  nothing is available now: the normal idle answer, never a
//                 failure. Gets never block: wait with aStream_WaitReadable;
//   aErrEOF       end of a file;
//   anything else a failure of the underlying channel.
//
// A reader that never spins (the link reader's loop):
//   for (;;) {
//       aErr err = aStream_Read(stream, &byte, 1);
//       if (err == aErrNotReady) {
//           err = aStream_WaitReadable(stream, 100); // blocks; aErrNotReady = idle
//           ...                                      // aErrConnection = peer gone
//           continue;
//       }
//       ...
//   }
//
// Threads: a stream has no lock of its own. One reader (get, read, wait) and
// one writer (put, write) may use a stream at the same time; either role may
// pass from thread to thread through a lock that hands it over;
// the push-back ring belongs to the reading side. Creation and destruction
// happen while neither runs.
//
// Ownership: every creator hands out a new stream through an output pointer
// that it sets to null first (and leaves null on any failure); the caller
// releases it with aStream_Destroy, which also releases the kind's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ferrovane/aError.h"
#include "ferrovane/aPacket.h"

struct aStream;
typedef aStream* aStreamRef;

constexpr uint16_t aSTREAM_CHECK = 0x4321;

// ---- Operations of a kind --------------------------------------------------
//
// Each kind of stream is one aStreamOps record (one source file per kind)
// plus its private state. Every operation receives that state, checks its
// kind's own check word (aErrParam when it is wrong) and returns an aErr.

// Reads one byte without blocking: aErrNone with *byte set, aErrNotReady
// when none is available now, aErrEOF at the end of a file, else a failure.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* state);
// Writes one byte.
typedef aErr (*aStreamPutProc)(uint8_t byte, void* state);
// Writes length bytes as one unit (one frame, one system call where the
// channel allows it).
typedef aErr (*aStreamWriteProc)(const uint8_t* bytes, size_t length, void* state);
// Releases the kind's state (and whatever channel it holds).
typedef aErr (*aStreamDeleteProc)(void* state);
// Blocks until get has something to report, at most timeoutMs:
//   aErrNone       the next get delivers a byte or reports a failure (not
//                  aErrNotReady); framed kinds answer this only once a whole
//                  frame has arrived;
//   aErrNotReady   timeoutMs passed with nothing to read;
//   aErrConnection the peer is gone (hang-up, closed connection); reported
//                  only after timeoutMs has passed (or sooner when the
//                  channel comes back), so a loop over wait never spins.
// Called only from the reading thread.
typedef aErr (*aStreamWaitProc)(void* state, uint32_t timeoutMs);

struct aStreamOps {
    aStreamGetProc get;          // may be null (write-only kinds)
    aStreamPutProc put;          // may be null (read-only kinds)
    aStreamWriteProc write;      // may be null: runs then go byte by byte through put
    aStreamDeleteProc destroy;   // may be null: the state is not released
    aStreamWaitProc waitReadable; // may be null: see aStream_WaitReadable
};

// A new stream over state with the four classic operations (any may be null;
// no readiness wait). Null when memory runs out.
aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc destroy, void* state);

// A new stream over state with a kind's operation record (copied). Null for a
// null ops or when memory runs out (then state is NOT released: the caller
// still owns it).
aStreamRef aStream_CreateWithOps(const aStreamOps* ops, void* state);

// ---- Generic operations ----------------------------------------------------
//
// Every function returns aErrParam for a null or invalid stream (check word
// not aSTREAM_CHECK) or a null buffer.

// Reads exactly n bytes or none. The push-back ring is read first, then get.
// - aErrNotReady: fewer than n bytes were available; those read are pushed
//   back in order, so the next read sees them again;
// - aErrEOF: the input ended; the bytes read so far ARE copied to buffer;
// - another failure of get: returned, nothing copied (the bytes read are lost);
// - aErrMode without get; aErrResource when no scratch memory; aErrMemory when
//   the push-back ring cannot grow (the bytes that did not fit are lost).
aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t n);

// Writes n bytes: one write call when the kind has write and n > 1, else one
// put per byte, stopping at the first failure (returned). aErrNone for
// n == 0; aErrMode when the kind has neither write nor put.
aErr aStream_Write(aStreamRef stream, const uint8_t* bytes, size_t n);

// Waits, at most timeoutMs, until a read would not answer aErrNotReady. Use it
// to wait for input without spinning; it never consumes input.
// - aErrNone at once when the push-back ring holds bytes;
// - for a kind without a wait operation: aErrNone at once (such kinds either
//   always have input, like files, or wait inside get by themselves, like the
//   USB bulk read with its own time-out);
// - otherwise the kind's answer: aErrNone, aErrNotReady (time-out) or
//   aErrConnection (peer gone, only after the time-out).
aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs);

// Reads until the terminator has been seen or maxLength bytes are stored
// (terminator bytes are not stored); *count receives the number stored.
// Partly matched terminator bytes followed by another byte are data. Bytes
// read past maxLength that might start the terminator are pushed back.
// End of input after at least one byte ends the record with aErrNone; with
// none it gives aErrEOF. aErrNotReady pushes back every byte read and is
// returned (*count 0). aErrParam also for a null count, or a null or empty
// terminator.
aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* count, size_t maxLength,
                        const uint8_t* terminator, size_t terminatorLength);

// Writes the bytes followed by the terminator, as one write.
aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* bytes, size_t n, const uint8_t* terminator,
                         size_t terminatorLength);

// Reads up to a NUL byte or size - 1 bytes and terminates the text.
// aErrParam for size 0. Other codes as aStream_ReadRecord.
aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t size);
// Writes the text and its NUL byte.
aErr aStream_WriteCString(aStreamRef stream, const char* text);
// Reads text up to terminatorText (not stored) or size - 1 bytes, terminated.
aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t size, const char* terminatorText);
// Writes the text, then terminatorText with its NUL byte.
aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminatorText);

// Copies bytes from one stream to the other (get, then put) until from
// reports aErrEOF (result aErrNone) or any other code, which is returned
// (aErrNotReady included: flushing never waits). aErrParam for an invalid
// stream; aErrMode when from has no get or to has no put.
aErr aStream_Flush(aStreamRef from, aStreamRef to);

// Releases the kind's state (its destroy operation), the push-back ring and
// the record, and sets *stream to null in every case. Returns the destroy
// operation's result (aErrNone without one); aErrParam for a null pointer or
// an invalid stream (nothing is released then).
aErr aStream_Destroy(aStreamRef* stream);

// Owning handle for C++ callers: destroys the stream when it goes.
struct aStream_deleter {
    void operator()(aStream* stream) const { aStream_Destroy(&stream); }
};
using aStream_ptr = std::unique_ptr<aStream, aStream_deleter>;

// ---- Serial ports ------------------------------------------------------------

// Baud indexes: 0 2400, 1 4800, 2 9600, 3 19200, 4 38400, 5 57600, 6 115200,
// 7 230400; any other index opens the port at speed 0.
enum aStreamBaudIndex : uint32_t {
    aSTREAM_BAUD_2400 = 0,
    aSTREAM_BAUD_4800 = 1,
    aSTREAM_BAUD_9600 = 2,
    aSTREAM_BAUD_19200 = 3,
    aSTREAM_BAUD_38400 = 4,
    aSTREAM_BAUD_57600 = 5,
    aSTREAM_BAUD_115200 = 6,
    aSTREAM_BAUD_230400 = 7,
};

constexpr uint32_t aSTREAM_DATABITS_8 = 0;
constexpr uint32_t aSTREAM_DATABITS_7 = 1;
constexpr uint32_t aSTREAM_STOPBITS_1 = 0;
constexpr uint32_t aSTREAM_STOPBITS_2 = 1;
constexpr size_t aSTREAM_SERIAL_PATH_MAX = 1024; // including the NUL

// Opens a serial port in raw mode (no echo, no canonical input, no signals,
// no output processing, reads return at once) with the given speed, even
// parity when parity is true, 8 or 7 data bits and 1 or 2 stop bits; discards
// stale input (waits 200 ms first). The saved terminal settings are restored
// when the stream is destroyed.
// aErrResource for a null path or output, a path of aSTREAM_SERIAL_PATH_MAX
// bytes or more, or a mode above 1 (before anything is opened);
// aErrNotFound (no such port), aErrPermission, aErrIO (any other failure).
// Get never waits (aErrNotReady when nothing came; input is fetched in
// blocks); write sends all bytes and waits until they have drained (aErrIO
// unless all went). aStream_WaitReadable waits on the port; a hung-up port
// gives aErrConnection.
aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream);

// The same port wrapped in a COBS-framed stream (see below): the transport of
// serial modules. Same failures; a failed wrap closes the port again.
aErr aStream_CreateSerial_Packetized(const char* path, uint32_t baudIndex, bool parity,
                                     uint32_t dataBits, uint32_t stopBits, aStreamRef* stream);

// ---- COBS-framed wrapper ---------------------------------------------------
//
// Turns a raw byte channel into a packet channel: every packet written goes
// out as one frame (wire bytes + CRC-8, COBS-encoded, 0x00 delimiter); every
// good frame read is handed out as its packet's wire bytes, one per get.
//
// Write: bytes are collected into packets (a packet may span writes). For
// each complete packet one inner write is made; every legal packet (up to
// aSTREAM_COBS_MAX_DATA, all 28 data bytes) fits one frame. A byte that cannot
// belong to a packet (zero address, data size above 28) drops the rest of the
// call: aErrPacket. Otherwise the result is aErrNone or the code of the last
// inner write that failed (later packets are still sent).
// Get: aErrNone with the next byte of a decoded frame; aErrPacket once for a
// frame that fails its checks (too short, wrong length, CRC-8 mismatch,
// overlong, bad COBS code); aErrNotReady while no whole frame is in (inner
// failures are reported as aErrNotReady too). Input is pumped from the inner
// channel until a frame completes, so a whole frame costs no idle answers.
// Put passes one byte unframed to the inner put. The wrapper owns the inner
// state: destroying the stream calls the inner destroy.
constexpr uint8_t aSTREAM_COBS_MAX_DATA = aPACKET_MAX_DATA;

// Wraps an inner channel given by its operations (copied) and state.
// aErrParam for a null ops or output; aErrMemory when memory runs out (the
// inner state is then NOT released).
aErr aStream_CreateCobsEncodingOps(const aStreamOps* inner, void* innerState, aStreamRef* stream);

// The same with the four classic operations (no readiness wait: then
// aStream_WaitReadable on the wrapper answers aErrNone at once).
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc destroy, void* innerState, aStreamRef* stream);

// ---- TCP socket --------------------------------------------------------------

// Connects to an IPv4 address (network byte order) and port, then: no delay,
// linger 0 (closing resets the connection), non-blocking. Connecting waits
// at most aSTREAM_SOCKET_CONNECT_TIMEOUT_MS.
// aErrResource for a null output or any failure to connect.
//
// Get: hands out bytes from a receive buffer filled by one recv of whatever
// is available; aErrNotReady when nothing is there, also once the peer has
// closed (until a write reconnects). A reset connection is reconnected once
// (its failure is returned). aErrConnection when not connected.
// Write: sends everything; after a peer close, reset or broken pipe it
// reconnects and resends; a full send buffer is waited out. At most ten
// attempts, 60 ms apart: bytes still unsent give aErrWrite.
// aStream_WaitReadable waits on the socket; after the peer closed it waits out
// the time-out (or until a write reconnects) and gives aErrConnection.
// The connection state is guarded: reconnection from the writer while the
// reader waits or reads is safe.
constexpr uint32_t aSTREAM_SOCKET_CONNECT_TIMEOUT_MS = 2000;

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStreamRef* stream);

// Diagnostics of the socket stream: each unexpected socket failure (not a
// refused, reset or timed-out connection) prints one line on standard output,
// "Error in File; %s on line; %d, %s: %d\n" with the source name, a line, what
// failed and errno. On by default; false here silences them. Any thread.
void aStream_EnableSocketDiagnostics(bool enable);

// ---- USB -----------------------------------------------------------------

// A stream to the USB module with that serial number, through the module's
// driver node when the platform provides one, else through libusb (see
// fvusb.h). Get hands out received bytes without blocking; put and write send
// to the bulk OUT endpoint; aStream_WaitReadable waits for input without
// spinning.
//  aErrParam      serialNumber 0 or a null output pointer
//  aErrResource   the USB device record cannot be made
//  aErrMemory     the stream's own records cannot be allocated
//  any code of fvusb_open_ferrovane_device when the module cannot be opened
//  (aErrNotFound, aErrPermission, aErrBusy, aErrConfiguration, ...)
// On failure nothing stays open and *stream is null.
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream);

// ---- Files ---------------------------------------------------------------

// A stream that reads a file byte by byte (get only; aErrEOF at its end).
// aErrResource for a null path or output, or a file that cannot be opened.
aErr aStream_CreateFileInput(const char* path, aStreamRef* stream);

// A stream that writes (creates or truncates) a file (put and write).
// aErrResource for a null path or output, or a file that cannot be opened.
aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream);

// ---- Sharing client ------------------------------------------------------

// A byte stream to a sharing server at ipAddress (network byte order):port.
// Each write is one packet frame; reads hand out the bytes of the frames the
// server sends. aErrParam for a null output; aErrMemory when a socket or
// poller can't be made; aErrConnection when a connect fails; aErrResource
// when the stream record or the worker can't be made. Writes that can't be
// queued within 100 attempts 1 ms apart answer aErrIO. A server on this host
// is talked to only when the kernel says it runs as the same user as this
// process, or as root (another user could otherwise pose as a module's
// server and receive what is meant for the module): aErrPermission when it
// runs as another user or no server listens there.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStreamRef* stream);
