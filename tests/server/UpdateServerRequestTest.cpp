// The server operations without a network: a fake transport records the
// request URL and answers with a scripted status and body.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerRequest.h"

namespace {

using Builds = std::map<std::string, std::string>;
// Port 9 is never contacted in the fixture, because the fake transport answers every request.
constexpr const char* kURL = "http://127.0.0.1:9/cgi/u";

// answer is a static function, so its script lives in static fields. SetUp resets all four before
// each test.
struct FakeServer {
    static inline std::string lastURL;
    static inline long status = 200;
    static inline std::string body;
    static inline const char* failure = nullptr; // thrown as a runtime error when set

    // Records the URL BuildURL makes before anything else, so URL tests work even when failure is
    // set. It then throws failure or returns body with status.
    static HTTPResponse answer(char const* url, std::map<std::string, std::string>& parameters)
    {
        lastURL = HTTPRequest::BuildURL(url, parameters);
        if (failure != nullptr) {
            throw std::runtime_error(failure);
        }
        HTTPResponse response(lastURL);
        response.process(body.data(), body.size());
        response.set_status(status);
        return response;
    }
};

// Routes the operations to FakeServer and collects the DEBUG_ServerComm log.
class ServerRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeServer::lastURL.clear();
        FakeServer::status = 200;
        FakeServer::body.clear();
        FakeServer::failure = nullptr;
        // From here on, every UpdateServerRequest call in the fixture reaches FakeServer::answer.
        // TearDown passes nullptr to undo this.
        UpdateServerRequest::SetTransport(FakeServer::answer);
        logFile = tmpfile();
        ASSERT_NE(logFile, nullptr);
        Log::SetOutput(logFile);
        Log::ActivatePackage(DEBUG_ServerComm);
    }
    void TearDown() override
    {
        UpdateServerRequest::SetTransport(nullptr);
        Log::DeactivatePackage(DEBUG_ServerComm);
        Log::SetOutput(nullptr);
        fclose(logFile);
    }
    void reply(long status, std::string body)
    {
        FakeServer::status = status;
        FakeServer::body = std::move(body);
    }
    // Rereads the log file from the start, so each call returns everything logged in the test.
    std::string log()
    {
        fflush(logFile);
        rewind(logFile);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, logFile)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }

    FILE* logFile = nullptr;
};

// ---------------------------------------------------------------- request URLs

struct UrlCase {
    const char* name;
    std::function<void()> call;
    std::string expected;
};

TEST_F(ServerRequestTest, RequestURLsListParametersInNameOrderWithTrailingAmpersand)
{
    std::string s;
    std::string v;
    Builds builds;
    unsigned fp[4] = {1, 2, 3, 4};
    unsigned fpHigh[4] = {0xDEADBEEF, 0, 0xFFFFFFFF, 0xA};
    unsigned serial = 0;
    unsigned build = 0;
    const std::string def = UpdateServerRequest::default_url;
    // The outputs s, builds and the others are shared between cases, because only the URL is
    // checked. Serials become eight uppercase hex digits, for example 0xabc gives 00000ABC.
    const std::vector<UrlCase> cases = {
        {"ping default", [] { UpdateServerRequest::ping(nullptr); }, def + "?op=hi&rv=2&"},
        {"ping", [] { UpdateServerRequest::ping(kURL); }, std::string(kURL) + "?op=hi&rv=2&"},
        {"GetBuild noCal", [&] { UpdateServerRequest::GetBuild(0x1A2B, "2.12.0", "1300", s, kURL, true); },
         std::string(kURL) + "?bld=1300&fw=2.12.0&no_cal=true&op=bird&sn=00001A2B&"},
        {"GetBuild default",
         [&] { UpdateServerRequest::GetBuild(0xDEADBEEF, "2.10.0", "1200", s, nullptr, false); },
         def + "?bld=1200&fw=2.10.0&no_cal=false&op=bird&sn=DEADBEEF&"},
        {"QueryBuild", [&] { UpdateServerRequest::QueryBuild(0xabc, s, v, kURL); },
         std::string(kURL) + "?op=qu&sn=00000ABC&"},
        {"GetBuildList", [&] { UpdateServerRequest::GetBuildList(0x40F5849A, builds, kURL); },
         std::string(kURL) + "?op=builds&sn=40F5849A&"},
        {"GetRecoveryInfo", [&] { UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, kURL); },
         std::string(kURL) + "?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&"},
        {"GetRecoveryInfo hex", [&] { UpdateServerRequest::GetRecoveryInfo(fpHigh, &serial, &build, kURL); },
         std::string(kURL) + "?brief=true&fp=DEADBEEF%2000000000%20FFFFFFFF%200000000A&op=fix&"},
        {"GetDeviceJWT", [&] { UpdateServerRequest::GetDeviceJWT(0, s, kURL); },
         std::string(kURL) + "?json=false&op=ent_jwt&sn=00000000&"},
        // The URL is taken as given, query and all.
        {"URL with query", [] { UpdateServerRequest::ping("http://h/x?k=1"); }, "http://h/x?k=1?op=hi&rv=2&"},
    };
    // Each call overwrites lastURL, so each check sees only its own call.
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(FakeServer::lastURL, c.expected) << c.name;
    }
}

// Parameters come out in byte order, so B comes before a and a before b. No ? is added without
// parameters, and values are copied raw, so "x y&z" and "%20" stay as they are. A null base gives
// an empty string.
TEST(HTTPRequestURL, NoQuestionMarkWithoutParametersAndNoEncoding)
{
    std::map<std::string, std::string> none;
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/p", none), "http://h/p");
    std::map<std::string, std::string> raw{{"b", "x y&z"}, {"a", "%20"}, {"B", "1"}};
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/p", raw), "http://h/p?B=1&a=%20&b=x y&z&");
    EXPECT_EQ(HTTPRequest::BuildURL(nullptr, none), "");
}

// ---------------------------------------------------------------- reply frame

TEST_F(ServerRequestTest, ReplyCountsOnlyWithStatus200AndAnOkFirstLine)
{
    struct Case {
        long status;
        const char* body;
        bool accepted;
    };
    // A reply counts only when the status is exactly 200 and the body starts with lowercase "ok"
    // at offset 0. "okay" passes, while "o", " ok" and "OK" do not.
    const Case cases[] = {
        {200, "ok", true},         {200, "ok\n", true},      {200, "okay\nmore", true},
        {200, "ok\r\n", true},     {200, "OK", false},       {200, "", false},
        {200, "\nok", false},      {200, " ok", false},      {200, "o", false},
        {200, "fail\nok", false},  {404, "ok", false},       {500, "ok\n", false},
        {201, "ok", false},        {0, "ok", false},
    };
    for (const auto& c : cases) {
        reply(c.status, c.body);
        EXPECT_EQ(UpdateServerRequest::ping(kURL), c.accepted) << c.status << " [" << c.body << "]";
        std::string build = "kept";
        std::string version = "kept";
        // QueryBuild follows the same rule. Its outputs are not checked here.
        EXPECT_EQ(UpdateServerRequest::QueryBuild(1, build, version, kURL), c.accepted) << c.body;
    }
}

TEST_F(ServerRequestTest, FailuresAreLoggedWithTheOperationAndNeverAsAFormat)
{
    // The % directives must appear verbatim in the log, which holds only if the body is never used
    // as a printf format.
    reply(404, "ok %s%n%s");
    EXPECT_FALSE(UpdateServerRequest::ping(kURL));
    std::string build;
    std::string version;
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x1234, build, version, kURL));
    // Status 200 without ok is logged with the full request URL instead of the body.
    reply(200, "nope %n%n");
    Builds builds;
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x1234, builds, kURL));
    // The transport's exception message is logged as the reason.
    FakeServer::failure = "Couldn't connect to server";
    std::string token;
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(0x1234, token, kURL));

    std::string text = log();
    EXPECT_NE(text.find("PING ==> [404] [ok %s%n%s]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("QueryBuild ==> [404] [ok %s%n%s]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ServerCommClass: GetBuildList failed [" + std::string(kURL) + "?op=builds&sn=00001234&]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("GetDeviceJWT ==> [Couldn't connect to server]\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------- QueryBuild / GetBuild

TEST_F(ServerRequestTest, QueryBuildTakesTheLinesThatArePresent)
{
    struct Case {
        const char* body;
        bool ok;
        const char* build;
        const char* version;
    };
    // Line two is the build and line three the version, and only the version loses a trailing \r.
    // Missing lines leave their output untouched, an empty line two empties build, and a rejected
    // reply changes nothing.
    const Case cases[] = {
        {"ok\n1300\n2.12.0\r", true, "1300", "2.12.0"},
        {"ok\n1300\n2.12.0\r\n", true, "1300", "2.12.0"},
        {"ok\n1300\n2.12.0\n", true, "1300", "2.12.0"},
        {"ok\n1300\r\n2.12.0", true, "1300\r", "2.12.0"}, // only the version is cut
        {"ok\n1300", true, "1300", "kept"},
        {"ok\n1300\n", true, "1300", "kept"},
        {"ok\n\n2.1.0", true, "", "2.1.0"},
        {"ok", true, "kept", "kept"},
        {"no\n1300\n2.12.0", false, "kept", "kept"},
    };
    for (const auto& c : cases) {
        reply(200, c.body);
        std::string build = "kept";
        std::string version = "kept";
        EXPECT_EQ(UpdateServerRequest::QueryBuild(0x1A2B, build, version, kURL), c.ok) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(version, c.version) << c.body;
    }
}

TEST_F(ServerRequestTest, GetBuildClearsTheContentAndTakesLineTwoAsSent)
{
    struct Case {
        long status;
        const char* body;
        bool ok;
        const char* content;
    };
    // content is emptied first, failure included, then set to line two exactly as sent, \r kept.
    // Text after line two is ignored.
    const Case cases[] = {
        {200, "ok\nYmlyZA==\n", true, "YmlyZA=="},
        {200, "ok\nYmlyZA==\r\n", true, "YmlyZA==\r"},
        {200, "ok\nYmly\nignored", true, "Ymly"},
        {200, "ok\n", true, ""},
        {200, "fail\nYmlyZA==", false, ""},
        {500, "ok\nYmlyZA==", false, ""},
    };
    for (const auto& c : cases) {
        reply(c.status, c.body);
        std::string content = "old";
        EXPECT_EQ(UpdateServerRequest::GetBuild(1, "2.12.0", "1300", content, kURL, false), c.ok) << c.body;
        EXPECT_EQ(content, c.content) << c.body;
    }
}

// ---------------------------------------------------------------- GetBuildList

TEST_F(ServerRequestTest, GetBuildListParsesOneBuildPerLine)
{
    struct Case {
        const char* body;
        bool ok;
        Builds expected;
    };
    const Case cases[] = {
        {"ok\n1200;2.10.0\n1300;2.12.0\n1300;9.9.9", true, {{"1200", "2.10.0"}, {"1300", "2.12.0"}}},
        {"ok\r\n1200;2.10.0\r\n999;2.9.1\r\n", true, {{"1200", "2.10.0"}, {"999", "2.9.1"}}},
        {"ok\n1300\n1400;\n12\n;;\n\n", true, {{"1300", ""}, {"1400", ""}}},
        {"ok\n1300;2.12.0;extra\n", true, {{"1300", "2.12.0"}}},
        {"ok\n;2.1.0\n", true, {{"", "2.1.0"}}},
        {"ok", true, {}},
        {"okay\n1;a\n", true, {{"1", "a"}}},
        {"OK\n1200;2.10.0", false, {}},
    };
    for (const auto& c : cases) {
        reply(200, c.body);
        // The stale entry must be gone in every case, failure included.
        Builds builds{{"stale", "x"}};
        EXPECT_EQ(UpdateServerRequest::GetBuildList(0x1A2B, builds, kURL), c.ok) << c.body;
        EXPECT_EQ(builds, c.expected) << c.body;
    }
}

TEST_F(ServerRequestTest, GetBuildListLogsEachEntry)
{
    reply(200, "ok\n1300;2.12.0-long-version\n");
    Builds builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x1A2B, builds, kURL));
    std::string text = log();
    EXPECT_NE(text.find("GetBuildList processing entry: [1300;2.12.0-long-version]\n"), std::string::npos) << text;
    // The version is cut to ten characters, so 2.12.0-long-version becomes 2.12.0-lon.
    EXPECT_NE(text.find("GetBuildList [1300][2.12.0-lon]\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------- GetRecoveryInfo

TEST_F(ServerRequestTest, GetRecoveryInfoReadsSerialInHexAndBuildInAnyBase)
{
    struct Case {
        const char* body;
        bool ok;
        unsigned serial;
        unsigned build;
    };
    constexpr unsigned kKept = 77;
    // Line two is read as hex, with or without 0x. Line three follows C prefixes, so 0x10 is 16
    // and 010 is octal 8. Non-numbers give 0, and absent lines leave their output alone.
    const Case cases[] = {
        {"ok\n1A2B\n1300\n", true, 0x1A2B, 1300},
        {"ok\n0x40f5849a\r\n0x10\r\n", true, 0x40F5849A, 16},
        {"ok\n40F5849A\n010", true, 0x40F5849A, 8},
        {"ok\nzz\nzz", true, 0, 0},
        {"ok\n1A2B", true, 0x1A2B, kKept},
        {"ok\n", true, kKept, kKept},
        {"ok", true, kKept, kKept},
        {"nok\n1A2B\n1300", false, kKept, kKept},
    };
    unsigned fp[4] = {1, 2, 3, 4};
    for (const auto& c : cases) {
        reply(200, c.body);
        unsigned serial = kKept;
        unsigned build = kKept;
        EXPECT_EQ(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, kURL), c.ok) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
    // A missing third line is logged as empty brackets.
    EXPECT_NE(log().find("GetRecoveryInfo [ok][1A2B][]\n"), std::string::npos);
}

// ---------------------------------------------------------------- GetDeviceJWT

TEST_F(ServerRequestTest, GetDeviceJWTNeedsThreePartsOfTwoCharacters)
{
    struct Case {
        const char* body;
        bool ok;
        const char* token;
    };
    // The first three dot-separated parts need at least two characters each, and further parts are
    // allowed. A trailing \r is removed, but aa.bb.c\r still fails, and any failure leaves token
    // unchanged.
    const Case cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\neyJh.eyJz.c2ln.more", true, "eyJh.eyJz.c2ln.more"},
        {"ok\na.bb.cc", false, "kept"},
        {"ok\naa.b.cc", false, "kept"},
        {"ok\naa.bb.c", false, "kept"},
        {"ok\naa.bb.c\r", false, "kept"},
        {"ok\naa.bb", false, "kept"},
        {"ok\naabbcc", false, "kept"},
        {"ok\nab", false, "kept"},
        {"ok\n", false, "kept"},
        {"ok", false, "kept"},
        {"no\naa.bb.cc", false, "kept"},
    };
    for (const auto& c : cases) {
        reply(200, c.body);
        std::string token = "kept";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(0x1A2B, token, kURL), c.ok) << c.body;
        EXPECT_EQ(token, c.token) << c.body;
    }
}

// ---------------------------------------------------------------- versions

TEST(SplitFerrovaneVersion, ExactlyThreePartsOrNothing)
{
    using V = std::vector<std::string>;
    // Splits at dots and returns exactly three parts, empty ones allowed, or nothing for any other
    // count.
    EXPECT_EQ(UpdateServerRequest::SplitFerrovaneVersion("2.12.0"), (V{"2", "12", "0"}));
    EXPECT_EQ(UpdateServerRequest::SplitFerrovaneVersion("2..0"), (V{"2", "", "0"}));
    EXPECT_EQ(UpdateServerRequest::SplitFerrovaneVersion(".."), (V{"", "", ""}));
    EXPECT_EQ(UpdateServerRequest::SplitFerrovaneVersion("2.12"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitFerrovaneVersion("2.12.0.1"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitFerrovaneVersion(""), V{});
}

std::vector<std::string> buildsOf(const std::vector<std::pair<std::string, std::string>>& sorted)
{
    std::vector<std::string> keys;
    for (const auto& p : sorted) keys.push_back(p.first);
    return keys;
}

TEST(SortBuildsByVersion, NewestFirstByEightBitParts)
{
    using K = std::vector<std::string>;
    // Newest first: 2.12.0, then 2.11.5, then 2.10.0.
    EXPECT_EQ(buildsOf(UpdateServerRequest::SortBuildsByVersion(
                  {{"1200", "2.10.0"}, {"1300", "2.12.0"}, {"1250", "2.11.5"}})),
              (K{"1300", "1250", "1200"}));
    // Numbers, not texts: 2.9.0 < 2.10.0; patch 300 counts as 44; equal versions keep map order.
    EXPECT_EQ(buildsOf(UpdateServerRequest::SortBuildsByVersion(
                  {{"a", "2.9.0"}, {"b", "2.10.0"}, {"c", "2.10.300"}, {"d", "2.10.45"}, {"e", "2.10.44"}})),
              (K{"d", "c", "e", "b", "a"}));
    EXPECT_TRUE(UpdateServerRequest::SortBuildsByVersion({}).empty());
}

TEST(SortBuildsByVersion, MalformedVersionsGoLastInMapOrder)
{
    using K = std::vector<std::string>;
    // 4 and 2 are well formed and sort first. The rest, including the out-of-range
    // 99999999999.0.0, follow in key order 1, 3, 5, 6.
    EXPECT_EQ(buildsOf(UpdateServerRequest::SortBuildsByVersion({{"1", "x.y.z"},
                                                                  {"2", "1.0.0"},
                                                                  {"3", ""},
                                                                  {"4", "3.0.0"},
                                                                  {"5", "2.12"},
                                                                  {"6", "99999999999.0.0"}})),
              (K{"4", "2", "1", "3", "5", "6"}));
}

// A relation that is not a strict weak ordering must not make the sort read
// out of bounds or lose entries (the sanitizers watch this one).
TEST(SortBuildsByVersion, ManyMixedEntriesStayAPermutation)
{
    // The fixed seed makes the 3000 entries the same on every run, and roughly one in three gets a
    // junk version.
    std::mt19937 rng(7);
    const char* junk[] = {"", "1.2", "a.b.c", "1..", "x", "1.2.3.4"};
    Builds builds;
    for (int i = 0; i < 3000; ++i) {
        std::string version = (rng() % 3 == 0) ? junk[rng() % 6]
                                                : std::to_string(rng() % 4) + "." + std::to_string(rng() % 20) +
                                                      "." + std::to_string(rng() % 300);
        builds.emplace(std::to_string(i), version);
    }
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    // Keys are unique, so rebuilding the map shows no entry was lost, duplicated or changed.
    Builds back(sorted.begin(), sorted.end());
    EXPECT_EQ(back, builds);
    // Well-formed first, newest first.
    auto wellFormed = [](const std::string& v) {
        auto parts = UpdateServerRequest::SplitFerrovaneVersion(v);
        return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
                   return !p.empty() && std::all_of(p.begin(), p.end(), ::isdigit);
               });
    };
    // Each part is masked to its low eight bits, so 2.10.300 compares as 2.10.44.
    auto key = [](const std::string& v) {
        auto p = UpdateServerRequest::SplitFerrovaneVersion(v);
        return std::make_tuple(std::stoi(p[0]) & 0xFF, std::stoi(p[1]) & 0xFF, std::stoi(p[2]) & 0xFF);
    };
    size_t firstBad = 0;
    while (firstBad < sorted.size() && wellFormed(sorted[firstBad].second)) ++firstBad;
    for (size_t i = firstBad; i < sorted.size(); ++i) {
        EXPECT_FALSE(wellFormed(sorted[i].second)) << sorted[i].second;
    }
    for (size_t i = 1; i < firstBad; ++i) {
        EXPECT_GE(key(sorted[i - 1].second), key(sorted[i].second));
    }
}

// ---------------------------------------------------------------- receive callback

TEST_F(ServerRequestTest, ReceiveCallbackAppendsAndLogsOnlyWhatArrived)
{
    // With an 8-byte limit, 3 + 3 bytes fit, and the next 3 would make 9.
    HTTPResponse response("http://h/", 8);
    // Offsets 6 and 7 hold a zero byte and \1, so the second call shows bytes after a NUL are
    // kept.
    char data[] = "abcXYZ\0\1tail";
    EXPECT_EQ(_rcv_data(data, 1, 3, &response), 3u);
    EXPECT_EQ(_rcv_data(data + 6, 1, 3, &response), 3u); // binary-safe
    EXPECT_EQ(response.get_response(), std::string("abc\0\1t", 6));
    // Returning 0 instead of the 3 bytes offered means the transfer is aborted.
    EXPECT_EQ(_rcv_data(data, 1, 3, &response), 0u); // past the limit: abort, nothing appended
    EXPECT_EQ(response.get_response().size(), 6u);

    std::string text = log();
    EXPECT_NE(text.find("rcv_data called (..., 1, 3, "), std::string::npos) << text;
    // The logged data appears after 97 spaces of padding and holds only the three bytes that
    // arrived. XYZ, which follows them in memory, must never be logged.
    EXPECT_NE(text.find(std::string(97, ' ') + "abc]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("XYZ"), std::string::npos) << text;
    EXPECT_NE(text.find("rcv_data returns 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rcv_data returns 0\n"), std::string::npos) << text;
}

} // namespace
