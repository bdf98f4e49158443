// What reaches a sharing server's broker: frames from any number of clients
// (each with an identity of the client's choosing) and frames from the sync
// worker, in any order. The router must stay within its bounds whatever
// comes: no more queued requests, gathered byte arrays or subscribers than
// its limits, and replies only to identities that asked.
//
// Input: a sequence of records: kind byte (bits 0-1: client frame, sync
// frame, stream frame, flush; bits 2-4: which of eight client identities),
// length byte, that many bytes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "aServer_internal.h"

using namespace ferrovane::sharing;

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            abort();          \
        }                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::set<std::string> asked;
    size_t toModule = 0;
    Router router([&](const uint8_t* bytes, size_t length) {
                      FUZZ_CHECK(IsPacketFrame(bytes, length));
                      toModule++;
                  },
                  [&](const std::string& identity, const uint8_t*, size_t) {
                      FUZZ_CHECK(asked.count(identity) == 1);
                  });
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        const uint8_t* bytes = data + at;
        at += length;
        const std::string identity = "client-" + std::to_string((kind >> 2) & 7);
        switch (kind & 3) {
        case 0:
            asked.insert(identity);
            router.onClientFrame(identity, bytes, length);
            break;
        case 1:
            router.onSyncFrame(bytes, length);
            break;
        case 2:
            router.onStreamFrame(bytes, length);
            break;
        default:
            router.flush();
            break;
        }
        FUZZ_CHECK(router.queued() <= kMaxQueued + kMaxReplyChunks);
        FUZZ_CHECK(router.pools() <= kMaxPools);
        FUZZ_CHECK(router.subscribers() <= kMaxSubscribers);
        FUZZ_CHECK(router.expected() <= kMaxReplyChunks);
    }
    return 0;
}
