// What every flow of one run shares: where the store and the update server
// are, the display (for the listings the flows reuse) and where the
// flow's events go. Made by the Updater for the length of one operation.
#pragma once

#include <memory>
#include <string>

#include "Events.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

struct FlowContext {
    const std::string& serverURL;
    const std::string& storePath;
    UpdaterDisplayInterface& display;
    EventSink& events;
    bool ueiBytes = false;

    // A store for one operation; a failure is reported (its message) and
    // gives null.
    std::unique_ptr<UpdaterStore> OpenStore(const char* callerName) const;
    // Reports a failure: its messages, then where it happened.
    void Report(const Failure& failure) const { events.Failed(failure); }
};

// Why the calling thread's last server request failed, for a message.
std::string ServerFailure();
