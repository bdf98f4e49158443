// Owners for the czmq objects the library makes: each destroys its object
// with czmq's own destroy call when it goes.
#pragma once

#include <czmq.h>

#include <memory>

namespace ferrovane::czmq {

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
