/*
 * Implements the serial dialogue with an NXP LPC17xx boot ROM's ISP interpreter on top of an
 * aStream: Connect or Attach supplies the stream, Sync performs the "?"/"Synchronized"/crystal
 * handshake, and the command methods send one text line and check its return-code line through
 * command(). Every read goes through readByte, and GetEcho, Response and GetLine each bound it by
 * a try count, a byte count or a deadline. Write and Read move data as uuencoded lines with a
 * byte-sum checksum after each group of lines, rewinding to the last acknowledged group on RESEND.
 * The member echo must match the device's echo setting, because SendCommand, Send and Read consume
 * the echoed bytes only when it is set.
 */
#include "NXPSerialClass.h"

#include "ferrovane/aThread.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Log.h"

namespace {

// Buffers passed to GetLine with these sizes are declared one byte larger, because GetLine clears
// and may fill size + 1 bytes.
constexpr size_t kLineSize = 1024;      // command reply lines
constexpr size_t kIdLineSize = 32;      // lines of the N answer
constexpr size_t kResponseSize = 64;    // synchronisation replies
constexpr uint32_t kResponseGraceMs = 200; // extra wait for a reply beyond its computed time (a busy machine)
// Each of these failed reads waits up to kTryWaitMs, so an absent echo costs about 100 ms unless
// ECHO_TIME_LIMIT_MS ends it first.
constexpr int kEchoFailedReads = 100;
constexpr uint32_t kTryWaitMs = 1;
constexpr uint32_t kStreamStopBitsRate = 1; // "B rate 1": one stop bit
constexpr char kSynchronized[] = "Synchronized\r\n";
// strlen of kSynchronized: twelve letters plus CR LF.
constexpr size_t kSynchronizedLength = 14;
constexpr char kOk[] = "OK\r\n";
constexpr char kResend[] = "RESEND\r\n";

struct SectorRow {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
};

// Together these give the 30-sector LPC17xx map used by SectorStart, SectorSize and
// SectorFromAddress.
constexpr uint32_t kSmallSectorSize = 0x1000;
constexpr uint32_t kLargeSectorSize = 0x8000;
constexpr uint32_t kLargeSectorBase = 0x10000;
constexpr uint32_t kSmallSectors = 16;

// NXP_LPC17XX_sectors: sectors 0-15 of 4 KiB, 16-29 of 32 KiB.
constexpr uint32_t SectorStart(uint32_t sector)
{
    // Sector 15 starts at 0xF000 and ends at 0x10000, where sector 16 (the first 32 KiB one)
    // starts, so the map has no gap; sector 29 starts at 0x10000 + 13 * 0x8000 = 0x78000.
    return sector < kSmallSectors ? sector * kSmallSectorSize
                                  : kLargeSectorBase + (sector - kSmallSectors) * kLargeSectorSize;
}
constexpr uint32_t SectorSize(uint32_t sector)
{
    return sector < kSmallSectors ? kSmallSectorSize : kLargeSectorSize;
}

void SleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The whole line as an unsigned number (base 0), CR LF allowed at the end.
bool ParseNumberLine(const char* line, unsigned long long* value)
{
    // A leading '-' is refused here because strtoull would otherwise accept it and wrap the value
    // to a large unsigned number.
    if (line[0] == '\0' || line[0] == '\r' || line[0] == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts "0x" hex and leading-zero octal as well as decimal; errno catches ERANGE on
    // overflow.
    const unsigned long long v = strtoull(line, &end, 0);
    if (end == line || errno != 0) {
        return false;
    }
    // Only nothing or exactly CR LF may follow the digits, so "12 \r\n" or "12x" is refused.
    if (strcmp(end, "\r\n") != 0 && *end != '\0') {
        return false;
    }
    *value = v;
    return true;
}

// Used only for logs: any byte outside printable ASCII is shown as '.'.
std::string Printable(const char* bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return out;
}

} // namespace

// Indexed by the ISP return code 0..19; the final entry (index MAX_ERROR) serves for codes outside
// that range or a missing line.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// The 0 ends the table for Connect's search; the position of the chosen rate, not the rate itself,
// is what aStream_CreateSerial receives.
const uint32_t NXPSerialClass::RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};

uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate)
{
    if (rate == 0) {
        return 1;
    }
    // Each character is counted as 9 bits, and integer division truncates before the +1. Example:
    // n = 14 at 115200 gives 16 * 9 * 1000 / 115200 = 1, plus 1 = 2 ms; at 9600 it gives 15 + 1 =
    // 16 ms.
    return (n + 2) * 9 * 1000 / rate + 1;
}

NXPSerialClass::~NXPSerialClass()
{
    Disconnect();
}

aErr NXPSerialClass::Connect(const char* portPath, uint32_t rate)
{
    // Closing first keeps a reconnect from leaking the previous stream.
    Disconnect();
    if (portPath == nullptr) {
        return aErrParam;
    }
    uint32_t index = DEFAULT_RATE_INDEX;
    // Picks the first table rate not below the request: 100000 selects 115200 (index 6); 500000
    // finds none and keeps index 2, 9600.
    for (uint32_t i = 0; RATES[i] != 0; ++i) {
        if (RATES[i] >= rate) {
            index = i;
            break;
        }
    }
    baud = RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portPath,
             static_cast<int>(index), static_cast<int>(baud));
    aErr err = aStream_CreateSerial(portPath, index, false, aSTREAM_DATABITS_8, aSTREAM_STOPBITS_1, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portPath, aError_GetErrorText(err));
        stream = nullptr;
        return err;
    }
    // port records the path only after the stream opened, so a failed Connect leaves the earlier
    // text in place.
    snprintf(port, sizeof port, "%s", portPath);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect()
{
    if (stream != nullptr) {
        aStream_Destroy(&stream);
    }
    stream = nullptr;
    return aErrNone;
}

aErr NXPSerialClass::Attach(aStreamRef open, uint32_t rate)
{
    Disconnect();
    if (open == nullptr) {
        return aErrParam;
    }
    // The stream now belongs to this object and is destroyed by Disconnect or the destructor.
    stream = open;
    baud = rate;
    snprintf(port, sizeof port, "%s", "(stream)");
    return aErrNone;
}

aErr NXPSerialClass::readByte(uint8_t* byte)
{
    if (stream == nullptr) {
        return aErrConnection;
    }
    return aStream_Read(stream, byte, 1);
}

aErr NXPSerialClass::Send(const char* text, size_t length, bool wantEcho)
{
    if (stream == nullptr) {
        return aErrConnection;
    }
    // The hex dump is built only when that log package is active, so a transfer pays nothing for
    // it otherwise.
    if (Log::IsActive(DEBUG_NXPSerial_SR)) {
        std::string hex;
        char piece[4];
        for (size_t i = 0; i < length; ++i) {
            snprintf(piece, sizeof piece, "%02X", static_cast<unsigned char>(text[i]));
            hex += piece;
        }
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex.c_str(), Printable(text, length).c_str());
    }
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The echo excludes the last character, so "P 0 1\r\n" waits for the 6 bytes through '\r'; a
    // one-byte send such as "?" expects no echo.
    if (wantEcho && length > 1) {
        size_t count = 0;
        return GetEcho(text, length - 1, &count);
    }
    return aErrNone;
}

aErr NXPSerialClass::Send(const char* text, bool wantEcho)
{
    return Send(text, strlen(text), wantEcho);
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs)
{
    const size_t length = strlen(text);
    aErr err = Send(text, length, false);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // Sleeping is skipped when paceReads is off, since a peer without a wire has nothing more in
    // transit.
    if (waitMs > 0 && paceReads) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        SleepMs(static_cast<uint32_t>(waitMs));
    }
    if (echo && length > 1) {
        size_t count = 0;
        err = GetEcho(text, length - 1, &count);
        // A short echo is logged here, but GetEcho's code is what the caller receives.
        if (count != length - 1) {
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(count),
                     static_cast<int>(length - 1));
        }
        return err;
    }
    return aErrNone;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t n, size_t* count)
{
    size_t matched = 0;
    int failedReads = 0;
    size_t extraBytes = 0;
    const uint64_t deadline = aTime_GetMonotonicMS() + ECHO_TIME_LIMIT_MS;
    while (matched < n) {
        uint8_t byte = 0;
        aErr err = readByte(&byte);
        if (err == aErrNotReady) {
            // "Nothing yet" ends the wait after 100 such reads or the deadline, whichever comes
            // first.
            if (++failedReads >= kEchoFailedReads || aTime_GetMonotonicMS() >= deadline) {
                break;
            }
            Log::log(DEBUG_NXPSerial_E, ".");
            aStream_WaitReadable(stream, kTryWaitMs);
            continue;
        }
        if (err != aErrNone) {
            *count = matched;
            return err;
        }
        // A mismatching byte does not reset matched; it is counted as extra and the same expected
        // byte is tried again against the next one.
        if (byte == static_cast<uint8_t>(expected[matched])) {
            ++matched;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<uint8_t>(expected[matched]));
            // A line that keeps sending other bytes must not hold us forever.
            if (++extraBytes > ECHO_EXTRA_BYTES || aTime_GetMonotonicMS() >= deadline) {
                break;
            }
        }
    }
    *count = matched;
    return matched == n ? aErrNone : aErrTimeout;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength)
{
    *count = 0;
    if (buffer == nullptr || size < 2) {
        return aErrParam;
    }
    buffer[0] = '\0';
    // With an expected reply the read stops after expectedLength bytes; without one it runs to the
    // buffer's end or a CR LF. Either way one byte is kept for the terminator.
    size_t limit = expected != nullptr ? expectedLength : size - 1;
    if (limit > size - 1) {
        limit = size - 1;
    }
    // The wait is sized from expectedLength, not limit. Example: Sync's 14-byte reply at 115200
    // gives 2 + 20 = 22 ms, and the deadline adds the 200 ms grace, 222 ms in all.
    const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
             static_cast<int>(baud), static_cast<int>(waitMs));
    // On a paced line: the reply's time and a grace, taken as it arrives (a
    // reply that is there early ends the wait early, and a busy machine that
    // wakes this thread late does not eat into the time the device is
    // given). A peer without a wire has sent all it will: no wait.
    const uint64_t deadline = aTime_GetMonotonicMS() + (paceReads ? waitMs + kResponseGraceMs : 0);
    size_t stored = 0;
    aErr err = aErrNone;
    // The loop also stops as soon as the stored bytes end in CR LF, even before limit.
    while (stored < limit && !(stored >= 2 && buffer[stored - 2] == '\r' && buffer[stored - 1] == '\n')) {
        uint8_t byte = 0;
        err = readByte(&byte);
        const uint64_t now = aTime_GetMonotonicMS();
        // "Nothing yet" before the deadline is waited out on the stream; after it, that code ends
        // the loop and is returned, which is how silence becomes aErrNotReady.
        if (err == aErrNotReady && now < deadline) {
            aStream_WaitReadable(stream, static_cast<uint32_t>(deadline - now));
            continue;
        }
        if (err != aErrNone) {
            break;
        }
        // Leading CR or LF, and zero bytes among the first three stored, are dropped without
        // counting, so a leftover line end from a previous reply does not shift the comparison.
        if (stored == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (stored == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        if (byte == 0 && stored < 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A mismatch is only logged; callers that care compare the buffer themselves, as Sync does
        // with strncmp.
        if (expected != nullptr && stored < expectedLength && byte != static_cast<uint8_t>(expected[stored])) {
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(stored), byte, byte >= 0x20 && byte < 0x7F ? byte : '.',
                     expected[stored], static_cast<uint8_t>(expected[stored]));
        }
        buffer[stored++] = static_cast<char>(byte);
        buffer[stored] = '\0';
    }
    *count = stored;
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, int tries)
{
    *count = 0;
    if (buffer == nullptr || size == 0) {
        return aErrParam;
    }
    // A failed read must never leave an earlier answer to be taken as this one.
    memset(buffer, 0, size + 1);
    size_t stored = 0;
    while (tries > 0 && stored < size) {
        uint8_t byte = 0;
        aErr err = readByte(&byte);
        if (err == aErrNotReady) {
            --tries;
            Log::log(DEBUG_NXPSerial_E, ".");
            aStream_WaitReadable(stream, kTryWaitMs);
            continue;
        }
        if (err != aErrNone) {
            *count = stored;
            return err;
        }
        // A bare LF before any stored byte costs a try, so a stream of empty line ends cannot keep
        // the read going forever.
        if (stored == 0 && byte == '\n') {
            --tries;
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[stored++] = static_cast<char>(byte);
        if (stored >= 2 && buffer[stored - 2] == '\r' && buffer[stored - 1] == '\n') {
            *count = stored;
            Log::log(DEBUG_NXPSerial_SR, "Received:[%s]\n", Printable(buffer, stored).c_str());
            return aErrNone;
        }
    }
    *count = stored;
    return aErrTimeout;
}

size_t NXPSerialClass::GetErrorIndex(size_t lineLength) const
{
    // With echo on, a reply line longer than two bytes yields its length minus 3; otherwise 0.
    return (echo && lineLength > 2) ? lineLength - 3 : 0;
}

const char* NXPSerialClass::GetErrorText(const char* line)
{
    if (line == nullptr) {
        return ERROR_TEXT[MAX_ERROR];
    }
    // strtol stops at the first non-digit, so "19\r\n" yields 19 and text that is not a number
    // yields 0.
    const long code = strtol(line, nullptr, 0);
    if (code < 0 || code > MAX_ERROR) {
        return ERROR_TEXT[MAX_ERROR];
    }
    return ERROR_TEXT[code];
}

aErr NXPSerialClass::command(const char* text, char* line, size_t size, const char* what)
{
    // With echo on, SendCommand has already consumed the command's echo, so the next line read is
    // the return code.
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        std::string shown(text);
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
            shown.pop_back();
        }
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", what, shown.c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    size_t count = 0;
    err = GetLine(line, size, &count, COMMAND_LINE_TRIES);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sNo return code ==>[%s]\n", what, aError_GetErrorText(err));
        return err;
    }
    // A complete line whose code is not 0 (the return code is the whole line "N\r\n").
    if (count != 3 || line[0] != '0') {
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", what, GetErrorText(line));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::Sync()
{
    char reply[kResponseSize];
    size_t count = 0;
    // "?" is a single byte, so Send would skip the echo anyway; the boot ROM answers with
    // "Synchronized\r\n" when it detected the rate.
    aErr err = Send("?", false);
    if (err != aErrNone) {
        return err;
    }
    err = Response(reply, sizeof reply, &count, kSynchronized, kSynchronizedLength);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 aError_GetErrorText(err), Printable(reply, count).c_str());
        return err;
    }
    if (strncmp(reply, kSynchronized, kSynchronizedLength) != 0) {
        // Going on would talk to whatever this is as if it were synchronised.
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", Printable(reply, count).c_str());
        return aErrIO;
    }
    // Returning "Synchronized\r\n" completes the handshake; the boot ROM echoes it (read here as
    // its first 13 bytes) and then answers "OK".
    err = Send(kSynchronized, false);
    if (err != aErrNone) {
        return err;
    }
    err = Response(reply, sizeof reply, &count, kSynchronized, kSynchronizedLength - 1);
    if (err != aErrNone) {
        return err;
    }
    memset(reply, 0, sizeof reply);
    err = Response(reply, sizeof reply, &count, kOk, 4);
    if (err != aErrNone || strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", Printable(reply, count).c_str(),
                 "OK");
        return err != aErrNone ? err : aErrIO;
    }
    char crystal[16];
    // The crystal frequency is sent in kHz, rounded: 14.7456 MHz * 1000 + 0.5 truncates to 14746.
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
    err = Send(crystal, false);
    if (err != aErrNone) {
        return err;
    }
    err = Response(reply, sizeof reply, &count, crystal, strlen(crystal) - 1);
    if (err != aErrNone) {
        return err;
    }
    memset(reply, 0, sizeof reply);
    err = Response(reply, sizeof reply, &count, kOk, 4);
    if (err != aErrNone || strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", Printable(reply, count).c_str(),
                 "OK");
        return err != aErrNone ? err : aErrIO;
    }
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    char line[kLineSize + 1];
    aErr err = command(text, line, kLineSize, "");
    if (err == aErrNone) {
        // echo changes only after success; during "A 0" it is still true, so the command's own
        // echo is consumed before echoing stops.
        echo = on;
    }
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate)
{
    char text[32];
    // Only the device's rate changes here; the local stream keeps its rate, so the caller must
    // reconnect at the new rate to go on.
    snprintf(text, sizeof text, "B %u %u\r\n", rate, kStreamStopBitsRate);
    char line[kLineSize + 1];
    return command(text, line, kLineSize, "");
}

aErr NXPSerialClass::Unlock()
{
    char text[32];
    snprintf(text, sizeof text, "U %u\r\n", UNLOCK_CODE);
    char line[kLineSize + 1];
    return command(text, line, kLineSize, "");
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last)
{
    if (last < first) {
        return aErrParam;
    }
    char text[48];
    snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    char line[kLineSize + 1];
    return command(text, line, kLineSize, "");
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last)
{
    if (last < first) {
        return aErrParam;
    }
    char text[48];
    snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    char line[kLineSize + 1];
    return command(text, line, kLineSize, "");
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count)
{
    // These are the only copy sizes the checks accept; CopyLength rounds a size up to one of them.
    if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) {
        return aErrParam;
    }
    char text[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    char line[kLineSize + 1];
    return command(text, line, kLineSize, "");
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    char text[32];
    snprintf(text, sizeof text, "G %u T\r\n", address);
    // "T" asks for Thumb mode; no reply line is read, since the device may already be running the
    // started code.
    return SendCommand(text, 0);
}

aErr NXPSerialClass::GetPartNumber(uint64_t* part)
{
    char line[kLineSize + 1];
    aErr err = command("J\r\n", line, kLineSize, "");
    if (err != aErrNone) {
        return err;
    }
    size_t count = 0;
    // The part number follows as its own line after the "0" return-code line that command()
    // already read.
    err = GetLine(line, kLineSize, &count, COMMAND_LINE_TRIES);
    unsigned long long value = 0;
    if (err != aErrNone || !ParseNumberLine(line, &value)) {
        return err != aErrNone ? err : aErrIO;
    }
    *part = value;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(value));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor)
{
    char line[kLineSize + 1];
    aErr err = command("K\r\n", line, kLineSize, "");
    if (err != aErrNone) {
        return err;
    }
    unsigned long long values[2] = {0, 0};
    for (unsigned long long& v : values) {
        size_t count = 0;
        err = GetLine(line, kLineSize, &count, COMMAND_LINE_TRIES);
        // Each value must be a whole numeric line no larger than 255; the first line is taken as
        // major, the second as minor.
        if (err != aErrNone || !ParseNumberLine(line, &v) || v > 0xFF) {
            return err != aErrNone ? err : aErrIO;
        }
    }
    *major = static_cast<uint8_t>(values[0]);
    *minor = static_cast<uint8_t>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID()
{
    char line[kLineSize + 1];
    aErr err = command("N\r\n", line, kLineSize, "");
    if (err != aErrNone) {
        return err;
    }
    // Words collect in a local array and reach deviceId only after all four parsed, so a failure
    // leaves the previous identity in place.
    uint32_t words[4] = {0, 0, 0, 0};
    for (uint32_t& word : words) {
        char idLine[kIdLineSize + 1];
        size_t count = 0;
        err = GetLine(idLine, kIdLineSize, &count, COMMAND_LINE_TRIES);
        unsigned long long value = 0;
        if (err != aErrNone || !ParseNumberLine(idLine, &value) || value > 0xFFFFFFFFull) {
            Log::log(DEBUG_NXPSerial, "Unreadable device identity line [%s]\n", Printable(idLine, count).c_str());
            return err != aErrNone ? err : aErrIO;
        }
        word = static_cast<uint32_t>(value);
    }
    memcpy(deviceId, words, sizeof deviceId);
    return aErrNone;
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data)
{
    // The checks come before "W" is sent, so a refused call leaves the device in command mode.
    if (count == 0 || count % 4 != 0 || data == nullptr) {
        return aErrParam;
    }
    char text[48];
    snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    char line[kLineSize + 1];
    aErr err = command(text, line, kLineSize, "Write() ");
    if (err != aErrNone) {
        return err;
    }
    uint32_t pos = 0;
    uint32_t blockStart = 0;
    uint32_t lines = 0;
    int retries = MAX_READ_RETRY;
    while (pos < count) {
        while (pos < count) {
            // Up to 45 bytes per line: a 4096-byte write becomes 91 full lines and one of 1 byte,
            // checked in four groups of 20 lines and a final group of 12.
            const uint32_t n = count - pos < MAX_BYTES_PER_LINE ? count - pos : MAX_BYTES_PER_LINE;
            char encoded[UUENCODED_LINE_MAX + 2];
            uuencode(encoded, data + pos, n);
            const size_t length = strlen(encoded);
            encoded[length] = '\r';
            encoded[length + 1] = '\n';
            // One write per line; its echo (when on) is the line without the last LF.
            err = Send(encoded, length + 2, echo);
            if (err != aErrNone) {
                return err;
            }
            pos += n;
            // After LINES_PER_CHECKSUM lines the inner loop stops so the group's checksum can be
            // sent; lines is reset after each reply.
            if (++lines >= LINES_PER_CHECKSUM) {
                break;
            }
        }
        // The checksum covers only the bytes since the last acknowledged group, which is also
        // where a RESEND rewinds to.
        const uint32_t checksum = sum(data + blockStart, pos - blockStart);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        char sumText[24];
        snprintf(sumText, sizeof sumText, "%u\r\n", checksum);
        err = Send(sumText, echo);
        if (err != aErrNone) {
            return err;
        }
        const uint64_t started = aTime_GetMonotonicMS();
        size_t got = 0;
        // CHECKSUM_LINE_TRIES allows about 2 s for this reply, longer than a command line gets.
        err = GetLine(line, kLineSize, &got, CHECKSUM_LINE_TRIES);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n", static_cast<int>(aTime_GetMonotonicMS() - started));
        if (err != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Write() no checksum reply [%s]\n", aError_GetErrorText(err));
            return err;
        }
        if (strcmp(line, kOk) == 0) {
            blockStart = pos;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(pos),
                     static_cast<int>(count), 100.0 * pos / count);
        } else if (strcmp(line, kResend) == 0) {
            // retries starts at 3: the first two RESENDs rewind pos and resend the group, and the
            // third ends the call with aErrTimeout.
            if (retries <= 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            --retries;
            pos = blockStart;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", Printable(line, got).c_str());
            return aErrIO;
        }
        lines = 0;
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* destination)
{
    if (count == 0 || count % 4 != 0 || destination == nullptr) {
        return aErrParam;
    }
    char text[48];
    snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    char line[kLineSize + 1];
    aErr err = command(text, line, kLineSize, "");
    if (err != aErrNone) {
        return err;
    }
    uint32_t pos = 0;
    uint32_t blockStart = 0;
    uint32_t lines = 0;
    int retries = MAX_READ_RETRY;
    while (pos < count) {
        size_t got = 0;
        err = GetLine(line, kLineSize, &got, COMMAND_LINE_TRIES);
        if (err != aErrNone) {
            return err;
        }
        const uint32_t n = uudecode(destination + pos, count - pos, line);
        if (n == 0) {
            return aErrIO;
        }
        pos += n;
        ++lines;
        // A checksum line follows every 20 data lines and after the last line, even when that
        // group is short.
        if (lines < LINES_PER_CHECKSUM && pos < count) {
            continue;
        }
        lines = 0;
        err = GetLine(line, kLineSize, &got, COMMAND_LINE_TRIES);
        unsigned long long checksum = 0;
        if (err != aErrNone || !ParseNumberLine(line, &checksum)) {
            return err != aErrNone ? err : aErrIO;
        }
        // A match is acknowledged with "OK\r\n"; with echo on, its echo is read as 3 bytes
        // mid-transfer and 4 after the last group.
        if (checksum == sum(destination + blockStart, pos - blockStart)) {
            err = Send(kOk, false);
            if (err != aErrNone) {
                return err;
            }
            if (echo) {
                // The boot ROM echoes our OK; without echo there is nothing to take.
                char reply[kResponseSize];
                size_t replyCount = 0;
                Response(reply, sizeof reply, &replyCount, kOk, pos < count ? 3 : 4);
            }
            blockStart = pos;
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(pos),
                     static_cast<int>(count), 100.0 * pos / count);
        } else {
            if (retries <= 1) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            --retries;
            // RESEND makes the device send the same group again, so pos rewinds to the group's
            // start and the bytes are decoded again.
            err = Send(kResend, echo);
            if (err != aErrNone) {
                return err;
            }
            pos = blockStart;
        }
    }
    return aErrNone;
}

char NXPSerialClass::uuchar(uint32_t v)
{
    // Values keep their low 6 bits; 0 is sent as '`' rather than a space, and 45 becomes 45 + 32 =
    // 'M'.
    v &= 63;
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

uint32_t NXPSerialClass::uuencode(char* out, const uint8_t* data, uint32_t n)
{
    size_t o = 0;
    out[o++] = uuchar(n);
    // Each three bytes become four characters; missing bytes at the end are taken as 0, so 45
    // bytes give the length character plus 60 characters.
    for (uint32_t i = 0; i < n; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = uuchar(group >> 18);
        out[o++] = uuchar(group >> 12);
        out[o++] = uuchar(group >> 6);
        out[o++] = uuchar(group);
    }
    out[o] = '\0';
    return n;
}

uint32_t NXPSerialClass::uudecode(uint8_t* out, uint32_t capacity, const char* line)
{
    if (line == nullptr || line[0] == '\0') {
        return 0;
    }
    // The length character decodes the same way it is encoded: '`' (96) gives (96 - 32) & 63 = 0,
    // which Read treats as an unreadable line.
    const uint32_t count = (static_cast<uint32_t>(static_cast<unsigned char>(line[0])) - 32) & 63;
    if (count > capacity) {
        return 0;
    }
    const size_t length = strlen(line);
    uint32_t stored = 0;
    // Characters are consumed four at a time; the last group stores only as many of its three
    // bytes as count still needs.
    for (size_t i = 1; stored < count; i += 4) {
        if (i + 4 > length) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            group = (group << 6) | ((static_cast<uint32_t>(static_cast<unsigned char>(line[i + k])) - 32) & 63);
        }
        for (int k = 2; k >= 0 && stored < count; --k) {
            out[stored++] = static_cast<uint8_t>(group >> (8 * k));
        }
    }
    return count;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, uint32_t n)
{
    // A plain byte sum wrapping at 2^32, as the ISP checksum lines carry it.
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        total += data[i];
    }
    return total;
}

uint32_t NXPSerialClass::CopyLength(uint32_t n)
{
    // Returns the smallest accepted copy size not below n: 300 gives 512; anything above 4096 is
    // returned unchanged and logged.
    for (uint32_t length : {256u, 512u, 1024u, 4096u}) {
        if (length >= n) {
            return length;
        }
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    // A linear search of sectors 0-29: 0x12345 lies in sector 16 (0x10000 to 0x17FFF); 0x80000,
    // just past sector 29, gives INVALID_SECTOR.
    for (uint32_t sector = 0; sector <= LAST_SECTOR; ++sector) {
        if (address >= SectorStart(sector) && address - SectorStart(sector) < SectorSize(sector)) {
            return sector;
        }
    }
    return INVALID_SECTOR;
}
