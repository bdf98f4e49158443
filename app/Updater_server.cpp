// Updater operations that ask the update server for lists: build lists
// and device tokens.
#include "UpdateServerRequest.h"
#include "FlowContext.h"
#include "Updater.h"

namespace {

constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

} // namespace

// Convenience form that drops the success flag. On any failure the returned list is empty, because
// the two-argument form clears it before anything can fail.
BuildList Updater::Get_BuildList(unsigned serialNumber)
{
    BuildList builds;
    Get_BuildList(serialNumber, builds);
    return builds;
}

bool Updater::Get_BuildList(unsigned serialNumber, BuildList& builds)
{
    // Cleared first, so when a step below fails the caller never sees builds left over from an
    // earlier call.
    builds.clear();
    // The ping comes first so an unreachable server is reported apart from a server that answers
    // but cannot list builds for this serial number. Both paths show a message and return false.
    if (!UpdateServerRequest::ping(updateServerURL_.c_str())) {
        display.message(kError, "Server request failed for %s: %s", updateServerURL_.c_str(), ServerFailure().c_str());
        return false;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, updateServerURL_.c_str())) {
        // %08X prints the serial number as eight hex digits, so 1234 shows as 000004D2.
        display.message(kError, "Failed to retrieve builds for %08X from %s: %s", serialNumber,
                        updateServerURL_.c_str(), ServerFailure().c_str());
        return false;
    }
    return true;
}

// Same pattern as Get_BuildList: an empty token is all the caller sees of a failure.
std::string Updater::Get_JWT(unsigned serialNumber)
{
    std::string token;
    Get_JWT(serialNumber, token);
    return token;
}

bool Updater::Get_JWT(unsigned serialNumber, std::string& token)
{
    // Cleared first so a failed request never leaves a stale token behind.
    token.clear();
    if (!UpdateServerRequest::ping(updateServerURL_.c_str())) {
        display.message(kError, "Server request failed for %s: %s", updateServerURL_.c_str(), ServerFailure().c_str());
        return false;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, updateServerURL_.c_str())) {
        display.message(kError, "Failed to retrieve jwt for %08X from %s: %s", serialNumber, updateServerURL_.c_str(),
                        ServerFailure().c_str());
        return false;
    }
    return true;
}

