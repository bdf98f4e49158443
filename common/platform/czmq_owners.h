// czmq as the library uses it: its set-up, and owners for the czmq objects
// the library makes, each destroying its object with czmq's own destroy call
// when it goes.
#pragma once

#include <czmq.h>

#include <memory>
#include <mutex>

namespace ferrovane::czmq {

// czmq set up for library use: its own signal handling off, so that the
// application's Ctrl+C handling stays the application's. Call before any
// czmq socket or actor is made; cheap after the first call.
inline void EnsureZsys()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

struct SockFree {
    void operator()(zsock_t* sock) const { zsock_destroy(&sock); }
};
using ZsockPtr = std::unique_ptr<zsock_t, SockFree>;

struct ActorFree {
    void operator()(zactor_t* actor) const { zactor_destroy(&actor); }
};
using ZactorPtr = std::unique_ptr<zactor_t, ActorFree>;

struct FrameFree {
    void operator()(zframe_t* frame) const { zframe_destroy(&frame); }
};
using ZframePtr = std::unique_ptr<zframe_t, FrameFree>;

} // namespace ferrovane::czmq
