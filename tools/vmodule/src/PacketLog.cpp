/*
 * Formats per-module log lines and passes them to a caller-given sink or, without one, to stderr.
 * Each line starts with the module serial as eight uppercase hex digits. Packet traffic and events
 * are written only while verbose is set, but problems are always written. One mutex guards the
 * verbose flag and the sink call, so two lines from different threads never interleave.
 */
#include "vmodule/PacketLog.h"

namespace vmodule {

PacketLog::PacketLog(Sink sink, bool verbose) : sink_(std::move(sink)), verbose_(verbose) {}

void PacketLog::SetVerbose(bool verbose)
{
    std::lock_guard<std::mutex> lock(mutex_);
    verbose_ = verbose;
}

void PacketLog::FromHost(uint32_t serial, const Packet& packet)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!verbose_) {
            return;
        }
    }
    Write(serial, "host> " + Hex(packet.Wire()));
}

void PacketLog::ToHost(uint32_t serial, const Packet& packet)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!verbose_) {
            return;
        }
    }
    Write(serial, "module< " + Hex(packet.Wire()));
}

void PacketLog::Problem(uint32_t serial, const std::string& what)
{
    Write(serial, "problem: " + what);
}

void PacketLog::Event(uint32_t serial, const std::string& what)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!verbose_) {
            return;
        }
    }
    Write(serial, what);
}

void PacketLog::Write(uint32_t serial, const std::string& text)
{
    // Holds "%08X " plus the terminator, which is nine characters and a NUL; for example, serial
    // 0x1A gives "0000001A ".
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X ", serial);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_) {
        sink_(prefix + text);
    } else {
        std::fprintf(stderr, "vmodule: %s%s\n", prefix, text.c_str());
    }
}

} // namespace vmodule
