// Drives a VirtualModule with hand-written wire bytes, as a host would, on
// a clock the test moves by hand.
#pragma once

#include "vmodule/VirtualModule.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vmtest {

using vmodule::Bytes;
using vmodule::Clock;
using vmodule::Millis;
using vmodule::Output;
using vmodule::Packet;

// The packet whose wire form is these bytes (address, size, data).
inline Packet FromWire(const Bytes& wire)
{
    EXPECT_GE(wire.size(), 2U);
    EXPECT_EQ(wire.size(), size_t(wire[1]) + 2) << "hand-written packet with a wrong size byte";
    return Packet{wire[0], Bytes(wire.begin() + 2, wire.end())};
}

class ModuleHost {
public:
    explicit ModuleHost(vmodule::VirtualModule& module) : module_(module) { module_.Connected(now); }

    // Everything the module does in answer to one packet.
    std::vector<Output> Exchange(const Bytes& wire) { return module_.Receive(FromWire(wire), now); }
    // The wire bytes of the packets among the answer, in order.
    std::vector<Bytes> Send(const Bytes& wire) { return Wires(Exchange(wire)); }
    std::vector<Bytes> Tick(Millis step)
    {
        now += step;
        return Wires(module_.Tick(now));
    }
    static std::vector<Bytes> Wires(const std::vector<Output>& outputs)
    {
        std::vector<Bytes> wires;
        for (const Output& o : outputs) {
            if (o.kind == Output::Kind::Packet) {
                wires.push_back(o.packet.Wire());
            }
        }
        return wires;
    }
    static bool Has(const std::vector<Output>& outputs, Output::Kind kind)
    {
        for (const Output& o : outputs) {
            if (o.kind == kind) {
                return true;
            }
        }
        return false;
    }

    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

private:
    vmodule::VirtualModule& module_;
};

// A log that keeps its lines for inspection; transports write to it from
// their own threads.
struct CapturedLog {
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<vmodule::PacketLog> log = std::make_shared<vmodule::PacketLog>(
        [lines = lines](const std::string& line) {
            std::lock_guard<std::mutex> lock(lines->mutex);
            lines->lines.push_back(line);
        },
        false);

    bool Contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(lines->mutex);
        for (const auto& line : lines->lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

} // namespace vmtest
