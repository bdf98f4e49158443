// Waits on a link's status changes (aLink_AwaitStatusChange), bounded.
#pragma once

#include <chrono>
#include <cstdint>

#include "ferrovane/aLink.h"

// True once the link's status is `status`; false when timeoutMs ran out.
inline bool WaitForLinkStatus(aLinkRef id, int status, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int now = aLink_GetStatus(id);
    while (now != status) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        now = aLink_AwaitStatusChange(id, now, static_cast<uint32_t>(left));
    }
    return true;
}
