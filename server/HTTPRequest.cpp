/*
 * Runs one libcurl GET bounded in size and time. GET takes a snapshot of the process-wide limits,
 * sets up a fresh easy handle and collects the body into an HTTPResponse through _rcv_data. A
 * per-transfer Deadline, fed by the xferinfo callback onProgress, aborts a transfer that runs
 * longer than its byte-scaled allowance. The same callback copies the received count into the
 * thread-local counter that ProgressScope installs. Only the limits are shared, under a mutex;
 * everything else lives in the call.
 */
#include "HTTPRequest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include <curl/curl.h>

#include "Log.h"

namespace {

// libcurl: 2 checks that the certificate names the host we asked for.
constexpr long kVerifyHostName = 2;
constexpr long kVerifyPeer = 1;
constexpr long kVerifyStatus = 0; // no OCSP stapling is expected from the server
// libcurl counts low-speed time in whole seconds, so a configured 0 is raised to this.
constexpr long kMinLowSpeedSeconds = 1;
// At most this many bytes of each received chunk go to the debug log.
constexpr size_t kLoggedBytes = 100;

constexpr const char* kDeadlineVariable = "FV_HTTP_DEADLINE";
constexpr double kBytesPerKiB = 1024.0;
constexpr double kMsPerSecond = 1000.0;

// The defaults, with the deadline taken from FV_HTTP_DEADLINE when it holds
// two numbers "BASE_MS,MS_PER_KIB".
HTTPTransferLimits initialLimits()
{
    HTTPTransferLimits limits;
    const char* text = getenv(kDeadlineVariable);
    long base = 0;
    long perKiB = 0;
    char tail = 0;
    // sscanf returns 2 only when nothing follows the second number: "60000,250" is taken, while
    // "60000,250s" also fills tail and is ignored, as are a base of 0 and a negative rate.
    if (text != nullptr && sscanf(text, "%ld,%ld%c", &base, &perKiB, &tail) == 2 && base > 0 && perKiB >= 0) {
        limits.deadlineBaseMs = base;
        limits.deadlineMsPerKiB = perKiB;
    }
    return limits;
}

std::mutex limitsMutex;
// Initialized once, so FV_HTTP_DEADLINE is read once; a later SetLimits replaces both numbers.
HTTPTransferLimits currentLimits = initialLimits(); // guarded by limitsMutex

// Set by ProgressScope on its own thread and copied into the Deadline when GET starts, so a scope
// must exist before the call for its counter to be fed.
thread_local std::atomic<unsigned long long>* progressSink = nullptr;

// State of the xferinfo callback of one transfer.
struct Deadline {
    std::chrono::steady_clock::time_point start;
    long baseMs;
    long msPerKiB;
    unsigned long long received = 0;
    bool expired = false;
    std::atomic<unsigned long long>* sink;

    // E.g. base 60000 ms, 250 ms per KiB and 2048 bytes received allow 60000 + 250 * 2 = 60500 ms.
    double allowedMs() const { return double(baseMs) + double(msPerKiB) * (double(received) / kBytesPerKiB); }
};

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t)
{
    auto* deadline = static_cast<Deadline*>(user);
    // A zero or negative count is stored as 0, and the sink is updated before the deadline check.
    deadline->received = downloaded > 0 ? static_cast<unsigned long long>(downloaded) : 0;
    if (deadline->sink != nullptr) {
        deadline->sink->store(deadline->received);
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deadline->start).count();
    if (elapsedMs > deadline->allowedMs()) {
        deadline->expired = true;
        // libcurl then returns CURLE_ABORTED_BY_CALLBACK, and expired lets GET tell this abort
        // apart from others.
        return 1; // aborts the transfer
    }
    return 0;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

} // namespace

HTTPResponse::HTTPResponse(std::string requestURL, size_t maxBodyLength)
    : request(std::move(requestURL)), maxLength(maxBodyLength)
{
}

bool HTTPResponse::process(char const* data, unsigned long length)
{
    // The room left is maxLength minus the body so far, floored at 0 so the subtraction cannot
    // wrap: with maxLength 10 and 8 bytes held, 2 more fit and a 3-byte chunk is refused.
    if (length > maxLength - std::min(maxLength, response.size())) {
        return false;
    }
    response.append(data, length);
    return true;
}

size_t _rcv_data(void* data, size_t size, size_t count, void* user)
{
    // Only the first bytes are shown, and never more than arrived.
    char shown[kLoggedBytes + 1];
    size_t total = size * count;
    // The copy is NUL-terminated, so the %s below never reads past the chunk.
    size_t n = std::min(total, kLoggedBytes);
    memcpy(shown, data, n);
    shown[n] = '\0';
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", int(size), int(count),
             unsigned(reinterpret_cast<uintptr_t>(user)), shown);

    auto* response = static_cast<HTTPResponse*>(user);
    size_t result = total;
    try {
        if (!response->process(static_cast<const char*>(data), total)) {
            result = 0;
        }
    } catch (const std::bad_alloc&) {
        result = 0; // an exception must not unwind through libcurl
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", int(result));
    return result;
}

std::string HTTPRequest::BuildURL(char const* url, const std::map<std::string, std::string>& parameters)
{
    // E.g. url "u" with rv=2 and op=hi gives "u?op=hi&rv=2&": the names come in map order, and
    // every pair, the last one included, is followed by '&'.
    std::string request = url != nullptr ? url : "";
    if (!parameters.empty()) {
        request += '?';
    }
    for (const auto& [name, value] : parameters) {
        request += name;
        request += '=';
        request += value;
        request += '&';
    }
    return request;
}

void HTTPRequest::SetLimits(const HTTPTransferLimits& limits)
{
    std::lock_guard<std::mutex> lock(limitsMutex);
    currentLimits = limits;
}

HTTPTransferLimits HTTPRequest::GetLimits()
{
    std::lock_guard<std::mutex> lock(limitsMutex);
    return currentLimits;
}

HTTPRequest::ProgressScope::ProgressScope(std::atomic<unsigned long long>* received)
{
    progressSink = received;
}

HTTPRequest::ProgressScope::~ProgressScope()
{
    progressSink = nullptr;
}

HTTPResponse HTTPRequest::GET(char const* url, std::map<std::string, std::string>& parameters)
{
    // A snapshot: a SetLimits during this transfer does not change it.
    const HTTPTransferLimits limits = GetLimits();
    CurlHandle curl(curl_easy_init());
    // maxReplyBytes bounds the body twice: in process, and below through
    // CURLOPT_MAXFILESIZE_LARGE.
    HTTPResponse response(BuildURL(url, parameters), limits.maxReplyBytes);
    if (!curl) {
        throw std::runtime_error("Could not create curl instance");
    }
    CURL* h = curl.get();

    // Each setopt runs only while all the earlier ones succeeded; the first error code is carried
    // through to the throw after the transfer.
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, response.get_request().c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, kVerifyHostName);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, kVerifyPeer);
    if (rc == CURLE_OK) {
        // Not every TLS backend can check certificate status; only "off" is needed.
        CURLcode status = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, kVerifyStatus);
        rc = status == CURLE_NOT_BUILT_IN ? CURLE_OK : status;
    }
    if (rc == CURLE_OK && !limits.caFile.empty()) rc = curl_easy_setopt(h, CURLOPT_CAINFO, limits.caFile.c_str());
    // The download runs on its own thread: no signals for name look-up time-outs.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(limits.lowSpeedSeconds, kMinLowSpeedSeconds));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                              curl_off_t(std::min<uint64_t>(limits.maxReplyBytes, INT64_MAX)));

    // The clock starts here, so the deadline also covers connecting. libcurl keeps the address of
    // this local only until perform returns.
    Deadline deadline{std::chrono::steady_clock::now(), limits.deadlineBaseMs, limits.deadlineMsPerKiB, 0, false,
                      progressSink};
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFODATA, &deadline);
    // Progress must be on, or libcurl never calls onProgress and no deadline applies.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    long status = 0;
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        rc = curl_easy_perform(h);
    }
    // The deadline error reports the allowance reached, e.g. "no complete reply within 60.5 s
    // (2048 bytes received)".
    if (rc == CURLE_ABORTED_BY_CALLBACK && deadline.expired) {
        char text[128];
        snprintf(text, sizeof text, "no complete reply within %.1f s (%llu bytes received)",
                 deadline.allowedMs() / kMsPerSecond, deadline.received);
        throw std::runtime_error(text);
    }
    // The status is read only after a completed transfer; any HTTP status, 404 included, is
    // returned and not thrown.
    if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(rc));
    }
    response.set_status(status);
    return response;
}
