// NXPSerialClass: the text dialogue of an NXP LPC17xx boot ROM's
// in-system-programming (ISP) interpreter over a serial port.
//
// Commands are one letter and decimal arguments ended by CR LF; the boot ROM
// answers with a decimal return code line; data moves as uuencoded lines
// with a decimal checksum after every LINES_PER_CHECKSUM lines.
//
// Every operation that talks to the device returns an aErr:
//   aErrNone      success;
//   aErrParam     bad arguments (nothing sent) or a non-zero ISP return code
//                 (its name goes to the log);
//   aErrNotReady  Response: the device had not answered within its time;
//   aErrTimeout   no complete line arrived within a line read's budget, or a
//                 Write/Read spent its RESEND budget;
//   aErrIO        an answer of the wrong form (wrong synchronisation reply,
//                 unexpected checksum reply, short or unreadable identity);
//   others        failures of the serial stream, passed through.
// Every wait is bounded: a silent device costs at most the documented time
// (about 100 ms per command line, 2 s per checksum), and a device that keeps
// sending bytes never holds a read past its byte and time limits.
//
// The class never writes to the console; diagnostics go to the log packages
// DEBUG_NXPSerial, DEBUG_NXPSerial_E and DEBUG_NXPSerial_SR.
// One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/aError.h"
#include "ferrovane/aStream.h"

// Milliseconds that n + 2 characters of 9 bits take at rate, plus 1.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate);

class NXPSerialClass {
public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced during synchronisation
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3; // RESENDs allowed per Write/Read call (the third ends it)
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM staging area before copy to flash
    static constexpr int MAX_ERROR = 20;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    static constexpr uint32_t UNLOCK_CODE = 68859;
    static constexpr uint32_t INVALID_SECTOR = 30; // SectorFromAddress outside the map
    static constexpr uint32_t LAST_SECTOR = 29;
    static constexpr uint32_t MAX_COPY_LENGTH = 4096;
    static constexpr size_t UUENCODED_LINE_MAX = 64; // length char, 60 chars, NUL (with margin)

    // Connection rates, in order, ended by 0; DEFAULT_RATE_INDEX is 9600.
    static const uint32_t RATES[];
    static constexpr uint32_t DEFAULT_RATE_INDEX = 2;

    NXPSerialClass() = default;
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens port at the first table rate that is at least rate (a rate above
    // the table takes 9600), closing any open stream first. On failure the
    // object is left without a stream and the stream's code is returned.
    aErr Connect(const char* port, uint32_t rate);
    // Talks over an open stream instead (taken over; closed by Disconnect),
    // as if connected at rate. For peers that are not a serial port.
    aErr Attach(aStreamRef stream, uint32_t rate);
    // Closes the stream; always aErrNone.
    aErr Disconnect();
    bool IsConnected() const { return stream != nullptr; }

    // ISP synchronisation at the connected rate: "?", "Synchronized",
    // crystal frequency. aErrIO when the device does not answer
    // "Synchronized" or either "OK"; the Response code when it is silent.
    aErr Sync();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t rate);
    aErr Unlock();
    // last below first: aErrParam without sending.
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    // count: non-zero multiple of 4, else aErrParam before anything is sent.
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* destination);
    // flash a multiple of 256 and count one of 256/512/1024/4096, else
    // aErrParam before anything is sent.
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    // Starts code at address in Thumb mode; no reply is read.
    aErr ExecuteFrom(uint32_t address);
    aErr GetPartNumber(uint64_t* part);
    aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
    // "N": needs return code 0 and four numeric lines; fills deviceId only
    // when all four parsed (aErrIO otherwise, deviceId untouched).
    aErr GetDeviceID();

    // Low-level dialogue pieces.
    aErr Send(const char* text, size_t length, bool echo);
    aErr Send(const char* text, bool echo);
    aErr SendCommand(const char* command, int waitMs);
    // Consumes the echo of n characters: at most 100 failed reads and at
    // most ECHO_EXTRA_BYTES bytes beyond n, within ECHO_TIME_LIMIT_MS.
    // aErrNone when all n matched, else aErrTimeout (count: matches).
    aErr GetEcho(const char* expected, size_t n, size_t* count);
    // Reads a reply of known form after sleeping its transmission time.
    aErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);
    // Reads one line into buffer (size + 1 bytes; always terminated, cleared
    // first). aErrNone only when the stored bytes end in CR LF; aErrTimeout
    // when the tries ran out or size bytes came without a line end; a stream
    // failure other than "nothing yet" is returned as it is.
    aErr GetLine(char* buffer, size_t size, size_t* count, int tries);
    size_t GetErrorIndex(size_t lineLength) const;
    static const char* GetErrorText(const char* line);

    static uint32_t uuencode(char* out, const uint8_t* data, uint32_t n);
    static uint32_t uudecode(uint8_t* out, uint32_t capacity, const char* line);
    static char uuchar(uint32_t v);
    static uint32_t sum(const uint8_t* data, uint32_t n);
    static uint32_t CopyLength(uint32_t n);
    static uint32_t SectorFromAddress(uint32_t address);

    bool echo = true;
    // Sleep for a command's and a reply's transmission time before reading
    // (a serial line's pace). Off only for a peer without a wire in between.
    bool paceReads = true;
    uint32_t baud = 0;
    char port[2048] = {0};
    uint32_t deviceId[4] = {0, 0, 0, 0};

    static constexpr int COMMAND_LINE_TRIES = 100;
    static constexpr int CHECKSUM_LINE_TRIES = 2000;
    static constexpr size_t ECHO_EXTRA_BYTES = 64;
    static constexpr uint32_t ECHO_TIME_LIMIT_MS = 1000;

private:
    // Sends a command, reads its return-code line into line (size + 1
    // bytes) and checks it is '0'. what prefixes the error logs.
    aErr command(const char* text, char* line, size_t size, const char* what);
    aErr readByte(uint8_t* byte);

    aStreamRef stream = nullptr;
};
