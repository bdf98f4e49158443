// Feeds arbitrary server replies to the reply parsers: the first byte picks
// the operation (and a status now and then), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerRequest.h"

namespace {

constexpr long kStatusOK = 200;
constexpr long kStatusOther = 404;
// The top bit of the first byte selects the 404 status and the other seven bits pick the
// operation, so 0x83 gives status 404 and operation 3 % 5 = 3, QueryBuild.
constexpr uint8_t kOtherStatusBit = 0x80;
constexpr char kURL[] = "http://127.0.0.1:9/cgi/u";

// Set from each input before any request runs and read back by answer, so every request made for
// that input gets the same status and body.
long replyStatus = kStatusOK;
std::string replyBody;

// Installed as the transport: each request gets back the current input's body and status instead
// of going to the network.
HTTPResponse answer(char const* url, std::map<std::string, std::string>& parameters)
{
    HTTPResponse response(HTTPRequest::BuildURL(url, parameters));
    response.process(replyBody.data(), replyBody.size());
    response.set_status(replyStatus);
    return response;
}

enum class Operation : uint8_t { BuildList, RecoveryInfo, Token, QueryBuild, GetBuild, Count };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initializer runs once per process, so the transport and logging are in place
    // before the first input is handled.
    static const bool ready = [] {
        UpdateServerRequest::SetTransport(answer);
        Log::ActivatePackage(DEBUG_ServerComm); // formats every log line; no output is set
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    replyStatus = (data[0] & kOtherStatusBit) != 0 ? kStatusOther : kStatusOK;
    replyBody.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    // The status bit is masked off before the modulo, so the result is always below Count.
    switch (static_cast<Operation>((data[0] & ~kOtherStatusBit) % static_cast<uint8_t>(Operation::Count))) {
    case Operation::BuildList: {
        std::map<std::string, std::string> builds;
        UpdateServerRequest::GetBuildList(0x1A2B, builds, kURL);
        auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        // Sorting may reorder the builds but must keep every one of them.
        if (sorted.size() != builds.size()) __builtin_trap();
        break;
    }
    case Operation::RecoveryInfo: {
        unsigned fingerprint[4] = {1, 2, 3, 4};
        unsigned serial = 0;
        unsigned build = 0;
        UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, kURL);
        break;
    }
    case Operation::Token: {
        std::string token;
        // A reported success with a token shorter than eight characters traps.
        if (UpdateServerRequest::GetDeviceJWT(0x1A2B, token, kURL) && token.size() < 8) __builtin_trap();
        break;
    }
    case Operation::QueryBuild: {
        std::string build;
        std::string version;
        UpdateServerRequest::QueryBuild(0x1A2B, build, version, kURL);
        // A version taken from the reply must not carry a line break.
        if (version.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        break;
    }
    case Operation::GetBuild: {
        std::string content;
        UpdateServerRequest::GetBuild(0x1A2B, "2.12.0", "1300", content, kURL, false);
        if (content.find('\n') != std::string::npos) __builtin_trap();
        break;
    }
    case Operation::Count:
        break;
    }
    return 0;
}
