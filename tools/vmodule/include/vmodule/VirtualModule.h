// The module side of the packet protocol, without any transport: it takes
// the host's packets and the passing of time and answers with packets and
// link actions. Deterministic (time comes in as an argument), so tests can
// drive it byte vector by byte vector without sockets.
//
// What it answers: sync requests (its address, 0), route requests, its own
// heartbeats and their answers, the system entity (class 3), module queries
// (command 73) including the build query, the echo test (23), I2C transfers
// (class 8) when it routes for modules on its bus, and the upgrade protocol
// (command 95: INIT, PREPARE, DATA, SUM, WRITE, LOAD, REBOOT, and option 10
// of the upgrade entity as the byte-array data path).
//
// Every public member may be called from any thread; one mutex guards all.
#pragma once

#include "vmodule/Faults.h"
#include "vmodule/PacketLog.h"
#include "vmodule/State.h"
#include "vmodule/Wire.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vmodule {

using Millis = std::chrono::milliseconds;

// One thing the module does toward the host.
struct Output {
    enum class Kind {
        Packet,  // send packet
        Raw,     // send raw bytes as they are (stray bytes)
        Restart, // drop the link, stay quiet for the quiet time, come back
        Unplug,  // drop the link for good (pulled out)
    };
    Kind kind = Kind::Packet;
    Packet packet;
    Bytes raw;
    Millis delay{0}; // not before now + delay
};

struct ModuleStats {
    unsigned heartbeatsSent = 0;
    unsigned heartbeatAnswers = 0; // answers with the expected value
    unsigned heartbeatBadAnswers = 0;
    unsigned heartbeatsMissed = 0; // no answer before the next heartbeat
    unsigned problems = 0;         // malformed or unknown input
    unsigned restarts = 0;
    unsigned dataPackets = 0;
    unsigned repliesDropped = 0;
};

class VirtualModule {
public:
    // statePath: where the state is saved on every lasting change ("" keeps it in memory).
    explicit VirtualModule(ModuleState state, Faults faults = {}, std::string statePath = {},
                           std::shared_ptr<PacketLog> log = nullptr);
    ~VirtualModule();
    VirtualModule(const VirtualModule&) = delete;
    VirtualModule& operator=(const VirtualModule&) = delete;

    // 0 switches the module's own heartbeats off (the default for bus modules).
    void SetHeartbeatInterval(Millis interval);
    // How long a restart keeps the module away (default 500 ms).
    void SetQuietTime(Millis quiet);
    Millis QuietTime() const;
    void SetFaults(const Faults& faults);
    // Adds a module on this module's I2C bus, which makes this one a router.
    // The bus module's address is its I2C address; its router address is ours.
    void AddBusModule(ModuleState state, Faults faults = {});

    // A new connection from the host begins (after a restart, a new TCP
    // connection, a USB claim): per-connection state starts afresh.
    void Connected(Clock::time_point now);
    std::vector<Output> Receive(const Packet& packet, Clock::time_point now);
    // Time-driven output (heartbeats, a reply held over a restart).
    std::vector<Output> Tick(Clock::time_point now);
    // When Tick next has something to do (time_point::max() for never).
    Clock::time_point NextTick() const;
    // Input that never became a packet (garbage bytes, bad frames).
    void NoteProblem(const std::string& what);

    ModuleState State() const;
    // The serial number the module presents now (its own, or the default
    // one while a loader runs under the default-serial fault).
    uint32_t PresentedSerial() const;
    ModuleStats Stats() const;
    Faults CurrentFaults() const;
    // A bus module's state by its I2C address (false when none).
    bool BusModuleState(uint8_t busAddress, ModuleState& out) const;
    // Writes the state file now (no-op without one). False on a write error.
    bool Save();

private:
    struct ByteArray {
        uint8_t command = 0, option = 0, index = 0;
        uint8_t expected = 0;
        Bytes bytes;
        bool active = false;
    };

    void Reply(std::vector<Output>& out, Packet packet);
    void Handle(const Packet& packet, std::vector<Output>& out, Clock::time_point now);
    void HandleUei(const Packet& packet, std::vector<Output>& out);
    void HandleSystem(const Packet& packet, std::vector<Output>& out);
    void HandleUpgrade(const Packet& packet, std::vector<Output>& out);
    void HandleQuery(const Packet& packet, std::vector<Output>& out);
    void HandleI2c(const Packet& packet, std::vector<Output>& out);
    bool ByteArrayChunk(const Packet& packet, std::vector<Output>& out, Bytes& complete);
    bool AcceptData(const Bytes& bytes);
    bool HasUei(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const;
    void Restart(std::vector<Output>& out);
    void Problem(const std::string& what);
    void SaveLocked();
    uint32_t PresentedSerialLocked() const;

    mutable std::mutex mutex_;
    ModuleState state_;
    Faults faults_;
    std::string statePath_;
    std::shared_ptr<PacketLog> log_;
    ModuleStats stats_;
    Millis heartbeatInterval_{1000};
    Millis quiet_{500};
    Clock::time_point started_;

    // Per connection.
    bool hostSeen_ = false;
    bool syncAnswered_ = false;
    Clock::time_point lastSync_{};
    bool heartbeatOutstanding_ = false;
    unsigned missedInRow_ = 0;
    Clock::time_point nextHeartbeat_{};
    bool routeLink_ = false;
    ByteArray array_;

    // Lasting until a restart.
    bool routeToMe_ = false;
    bool loadReplyHeld_ = false;
    bool defaultSerialActive_ = false;
    bool awayForGood_ = false; // stay-away: restarted into a loader that never comes
    bool otherIdentityActive_ = false;
    bool wroteFirmware_ = false;
    uint32_t cursor_ = 0;
    Bytes pending_; // received in the loader, waiting for WRITE
    uint32_t sum_ = 0;
    unsigned replies_ = 0;
    bool dataCountUsed_ = false;

    std::map<uint8_t, std::unique_ptr<VirtualModule>> bus_;
};

} // namespace vmodule
