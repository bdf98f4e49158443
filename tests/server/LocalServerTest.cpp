// The server operations over real HTTP against the local update server
// (tools/update_server), with each of its faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "HTTPRequest.h"
#include "LocalUpdateServer.h"
#include "TempDir.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace {

using Builds = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// kSerial is the module serial used in every test here.
constexpr unsigned kSerial = 0x1A2B;
// Must equal kSerial printed as eight uppercase hex digits (%08X). This is the form of the folder
// name the fixture creates and of the sn value seen in the request log, for example sn=00001A2B.
constexpr const char* kSerialDir = "00001A2B";
// This is the longest time the server holds a stalled reply. The fault tests require each failure
// to return in under half of it, so a client that waited for the server instead of giving up would
// be caught.
constexpr double kServerStallSeconds = 30;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, because
// the stream iterators meet end at once.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites path in binary mode, so the fingerprints file keeps its \n line ends exactly as
// written.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Turns a base64 reply back into raw bytes, so it can be compared with a .bird file on disk.
std::string decode(const std::string& text)
{
    size_t size = 0;
    // The unique_ptr hands the decoder's buffer to free on every return path. size receives the
    // decoded length, and the bytes may include zero bytes, so the string is built with that
    // explicit length.
    std::unique_ptr<unsigned char, decltype(&free)> bytes(base64_decode(text.data(), text.size(), &size), free);
    // A null result marks input the decoder refused. The marker text lets
    // PayloadFaultsReachTheCallerAsSent tell that case apart from decoded content.
    if (!bytes) return "<undecodable>";
    return std::string(reinterpret_cast<char*>(bytes.get()), size);
}

// Collects the DEBUG_ServerComm log and keeps transfers short.
class LogAndLimits {
public:
    // Sends the log to an anonymous temporary file and turns on the server-communication package,
    // so tests can search what failed in text(). The 1 s connect time-out and 1 s low-speed window
    // end each faulty transfer far sooner than kServerStallSeconds.
    LogAndLimits()
    {
        file = tmpfile();
        Log::SetOutput(file);
        Log::ActivatePackage(DEBUG_ServerComm);
        HTTPTransferLimits limits;
        limits.connectTimeoutMs = 1000;
        limits.lowSpeedSeconds = 1;
        HTTPRequest::SetLimits(limits);
    }
    // Restores the default limits and detaches the log before fclose. Later tests therefore
    // neither inherit the short time-outs nor write to a closed FILE.
    ~LogAndLimits()
    {
        HTTPRequest::SetLimits(HTTPTransferLimits{});
        Log::DeactivatePackage(DEBUG_ServerComm);
        Log::SetOutput(nullptr);
        fclose(file);
    }
    // Flushes pending log writes and rereads the file from the start. Each call therefore returns
    // everything logged since construction, not only the newest part.
    std::string text()
    {
        fflush(file);
        rewind(file);
        std::string t;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) t.append(buffer, n);
        return t;
    }

private:
    FILE* file;
};

// A server with builds 1200 (2.10.0) and 1300 (2.12.0) of module 1A2B and
// the fingerprint 1 2 3 4 registered for it.
class LocalServerTest : public ::testing::Test {
protected:
    // Lays out ROOT/00001A2B/1200.bird and 1300.bird plus a fingerprints file, then starts the
    // server on ROOT. url is taken once here, so every test in the fixture talks to the same port.
    void SetUp() override
    {
        std::string dir = root.path() + "/" + kSerialDir;
        // mkdir returns 0 only when the folder was created. On any failure the fixture stops
        // before a server is started.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // The last two arguments are firmware bytes and seed. The two builds therefore differ both
        // in size (2048 against 4096 firmware bytes) and in content.
        LocalUpdateServer::MakeBird(dir + "/1200.bird", 1200, "2.10.0", kSerial, 2048, 1);
        LocalUpdateServer::MakeBird(dir + "/1300.bird", 1300, "2.12.0", kSerial, 4096, 2);
        // The data line gives four fingerprint words, the serial in hex and a build.
        // GetRecoveryInfo later reads them back as 0x1A2B and 1300.
        writeFile(root.path() + "/fingerprints", "# words serial build\n1 2 3 4 1A2B 1300\n");
        LocalUpdateServer::Options options;
        options.root = root.path();
        options.stallSeconds = kServerStallSeconds;
        // The constructor blocks until the server reports its port, and throws if it does not.
        // That makes SetUp fail instead of leaving a test without a server.
        server = std::make_unique<LocalUpdateServer>(options);
        url = server->url();
    }

    // Gives the same path MakeBird wrote to, for example build 1200 gives ROOT/00001A2B/1200.bird.
    std::string birdPath(unsigned build) { return root.path() + "/" + kSerialDir + "/" + std::to_string(build) + ".bird"; }

    // Declared first, so it is constructed first and destroyed last. The short limits and log
    // capture thus cover the server's whole life, including its shutdown.
    LogAndLimits log;
    // Members are destroyed in reverse order, so the served directory still exists while the
    // server shuts down.
    TempDir root;
    std::unique_ptr<LocalUpdateServer> server;
    std::string url;
};

// Runs each operation once against the fault-free server, then checks the requests it received.
// Parameters appear in name order with a trailing ampersand, and fingerprint words appear as eight
// hex digits joined by %20.
TEST_F(LocalServerTest, EveryOperationSucceedsAndSendsTheExactRequest)
{
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));

    std::string build;
    std::string version;
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, version, url.c_str()));
    EXPECT_EQ(build, "1300");
    EXPECT_EQ(version, "2.12.0");

    Builds builds;
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url.c_str()));
    EXPECT_EQ(builds, (Builds{{"1200", "2.10.0"}, {"1300", "2.12.0"}}));

    std::string content;
    // Asking for build 1200 with version 2.12.0 still returns 1200's file, so the file is chosen
    // by bld. The reply is base64 that decodes to the exact bytes on disk.
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1200", content, url.c_str(), false));
    EXPECT_EQ(decode(content), readFile(birdPath(1200)));

    unsigned fp[4] = {1, 2, 3, 4};
    unsigned serial = 0;
    unsigned recoveryBuild = 0;
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &recoveryBuild, url.c_str()));
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(recoveryBuild, 1300u);

    std::string token;
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url.c_str()));
    // A three-part token has exactly two dots. Its content is not checked.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;

    // clear() was never called, so the list holds every request since the server started, in the
    // order of the calls above.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{
                                      "/cgi/u?op=hi&rv=2&",
                                      "/cgi/u?op=qu&sn=00001A2B&",
                                      "/cgi/u?op=builds&sn=00001A2B&",
                                      "/cgi/u?bld=1200&fw=2.12.0&no_cal=false&op=bird&sn=00001A2B&",
                                      "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
                                      "/cgi/u?json=false&op=ent_jwt&sn=00001A2B&",
                                  }));
}

TEST_F(LocalServerTest, UnknownModuleAndBuildAreRefused)
{
    std::string build = "kept";
    std::string version = "kept";
    // Serial 0x99 has no folder, so the lookup is refused and build and version keep their old
    // values.
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x99, build, version, url.c_str()));
    EXPECT_EQ(build, "kept");
    Builds builds{{"stale", ""}};
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(0x99, builds, url.c_str())); // an empty list is an answer
    EXPECT_TRUE(builds.empty());
    std::string content;
    // Build 1250 has no .bird file. GetBuild fails and content stays empty.
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1250", content, url.c_str(), false));
    EXPECT_TRUE(content.empty());
    unsigned fp[4] = {4, 3, 2, 1};
    unsigned serial = 5;
    unsigned b = 6;
    // The reversed words 4 3 2 1 are not in the fingerprints file, so the lookup fails and serial
    // keeps 5.
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &b, url.c_str()));
    EXPECT_EQ(serial, 5u);
    std::string token;
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(0x99, token, url.c_str()));
}

TEST_F(LocalServerTest, MultiMegabyteDownload)
{
    // 6 << 20 is 6 MiB of firmware. The timing is only printed, never asserted.
    constexpr size_t kFirmwareBytes = size_t(6) << 20;
    LocalUpdateServer::MakeBird(birdPath(1400), 1400, "2.13.0", kSerial, kFirmwareBytes, 3);
    std::string file = readFile(birdPath(1400));
    // The .bird file holds more than the firmware alone, so its size must exceed kFirmwareBytes.
    ASSERT_GT(file.size(), kFirmwareBytes);

    std::string content;
    auto start = Clock::now();
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.13.0", "1400", content, url.c_str(), false));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Padded base64 turns every started group of 3 bytes into 4 characters, for example 7 bytes
    // give (7+2)/3*4 = 12. An exact match also shows the payload line held no line breaks.
    EXPECT_EQ(content.size(), (file.size() + 2) / 3 * 4);
    // EXPECT_TRUE on == reports only the comparison on failure. EXPECT_EQ would print both
    // multi-megabyte strings.
    EXPECT_TRUE(decode(content) == file);
    std::cout << "GetBuild: " << content.size() << " base64 characters in " << seconds << " s ("
              << content.size() / seconds / 1e6 << " MB/s)\n";
}

// ---------------------------------------------------------------- faults

struct FaultCase {
    // Fault mode as the server's fault command takes it.
    const char* mode;
    const char* logged; // in the log of each failed operation
};

// Lets gtest show a case by its mode instead of a byte dump of the struct.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.mode;
}

// Each instance gets LocalServerTest's server and log plus one FaultCase.
class FaultTest : public LocalServerTest, public ::testing::WithParamInterface<FaultCase> {};

// Every operation fails, within the client's bounds (far shorter than the
// server's stall), and the log says why.
TEST_P(FaultTest, EveryOperationFails)
{
    const FaultCase& fault = GetParam();
    // "*" applies the fault to every operation.
    server->setFault("*", fault.mode);
    // The three time-out modes each wait out a client limit. Only ping and GetBuild run for them,
    // while the fast modes exercise all six operations.
    const bool slow = std::string(fault.logged) == "Timeout was reached";

    auto start = Clock::now();
    std::string build = "kept";
    std::string version = "kept";
    std::string content = "old";
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    // GetBuild empties content even on failure, so the stale "old" cannot survive.
    EXPECT_TRUE(content.empty());
    if (!slow) {
        EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, build, version, url.c_str()));
        // Concatenating the two outputs checks both at once.
        EXPECT_EQ(build + version, "keptkept");
        Builds builds;
        EXPECT_FALSE(UpdateServerRequest::GetBuildList(kSerial, builds, url.c_str()));
        unsigned fp[4] = {1, 2, 3, 4};
        unsigned serial = 5;
        unsigned b = 6;
        EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &b, url.c_str()));
        // 5 + 6 is 11, which holds only if neither output was written.
        EXPECT_EQ(serial + b, 11u);
        std::string token = "kept";
        EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url.c_str()));
        EXPECT_EQ(token, "kept");
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A client that waited for the server to finish stalling would take about kServerStallSeconds,
    // so half of it leaves a clear margin.
    EXPECT_LT(seconds, kServerStallSeconds / 2) << "the client waited for the server instead of giving up";
    // The expected text only has to appear somewhere in the accumulated log. For example,
    // status404 is matched by ping's line, which shows the status and the reply body.
    EXPECT_NE(log.text().find(fault.logged), std::string::npos) << log.text();
}

// The last argument names each instance after its mode.
INSTANTIATE_TEST_SUITE_P(Modes, FaultTest,
                         ::testing::Values(FaultCase{"status404", "PING ==> [404] [ok\n]"},
                                           FaultCase{"status500", "GetBuild ==> [500] [ok\n]"},
                                           FaultCase{"notok", "ServerCommClass: GetBuild failed ["},
                                           FaultCase{"truncated", "GetBuild ==> [Transferred a partial file]"},
                                           FaultCase{"stall", "Timeout was reached"},
                                           FaultCase{"stallbody", "Timeout was reached"},
                                           FaultCase{"trickle", "Timeout was reached"}),
                         [](const auto& test) { return std::string(test.param.mode); });

// 100 bytes/s is above the low-speed limit, so only the overall deadline
// ends it: within base + per-KiB allowance of what arrived (1 s + 20 ms/KiB
// here), far sooner than the body would take.
TEST_F(LocalServerTest, TrickleAboveTheLowSpeedLimitEndsAtTheDeadline)
{
    // Starts from the fixture's short limits and adds the deadline: 1000 ms base plus 20 ms for
    // each KiB received.
    HTTPTransferLimits limits = HTTPRequest::GetLimits();
    limits.deadlineBaseMs = 1000;
    limits.deadlineMsPerKiB = 20;
    // 100 bytes/s sits just above the 64 bytes/s low-speed limit: on a busy
    // machine a one-second window can fall below it, so that abort is moved
    // out of the way and only the deadline can end the transfer.
    limits.lowSpeedSeconds = 30;
    HTTPRequest::SetLimits(limits);
    // Only the bird operation trickles, at 100 bytes per second.
    server->setFault("bird", "trickle:100");
    std::string content = "old";
    auto start = Clock::now();
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(content.empty());
    EXPECT_LT(seconds, kServerStallSeconds / 2);
    // The message starts with the deadline in seconds. Matching only "1." allows any per-KiB
    // addition, for example 2 KiB received give 1000 + 2 × 20 = 1040 ms, shown as 1.04.
    EXPECT_NE(log.text().find("GetBuild ==> [no complete reply within 1."), std::string::npos) << log.text();
    // rfind(..., 0) == 0 is a starts-with test on the last failure text.
    EXPECT_EQ(UpdateServerRequest::LastFailure().rfind("no complete reply within 1.", 0), 0u);
    std::cout << "trickle ended after " << seconds << " s\n";

    // Once the fault is cleared, a successful GetBuild leaves LastFailure empty again.
    server->setFault("bird", "none");
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    EXPECT_EQ(UpdateServerRequest::LastFailure(), "");
}

TEST_F(LocalServerTest, ReplyLongerThanTheLimitIsRefused)
{
    HTTPTransferLimits limits = HTTPRequest::GetLimits();
    // Caps replies at 1 MiB (1048576 bytes). The 4194304-byte reply below exceeds the cap and is
    // refused, while a 1000000-byte payload fits.
    limits.maxReplyBytes = size_t(1) << 20;
    HTTPRequest::SetLimits(limits);
    server->setFault("bird", "huge:4194304");
    std::string content;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    EXPECT_TRUE(content.empty());
    server->setFault("bird", "huge:1000000");
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    EXPECT_EQ(content.size(), 1000000u);
}

// These replies pass the client; what they carry is for the download to judge.
TEST_F(LocalServerTest, PayloadFaultsReachTheCallerAsSent)
{
    std::string content;
    // GetBuild still returns true, because it does not judge the payload. decode's marker shows
    // the text was not valid base64.
    server->setFault("bird", "badbase64");
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    EXPECT_EQ(decode(content), "<undecodable>");

    // The bytes decode, but do not begin with "bird". The client passes them on unchanged.
    server->setFault("bird", "notbird");
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.12.0", "1300", content, url.c_str(), false));
    std::string bytes = decode(content);
    EXPECT_NE(bytes, "<undecodable>");
    EXPECT_NE(bytes.substr(0, 4), "bird");
}

TEST_F(LocalServerTest, CarriageReturnLineEnds)
{
    // Every reply now ends its lines with \r\n.
    server->setFault("*", "crlf");
    std::string build;
    std::string version;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, version, url.c_str()));
    // The build line keeps its carriage return while the version loses it, as in the matching
    // fake-transport case.
    EXPECT_EQ(build, "1300\r");
    EXPECT_EQ(version, "2.12.0");
    Builds builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url.c_str()));
    EXPECT_EQ(builds, (Builds{{"1200", "2.10.0"}, {"1300", "2.12.0"}}));
    unsigned fp[4] = {1, 2, 3, 4};
    unsigned serial = 0;
    unsigned b = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &b, url.c_str()));
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(b, 1300u);
    std::string token;
    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url.c_str()));
    EXPECT_EQ(token.find('\r'), std::string::npos);
}

// ---------------------------------------------------------------- unreachable servers

// Binds fd to a free port on 127.0.0.1 and returns that port (0 on failure).
uint16_t bindLoopback(int fd)
{
    // A zero port in the zeroed address lets the kernel pick a free one. getsockname then reads
    // back which port was chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // sin_port is in network byte order.
    return ntohs(address.sin_port);
}

TEST(UnreachableServer, RefusedConnectionFailsAtOnce)
{
    LogAndLimits log;
    // Binding and then closing yields a port number nothing listens on. The connect is then
    // refused at once instead of timing out.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const uint16_t port = bindLoopback(fd);
    ASSERT_NE(port, 0);
    close(fd); // nothing listens there now
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    // The bracketed text is the transport's own message for a refused connection.
    EXPECT_NE(log.text().find("ping ==> [Couldn't connect to server]\n"), std::string::npos) << log.text();
}

// A listener whose queue is full drops new connection attempts: only the
// connect time-out ends the wait.
TEST(UnreachableServer, ConnectTimeOutEndsAnUnansweredConnection)
{
    LogAndLimits log;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const uint16_t port = bindLoopback(listener);
    ASSERT_NE(port, 0);
    // A backlog of 0 asks for the smallest accept queue. Nothing ever accepts, so the fillers
    // below occupy it.
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::vector<int> fillers;
    // The fillers are meant to use up the queue, so the client's own attempt gets no answer.
    constexpr int kFillers = 4;
    for (int i = 0; i < kFillers; ++i) {
        // Non-blocking sockets start each connect without waiting. The results are ignored,
        // because only their place in the queue matters.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(f);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    auto start = Clock::now();
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The bound is loose. LogAndLimits' 1 s connect time-out is what should end the wait.
    EXPECT_LT(seconds, 30.0);
    EXPECT_NE(log.text().find("ping ==> [Timeout was reached]\n"), std::string::npos) << log.text();
    for (int f : fillers) close(f);
    close(listener);
}

// ---------------------------------------------------------------- TLS

// A self-signed certificate for 127.0.0.1 or for another host name.
struct Certificate {
    // Path of the PEM certificate. It is cleared when generation fails.
    std::string cert;
    // Path of the private key.
    std::string key;
};

Certificate makeCertificate(const TempDir& dir, const std::string& name, const std::string& altName)
{
    Certificate c{dir.path() + "/" + name + ".pem", dir.path() + "/" + name + ".key"};
    std::string command = std::string(FV_OPENSSL) +
                          " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                          name + " -addext subjectAltName=" + altName + " -keyout " + c.key + " -out " + c.cert +
                          " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) c.cert.clear();
    return c;
}

TEST(TlsServer, PeerAndHostNameAreVerified)
{
    // When the configured openssl path contains NOTFOUND, the test is skipped instead of failing.
    if (std::string(FV_OPENSSL).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no openssl";
    LogAndLimits log;
    TempDir dir;
    Certificate good = makeCertificate(dir, "loopback", "IP:127.0.0.1");
    Certificate other = makeCertificate(dir, "elsewhere", "DNS:elsewhere.invalid");
    ASSERT_FALSE(good.cert.empty());
    ASSERT_FALSE(other.cert.empty());

    // The limits are read after LogAndLimits set its short values, so only caFile changes below.
    // LogAndLimits' destructor later restores the defaults.
    HTTPTransferLimits limits = HTTPRequest::GetLimits();
    {
        // The options in declaration order are root, no faults, stall, certificate and key. Both a
        // certificate and a key are set, so the server speaks HTTPS.
        LocalUpdateServer server({dir.path(), {}, kServerStallSeconds, good.cert, good.key});
        std::string url = server.url("https");
        // No caFile is set yet, so the self-signed issuer is unknown and the handshake fails.
        EXPECT_FALSE(UpdateServerRequest::ping(url.c_str())) << "an unknown issuer was trusted";
        // Trusting the certificate itself makes the same server reachable, and its IP entry
        // matches 127.0.0.1.
        limits.caFile = good.cert;
        HTTPRequest::SetLimits(limits);
        EXPECT_TRUE(UpdateServerRequest::ping(url.c_str())) << log.text();
    }
    {
        LocalUpdateServer server({dir.path(), {}, kServerStallSeconds, other.cert, other.key});
        limits.caFile = other.cert;
        HTTPRequest::SetLimits(limits);
        EXPECT_FALSE(UpdateServerRequest::ping(server.url("https").c_str()))
            << "a certificate for another host was accepted";
    }
    // This transport text shows at least one of the two rejections came from certificate checking,
    // not from a connection failure.
    EXPECT_NE(log.text().find("ping ==> [SSL peer certificate or SSH remote key was not OK]"), std::string::npos)
        << log.text();
}

} // namespace
