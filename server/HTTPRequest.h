// One HTTP GET with the parameters in the query string, over libcurl's easy
// interface. Stateless apart from the process-wide transfer limits below;
// safe to call from any thread (each call has its own curl handle).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

// The outcome of one GET: the request URL, the HTTP status and the body.
class HTTPResponse {
public:
    explicit HTTPResponse(std::string request, size_t maxLength = DEFAULT_MAX_LENGTH);

    // Appends length bytes to the body (binary-safe). Returns false and
    // appends nothing when the body would grow past its maximum length.
    // May throw std::bad_alloc.
    bool process(char const* data, unsigned long length);
    void set_status(long code) { status = code; }
    long get_status() const { return status; }
    const std::string& get_response() const { return response; }
    const std::string& get_request() const { return request; }

    // Largest body accepted unless the limits say otherwise.
    static constexpr size_t DEFAULT_MAX_LENGTH = size_t(64) << 20;

private:
    std::string request;  // the full request URL
    long status = 0;      // 0 until the transfer finished
    std::string response; // the body received
    size_t maxLength;
};

// Bounds of every transfer. A stalled or dead server ends a request after
// about connectTimeoutMs (no connection) or lowSpeedSeconds below
// lowSpeedBytesPerSecond (connected, nothing moving).
//
// Overall deadline: a request ends, with the error "no complete reply
// within S s (B bytes received)", once it has run longer than
//     deadlineBaseMs + deadlineMsPerKiB * (bytes received / 1024).
// With the defaults (60 s, 250 ms per KiB) a server must deliver an average
// of at least 4 KiB/s after the first minute: a 3 MiB build may take up to
// about 14 minutes, while a server trickling 100 bytes/s is given up after
// about a minute instead of days. The environment variable
// FV_HTTP_DEADLINE="BASE_MS,MS_PER_KIB", read once at the first transfer,
// replaces both numbers (tests use it to keep such faults short).
struct HTTPTransferLimits {
    static constexpr long DEFAULT_DEADLINE_BASE_MS = 60000;
    static constexpr long DEFAULT_DEADLINE_MS_PER_KIB = 250;

    long connectTimeoutMs = 10000;
    long lowSpeedBytesPerSecond = 64;
    long lowSpeedSeconds = 30; // libcurl counts whole seconds; at least 1
    long deadlineBaseMs = DEFAULT_DEADLINE_BASE_MS;
    long deadlineMsPerKiB = DEFAULT_DEADLINE_MS_PER_KIB;
    size_t maxReplyBytes = HTTPResponse::DEFAULT_MAX_LENGTH;
    std::string caFile; // PEM bundle of trusted CAs; empty: the system's store
};

class HTTPRequest {
public:
    // Requests url + "?" + name=value& for every parameter in name order (no
    // "?" without parameters; nothing is percent-encoded). Returns the
    // response whatever its status. Throws std::runtime_error on a failed
    // transfer (libcurl's error text, or "Could not create curl instance"),
    // including a TLS peer or host name that does not verify, a stalled
    // server and a body longer than the limit. A null url counts as "".
    static HTTPResponse GET(char const* url, std::map<std::string, std::string>& parameters);

    // The request URL GET would use.
    static std::string BuildURL(char const* url, const std::map<std::string, std::string>& parameters);

    // Process-wide limits for later transfers; tests shorten them. Any thread.
    static void SetLimits(const HTTPTransferLimits& limits);
    static HTTPTransferLimits GetLimits();

    // While one lives, transfers made by the constructing thread store the
    // number of body bytes received so far into *received (another thread
    // may read it, e.g. to show progress). Scopes do not nest.
    class ProgressScope {
    public:
        explicit ProgressScope(std::atomic<unsigned long long>* received);
        ~ProgressScope();
        ProgressScope(const ProgressScope&) = delete;
        ProgressScope& operator=(const ProgressScope&) = delete;
    };
};

// libcurl write callback: appends size * count bytes to the HTTPResponse
// given as user and returns that count, or 0 (which aborts the transfer)
// when the body would grow past its limit or memory runs out.
size_t _rcv_data(void* data, size_t size, size_t count, void* user);
