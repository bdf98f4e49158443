// The orchestration class: one per run, made by main. Every operation prints
// its own failure messages through the display and returns a result; none
// ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "ferrovane/aError.h"
#include "ferrovane/aLinkSpec.h"

// One discovered module.
struct DeviceInfo {
    linkSpec spec{};            // how it is reached, its addresses and model
    uint32_t networkModule = 0; // I2C address behind a router; 0 when direct
    uint32_t buildNumber = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    int32_t patch = 0;
    std::string modelName;
    std::string name;
    aErr error = aErrNone;
};

// A processor's identity as read from its boot ROM.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

// Build number text -> version text ("2.10.4", empty when unknown).
using BuildList = std::map<std::string, std::string>;

// A build number as the command line and the store write it: decimal digits
// only, at most 32 bits. False (value untouched) for anything else, "" too.
bool ReadBuildNumber(const std::string& text, unsigned& value);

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
    // The image to install: the file given, else the stored build (downloaded
    // first when download is set). Throws std::runtime_error when it can't be
    // read; an empty BirdFile when the store can't be made.
    BirdFile load_bird(const char* verb, std::string birdFile, unsigned serialNumber, unsigned build, bool download);
    bool Recover_Firmware(const std::string& serialPort, unsigned buildNumber, int baudRate,
                          unsigned serialNumber, const std::string& birdFile, bool override);
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                         const std::string& birdFile, int baudRate, bool reset);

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
    uint8_t recoveryChip = 0; // 2 NXP LPC, 1 i.MX: kind found by the last fingerprint query
    uint32_t recoveryRate = 0; // the rate an LPC boot ROM was synchronised at by that query
    bool ueiBytesLoad = false;
};

namespace Halcyrix::Ferrovane {
class Module;
}

// The steps of an update on a connected module (see Updater_update.cpp).
// _validate_birdfile: the image's serial number (when it has no offsets to
// patch) and model fit the module. _transfer_loader: INIT, each loader block,
// LOAD; stops at the first failed block and then never starts the loader.
// _transfer_firmware: each firmware block (up to 5 attempts), then REBOOT.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Halcyrix::Ferrovane::Module& module,
                        unsigned serialNumber);
aErr _transfer_loader(UpdaterDisplayInterface& display, Halcyrix::Ferrovane::Module& module, const BirdFile& bird);
// After LOAD: waits up to 2 s for the module's link to drop (the loader
// restarts it); a link that stays up is kept. Then up to 15 attempts 1 s apart over
// the transport (and route) it was reached on; the USB context is reset every
// third attempt for a direct USB module. Leaves the module unconnected when
// it never came back.
void _reconnect_after_loader(Halcyrix::Ferrovane::Module& target, linkType transport, bool indirect,
                             unsigned serialNumber);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Halcyrix::Ferrovane::Module& module, const BirdFile& bird,
                        bool indirect, bool ueiBytes);
