// lpcisp_sim: an NXP LPC17xx boot ROM's ISP command interpreter on a
// pseudo-terminal, for tests and benchmarks of the recovery client.
//
//   lpcisp_sim [--state FILE] [--id W0,W1,W2,W3] [--pace] [--fault F]...
//
// Prints "PTY <slave path>" first; then one line per event: "SYNCED <rate>",
// "ERASED <first> <last>", "COPIED <flash> <count>", "RESEND <n>",
// "STARTED <address>", "MISMATCH <rate>" (bytes at a rate other than the
// synchronised one, dropped as a real UART would garble them), "VANISHED".
// Ends when its standard input closes or it gets SIGTERM.
//
// The flash (512 KiB, sectors 0-15 of 4 KiB and 16-29 of 32 KiB) is kept in
// the state file and saved after every erase and copy; programming ANDs
// bits, as NOR flash does, so only an erased sector takes new data. RAM
// (32 KiB at 0x10000000) starts with a non-0xFF pattern.
//
// --pace: bytes move at the line's byte time (10 bits at the port's current
// rate) both ways: a received byte counts as arrived one byte time after the
// one before it (or when it was read, if later), and every reply leaves only
// once what caused it has arrived, landing its length in byte times later. Faults: garbage (every byte sent is replaced by junk),
// silence (nothing is ever sent), bad-id (the N answer is unreadable),
// refuse-crystal (the crystal frequency is not answered OK), refuse-unlock
// (the unlock code is answered INVALID_CODE),
// write-fail:K (the K-th W command is refused with ADDR_ERROR), resend:K
// (the K-th checksum is answered RESEND; repeatable), vanish:K (the port
// disappears after K received bytes).
//
// R sends flash or RAM as uuencoded lines with a checksum after every 20 and
// waits for OK or RESEND.
//
// Written from the boot ROM's documented behaviour; shares no code with the
// client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

// 512 KiB: sixteen 4 KiB sectors (64 KiB) plus fourteen 32 KiB sectors (448 KiB).
constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kRamBase = 0x10000000;
constexpr uint32_t kRamSize = 0x8000;
// The only argument U accepts.
constexpr uint32_t kUnlockCode = 68859;
constexpr uint32_t kLastSector = 29;
// Both directions of a transfer put a checksum line after this many data lines.
constexpr uint32_t kLinesPerChecksum = 20;
// Sent as a decimal line in answer to J.
constexpr uint32_t kPartId = 0x26013F37;

// Each value is sent as its decimal number followed by CR LF; values not listed are never sent.
enum Code {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
};

// Sectors 0-15 are 4 KiB, later ones 32 KiB: sector 17 starts at 0x10000 + 0x8000 = 0x18000.
// Sector 30 gives 0x80000, the flash end, which erase uses as the exclusive bound after sector 29.
uint32_t SectorStart(uint32_t s)
{
    return s < 16 ? s * 0x1000 : 0x10000 + (s - 16) * 0x8000;
}
// Inverse of SectorStart: 0x18000 gives 16 + 0x8000 / 0x8000 = 17, and 0xFFFF gives 15.
uint32_t SectorOf(uint32_t a)
{
    return a < 0x10000 ? a / 0x1000 : 16 + (a - 0x10000) / 0x8000;
}

volatile sig_atomic_t gStop = 0;
void OnSignal(int)
{
    gStop = 1;
}

// Monotonic time in seconds, as used by the pacing clocks.
double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Splits the wait into whole seconds and nanoseconds (1.25 s becomes 1 s and 250000000 ns); a time
// already past returns at once.
void SleepUntil(double when)
{
    const double left = when - Now();
    if (left <= 0) {
        return;
    }
    timespec t{static_cast<time_t>(left), static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
    nanosleep(&t, nullptr);
}

// Only these termios speeds are known; any other gives 0.
uint32_t SpeedOf(speed_t s)
{
    switch (s) {
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

// All of the emulated chip's state: memories, fault switches, the protocol phase, and the transfer
// and pacing bookkeeping that byte() and command() share.
struct Sim {
    int master = -1;
    int slave = -1; // held open: keeps the terminal alive and shows its rate
    std::string statePath;
    // Starts fully erased; load() replaces it with the state file's contents.
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    uint32_t id[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
    bool pace = false;
    bool garbage = false;
    bool silence = false;
    bool badId = false;
    bool refuseCrystal = false;
    bool refuseUnlock = false;
    // The 1-based number of the W command to refuse; 0 means none.
    uint32_t writeFail = 0;
    // Checksum numbers, counted from 1 across writes and read resends, that get RESEND even when
    // correct.
    std::set<uint32_t> resendAt;
    uint64_t vanishAfter = 0;

    // Normal path: AUTOBAUD, SYNC_WORD, CRYSTAL, then COMMAND; W and R switch to WRITE_DATA or
    // READ_DATA until their transfer ends, and G enters RUNNING, which ignores all input from then
    // on.
    enum Mode { AUTOBAUD, SYNC_WORD, CRYSTAL, COMMAND, WRITE_DATA, READ_DATA, RUNNING } mode = AUTOBAUD;
    // Every byte received after autobaud is echoed until "A 0" turns this off.
    bool echo = true;
    bool unlocked = false;
    // -1 means nothing is prepared; each E or C clears the range again, so every erase or copy
    // needs its own P first.
    int prepFirst = -1, prepLast = -1;
    // Set from the port's speed at '?' and replaced by B's first argument; main drops bytes that
    // arrive at any other speed.
    uint32_t syncedRate = 0;
    std::string line;
    // Counts every byte read, dropped ones included, for vanish:K.
    uint64_t received = 0;
    // Counts W commands with two arguments, so write-fail:K hits the K-th of those whatever their
    // values.
    uint32_t writeCommands = 0;
    uint32_t checksums = 0;
    // Write data phase
    uint32_t wAddress = 0, wCount = 0, wDone = 0, wLines = 0;
    std::vector<uint8_t> wBlock;
    // Read data phase: what is being sent and where its current block starts.
    std::vector<uint8_t> rData;
    // rBlockEnd is where the block just sent ends: OK moves rBlockStart there, RESEND sends the
    // same block again.
    size_t rBlockStart = 0, rBlockEnd = 0;
    // With --pace, inClock is when the last received byte counts as arrived and outClock when the
    // last sent byte lands.
    double inClock = 0, outClock = 0;
    // State of the linear congruential generator that makes garbage bytes.
    uint32_t seed = 12345;

    // Reads the output speed the client last set on the terminal; 0 when it cannot be read or is
    // not in SpeedOf's table.
    uint32_t currentRate()
    {
        termios t{};
        if (tcgetattr(slave, &t) != 0) {
            return 0;
        }
        return SpeedOf(cfgetospeed(&t));
    }
    // Ten bits per byte: about 86.8 µs at 115200 and 1.04 ms at the 9600 fallback used when the
    // rate is unknown.
    double byteTime() { return 10.0 / static_cast<double>(currentRate() ? currentRate() : 9600); }

    // One event line: a name and up to two numbers.
    static void event(const char* name, std::initializer_list<uint64_t> numbers = {})
    {
        std::string text = name;
        for (uint64_t n : numbers) {
            text += ' ';
            text += std::to_string(n);
        }
        printf("%s\n", text.c_str());
        fflush(stdout);
    }

    void send(const std::string& text)
    {
        if (silence || text.empty()) {
            return;
        }
        std::string out = text;
        // Each character becomes bits 16-23 of the next generator state, so garbage keeps the
        // reply's length.
        if (garbage) {
            for (char& c : out) {
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>(seed >> 16);
            }
        }
        if (pace) {
            // The reply leaves after the byte that caused it has arrived and
            // after what was sent before; its last byte lands n byte times later.
            const double now = Now();
            double start = outClock > inClock ? outClock : inClock;
            if (start < now) {
                start = now;
            }
            // For "Synchronized\r\n" (14 bytes) at 115200, the reply lands about 1.2 ms after it
            // starts.
            outClock = start + static_cast<double>(out.size()) * byteTime();
            SleepUntil(outClock);
        }
        size_t done = 0;
        // On an error the rest of the reply is dropped.
        while (done < out.size()) {
            ssize_t n = write(master, out.data() + done, out.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // CMD_SUCCESS goes out as "0\r\n".
    void reply(int code) { send(std::to_string(code) + "\r\n"); }

    // Writes to a .tmp file and renames it over the state file, so the file holds either the old
    // or the new full image; a failed write leaves the old one.
    void save()
    {
        if (statePath.empty()) {
            return;
        }
        const std::string tmp = statePath + ".tmp";
        FILE* f = fopen(tmp.c_str(), "wb");
        if (f == nullptr) {
            return;
        }
        const bool ok = fwrite(flash.data(), 1, flash.size(), f) == flash.size();
        if (fclose(f) == 0 && ok) {
            rename(tmp.c_str(), statePath.c_str());
        }
    }

    void load()
    {
        // A missing file leaves the flash erased; a short one may have been read partly, so the
        // flash is reset to 0xFF.
        FILE* f = statePath.empty() ? nullptr : fopen(statePath.c_str(), "rb");
        if (f != nullptr) {
            if (fread(flash.data(), 1, flash.size(), f) != flash.size()) {
                std::fill(flash.begin(), flash.end(), 0xFF);
            }
            fclose(f);
        }
        // Byte i is 0x5A XOR the low byte of i*7: 0x5A, 0x5D, 0x54 and so on.
        for (size_t i = 0; i < ram.size(); ++i) {
            ram[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
        }
    }

    // True only when the whole range lies inside the last P: after "P 3 5", sectors 4-5 pass and
    // 2-5 do not.
    bool prepared(uint32_t first, uint32_t last) const
    {
        return prepFirst >= 0 && static_cast<int>(first) >= prepFirst && static_cast<int>(last) <= prepLast;
    }

    // Splits text into space-separated decimal numbers: " 3 5" gives {3, 5} and an empty text
    // gives none. A token that does not start a number, such as the x in "12x", sets *ok false and
    // returns what was read before it.
    static std::vector<uint32_t> numbers(const std::string& text, bool* ok)
    {
        std::vector<uint32_t> out;
        *ok = true;
        const char* p = text.c_str();
        while (*p != '\0') {
            while (*p == ' ') {
                ++p;
            }
            if (*p == '\0') {
                break;
            }
            char* end = nullptr;
            unsigned long v = strtoul(p, &end, 10);
            if (end == p) {
                *ok = false;
                return out;
            }
            out.push_back(static_cast<uint32_t>(v));
            p = end;
        }
        return out;
    }

    void command(const std::string& text)
    {
        if (text.empty()) {
            return;
        }
        const char letter = text[0];
        bool ok = true;
        // The letter is the first character; everything after it is parsed as arguments.
        std::vector<uint32_t> args = numbers(text.substr(1), &ok);
        if (letter == 'G') {
            // "G addr T": the mode letter ends the line.
            ok = text.size() > 2 && text.back() == 'T';
            // Parses only what lies between the letter and the final character.
            args = numbers(text.substr(1, text.size() - 2), &ok);
        }
        // True when parsing succeeded and there are exactly n arguments.
        auto need = [&](size_t n) { return ok && args.size() == n; };
        switch (letter) {
        case 'A':
            // The flag changes after the reply, so echo is on or off from the next received byte.
            if (!need(1) || args[0] > 1) {
                return reply(PARAM_ERROR);
            }
            reply(CMD_SUCCESS);
            echo = args[0] == 1;
            return;
        case 'B':
            if (!need(2)) {
                return reply(PARAM_ERROR);
            }
            // Only the rate is kept; the second argument is just counted. The client must then
            // switch its port to that rate, or its later bytes are dropped as a mismatch.
            reply(CMD_SUCCESS);
            syncedRate = args[0];
            return;
        case 'U':
            if (!need(1)) {
                return reply(PARAM_ERROR);
            }
            unlocked = args[0] == kUnlockCode && !refuseUnlock;
            return reply(unlocked ? CMD_SUCCESS : INVALID_CODE);
        case 'P':
            // P needs no unlock; "P 0 29" prepares the whole flash.
            if (!need(2) || args[0] > args[1] || args[1] > kLastSector) {
                return reply(INVALID_SECTOR);
            }
            prepFirst = static_cast<int>(args[0]);
            prepLast = static_cast<int>(args[1]);
            return reply(CMD_SUCCESS);
        case 'E':
            // The checks run in this order, so a bad range reports INVALID_SECTOR even when
            // locked.
            if (!need(2) || args[0] > args[1] || args[1] > kLastSector) {
                return reply(INVALID_SECTOR);
            }
            if (!unlocked) {
                return reply(CMD_LOCKED);
            }
            if (!prepared(args[0], args[1])) {
                return reply(SECTOR_NOT_PREPARED);
            }
            // Erases up to the start of the sector after args[1]; for sector 29 that is 0x80000,
            // the flash end.
            for (uint32_t a = SectorStart(args[0]); a < SectorStart(args[1] + 1) && a < kFlashSize; ++a) {
                flash[a] = 0xFF;
            }
            prepFirst = prepLast = -1;
            save();
            event("ERASED", {args[0], args[1]});
            return reply(CMD_SUCCESS);
        case 'W':
            if (!need(2)) {
                return reply(PARAM_ERROR);
            }
            // Counted before any other check, so the refusal falls on the K-th W whether or not
            // its arguments are valid.
            ++writeCommands;
            if (writeFail != 0 && writeCommands == writeFail) {
                return reply(ADDR_ERROR);
            }
            if (args[0] % 4 != 0) {
                return reply(DST_ADDR_ERROR);
            }
            if (args[1] % 4 != 0 || args[1] == 0) {
                return reply(COUNT_ERROR);
            }
            // The whole destination must lie in RAM: "W 268435456 512" (0x10000000) is accepted,
            // and any address or count running past 32 KiB is not.
            if (args[0] < kRamBase || args[0] - kRamBase + static_cast<uint64_t>(args[1]) > kRamSize) {
                return reply(DST_ADDR_NOT_MAPPED);
            }
            reply(CMD_SUCCESS);
            mode = WRITE_DATA;
            wAddress = args[0];
            wCount = args[1];
            wDone = 0;
            wLines = 0;
            wBlock.clear();
            return;
        case 'C': {
            if (!need(3)) {
                return reply(PARAM_ERROR);
            }
            const uint32_t dst = args[0], src = args[1], n = args[2];
            if (!unlocked) {
                return reply(CMD_LOCKED);
            }
            if (dst % 256 != 0) {
                return reply(DST_ADDR_ERROR);
            }
            if (src % 4 != 0) {
                return reply(SRC_ADDR_ERROR);
            }
            if (n != 256 && n != 512 && n != 1024 && n != 4096) {
                return reply(COUNT_ERROR);
            }
            if (src < kRamBase || src - kRamBase + static_cast<uint64_t>(n) > kRamSize) {
                return reply(SRC_ADDR_NOT_MAPPED);
            }
            if (static_cast<uint64_t>(dst) + n > kFlashSize) {
                return reply(DST_ADDR_NOT_MAPPED);
            }
            // Every sector the copy touches must be prepared: 4096 bytes to 0xFF00 end at 0x10EFF,
            // in sector 16, so "P 15 16" is needed.
            if (!prepared(SectorOf(dst), SectorOf(dst + n - 1))) {
                return reply(SECTOR_NOT_PREPARED);
            }
            for (uint32_t i = 0; i < n; ++i) {
                // Programming can only clear bits, so the RAM bytes land unchanged only where the
                // flash was 0xFF.
                flash[dst + i] &= ram[src - kRamBase + i];
            }
            prepFirst = prepLast = -1;
            save();
            event("COPIED", {dst, n});
            return reply(CMD_SUCCESS);
        }
        case 'G':
            if (!need(1)) {
                return reply(PARAM_ERROR);
            }
            reply(CMD_SUCCESS);
            event("STARTED", {args[0]});
            mode = RUNNING;
            return;
        case 'R': {
            if (!need(2)) {
                return reply(PARAM_ERROR);
            }
            const uint32_t src = args[0], n = args[1];
            if (src % 4 != 0) {
                return reply(SRC_ADDR_ERROR);
            }
            if (n % 4 != 0 || n == 0) {
                return reply(COUNT_ERROR);
            }
            // Addresses below 0x80000 are read from flash, those from 0x10000000 on from RAM; the
            // whole range must fit in one of them.
            const bool inFlash = static_cast<uint64_t>(src) + n <= kFlashSize;
            const bool inRam = src >= kRamBase && src - kRamBase + static_cast<uint64_t>(n) <= kRamSize;
            if (!inFlash && !inRam) {
                return reply(SRC_ADDR_NOT_MAPPED);
            }
            reply(CMD_SUCCESS);
            rData.assign(inFlash ? flash.begin() + src : ram.begin() + (src - kRamBase),
                         inFlash ? flash.begin() + src + n : ram.begin() + (src - kRamBase) + n);
            rBlockStart = 0;
            mode = READ_DATA;
            // The first block goes out at once; readAnswer sends the rest as the client answers.
            return sendReadBlock();
        }
        case 'J':
            reply(CMD_SUCCESS);
            return send(std::to_string(kPartId) + "\r\n");
        case 'K':
            reply(CMD_SUCCESS);
            return send("2\r\n4\r\n");
        case 'N':
            reply(CMD_SUCCESS);
            // An unreadable first line followed by an empty one, instead of the four ID words.
            if (badId) {
                return send("12x\r\n\r\n");
            }
            for (uint32_t w : id) {
                send(std::to_string(w) + "\r\n");
            }
            return;
        default:
            return reply(INVALID_COMMAND);
        }
    }

    // Each group of 3 bytes becomes 4 characters of 6 bits plus 32, with 0 written as '`'; a short
    // last group is padded with zeros. A 45-byte line is 'M' (45 + 32), 60 characters and CR LF.
    static std::string uuLine(const uint8_t* p, size_t n)
    {
        auto ch = [](uint32_t v) { return static_cast<char>((v & 63) == 0 ? '`' : (v & 63) + 32); };
        std::string out(1, ch(static_cast<uint32_t>(n)));
        for (size_t i = 0; i < n; i += 3) {
            const uint32_t g = static_cast<uint32_t>(p[i]) << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) |
                               (i + 2 < n ? p[i + 2] : 0);
            out += ch(g >> 18);
            out += ch(g >> 12);
            out += ch(g >> 6);
            out += ch(g);
        }
        return out + "\r\n";
    }

    // Up to 20 lines of 45 bytes from rBlockStart, then their checksum.
    void sendReadBlock()
    {
        std::string text;
        size_t pos = rBlockStart;
        for (uint32_t lines = 0; lines < kLinesPerChecksum && pos < rData.size(); ++lines) {
            const size_t n = rData.size() - pos < 45 ? rData.size() - pos : 45;
            text += uuLine(rData.data() + pos, n);
            pos += n;
        }
        uint32_t sum = 0;
        for (size_t i = rBlockStart; i < pos; ++i) {
            sum += rData[i];
        }
        rBlockEnd = pos;
        send(text + std::to_string(sum) + "\r\n");
    }

    // OK moves to the next block and ends the read after the last one; RESEND repeats the same
    // block; any other answer gives up the read and returns to command mode.
    void readAnswer(const std::string& text)
    {
        if (text == "OK") {
            rBlockStart = rBlockEnd;
            if (rBlockStart >= rData.size()) {
                mode = COMMAND;
                return;
            }
        } else if (text == "RESEND") {
            ++checksums;
            event("RESEND", {checksums});
        } else {
            mode = COMMAND;
            return;
        }
        sendReadBlock();
    }

    void dataLine(const std::string& text)
    {
        // A line counts as data while the block has fewer than 20 lines and the bytes so far fall
        // short of wCount; otherwise it is the checksum. With W of 100 bytes, lines of 45, 45 and
        // 10 bytes are followed by the checksum.
        if (wLines < kLinesPerChecksum && wDone + wBlock.size() < wCount) {
            // A uuencoded line: length character, then groups of four.
            const uint32_t n = (static_cast<uint8_t>(text.empty() ? ' ' : text[0]) - 32) & 63;
            std::vector<uint8_t> bytes;
            // Decodes groups of four characters until the count is reached; extra characters are
            // ignored.
            for (size_t i = 1; i + 4 <= text.size() && bytes.size() < n; i += 4) {
                uint32_t g = 0;
                for (size_t k = 0; k < 4; ++k) {
                    g = (g << 6) | ((static_cast<uint8_t>(text[i + k]) - 32) & 63);
                }
                for (int k = 2; k >= 0 && bytes.size() < n; --k) {
                    bytes.push_back(static_cast<uint8_t>(g >> (8 * k)));
                }
            }
            wBlock.insert(wBlock.end(), bytes.begin(), bytes.end());
            ++wLines;
            return;
        }
        // The checksum of the block's lines.
        ++checksums;
        uint32_t sum = 0;
        for (uint8_t b : wBlock) {
            sum += b;
        }
        // A good block must match the sum and not run past wCount; a block answered RESEND is
        // discarded, and the client sends its lines again.
        const bool good = strtoul(text.c_str(), nullptr, 10) == sum && wDone + wBlock.size() <= wCount;
        if (!good || resendAt.count(checksums) != 0) {
            event("RESEND", {checksums});
            send("RESEND\r\n");
        } else {
            memcpy(ram.data() + (wAddress - kRamBase) + wDone, wBlock.data(), wBlock.size());
            wDone += static_cast<uint32_t>(wBlock.size());
            send("OK\r\n");
        }
        wBlock.clear();
        wLines = 0;
        // The transfer ends only once every byte has been committed.
        if (wDone >= wCount) {
            mode = COMMAND;
        }
    }

    void byte(uint8_t c)
    {
        switch (mode) {
        case RUNNING:
            return;
        // Before synchronisation every byte but '?' is ignored, and nothing is echoed.
        case AUTOBAUD:
            if (c == '?') {
                syncedRate = currentRate();
                send("Synchronized\r\n");
                mode = SYNC_WORD;
                line.clear();
            }
            return;
        default:
            break;
        }
        // Each byte, CR and LF included, is echoed before the line is acted on.
        if (echo) {
            send(std::string(1, static_cast<char>(c)));
        }
        // A line ends at LF, with a trailing CR removed, so "Synchronized\r\n" gives
        // "Synchronized".
        if (c == '\n') {
            std::string text = line;
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            line.clear();
            switch (mode) {
            case SYNC_WORD:
                if (text == "Synchronized") {
                    send("OK\r\n");
                    mode = CRYSTAL;
                } else {
                    // A failed step returns to AUTOBAUD, so the client must start again with '?'.
                    mode = AUTOBAUD;
                }
                return;
            case CRYSTAL: {
                char* end = nullptr;
                // The crystal line is accepted only if it is all one decimal number: "12000"
                // passes, "12 000" and an empty line do not.
                strtoul(text.c_str(), &end, 10);
                if (refuseCrystal) {
                    send("INVALID\r\n");
                    mode = AUTOBAUD;
                } else if (!text.empty() && *end == '\0') {
                    send("OK\r\n");
                    mode = COMMAND;
                    event("SYNCED", {syncedRate});
                } else {
                    mode = AUTOBAUD;
                }
                return;
            }
            case COMMAND:
                return command(text);
            case WRITE_DATA:
                return dataLine(text);
            case READ_DATA:
                return readAnswer(text);
            default:
                return;
            }
        }
        // A longer line keeps its first 256 characters; the rest is dropped until LF.
        if (line.size() < 256) {
            line += static_cast<char>(c);
        }
    }
};

// Numeric faults need a value above 0, so "resend:0" is reported as unknown; each resend:K adds
// another checksum number.
bool ParseFault(Sim& sim, const std::string& f)
{
    auto number = [&](const char* prefix, uint64_t* out) {
        const size_t n = strlen(prefix);
        if (f.compare(0, n, prefix) != 0) {
            return false;
        }
        *out = strtoull(f.c_str() + n, nullptr, 10);
        return *out > 0;
    };
    uint64_t v = 0;
    if (f == "garbage") {
        sim.garbage = true;
    } else if (f == "silence") {
        sim.silence = true;
    } else if (f == "bad-id") {
        sim.badId = true;
    } else if (f == "refuse-crystal") {
        sim.refuseCrystal = true;
    } else if (f == "refuse-unlock") {
        sim.refuseUnlock = true;
    } else if (number("write-fail:", &v)) {
        sim.writeFail = static_cast<uint32_t>(v);
    } else if (number("resend:", &v)) {
        sim.resendAt.insert(static_cast<uint32_t>(v));
    } else if (number("vanish:", &v)) {
        sim.vanishAfter = v;
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Sim sim;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) {
            sim.statePath = argv[++i];
        } else if (a == "--id" && i + 1 < argc) {
            // %i takes decimal, 0x-prefixed hexadecimal or 0-prefixed octal words.
            if (sscanf(argv[++i], "%i,%i,%i,%i", reinterpret_cast<int*>(&sim.id[0]), reinterpret_cast<int*>(&sim.id[1]),
                       reinterpret_cast<int*>(&sim.id[2]), reinterpret_cast<int*>(&sim.id[3])) != 4) {
                fprintf(stderr, "bad --id\n");
                return 2;
            }
        } else if (a == "--pace") {
            sim.pace = true;
        } else if (a == "--fault" && i + 1 < argc) {
            if (!ParseFault(sim, argv[++i])) {
                fprintf(stderr, "unknown fault %s\n", argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "usage: lpcisp_sim [--state FILE] [--id W0,W1,W2,W3] [--pace] [--fault F]...\n");
            return 2;
        }
    }
    // A timer slack of 1 ns makes nanosleep wake closer to the paced times.
    prctl(PR_SET_TIMERSLACK, 1UL);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    sim.load();
    sim.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (sim.master < 0 || grantpt(sim.master) != 0 || unlockpt(sim.master) != 0) {
        perror("pty");
        return 1;
    }
    const char* slavePath = ptsname(sim.master);
    sim.slave = open(slavePath, O_RDWR | O_NOCTTY);
    termios t{};
    if (sim.slave < 0 || tcgetattr(sim.slave, &t) != 0) {
        perror("slave");
        return 1;
    }
    cfmakeraw(&t);
    // The port starts at 115200; the client may change it, and currentRate reads whatever it set.
    cfsetspeed(&t, B115200);
    tcsetattr(sim.slave, TCSANOW, &t);
    printf("PTY %s\n", slavePath);
    fflush(stdout);

    uint8_t buffer[4096];
    while (!gStop) {
        pollfd fds[2] = {{sim.master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            char ignored[64];
            if (read(STDIN_FILENO, ignored, sizeof ignored) <= 0) {
                break;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t n = read(sim.master, buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        // All bytes of one read count as read at this moment and at the rate seen now.
        const double readAt = Now();
        const double byteTime = sim.byteTime();
        const uint32_t rate = sim.currentRate();
        // The whole read is judged at one rate; in AUTOBAUD and RUNNING any rate is taken. Synced
        // at 115200, bytes read while the port is at 9600 print "MISMATCH 9600" and are dropped.
        const bool mismatch = sim.mode != Sim::AUTOBAUD && sim.mode != Sim::RUNNING && rate != sim.syncedRate;
        if (mismatch) {
            sim.event("MISMATCH", {rate});
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (sim.pace) {
                // A byte cannot arrive before it was written, nor sooner than
                // one byte time after the one before it.
                sim.inClock = (sim.inClock > readAt ? sim.inClock : readAt) + byteTime;
            }
            if (!mismatch) {
                sim.byte(buffer[i]);
            }
            // The port vanishes right after the K-th byte has been handled.
            if (sim.vanishAfter != 0 && ++sim.received >= sim.vanishAfter) {
                sim.event("VANISHED");
                close(sim.master);
                close(sim.slave);
                return 0;
            }
        }
    }
    close(sim.master);
    close(sim.slave);
    return 0;
}
