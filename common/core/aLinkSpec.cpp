/*
 * Allocates, copies and frees heap linkSpec records with the C allocator, and builds the default
 * sharing configuration.
 */
#include "ferrovane/aLinkSpec.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type)
{
    // calloc zeroes every field except type; null when allocation fails.
    auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec != nullptr) {
        spec->type = type;
    }
    return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec)
{
    auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy != nullptr) {
        memcpy(copy, &spec, sizeof spec);
    }
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec)
{
    if (spec == nullptr) {
        return aErrParam;
    }
    // Clearing the caller's pointer makes a repeated Destroy free nothing.
    free(*spec);
    *spec = nullptr;
    return aErrNone;
}

aRelayConfig aRelayConfig_Default()
{
    aRelayConfig config{};
    config.enabled = 1;
    config.fallback = 1;
    config.localOnly = 1;
    config.port = 0;
    // The loopback address is stored in network byte order.
    config.networkInterface = htonl(INADDR_LOOPBACK);
    return config;
}
