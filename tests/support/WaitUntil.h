// A bounded wait on an observed condition, for tests whose peer offers no
// signal of its own: looks at once, then every 2 ms until the condition
// holds or the time is up. Prefer a real wait where the code under test has
// one (aLink_AwaitStatusChange, aLink_PacketDebug_Await, a script's WaitFor).
#pragma once

#include <chrono>
#include <thread>

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
