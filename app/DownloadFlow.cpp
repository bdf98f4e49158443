/*
 * Downloads a firmware build from the update server into the local store. DownloadFirmware runs
 * its stages in order, each only while no earlier stage has failed. The stages are: checking the
 * request and pinging the server, opening the store and the module's entry, choosing and
 * validating the build, transferring on a worker thread while this thread drives the spinner, and
 * decoding, checking and writing the BIRD image with its history record. DownloadRecoveryFirmware
 * first asks the server which serial number and build belong to a chip fingerprint, then runs the
 * same path. Both return the stored build number, or 0 on failure.
 */
#include "DownloadFlow.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "BirdFile.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "UpdaterTypes.h"
#include "base64.h"

namespace {

constexpr auto kInfo = Event::Level::Info;
constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);

Failure failed(std::string text)
{
    return Fail(aErrNotFound, Step::Download).Say(std::move(text));
}

// The number of a build text, or 0 with a log line when it is not one.
unsigned buildOrZero(const std::string& text)
{
    unsigned value = 0;
    if (!ReadBuildNumber(text, value)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return value;
}

// True when the server lists build for the module.
bool _valid_build(unsigned serialNumber, unsigned build, const char* serverURL)
{
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverURL)) {
        return false;
    }
    // The build asked for is nonzero by the time this runs, so listed entries whose build text is
    // not a number (read as 0) never match.
    for (const auto& entry : builds) {
        if (buildOrZero(entry.first) == build) {
            return true;
        }
    }
    return false;
}

// What the download thread needs; copied into it.
struct DownloadJob {
    // These pointers lead into fetch's local variables, which stay alive because fetch joins the
    // worker before returning.
    std::promise<bool>* result;
    unsigned serialNumber;
    std::string version;
    std::string build;
    std::string url;
    std::string* payload;
    bool noCal;
    std::atomic<unsigned long long>* received; // body bytes so far, for the spinner
    std::string* failure;                      // why the transfer failed
};

void downloadJob(DownloadJob job)
{
    HTTPRequest::ProgressScope progress(job.received);
    bool ok = UpdateServerRequest::GetBuild(job.serialNumber, job.version.c_str(), job.build.c_str(), *job.payload,
                                            job.url.c_str(), job.noCal);
    *job.failure = UpdateServerRequest::LastFailure();
    job.result->set_value(ok);
}

struct FreeDeleter {
    void operator()(unsigned char* p) const { free(p); }
};

// The build text and the serial number are usable and the server answers.
Failure checkRequest(const FlowContext& context, unsigned serialNumber, const std::string& build,
                     unsigned& buildNumber)
{
    // An empty build text leaves buildNumber at 0, which chooseBuild takes to mean the server's
    // latest build.
    if (!build.empty() && !ReadBuildNumber(build, buildNumber)) {
        return failed("Build number '" + build + "' must be an number");
    }
    if (serialNumber == 0) {
        return failed("Serial Number must be non-zero");
    }
    if (!UpdateServerRequest::ping(context.serverURL.c_str())) {
        return failed("Server request failed for " + context.serverURL + ": " + ServerFailure());
    }
    return {};
}

// The server's latest build unless one was asked for; listed by the server
// unless override. version gets the latest build's version text.
Failure chooseBuild(const FlowContext& context, unsigned serialNumber, bool override, unsigned& buildNumber,
                    std::string& version)
{
    const char* url = context.serverURL.c_str();
    std::string latest;
    // The server is queried even when a build was requested, and version is always taken from this
    // answer.
    if (!UpdateServerRequest::QueryBuild(serialNumber, latest, version, url)) {
        return failed("No build information for device");
    }
    // The assignment runs only when no build was requested. A latest-build text that does not read
    // as a number stops the download here, since 0 would mean no build.
    if (buildNumber == 0 && (buildNumber = buildOrZero(latest)) == 0) {
        char text[256];
        snprintf(text, sizeof text, "The server's latest build for %08X is not a build number: '%s'; nothing stored",
                 serialNumber, latest.c_str());
        return failed(text);
    }
    context.events.Notef(kInfo, "Retrieving build %u", buildNumber);
    // With override, the requested build is fetched without checking that the server lists it for
    // this module.
    if (override) {
        context.events.Notef(kInfo, "Override specified, skipping validation of build %u", buildNumber);
        return {};
    }
    context.events.Notef(kInfo, "Validating build %u with server", buildNumber);
    if (!_valid_build(serialNumber, buildNumber, url)) {
        return failed("No valid build " + std::to_string(buildNumber));
    }
    context.events.Notef(kInfo, "Build %u is valid", buildNumber);
    return {};
}

// The transfer runs on its own thread; this one turns the spinner.
Failure fetch(const FlowContext& context, unsigned serialNumber, const std::string& version, unsigned buildNumber,
              bool noCal, std::string& payload)
{
    std::string failure;
    std::atomic<unsigned long long> received{0};
    std::promise<bool> promise;
    std::future<bool> done = promise.get_future();
    std::thread worker(downloadJob, DownloadJob{&promise, serialNumber, version, std::to_string(buildNumber),
                                                context.serverURL, &payload, noCal, &received, &failure});
    context.events.Waiting(Step::Download, Event::Phase::Begin);
    // Every 100 ms without an answer, the spinner is redrawn with the byte count the worker has
    // reported so far.
    while (done.wait_for(kSpinnerInterval) != std::future_status::ready) {
        context.events.Waiting(Step::Download, Event::Phase::Update, received.load());
    }
    context.events.Waiting(Step::Download, Event::Phase::End);
    const bool transferred = done.get();
    worker.join();
    // A failed transfer only adds an error note. The outcome rests on the payload below, so an
    // empty payload fails the download whatever the transfer reported.
    if (!transferred) {
        context.events.Note(Event::Level::Error,
                            "Download failed: " + (failure.empty() ? std::string("unknown cause") : failure));
    }
    if (payload.empty()) {
        return failed("Failed to retrieve a valid BIRD file");
    }
    return {};
}

// Only a decodable, loadable BIRD file of the requested build and module
// is stored, and only a stored file counts: the history keeps pointing at
// what really is on disk.
Failure storeImage(UpdaterStoreItem& item, unsigned serialNumber, unsigned buildNumber, const std::string& payload)
{
    size_t size = 0;
    // The decoded bytes are released with free by FreeDeleter on every return path below.
    std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(payload.data(), payload.size(), &size));
    if (!bytes) {
        return failed("Failed to decode the BIRD file sent by the server");
    }
    const std::string fileName = BuildFileName(buildNumber);
    BirdFile check;
    char text[256];
    if (!check.LoadFromMemory(bytes.get(), size, fileName.c_str())) {
        snprintf(text, sizeof text, "The server sent build %u, but it is not a valid BIRD file", buildNumber);
        return failed(text);
    }
    // Another build or another module's file must never stand in for the
    // requested one: -L, -I and -U would take it for that build.
    if (check.GetBuild() != buildNumber) {
        snprintf(text, sizeof text,
                 "The server sent a BIRD file of build %u instead of build %u; the stored copy is kept",
                 check.GetBuild(), buildNumber);
        return failed(text);
    }
    // A file with serial offsets is accepted for any module. Only a file without them must match
    // this serial number.
    if (!check.HasSerialOffsets() && !check.ValidateSerialNumber(serialNumber)) {
        snprintf(text, sizeof text,
                 "The server sent a BIRD file for serial number %08X instead of %08X; the stored copy is kept",
                 check.GetSerialNumber(), serialNumber);
        return failed(text);
    }
    std::string reason;
    // The file is written only after every check has passed, so a rejected download leaves the
    // stored copy untouched.
    if (aErr written = item.WriteFile(fileName.c_str(), bytes.get(), size, &reason); written != aErrNone) {
        return failed("Failed to write file with " + std::to_string(int(written)) + ": " + reason);
    }
    if (!RecordDownload(item, fileName)) {
        snprintf(text, sizeof text, "Stored %s, but could not record it in the history of %08X: ", fileName.c_str(),
                 serialNumber);
        // This result starts from an empty Failure{} rather than Fail(...), carrying the history
        // error only as a message.
        return Failure{}.Say(text + item.settings.LastError());
    }
    return {};
}

} // namespace

unsigned DownloadFirmware(const FlowContext& context, unsigned serialNumber, const std::string& build, bool override,
                          bool noCal)
{
    unsigned buildNumber = 0;
    Failure failure = checkRequest(context, serialNumber, build, buildNumber);
    std::unique_ptr<UpdaterStore> store;
    if (!failure) {
        store = context.OpenStore("Download_Firmware");
        // A store that cannot be opened ends the call with 0, without any Report call here.
        if (!store) {
            return 0;
        }
    }
    UpdaterStoreItem item;
    if (!failure) {
        failure = OpenModuleEntry(*store, serialNumber, EntryPurpose::Store, item);
        // Only a failing entry result is tagged with the download step; a success keeps
        // Step::None.
        failure.step = failure ? Step::Download : Step::None;
    }
    std::string version;
    std::string payload;
    if (!failure) {
        failure = chooseBuild(context, serialNumber, override, buildNumber, version);
    }
    if (!failure) {
        failure = fetch(context, serialNumber, version, buildNumber, noCal, payload);
    }
    if (!failure) {
        failure = storeImage(item, serialNumber, buildNumber, payload);
    }
    // A result that carries messages is reported even when it is not a failure. The return value
    // depends only on whether it fails.
    if (failure || !failure.messages.empty()) {
        context.Report(failure);
    }
    return failure ? 0 : buildNumber;
}

unsigned DownloadRecoveryFirmware(const FlowContext& context, const Fingerprint& fingerprint,
                                  const std::string& build, bool override)
{
    const unsigned requested = buildOrZero(build);
    unsigned serialNumber = 0;
    unsigned recoveryBuild = 0;
    // The fingerprint's four words are copied into a plain array for GetRecoveryInfo.
    uint32_t words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]};
    if (!UpdateServerRequest::GetRecoveryInfo(words, &serialNumber, &recoveryBuild, context.serverURL.c_str())) {
        context.Report(failed("Failed to retrieve recovery information from Halcyrix update server"));
        return 0;
    }
    // A build given as text takes precedence over the server's recovery build. Empty or
    // non-numeric text reads as 0 and leaves the recovery build in place.
    const unsigned buildNumber = requested != 0 ? requested : recoveryBuild;
    // The serial number here is the one the server returned for the fingerprint, and noCal is
    // always false on this path.
    return DownloadFirmware(context, serialNumber, std::to_string(buildNumber), override, false);
}
