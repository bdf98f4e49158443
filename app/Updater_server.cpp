// Updater operations that talk to the update server: build lists, device
// tokens and firmware downloads.
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "BirdFile.h"
#include "HTTPRequest.h"
#include "RegularFile.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "base64.h"

namespace {

constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);
constexpr const char* kSpinnerLabel = "Downloading";
constexpr const char* kBirdExtension = ".bird";
constexpr const char* kLatestDownloadKey = "LATEST_DOWNLOAD";
constexpr const char* kLastDownloadDateKey = "LAST_DOWNLOAD_DATE";
constexpr unsigned long long kBytesPerKiB = 1024;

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
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverURL)) {
        return false;
    }
    for (const auto& entry : builds) {
        if (buildOrZero(entry.first) == build) {
            return true;
        }
    }
    return false;
}

// What the download thread needs; copied into it.
struct DownloadJob {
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

// The spinner's label: how much has arrived once anything has.
std::string progressLabel(unsigned long long received)
{
    if (received < kBytesPerKiB) {
        return kSpinnerLabel;
    }
    return std::string(kSpinnerLabel) + " " + std::to_string(received / kBytesPerKiB) + " KiB";
}

std::string currentTimeText()
{
    time_t now = time(nullptr);
    char text[64] = "";
    struct tm local;
    if (localtime_r(&now, &local) != nullptr && asctime_r(&local, text) != nullptr) {
        std::string stamp = text;
        if (!stamp.empty() && stamp.back() == '\n') {
            stamp.pop_back();
        }
        return stamp;
    }
    return "";
}

// Why the calling thread's last server request failed, for a message.
std::string serverFailure()
{
    std::string reason = UpdateServerRequest::LastFailure();
    return reason.empty() ? "no reason given" : reason;
}

struct FreeDeleter {
    void operator()(unsigned char* p) const { free(p); }
};

} // namespace

BuildList Updater::Get_BuildList(unsigned serialNumber)
{
    BuildList builds;
    Get_BuildList(serialNumber, builds);
    return builds;
}

bool Updater::Get_BuildList(unsigned serialNumber, BuildList& builds)
{
    builds.clear();
    if (!UpdateServerRequest::ping(updateServerURL_.c_str())) {
        display.message(kError, "Server request failed for %s: %s", updateServerURL_.c_str(), serverFailure().c_str());
        return false;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, updateServerURL_.c_str())) {
        display.message(kError, "Failed to retrieve builds for %08X from %s: %s", serialNumber,
                        updateServerURL_.c_str(), serverFailure().c_str());
        return false;
    }
    return true;
}

std::string Updater::Get_JWT(unsigned serialNumber)
{
    std::string token;
    Get_JWT(serialNumber, token);
    return token;
}

bool Updater::Get_JWT(unsigned serialNumber, std::string& token)
{
    token.clear();
    if (!UpdateServerRequest::ping(updateServerURL_.c_str())) {
        display.message(kError, "Server request failed for %s: %s", updateServerURL_.c_str(), serverFailure().c_str());
        return false;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, updateServerURL_.c_str())) {
        display.message(kError, "Failed to retrieve jwt for %08X from %s: %s", serialNumber, updateServerURL_.c_str(),
                        serverFailure().c_str());
        return false;
    }
    return true;
}

unsigned Updater::Download_Firmware(unsigned serialNumber, std::string build, bool override, bool noCal)
{
    const char* url = updateServerURL_.c_str();
    unsigned buildNumber = 0;
    if (!build.empty() && !ReadBuildNumber(build, buildNumber)) {
        display.message(kError, "Build number '%s' must be an number", build.c_str());
        return 0;
    }
    if (serialNumber == 0) {
        display.message(kError, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(url)) {
        display.message(kError, "Server request failed for %s: %s", url, serverFailure().c_str());
        return 0;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storePath_, "Download_Firmware");
    if (!store) {
        return 0;
    }
    UpdaterStoreItem item;
    if (!store->FindDevice(serialNumber, &item)) {
        if (!store->LastError().empty()) {
            display.message(kError, "Could not read the store: %s", store->LastError().c_str());
            return 0;
        }
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            display.message(kError, "Could not create directory for storing BIRD file");
            display.message(kError, "%s", e.what());
            return 0;
        }
    }
    // A planted link or special file is never written into or through.
    if (item.itemKind != STORE_ITEM_DIRECTORY) {
        display.message(kError, "Refusing to store into %s: it is %s, not a module directory; remove it and retry",
                        item.Path().c_str(), EntryKindNoun(item.Path().c_str()));
        return 0;
    }
    if (!item.settings.LastError().empty()) {
        display.message(kError, "Refusing to use the module's history file %s; remove it and retry",
                        item.settings.LastError().c_str());
        return 0;
    }

    std::string latest;
    std::string version;
    if (!UpdateServerRequest::QueryBuild(serialNumber, latest, version, url)) {
        display.message(kError, "No build information for device");
        return 0;
    }
    if (buildNumber == 0) {
        buildNumber = buildOrZero(latest);
        if (buildNumber == 0) {
            display.message(kError, "The server's latest build for %08X is not a build number: '%s'; nothing stored",
                            serialNumber, latest.c_str());
            return 0;
        }
    }
    display.message(kInfo, "Retrieving build %u", buildNumber);
    if (override) {
        display.message(kInfo, "Override specified, skipping validation of build %u", buildNumber);
    } else {
        display.message(kInfo, "Validating build %u with server", buildNumber);
        if (!_valid_build(serialNumber, buildNumber, url)) {
            display.message(kError, "No valid build %u", buildNumber);
            return 0;
        }
        display.message(kInfo, "Build %u is valid", buildNumber);
    }

    // The transfer runs on its own thread; this one animates the spinner.
    build = std::to_string(buildNumber);
    std::string payload;
    std::string failure;
    std::atomic<unsigned long long> received{0};
    std::promise<bool> promise;
    std::future<bool> done = promise.get_future();
    std::thread worker(downloadJob, DownloadJob{&promise, serialNumber, version, build, updateServerURL_, &payload,
                                                noCal, &received, &failure});
    display.update_spinner(true, kSpinnerLabel);
    while (done.wait_for(kSpinnerInterval) != std::future_status::ready) {
        display.update_spinner(true, progressLabel(received.load()).c_str());
    }
    display.update_spinner(false, kSpinnerLabel);
    const bool transferred = done.get();
    worker.join();
    if (!transferred) {
        display.message(kError, "Download failed: %s", failure.empty() ? "unknown cause" : failure.c_str());
    }
    if (payload.empty()) {
        display.message(kError, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    // Only a decodable, loadable BIRD file is stored, and only a stored file
    // counts: the history keeps pointing at what really is on disk.
    size_t size = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(payload.data(), payload.size(), &size));
    if (!bytes) {
        display.message(kError, "Failed to decode the BIRD file sent by the server");
        return 0;
    }
    const std::string fileName = build + kBirdExtension;
    BirdFile check;
    if (!check.LoadFromMemory(bytes.get(), size, fileName.c_str())) {
        display.message(kError, "The server sent build %u, but it is not a valid BIRD file", buildNumber);
        return 0;
    }
    // Another build or another module's file must never stand in for the
    // requested one: -L, -I and -U would take it for that build.
    if (check.GetBuild() != buildNumber) {
        display.message(kError, "The server sent a BIRD file of build %u instead of build %u; the stored copy is kept",
                        check.GetBuild(), buildNumber);
        return 0;
    }
    if (!check.HasSerialOffsets() && !check.ValidateSerialNumber(serialNumber)) {
        display.message(kError,
                        "The server sent a BIRD file for serial number %08X instead of %08X; the stored copy is kept",
                        check.GetSerialNumber(), serialNumber);
        return 0;
    }
    std::string reason;
    if (aErr written = item.WriteFile(fileName.c_str(), bytes.get(), size, &reason); written != aErrNone) {
        display.message(kError, "Failed to write file with %d: %s", int(written), reason.c_str());
        return 0;
    }
    item.settings.Add(kLatestDownloadKey, fileName);
    item.settings.Add(kLastDownloadDateKey, currentTimeText());
    if (!item.settings.Save(nullptr)) {
        display.message(kError, "Stored %s, but could not record it in the history of %08X: %s", fileName.c_str(),
                        serialNumber, item.settings.LastError().c_str());
    }
    return buildNumber;
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string build, bool override)
{
    const unsigned requested = buildOrZero(build);
    unsigned serialNumber = 0;
    unsigned recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serialNumber, &recoveryBuild,
                                              updateServerURL_.c_str())) {
        display.message(kError, "Failed to retrieve recovery information from Halcyrix update server");
        return 0;
    }
    const unsigned buildNumber = requested != 0 ? requested : recoveryBuild;
    return Download_Firmware(serialNumber, std::to_string(buildNumber), override, false);
}
