// The update server's operations. Each sends one GET (see HTTPRequest) and
// reads the line-oriented reply: it counts only with status 200 and a first
// line beginning with "ok"; the lines after it carry the results.
//
// Every operation returns true on success and never throws; failures are
// logged under DEBUG_ServerComm and give false. A null url means
// default_url. Outputs change only as each operation states. No state is
// shared between calls, so any thread may call them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "HTTPRequest.h"

// The maker's update server. https: firmware is only taken from a server
// whose certificate and host name check out.
#define UPDATE_SERVER_DEFAULT_HOST "update.halcyrix.com"

class UpdateServerRequest {
public:
    static constexpr const char* default_host = UPDATE_SERVER_DEFAULT_HOST;
    static constexpr const char* default_url = "https://" UPDATE_SERVER_DEFAULT_HOST "/cgi/u";

    // op=hi&rv=2&. True when the server answers "ok".
    static bool ping(char const* url);

    // op=qu&sn=SERIAL&: the server's latest build. build = line 2 when present
    // (as sent); version = line 3 when present, cut at the first CR or LF.
    static bool QueryBuild(unsigned int serial, std::string& build, std::string& version, char const* url);

    // bld=BLD&fw=FW&no_cal=true|false&op=bird&sn=SERIAL&: one BIRD file as
    // base64 text. content is cleared first, then set to line 2 when present.
    static bool GetBuild(unsigned int serial, char const* fw, char const* bld, std::string& content,
                         char const* url, bool noCal);

    // op=builds&sn=SERIAL&: builds is cleared first, then filled with build
    // number text -> version text from the lines "BUILD;VERSION" (lines of two
    // characters or fewer are skipped; the first line for a build wins).
    static bool GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds, char const* url);

    // brief=true&fp=W0%20W1%20W2%20W3&op=fix&: the serial number and build of
    // a module known by its processor fingerprint (four words). *serial is
    // set from line 2 (hexadecimal), *build from line 3 (decimal, 0x hex or
    // leading-zero octal), each only when its line is present.
    static bool GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial, unsigned int* build,
                                char const* url);

    // json=false&op=ent_jwt&sn=SERIAL&: the module's token, three parts of at
    // least two characters joined by ".". token is written only on success.
    static bool GetDeviceJWT(unsigned int serial, std::string& token, char const* url);

    // (build, version) pairs ordered by version, newest first. Versions that
    // are not three decimal numbers keep their map order after all others.
    static std::vector<std::pair<std::string, std::string>>
    SortBuildsByVersion(std::map<std::string, std::string> const& builds);

    // The three parts between the dots ("2..0" gives "2", "", "0"); empty
    // unless there are exactly three.
    static std::vector<std::string> SplitFerrovaneVersion(std::string version);

    // Why the last operation of the calling thread failed, for a user's
    // message: "HTTP status 404", "the reply does not begin with ok", or the
    // transfer's error ("no complete reply within 61.0 s (6100 bytes
    // received)", "Couldn't connect to server"). Empty after a success.
    static std::string LastFailure();

    // How the operations reach the server: HTTPRequest::GET unless replaced.
    // Tests and fuzzers install a function that answers without a network;
    // null restores HTTPRequest::GET. Install it before any other thread
    // calls an operation.
    using Transport = HTTPResponse (*)(char const* url, std::map<std::string, std::string>& parameters);
    static void SetTransport(Transport transport);
};
