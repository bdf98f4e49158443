/*
 * Talks to the update server. Each operation builds its query parameters, sends them through
 * exchange and parses the lines that follow the leading "ok" line. exchange uses a replaceable
 * transport, HTTPRequest::GET unless SetTransport set another, and records why a request failed in
 * a per-thread text. LastFailure returns that text until the same thread's next request. Two
 * helpers split dotted versions and order a build list newest first.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "Log.h"
#include "ferrovane/aVersion.h"

namespace {

using Parameters = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

constexpr long kHTTPStatusOK = 200;
constexpr char kReplyOk[] = "ok";
constexpr size_t kReplyOkLength = sizeof kReplyOk - 1;
constexpr char delimiters[] = "\n"; // where a reply body is split into lines
constexpr char kLineEnds[] = "\r\n";
constexpr size_t kSerialTextSize = 9;       // "%08X" and its NUL
constexpr size_t kFingerprintTextSize = 48; // four words, three "%20", NUL
constexpr size_t kFingerprintWords = 4;
constexpr size_t kMinBuildListLine = 3;
constexpr size_t kMinTokenLine = 3;
constexpr size_t kMinTokenPart = 2;
constexpr size_t kVersionParts = 3;
constexpr int kHexBase = 16;
constexpr int kAutoBase = 0;
constexpr int kDecimalBase = 10;

// A null pointer stands for HTTPRequest::GET; being atomic, a swap made on one thread is seen
// whole by the others.
std::atomic<UpdateServerRequest::Transport> transport{nullptr};
// Per thread, so each caller reads the reason for its own last request.
thread_local std::string lastFailure;

std::string serialText(unsigned int serial)
{
    char text[kSerialTextSize];
    // E.g. serial 0x1A2B becomes "00001A2B".
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The body split at "\n"; empty lines count, except the one after a final "\n".
Lines splitLines(const std::string& body)
{
    // E.g. "ok\n\nB1\n" gives "ok", "" and "B1", and an empty body gives no lines. Only "\n"
    // splits, so a "\r" stays at a line's end.
    Lines lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            end = body.size();
        }
        lines.emplace_back(body, start, end - start);
        start = end + 1;
    }
    return lines;
}

std::string cutAtLineEnd(const std::string& text)
{
    // "1.2.3\r" gives "1.2.3"; a text without CR or LF is returned whole.
    return text.substr(0, text.find_first_of(kLineEnds));
}

// The frame every operation shares: the request, the status and the "ok"
// line. Returns the reply's lines, or nothing after logging why.
std::optional<Lines> exchange(const char* name, const char* url, Parameters& parameters, bool isPing = false)
{
    if (url == nullptr) {
        url = UpdateServerRequest::default_url;
    }
    UpdateServerRequest::Transport send = transport.load();
    if (send == nullptr) {
        send = HTTPRequest::GET;
    }
    // Cleared first, so after a success LastFailure is empty.
    lastFailure.clear();
    try {
        HTTPResponse response = send(url, parameters);
        if (response.get_status() != kHTTPStatusOK) {
            lastFailure = "HTTP status " + std::to_string(response.get_status());
            if (isPing) {
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", int(response.get_status()),
                         response.get_response().c_str());
            } else {
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, int(response.get_status()),
                         response.get_response().c_str());
            }
            return std::nullopt;
        }
        Lines lines = splitLines(response.get_response());
        // Only the first two characters are compared, so any first line that begins with "ok"
        // passes.
        if (lines.empty() || lines[0].compare(0, kReplyOkLength, kReplyOk) != 0) {
            lastFailure = "the server's reply does not begin with ok";
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request().c_str());
            return std::nullopt;
        }
        return lines;
    } catch (const std::exception& e) {
        // The transport's runtime_error texts (time-outs, TLS, an oversized body) become
        // LastFailure here.
        lastFailure = e.what();
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return std::nullopt;
    }
}

} // namespace

std::string UpdateServerRequest::LastFailure()
{
    return lastFailure;
}

void UpdateServerRequest::SetTransport(Transport replacement)
{
    transport.store(replacement);
}

bool UpdateServerRequest::ping(char const* url)
{
    Parameters parameters{{"op", "hi"}, {"rv", "2"}};
    // Succeeds on a 200 reply whose first line begins with ok; its other lines are ignored.
    return exchange("ping", url, parameters, true).has_value();
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& version,
                                     char const* url)
{
    Parameters parameters{{"op", "qu"}, {"sn", serialText(serial)}};
    std::optional<Lines> lines = exchange("QueryBuild", url, parameters);
    if (!lines) {
        return false;
    }
    // A missing line leaves build or version unchanged while the call still returns true. The
    // build line is taken whole; the version is cut at its line end.
    if (lines->size() > 1) {
        build = (*lines)[1];
    }
    if (lines->size() > 2) {
        version = cutAtLineEnd((*lines)[2]);
    }
    return true;
}

bool UpdateServerRequest::GetBuild(unsigned int serial, char const* fw, char const* bld, std::string& content,
                                   char const* url, bool noCal)
{
    // Cleared first, so a failed request or a reply holding only "ok" leaves content empty. A null
    // fw or bld is sent as an empty value.
    content.clear();
    Parameters parameters{{"bld", bld != nullptr ? bld : ""},
                          {"fw", fw != nullptr ? fw : ""},
                          {"no_cal", noCal ? "true" : "false"},
                          {"op", "bird"},
                          {"sn", serialText(serial)}};
    std::optional<Lines> lines = exchange("GetBuild", url, parameters);
    if (!lines) {
        return false;
    }
    if (lines->size() > 1) {
        // Only the second line is the content; the lines after it are dropped.
        content = std::move((*lines)[1]);
    }
    return true;
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       char const* url)
{
    builds.clear();
    Parameters parameters{{"op", "builds"}, {"sn", serialText(serial)}};
    std::optional<Lines> lines = exchange("GetBuildList", url, parameters);
    if (!lines) {
        return false;
    }
    for (size_t i = 1; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        // Lines under three characters, empty ones included, are skipped.
        if (line.size() < kMinBuildListLine) {
            continue;
        }
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // E.g. "B7;1.4.2;x\r" gives build "B7" and version "1.4.2", while "B7\r" gives build "B7"
        // and an empty version.
        size_t buildEnd = line.find_first_of(";\r\n");
        std::string build = line.substr(0, buildEnd);
        std::string version;
        if (buildEnd != std::string::npos && line[buildEnd] == ';') {
            size_t versionStart = buildEnd + 1;
            version = line.substr(versionStart, line.find_first_of(";\r\n", versionStart) - versionStart);
        }
        // emplace keeps the first version of a build that is listed twice.
        builds.emplace(build, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial, unsigned int* build,
                                          char const* url)
{
    // A null fingerprint is sent as four zero words.
    unsigned int words[kFingerprintWords] = {0, 0, 0, 0};
    if (fingerprint != nullptr) {
        std::copy(fingerprint, fingerprint + kFingerprintWords, words);
    }
    char fp[kFingerprintTextSize];
    // The "%20" is written already encoded because BuildURL encodes nothing; four 8-digit words
    // and three separators take 41 characters plus the NUL.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", words[0], words[1], words[2], words[3]);
    Parameters parameters{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
    std::optional<Lines> lines = exchange("GetRecoveryInfo", url, parameters);
    if (!lines) {
        return false;
    }
    static const std::string none;
    const std::string& line2 = lines->size() > 1 ? (*lines)[1] : none;
    const std::string& line3 = lines->size() > 2 ? (*lines)[2] : none;
    // The serial line is read as hex and the build line with base 0, so "0x1F" and "31" both give
    // 31 and a leading 0 means octal. strtoul stops at a "\r", and a missing line leaves its
    // output unchanged.
    if (lines->size() > 1 && serial != nullptr) {
        *serial = static_cast<unsigned int>(strtoul(line2.c_str(), nullptr, kHexBase));
    }
    if (lines->size() > 2 && build != nullptr) {
        *build = static_cast<unsigned int>(strtoul(line3.c_str(), nullptr, kAutoBase));
    }
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", (*lines)[0].c_str(), line2.c_str(),
             line3.c_str());
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& token, char const* url)
{
    Parameters parameters{{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}};
    std::optional<Lines> lines = exchange("GetDeviceJWT", url, parameters);
    if (!lines) {
        return false;
    }
    // A server that answered "ok" without a well-formed token still failed.
    lastFailure = "the server's reply holds no token";
    // The text set above stays for each false return below and is cleared only on success.
    if (lines->size() < 2 || (*lines)[1].size() < kMinTokenLine) {
        return false;
    }
    const std::string& line = (*lines)[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    // The line is cut at its first two dots: "hh.pp.ss\r" gives header "hh", payload "pp" and
    // signature "ss", rebuilt as "hh.pp.ss". Each part needs at least two characters.
    size_t headerEnd = line.find('.');
    if (headerEnd == std::string::npos) {
        return false;
    }
    size_t payloadEnd = line.find('.', headerEnd + 1);
    if (payloadEnd == std::string::npos) {
        return false;
    }
    std::string header = line.substr(0, headerEnd);
    std::string payload = line.substr(headerEnd + 1, payloadEnd - headerEnd - 1);
    std::string signature = cutAtLineEnd(line.substr(payloadEnd + 1));
    if (header.size() < kMinTokenPart || payload.size() < kMinTokenPart || signature.size() < kMinTokenPart) {
        return false;
    }
    token = header + "." + payload + "." + signature;
    lastFailure.clear();
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitFerrovaneVersion(std::string version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        parts.emplace_back(version, start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != kVersionParts) {
        parts.clear();
    }
    return parts;
}

std::vector<std::pair<std::string, std::string>>
UpdateServerRequest::SortBuildsByVersion(std::map<std::string, std::string> const& builds)
{
    // Malformed versions compare as equal to everything, which no sort may be
    // given as its ordering: they are set apart (in map order, after the
    // others) and the well-formed ones are sorted by a strict weak ordering.
    struct Entry {
        std::pair<std::string, std::string> build;
        bool wellFormed = false;
        uint8_t major = 0;
        uint8_t minor = 0;
        uint8_t patch = 0;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    std::vector<std::string> unsplittable;
    for (const auto& pair : builds) {
        Entry entry{pair};
        std::vector<std::string> parts = SplitFerrovaneVersion(pair.second);
        if (parts.size() == kVersionParts) {
            try {
                // Only the low eight bits of each number count.
                entry.major = static_cast<uint8_t>(std::stoi(parts[0], nullptr, kDecimalBase));
                // E.g. "300" becomes 44 and "256" becomes 0; stoi also stops at trailing text, so
                // "2rc" counts as 2.
                entry.minor = static_cast<uint8_t>(std::stoi(parts[1], nullptr, kDecimalBase));
                entry.patch = static_cast<uint8_t>(std::stoi(parts[2], nullptr, kDecimalBase));
                entry.wellFormed = true;
            } catch (const std::exception& e) {
                // A part that stoi cannot read, such as "" or "x", or one beyond the int range,
                // leaves the entry malformed. It is logged here and is not added to unsplittable.
                Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
            }
        } else {
            unsplittable.push_back(pair.second);
        }
        entries.push_back(std::move(entry));
    }

    // stable_partition keeps map order within both groups.
    auto firstMalformed =
        std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return e.wellFormed; });
    // Versions with the wrong number of parts are logged only when at least one build is
    // well-formed.
    if (firstMalformed != entries.begin()) {
        for (const std::string& version : unsplittable) {
            Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                     ("not three dotted numbers: " + version).c_str());
        }
    }
    // a goes first exactly when b is not at least a: a is strictly newer.
    std::stable_sort(entries.begin(), firstMalformed, [](const Entry& a, const Entry& b) {
        // E.g. A "1.2.0", B "1.10.0" and C "beta" come out as B, A, C; equal versions keep map
        // order.
        return !aVersion_IsAtLeastCompare(b.major, b.minor, b.patch, a.major, a.minor, a.patch);
    });

    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    for (Entry& entry : entries) {
        // The pairs are moved out; entries is not used afterwards.
        sorted.push_back(std::move(entry.build));
    }
    return sorted;
}
