// One HTTP GET with the parameters in the query string, over libcurl's easy
// interface. Stateless apart from the process-wide transfer limits below;
// safe to call from any thread (each call has its own curl handle).
#pragma once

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
// lowSpeedBytesPerSecond (connected, nothing moving); a big download at a
// normal speed is never cut by time.
struct HTTPTransferLimits {
    long connectTimeoutMs = 10000;
    long lowSpeedBytesPerSecond = 64;
    long lowSpeedSeconds = 30; // libcurl counts whole seconds; at least 1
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
};

// libcurl write callback: appends size * count bytes to the HTTPResponse
// given as user and returns that count, or 0 (which aborts the transfer)
// when the body would grow past its limit or memory runs out.
size_t _rcv_data(void* data, size_t size, size_t count, void* user);
