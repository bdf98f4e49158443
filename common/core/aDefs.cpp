#include "ferrovane/aDefs.h"

namespace {

constexpr uint32_t kFirstModel = 4;

// Indexed by model number - kFirstModel. A firmware image names its model in
// a 16-byte field that is matched as a prefix of the module's name, so no
// name here may be a prefix of another (an image for one model would install
// on the other) and none may be longer than 16 characters.
constexpr const char* kModelNames[] = {
    "FV-USBHub2",   // 4
    "FV-USBHub3S",  // 5
    "FV-MTM-IO",    // 6
    "FV-MTM-PM",    // 7
    "FV-MTM-Relay", // 8
    "FV-MTM-DAQ1",  // 9
    "FV-MTM-DAQ2",  // 10
    "FV-MTM-USB",   // 11
    "FV-EtherD",    // 12
    "FV-PD3",       // 13
    "FV-Router",    // 14
    "FV-USBHub3C",  // 15
    "FV-USBExt3",   // 16
    "FV-PM1",       // 17
    "FV-ACR1",      // 18
    "FV-DAQ3",      // 19
    "FV-MTM-Load",  // 20
    "FV-USBHub3P",  // 21
    "FV-USBCSwitch",// 22
    "FV-PS1",       // 23
    "FV-HubPro",    // 24
    "FV-IOX",       // 25
    "FV-MTM-Ether", // 26
    "FV-PD4",       // 27
};

constexpr uint32_t kModelCount = sizeof(kModelNames) / sizeof(kModelNames[0]);
static_assert(kModelCount == 24, "names for models 4 to 27");

} // namespace

const char* aDefs_GetModelName(uint32_t model)
{
    if (model < kFirstModel || model - kFirstModel >= kModelCount) {
        return "Unknown";
    }
    return kModelNames[model - kFirstModel];
}
