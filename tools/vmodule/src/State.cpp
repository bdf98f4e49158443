/*
 * Holds a module's persistent state and its two sparse memories, and moves them to and from a
 * line-based key=value text file. Memory keeps written bytes as a map of runs by start address and
 * merges runs that overlap or touch; unwritten bytes read as 0xFF. Serialize writes every field
 * and one line per memory run. Parse reads the same format into a copy and replaces the caller's
 * state only if every line and the final address check pass. Save and Load wrap these with a file;
 * Save writes to a temporary file and renames it over the target.
 */
#include "vmodule/State.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vmodule {

// There are two encodings. From 2.15 on, the value is 0x2F000000 plus one byte each for major,
// minor and patch, so 2.15.3 gives 0x2F020F03. Before that, major takes the top four bits, minor
// the next four and patch the low 24, so 1.4.7 gives 0x14000007.
uint32_t PackVersion(unsigned major, unsigned minor, unsigned patch)
{
    if (major > 2 || (major == 2 && minor >= 15)) {
        return 0x2F000000u + (major & 0xFF) * 65536u + (minor & 0xFF) * 256u + (patch & 0xFF);
    }
    return (major << 28) | ((minor & 0x0F) << 24) | (patch & 0xFFFFFF);
}

// Keeps runs_ free of overlaps. Each write either lands inside or extends the run before it, or
// replaces every run it overlaps or touches with one merged run.
void Memory::Write(uint32_t address, const Bytes& bytes)
{
    if (bytes.empty()) {
        return;
    }
    uint64_t start = address;
    uint64_t end = start + bytes.size();
    // The common cases, an image written in order over or after what is
    // there: write into the run that starts at or before here in place, and
    // extend it, when no later run is reached (merging below copies the whole
    // run every time).
    auto next = runs_.upper_bound(address);
    if (next != runs_.begin()) {
        auto before = std::prev(next);
        Bytes& run = before->second;
        const uint64_t runEnd = before->first + run.size();
        // The fast path needs the earlier run to reach or touch start and the next run to begin
        // strictly after end. Example: a run at 0x100 with 0x10 bytes ends at 0x110. A 4-byte
        // write at 0x110, with no run starting at or before 0x114, resizes that run to 0x14 bytes
        // and copies at offset 0x10. A next run starting exactly at end goes to the merge instead,
        // so touching runs join.
        if (runEnd >= start && (next == runs_.end() || next->first > end)) {
            if (end > runEnd) {
                run.resize(end - before->first);
            }
            std::copy(bytes.begin(), bytes.end(), run.begin() + static_cast<long>(start - before->first));
            return;
        }
    }
    Bytes merged;
    // Absorb every run that overlaps or touches [start, end).
    auto it = runs_.upper_bound(address);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second.size() >= start) {
            it = before;
        }
    }
    std::map<uint32_t, Bytes> absorbed;
    // The map is ordered, and the run before address was included above only if it reaches start.
    // So every run starting at or before end overlaps or touches the range.
    while (it != runs_.end() && it->first <= end) {
        absorbed.insert(*it);
        it = runs_.erase(it);
    }
    uint64_t newStart = start;
    uint64_t newEnd = end;
    for (const auto& [a, run] : absorbed) {
        newStart = std::min<uint64_t>(newStart, a);
        newEnd = std::max<uint64_t>(newEnd, a + run.size());
    }
    // Absorbed runs are copied first and the new bytes last, so the new bytes win where they
    // overlap; the 0xFF fill shows only where nothing covers.
    merged.assign(newEnd - newStart, 0xFF);
    for (const auto& [a, run] : absorbed) {
        std::copy(run.begin(), run.end(), merged.begin() + (a - newStart));
    }
    std::copy(bytes.begin(), bytes.end(), merged.begin() + (start - newStart));
    runs_[static_cast<uint32_t>(newStart)] = std::move(merged);
}

// Scans every run and copies only the part inside [address, address+length). A run with from >= to
// is skipped, and bytes that no run covers stay 0xFF.
Bytes Memory::Read(uint32_t address, size_t length) const
{
    Bytes out(length, 0xFF);
    const uint64_t end = uint64_t(address) + length;
    for (const auto& [a, run] : runs_) {
        const uint64_t runEnd = uint64_t(a) + run.size();
        const uint64_t from = std::max<uint64_t>(a, address);
        const uint64_t to = std::min<uint64_t>(runEnd, end);
        for (uint64_t p = from; p < to; ++p) {
            out[p - address] = run[p - a];
        }
    }
    return out;
}

namespace {

// Writes two uppercase hex digits per byte, high nibble first, which is the form ParseHexRun reads
// back.
std::string HexRun(const Bytes& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Odd lengths are rejected. out is cleared first and is left partly filled if a later pair fails
// to parse.
bool ParseHexRun(const std::string& text, Bytes& out)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// Names are byte arrays: control bytes, '%' and bytes above 0x7E are
// written as %XX so that every name stays on its line.
std::string EscapeName(const std::string& name)
{
    std::string text;
    char cell[4];
    for (unsigned char c : name) {
        if (c < 0x20 || c == '%' || c > 0x7E) {
            std::snprintf(cell, sizeof cell, "%%%02X", c);
            text += cell;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// The inverse of EscapeName. Each '%' must be followed by two hex digits, so "%4" at the end or
// "%G1" fails; other bytes are copied as they are.
bool UnescapeName(const std::string& text, std::string& name)
{
    name.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return false;
        }
        const unsigned value = static_cast<unsigned>(std::stoul(text.substr(i + 1, 2), nullptr, 16));
        name += static_cast<char>(value);
        i += 2;
    }
    return true;
}

// Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal, so "010" is 8. Trailing text,
// values above limit, empty text and a leading '-' (which stoull would wrap) all give false, as
// does any exception from stoull.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& out)
{
    try {
        size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 0);
        if (used != text.size() || value > limit || text.empty() || text[0] == '-') {
            return false;
        }
        out = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Reads exactly four hex words of 1 to 8 digits, each preceded by any run of spaces or commas.
// Text after the fourth word fails, and words is written only on success.
bool ParseFingerprint(const std::string& text, std::array<uint32_t, 4>& words)
{
    std::array<uint32_t, 4> parsed{};
    size_t at = 0;
    for (size_t i = 0; i < parsed.size(); ++i) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ',')) {
            ++at;
        }
        size_t end = at;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) != 0) {
            ++end;
        }
        if (end == at || end - at > 8) {
            return false;
        }
        parsed[i] = static_cast<uint32_t>(std::stoul(text.substr(at, end - at), nullptr, 16));
        at = end;
    }
    if (at != text.size()) {
        return false;
    }
    words = parsed;
    return true;
}

// Each memory run is written on its own line as eight hex digits, a colon and the run's bytes in
// hex. The fingerprint line appears only when hasFingerprint is set.
std::string ModuleState::Serialize() const
{
    std::ostringstream out;
    char line[64];
    out << "# vmodule state\n";
    std::snprintf(line, sizeof line, "serial=0x%08X\n", serial);
    out << line;
    out << "model=" << unsigned(model) << "\n";
    out << "address=" << unsigned(address) << "\n";
    out << "router=" << unsigned(router) << "\n";
    std::snprintf(line, sizeof line, "version=0x%08X\n", version);
    out << line;
    out << "build=" << build << "\n";
    out << "next-build=" << nextBuild << "\n";
    std::snprintf(line, sizeof line, "next-version=0x%08X\n", nextVersion);
    out << line;
    out << "name=" << EscapeName(name) << "\n";
    std::snprintf(line, sizeof line, "features=0x%08X\n", protocolFeatures);
    out << line;
    std::snprintf(line, sizeof line, "load-base=0x%08X\n", loadBase);
    out << line;
    out << "write-block=" << writeBlockSize << "\n";
    out << "running=" << (running == Running::Loader ? "loader" : "firmware") << "\n";
    if (hasFingerprint) {
        std::snprintf(line, sizeof line, "fingerprint=%08X %08X %08X %08X\n", fingerprint[0], fingerprint[1],
                      fingerprint[2], fingerprint[3]);
        out << line;
    }
    for (const auto& [start, run] : flash.Runs()) {
        std::snprintf(line, sizeof line, "flash=%08X:", start);
        out << line << HexRun(run) << "\n";
    }
    for (const auto& [start, run] : loader.Runs()) {
        std::snprintf(line, sizeof line, "loader=%08X:", start);
        out << line << HexRun(run) << "\n";
    }
    return out.str();
}

bool ModuleState::Parse(const std::string& text, ModuleState& state, std::string& error)
{
    // Parsing works on a copy, so a failing line leaves state untouched. Both memories start
    // empty, so their content comes only from the text. Scalar keys that are absent keep the value
    // state already had. A repeated key takes its last value, and repeated memory lines overlay
    // each other through Memory::Write.
    ModuleState next = state;
    next.flash.Clear();
    next.loader.Clear();
    std::istringstream in(text);
    std::string line;
    // Counts every line, blank and comment lines included, so error messages match the file's own
    // line numbers.
    unsigned lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        auto fail = [&](const char* why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        if (eq == std::string::npos) {
            return fail("no '='");
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        uint64_t n = 0;
        if (key == "name") {
            if (!UnescapeName(value, next.name)) {
                return fail("bad %XX in the name");
            }
        } else if (key == "running") {
            if (value == "loader") {
                next.running = Running::Loader;
            } else if (value == "firmware") {
                next.running = Running::Firmware;
            } else {
                return fail("running is firmware or loader");
            }
        } else if (key == "fingerprint") {
            if (!ParseFingerprint(value, next.fingerprint)) {
                return fail("fingerprint is four 32-bit hex words");
            }
            next.hasFingerprint = true;
        } else if (key == "flash" || key == "loader") {
            const size_t colon = value.find(':');
            Bytes run;
            // The address is hex without a prefix, so "0x" is added before ParseNumber; for
            // example, "00001000:AABB" writes two bytes at 0x1000.
            if (colon == std::string::npos || !ParseNumber("0x" + value.substr(0, colon), 0xFFFFFFFF, n) ||
                !ParseHexRun(value.substr(colon + 1), run)) {
                return fail("memory run is ADDRESS:HEX");
            }
            (key == "flash" ? next.flash : next.loader).Write(static_cast<uint32_t>(n), run);
        } else if (key == "serial" || key == "version" || key == "build" || key == "next-build" ||
                   key == "next-version" || key == "features" || key == "load-base") {
            if (!ParseNumber(value, 0xFFFFFFFF, n)) {
                return fail("not a 32-bit number");
            }
            const uint32_t v = static_cast<uint32_t>(n);
            if (key == "serial") next.serial = v;
            else if (key == "version") next.version = v;
            else if (key == "build") next.build = v;
            else if (key == "next-build") next.nextBuild = v;
            else if (key == "next-version") next.nextVersion = v;
            else if (key == "features") next.protocolFeatures = v;
            else next.loadBase = v;
        } else if (key == "model" || key == "address" || key == "router") {
            if (!ParseNumber(value, 0xFF, n)) {
                return fail("not an 8-bit number");
            }
            if (key == "model") next.model = static_cast<uint8_t>(n);
            else if (key == "address") next.address = static_cast<uint8_t>(n);
            else next.router = static_cast<uint8_t>(n);
        } else if (key == "write-block") {
            if (!ParseNumber(value, 0xFFFF, n) || n == 0) {
                return fail("write-block is 1 to 65535");
            }
            next.writeBlockSize = static_cast<uint16_t>(n);
        } else {
            return fail("unknown key");
        }
    }
    // Checked once after all lines, so the address may appear anywhere or be inherited from state;
    // for example, 0x20 passes while 0x21 and 0 fail.
    if (next.address == 0 || (next.address & 1) != 0) {
        error = "address must be even and non-zero";
        return false;
    }
    state = std::move(next);
    return true;
}

bool ModuleState::Save(const std::string& path, std::string& error) const
{
    // Writing to path.tmp and then renaming it over path means a failed write leaves the previous
    // file intact.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << Serialize();
        if (!out.flush()) {
            error = "cannot write " + temporary;
            return false;
        }
    }
    // On a rename failure the temporary file is removed so no stray file is left next to path.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        error = "cannot replace " + path;
        return false;
    }
    return true;
}

bool ModuleState::Load(const std::string& path, ModuleState& state, std::string& error)
{
    // The whole file is read into memory and handed to Parse, so state changes only if the file
    // parses completely.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), state, error);
}

} // namespace vmodule
