// The values the Updater's operations hand out: discovered modules, build
// lists, fingerprints; and reading a build number.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Recoverer.h"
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
    bool conflict = false;      // another address claims the same serial number
};

// Build number text -> version text ("2.10.4", empty when unknown).
using BuildList = std::map<std::string, std::string>;

// A build number as the command line and the store write it: decimal digits
// only, at most 32 bits. False (value untouched) for anything else, "" too.
bool ReadBuildNumber(const std::string& text, unsigned& value);
