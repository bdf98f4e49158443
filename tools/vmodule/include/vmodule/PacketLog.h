// The virtual module's log: every packet in both directions when verbose,
// and always the input it could not use (malformed packets, unknown
// commands, garbage bytes), so that a test or a user sees what the host sent.
// Thread-safe: transports log from their own threads.
#pragma once

#include "vmodule/Wire.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace vmodule {

class PacketLog {
public:
    using Sink = std::function<void(const std::string& line)>;

    // Lines go to sink (standard error when empty); verbose adds every packet.
    explicit PacketLog(Sink sink = {}, bool verbose = false);

    void SetVerbose(bool verbose);
    // "40F5849A host> 02 03 03 48 20" / "40F5849A module< 02 04 03 08 00 13"
    void FromHost(uint32_t serial, const Packet& packet);
    void ToHost(uint32_t serial, const Packet& packet);
    // Always written: input the module ignored or refused, missed heartbeat
    // answers, failures of its own.
    void Problem(uint32_t serial, const std::string& what);
    // Written when verbose: events such as restarts and connections.
    void Event(uint32_t serial, const std::string& what);

private:
    void Write(uint32_t serial, const std::string& text);

    std::mutex mutex_;
    Sink sink_;
    bool verbose_;
};

} // namespace vmodule
