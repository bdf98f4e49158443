// The orchestration class: one per run, made by main. Each operation runs
// one flow (DownloadFlow, UpdateFlow, RecoverFlow, the discovery and the
// store views) with the console as its event sink; every operation prints
// its own failure messages and returns a result, none ends the process.
// Nothing is kept between two operations but the settings below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "UpdaterTypes.h"
#include "ferrovane/aError.h"
#include "ferrovane/aLinkSpec.h"

class Updater {
public:
    Updater(const char* updateServerURL, const char* storePath, UpdaterDisplayInterface& display);

    void Set_UEIBytes_Load(bool load) { ueiBytesLoad = load; }

    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_FVNetwork_Devices(unsigned routerSerialNumber, linkType type);

    BuildList Get_BuildList(unsigned serialNumber);
    // The same into builds; false (after a message naming the server and the
    // reason) when the server could not be asked, so -B fails instead of
    // saying "No builds found". An empty list from a server that answered is
    // true.
    bool Get_BuildList(unsigned serialNumber, BuildList& builds);
    BuildList Get_BuildListLocal(unsigned serialNumber);
    // The same into builds; false (after a message) when the store or the
    // module's directory can't be read, so -L can fail instead of saying
    // "No builds found".
    bool Get_BuildListLocal(unsigned serialNumber, BuildList& builds);
    std::string Get_JWT(unsigned serialNumber);
    // The same into token; false (after a message) when no token came back.
    bool Get_JWT(unsigned serialNumber, std::string& token);

    // The stored build number, 0 on failure. noCal is passed to the server as
    // its "no_cal" value.
    unsigned Download_Firmware(unsigned serialNumber, std::string build, bool override, bool noCal);
    unsigned Download_Firmware(Fingerprint fingerprint, std::string build, bool override);

    bool Update_Firmware(unsigned serialNumber, unsigned buildNumber, const std::string& birdFile,
                         uint8_t moduleAddress, unsigned routerSerialNumber, bool override);
    bool Recover_Firmware(const std::string& serialPort, unsigned buildNumber, int baudRate,
                          unsigned serialNumber, const std::string& birdFile, bool override);
    // False after the messages of what failed; then failure (when non-null)
    // holds it, for the caller to add its own message and report.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                         const std::string& birdFile, int baudRate, bool reset, Failure* failure = nullptr);

    // -C: checks and describes a BIRD file. -I: shows what the store holds for
    // a module. True when the file checks out / the store knows the module.
    bool Check_BirdFile(const std::string& birdFile);
    bool View_DeviceInfo(unsigned serialNumber);

    const std::string& storePath() const { return storePath_; }
    const std::string& updateServerURL() const { return updateServerURL_; }

private:
    std::string updateServerURL_;
    std::string storePath_;
    UpdaterDisplayInterface& display;
    bool ueiBytesLoad = false;
};

// A store on storePath for one operation, or null: a construction failure
// prints "Failed to Create UpdaterStore in: CALLER - Exception: TEXT" at
// LEVEL_ERROR.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storePath,
                                                  const char* callerName);
