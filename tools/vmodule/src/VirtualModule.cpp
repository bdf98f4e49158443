/*
 * Emulates one module's end of a packet protocol, plus any modules on its bus. Receive routes each
 * host packet by address (sync, route, own address or a bus module in bus_), then dispatches on
 * the first data byte to handlers for heartbeats, queries, echo, I2C, UEI system options,
 * byte-array chunks and raw firmware-upgrade steps. Handlers append Outputs (packets, raw bytes,
 * restart or unplug requests, each with a delay) for the caller to act on, mostly through Reply,
 * which applies the configured faults. Tick, scheduled by NextTick, sends heartbeats and held LOAD
 * replies on its own. All state sits under mutex_; Connected resets what belongs to one link, and
 * SaveLocked writes state_ to statePath_.
 */
#include "vmodule/VirtualModule.h"

#include <algorithm>
#include <cstdio>

namespace vmodule {

namespace {

// Command bytes.
constexpr uint8_t kCmdHeartbeat = 0;
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kCmdI2c = 8;
constexpr uint8_t kCmdEcho = 23;
constexpr uint8_t kCmdQuery = 73;
constexpr uint8_t kCmdUpgrade = 95;
// Commands that are not UEI payloads; those not handled here are ignored.
constexpr uint8_t kRawCommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// UEI option byte and specifier bits.
constexpr uint8_t kOptionMask = 0x3F;
// The second data byte holds the option in its low six bits and get or set in its top two; a
// request must have exactly one of the two set, and a set reply carries both.
constexpr uint8_t kGetBit = 0x40;
constexpr uint8_t kSetBit = 0x80;
constexpr uint8_t kSetReply = 0xC0;
// The third byte holds the index in its low five bits; an error reply sets kErrorBit on it and
// adds the code after.
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kErrorBit = 0x80;
// The last byte of a byte-array chunk has this bit set when more chunks follow; its low seven bits
// hold the chunk's sequence number. Name replies carry at most kChunk bytes per chunk.
constexpr uint8_t kMoreChunks = 0x80;
constexpr size_t kChunk = 24;
// An assembled byte array may grow to this many bytes; a chunk that would pass it ends the array
// with kErrOverrun.
constexpr size_t kMaxArray = 65536;

// Error codes sent in replies.
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrOverrun = 15;
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrNotFound = 3;
constexpr uint8_t kErrPacket = 24;
constexpr uint8_t kErrIndexRange = 26;
constexpr uint8_t kErrShortCommand = 27;
constexpr uint8_t kErrInvalidEntity = 28;
constexpr uint8_t kErrInvalidOption = 29;

// System entity options.
enum SystemOption : uint8_t {
    kSysModule = 1,
    kSysRouter = 2,
    kSysHeartbeat = 3,
    kSysLed = 4,
    kSysVersion = 7,
    kSysModel = 8,
    kSysSerial = 9,
    kSysSave = 10,
    kSysReset = 11,
    kSysRouterSetting = 16,
    kSysRouteToMe = 20,
    kSysUptime = 22,
    kSysName = 32,
    kSysIdentifier = 39,
    kSysBuild = 43,
    kSysFeatures = 45,
};
// A set of the name option longer than this, once assembled, is refused with kErrSize.
constexpr size_t kMaxName = 32;
// Firmware keeps a name from this version on.
constexpr unsigned kNameMajor = 2, kNameMinor = 10, kNamePatch = 4;
constexpr unsigned kHeartbeatUnitMs = 100; // option 3 counts in tenths of a second

// Upgrade sub-commands.
enum UpgradeStep : uint8_t {
    kInit = 0,
    kData = 1,
    kLoad = 2,
    kPrepare = 3,
    kSum = 4,
    kWrite = 5,
    kReboot = 6,
    kStatus = 7,
};
// The upgrade command's set of this option carries firmware data as a byte array, besides the raw
// DATA step.
constexpr uint8_t kUpgradeDataOption = 10;

// Module queries.
constexpr uint8_t kQueryBuild = 0xFF;
// Query kinds, taken from the second data byte; HandleQuery tells them apart by it and by the
// packet length.
constexpr uint8_t kQueryHasUei = 1;
constexpr uint8_t kQueryClassCount = 4;
constexpr uint8_t kQuerySubclassCount = 5;
constexpr uint8_t kQueryGroup = 6;

// I2C transfers.
constexpr uint8_t kI2cPullup = 1;
// A read reply carries at most this many data bytes, all zero, whatever count was asked.
constexpr size_t kMaxI2cRead = 23;

// After this long without sync requests the module may speak on its own.
constexpr Millis kSyncSettle{300};
// A held LOAD reply goes out this long after the new connection's last sync.
constexpr Millis kHeldReplyAfterSync{200};
// After this many unanswered heartbeats in a row the host is taken to be
// gone: no more heartbeats until it sends something again.
constexpr unsigned kMissedUntilGone = 3;
// A module takes a moment between its last reply and dropping the link.
constexpr Millis kRestartLatency{50};
// QuietTime hands this back once a LOAD ran with the stayAway fault, so the module does not come
// back within a run.
constexpr Millis kAwayForGood{24 * 3600 * 1000}; // stay-away: longer than any run

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void PutBe32(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Reads b[at] to b[at + 3] with no bounds check; the caller makes sure four bytes are there, as
// PREPARE does with its exact length of 7 before reading bytes 3 to 6.
uint32_t Be32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Compares a packed version (legacy or extended layout) with major.minor.patch.
bool VersionAtLeast(uint32_t packed, unsigned major, unsigned minor, unsigned patch)
{
    // Legacy layout: below 0x20000000, or a top nibble of 2 with the next nibble not 0xF. E.g.
    // 0x2A000004 is legacy: major 2, minor 0xA = 10, patch 4. 0x2F020A05 is extended: major 0x02,
    // minor 0x0A, patch 0x05, so 2.10.5.
    const bool legacy = packed < 0x20000000u || ((packed >> 28) == 2 && ((packed >> 24) & 0x0F) != 0x0F);
    const unsigned ma = legacy ? packed >> 28 : (packed >> 16) & 0xFF;
    const unsigned mi = legacy ? (packed >> 24) & 0x0F : (packed >> 8) & 0xFF;
    const unsigned pa = legacy ? packed & 0xFFFFFF : packed & 0xFF;
    // Fields compare from the most significant down, so 2.10.4 against 2.10.4 is true and 2.9.x is
    // false.
    if (ma != major) return ma > major;
    if (mi != minor) return mi > minor;
    return pa >= patch;
}

// Linear search of the short table above.
bool IsRawCommand(uint8_t command)
{
    return std::find(std::begin(kRawCommands), std::end(kRawCommands), command) != std::end(kRawCommands);
}

} // namespace

// Without a log, a new PacketLog of its own is made; bus modules are handed the parent's log, so
// all their lines go to the same place.
VirtualModule::VirtualModule(ModuleState state, Faults faults, std::string statePath,
                             std::shared_ptr<PacketLog> log)
    : state_(std::move(state)), faults_(faults), statePath_(std::move(statePath)),
      log_(log ? std::move(log) : std::make_shared<PacketLog>()), started_(Clock::now())
{
}

// Persists the state one last time; with no state path this does nothing.
VirtualModule::~VirtualModule()
{
    std::lock_guard<std::mutex> lock(mutex_);
    SaveLocked();
}

void VirtualModule::SetHeartbeatInterval(Millis interval)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heartbeatInterval_ = interval;
}

void VirtualModule::SetQuietTime(Millis quiet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = quiet;
}

// After a LOAD under the stayAway fault the quiet time turns into kAwayForGood until this module
// is rebuilt.
Millis VirtualModule::QuietTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return awayForGood_ ? kAwayForGood : quiet_;
}

// Clearing dataCountUsed_ lets a Repeat::Once data-count fault fire again under the new faults.
void VirtualModule::SetFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    dataCountUsed_ = false;
}

// The bus module's router is set to this module's address; with an empty state path it never
// saves, and with a zero heartbeat interval it never speaks on its own. A module already at that
// address is replaced.
void VirtualModule::AddBusModule(ModuleState state, Faults faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state.router = state_.address;
    const uint8_t busAddress = state.address;
    auto module = std::make_unique<VirtualModule>(std::move(state), faults, "", log_);
    module->SetHeartbeatInterval(Millis(0));
    bus_[busAddress] = std::move(module);
}

// Heartbeats stay off until the host sends something (hostSeen_), and the first one falls due one
// interval from now; the route link and any half-built byte array belong to the old link and are
// dropped.
void VirtualModule::Connected(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hostSeen_ = false;
    syncAnswered_ = false;
    lastSync_ = now;
    heartbeatOutstanding_ = false;
    missedInRow_ = 0;
    nextHeartbeat_ = now + heartbeatInterval_;
    routeLink_ = false;
    array_ = ByteArray{};
    log_->Event(PresentedSerialLocked(), "connected");
}

void VirtualModule::NoteProblem(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Problem(what);
}

// Caller holds mutex_; NoteProblem is the locking form.
void VirtualModule::Problem(const std::string& what)
{
    ++stats_.problems;
    log_->Problem(PresentedSerialLocked(), what);
}

// Caller holds mutex_. The other identity wins over the default serial, which wins over the stored
// serial.
uint32_t VirtualModule::PresentedSerialLocked() const
{
    if (otherIdentityActive_) {
        return kOtherSerialNumber;
    }
    return defaultSerialActive_ ? kDefaultSerialNumber : state_.serial;
}

ModuleState VirtualModule::State() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

uint32_t VirtualModule::PresentedSerial() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return PresentedSerialLocked();
}

ModuleStats VirtualModule::Stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

Faults VirtualModule::CurrentFaults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

bool VirtualModule::BusModuleState(uint8_t busAddress, ModuleState& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bus_.find(busAddress);
    if (it == bus_.end()) {
        return false;
    }
    // State() takes the bus module's own mutex while this one's is held.
    out = it->second->State();
    return true;
}

// With no state path there is nothing to write, so this counts as success; otherwise the save's
// result is returned and its error text dropped.
bool VirtualModule::Save()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (statePath_.empty()) {
        return true;
    }
    std::string error;
    return state_.Save(statePath_, error);
}

// Caller holds mutex_. A failed save is only logged.
void VirtualModule::SaveLocked()
{
    if (statePath_.empty()) {
        return;
    }
    std::string error;
    if (!state_.Save(statePath_, error)) {
        log_->Problem(PresentedSerialLocked(), "state not saved: " + error);
    }
}

// replies_ counts every reply, dropped ones too. With garbageEvery 3, replies 3, 6, 9 are each
// preceded by the stray raw bytes; with oddAddressEvery, an empty packet whose address has the low
// bit set goes before the reply; with dropEvery, the reply itself is left out, after any extras
// were already queued. Every output carries the slowMs delay.
void VirtualModule::Reply(std::vector<Output>& out, Packet packet)
{
    ++replies_;
    const Millis delay(faults_.slowMs);
    if (faults_.garbageEvery && replies_ % faults_.garbageEvery == 0) {
        // A zero where an address belongs, then two bytes that fit nothing.
        Output stray{Output::Kind::Raw, {}, {0x00, 0xFF, 0x5A}, delay};
        out.push_back(stray);
    }
    if (faults_.oddAddressEvery && replies_ % faults_.oddAddressEvery == 0) {
        out.push_back(Output{Output::Kind::Packet, Packet{static_cast<uint8_t>(state_.address | 1), {}}, {}, delay});
    }
    if (faults_.dropEvery && replies_ % faults_.dropEvery == 0) {
        ++stats_.repliesDropped;
        log_->Event(PresentedSerialLocked(), "reply dropped: " + Hex(packet.Wire()));
        return;
    }
    log_->ToHost(PresentedSerialLocked(), packet);
    out.push_back(Output{Output::Kind::Packet, std::move(packet), {}, delay});
}

std::vector<Output> VirtualModule::Receive(const Packet& packet, Clock::time_point now)
{
    std::vector<Output> out;
    std::unique_lock<std::mutex> lock(mutex_);
    log_->FromHost(PresentedSerialLocked(), packet);
    // Any packet, even one refused below, marks the host as present, which lets heartbeats resume.
    hostSeen_ = true;
    if (packet.data.size() > kMaxData) {
        Problem("packet of " + std::to_string(packet.data.size()) + " data bytes");
        return out;
    }
    // A sync gets an empty packet from this module's address right away, outside Reply, so no
    // reply fault touches it; lastSync_ restarts the settle time before heartbeats or a held LOAD
    // reply.
    if (packet.address == kSyncAddress) {
        if (!packet.data.empty()) {
            Problem("sync request with data: " + Hex(packet.Wire()));
            return out;
        }
        syncAnswered_ = true;
        lastSync_ = now;
        Packet answer{state_.address, {}};
        log_->ToHost(PresentedSerialLocked(), answer);
        out.push_back(Output{Output::Kind::Packet, answer, {}, Millis(0)});
        return out;
    }
    // A route request turns routeLink_ on with a non-zero byte and off with zero; nothing is sent
    // back.
    if (packet.address == kRouteAddress) {
        if (packet.data.size() != 1) {
            Problem("route request without exactly one byte: " + Hex(packet.Wire()));
            return out;
        }
        routeLink_ = packet.data[0] != 0;
        return out;
    }
    // Only even, non-zero addresses can name a module; anything else is logged and left
    // unanswered.
    if (packet.address == 0 || (packet.address & 1) != 0) {
        Problem("odd or zero address: " + Hex(packet.Wire()));
        return out;
    }
    if (packet.address == state_.address) {
        Handle(packet, out, now);
        return out;
    }
    // Any other even address must belong to a module on this module's bus.
    auto bus = bus_.find(packet.address);
    if (bus == bus_.end()) {
        Problem("no module at address " + std::to_string(packet.address) + ": " + Hex(packet.Wire()));
        return out;
    }
    // Routing is read before the lock is released, so the routed replies are judged by its value
    // at arrival.
    const bool routing = routeLink_ || routeToMe_;
    VirtualModule& target = *bus->second;
    // The bus module locks its own mutex and logs; this one's lock is released around the call and
    // taken back to filter the results.
    lock.unlock();
    std::vector<Output> routed = target.Receive(packet, now);
    lock.lock();
    // Only packets pass up; when neither the route link nor route-to-me is on they are logged and
    // dropped.
    for (Output& o : routed) {
        if (o.kind != Output::Kind::Packet) {
            continue; // a bus module's restart does not touch the host's link
        }
        if (!routing) {
            log_->Event(PresentedSerialLocked(), "not routed (route off): " + Hex(o.packet.Wire()));
            continue;
        }
        out.push_back(std::move(o));
    }
    return out;
}

void VirtualModule::Handle(const Packet& packet, std::vector<Output>& out, Clock::time_point now)
{
    (void)now;
    const Bytes& d = packet.data;
    if (d.empty()) {
        Problem("empty packet to the module");
        return;
    }
    // The first data byte is the command; commands not handled in this switch fall through to the
    // raw-command check.
    switch (d[0]) {
    case kCmdHeartbeat:
        if (d.size() != 2) {
            Problem("heartbeat answer of " + std::to_string(d.size()) + " bytes");
            return;
        }
        // An answer whose second byte is 2 to an outstanding heartbeat counts as good and resets
        // the miss streak; any other answer counts as bad. Either way nothing is outstanding
        // afterwards.
        if (heartbeatOutstanding_ && d[1] == 2) {
            ++stats_.heartbeatAnswers;
            missedInRow_ = 0;
        } else {
            ++stats_.heartbeatBadAnswers;
            Problem("unexpected heartbeat answer: " + Hex(packet.Wire()));
        }
        heartbeatOutstanding_ = false;
        return;
    case kCmdQuery:
        HandleQuery(packet, out);
        return;
    // The packet is sent back unchanged through Reply, so echo replies are subject to the reply
    // faults too.
    case kCmdEcho:
        Reply(out, packet);
        return;
    case kCmdI2c:
        if (bus_.empty()) {
            Problem("I2C transfer to a module without a bus: " + Hex(packet.Wire()));
            return;
        }
        HandleI2c(packet, out);
        return;
    // With the set bit in the second byte the packet is a UEI set (e.g. 95, 0x8A for the data
    // option); otherwise the second byte is a raw upgrade step such as DATA.
    case kCmdUpgrade:
        if (d.size() >= 2 && (d[1] & kSetBit) != 0) {
            HandleUei(packet, out);
        } else {
            HandleUpgrade(packet, out);
        }
        return;
    default:
        break;
    }
    // Listed raw commands that no case above serves get a problem and no reply; every other
    // command byte is taken as a UEI class.
    if (IsRawCommand(d[0])) {
        Problem("command " + std::to_string(d[0]) + " not served: " + Hex(packet.Wire()));
        return;
    }
    HandleUei(packet, out);
}

// A UEI packet is command, specifier, index, then payload.
void VirtualModule::HandleUei(const Packet& packet, std::vector<Output>& out)
{
    const Bytes& d = packet.data;
    if (d.size() < 3) {
        Problem("UEI packet shorter than 3 bytes: " + Hex(packet.Wire()));
        return;
    }
    const uint8_t get = d[1] & kGetBit;
    const uint8_t set = d[1] & kSetBit;
    // A specifier with both bits or neither is logged and left unanswered, since no reply option
    // could be formed.
    if ((get != 0) == (set != 0)) {
        Problem("UEI request neither get nor set: " + Hex(packet.Wire()));
        return;
    }
    const uint8_t option = d[1] & kOptionMask;
    const uint8_t index = d[2] & kIndexMask;
    // A get reply echoes the option; a set reply adds both top bits.
    const uint8_t replyOption = get ? option : static_cast<uint8_t>(option | kSetReply);
    // Error replies take the form command, reply option, index with kErrorBit, code.
    auto error = [&](uint8_t code) {
        Reply(out, Packet{state_.address, {d[0], replyOption, static_cast<uint8_t>(index | kErrorBit), code}});
    };
    if (d[0] == kCmdSystem) {
        if (index != 0) {
            error(kErrIndexRange);
            return;
        }
        HandleSystem(packet, out);
        return;
    }
    // Only index 0 is served for firmware data sent as a byte array.
    if (d[0] == kCmdUpgrade && set && option == kUpgradeDataOption) {
        if (index != 0) {
            error(kErrIndexRange);
            return;
        }
        Bytes complete;
        // False both for a chunk that is not the last and after an error that ByteArrayChunk has
        // already answered.
        if (!ByteArrayChunk(packet, out, complete)) {
            return;
        }
        ++stats_.dataPackets;
        // The unplug fault counts raw DATA and UEI data packets together; the packet whose count
        // equals unplugAfter is neither taken nor answered, and an Unplug output goes out in its
        // place.
        if (faults_.unplugAfter && stats_.dataPackets == faults_.unplugAfter) {
            log_->Event(PresentedSerialLocked(), "pulled out");
            out.push_back(Output{Output::Kind::Unplug, {}, {}, Millis(0)});
            return;
        }
        // AcceptData refuses when the loader's write block would overflow.
        if (!AcceptData(complete)) {
            error(kErrOverrun);
            return;
        }
        Reply(out, Packet{state_.address, {d[0], replyOption, index}});
        return;
    }
    // Any class other than system, and any upgrade option other than a set of the data option, is
    // answered as an invalid entity.
    error(kErrInvalidEntity);
}

// Assembles a byte array from chunks of command, specifier, index, data, sequence byte. E.g. a
// chunk ending 0x80 (sequence 0, more) and one ending 0x01 (sequence 1, last) give their data
// joined. True only on the last chunk, with the bytes moved into complete; every error drops the
// partial array and replies.
bool VirtualModule::ByteArrayChunk(const Packet& packet, std::vector<Output>& out, Bytes& complete)
{
    const Bytes& d = packet.data;
    const uint8_t option = d[1] & kOptionMask;
    const uint8_t index = d[2] & kIndexMask;
    auto error = [&](uint8_t code) {
        array_ = ByteArray{};
        Reply(out, Packet{state_.address, {d[0], static_cast<uint8_t>(option | kSetReply),
                                           static_cast<uint8_t>(index | kErrorBit), code}});
        return false;
    };
    // A chunk needs the three header bytes and a sequence byte; a four-byte chunk carries no data.
    if (d.size() < 4) {
        return error(kErrShortCommand);
    }
    const uint8_t sequence = d.back() & 0x7F;
    const bool more = (d.back() & kMoreChunks) != 0;
    // A chunk continues the array only when command, option and index all match an active one;
    // otherwise it must start a new array at sequence 0, replacing any old one.
    const bool same = array_.active && array_.command == d[0] && array_.option == option && array_.index == index;
    if (!same) {
        if (sequence != 0) {
            Problem("byte-array chunk " + std::to_string(sequence) + " without its start");
            return error(kErrPacket);
        }
        array_ = ByteArray{d[0], option, index, 0, {}, true};
    }
    // Sequences must follow on with no gaps or repeats, wrapping from 127 to 0.
    if (sequence != array_.expected) {
        Problem("byte-array chunk " + std::to_string(sequence) + " where " + std::to_string(array_.expected) +
                " was due");
        return error(kErrPacket);
    }
    // The payload is the packet less its three header bytes and the sequence byte, checked before
    // it is appended.
    if (array_.bytes.size() + d.size() - 4 > kMaxArray) {
        return error(kErrOverrun);
    }
    array_.bytes.insert(array_.bytes.end(), d.begin() + 3, d.end() - 1);
    array_.expected = static_cast<uint8_t>((array_.expected + 1) & 0x7F);
    if (more) {
        return false;
    }
    // The swap hands the bytes out without a copy; the array is then cleared for the next one.
    complete.swap(array_.bytes);
    array_ = ByteArray{};
    return true;
}

// Reached only for index 0. Replies are command 3, option, index 0, then the value.
void VirtualModule::HandleSystem(const Packet& packet, std::vector<Output>& out)
{
    const Bytes& d = packet.data;
    const bool get = (d[1] & kGetBit) != 0;
    const uint8_t option = d[1] & kOptionMask;
    const uint8_t a = state_.address;
    auto value8 = [&](uint8_t v) { Reply(out, Packet{a, {kCmdSystem, option, 0, v}}); };
    // 32-bit values go out big-endian after the three header bytes.
    auto value32 = [&](uint32_t v) {
        Packet p{a, {kCmdSystem, option, 0}};
        PutBe32(p.data, v);
        Reply(out, std::move(p));
    };
    // A set is acknowledged with the set-reply option and no value.
    auto done = [&]() { Reply(out, Packet{a, {kCmdSystem, static_cast<uint8_t>(option | kSetReply), 0}}); };
    auto error = [&](uint8_t code) {
        const uint8_t replyOption = get ? option : static_cast<uint8_t>(option | kSetReply);
        Reply(out, Packet{a, {kCmdSystem, replyOption, kErrorBit, code}});
    };
    // Sets of one byte carry exactly that byte.
    auto setByte = [&](uint8_t& target) {
        // A one-byte set must be exactly four bytes long: a shorter one is a short command, a
        // longer one a size error.
        if (d.size() != 4) {
            error(d.size() < 4 ? kErrShortCommand : kErrSize);
            return false;
        }
        target = d[3];
        return true;
    };
    if (get) {
        switch (option) {
        case kSysModule: value8(state_.address); return;
        case kSysRouter: value8(state_.router); return;
        case kSysHeartbeat:
            // The interval is reported in tenths of a second, capped at 255: 2500 ms gives 25, and
            // 30000 ms gives 255.
            value8(static_cast<uint8_t>(std::min<long long>(255, heartbeatInterval_.count() / kHeartbeatUnitMs)));
            return;
        case kSysLed: value8(0); return;
        case kSysVersion: value32(state_.version); return;
        case kSysModel:
            // The other identity reports a model other than the stored one: model 4 reads as 5,
            // any other model as 4.
            value8(otherIdentityActive_ ? static_cast<uint8_t>(state_.model == 4 ? 5 : 4) : state_.model);
            return;
        case kSysSerial: value32(PresentedSerialLocked()); return;
        case kSysRouterSetting: value8(state_.router); return;
        case kSysUptime:
            // Milliseconds since construction, cut to 32 bits.
            value32(static_cast<uint32_t>(
                std::chrono::duration_cast<Millis>(Clock::now() - started_).count()));
            return;
        case kSysBuild: value32(state_.build); return;
        case kSysFeatures: value32(state_.protocolFeatures); return;
        case kSysIdentifier: {
            // The subindex follows the specifier; j picks word 3 - j.
            const size_t words = state_.fingerprint.size();
            if (!state_.hasFingerprint) {
                error(kErrInvalidOption);
            } else if (d.size() < 4) {
                error(kErrShortCommand);
            } else if (d[3] >= words) {
                error(kErrSize);
            } else {
                // Words are handed out from the end: with four words, subindex 0 gives
                // fingerprint[3] and subindex 3 gives fingerprint[0].
                value32(state_.fingerprint[words - 1 - d[3]]);
            }
            return;
        }
        case kSysName: {
            // The name option exists only from firmware 2.10.4 on, judged by the stored version.
            if (!VersionAtLeast(state_.version, kNameMajor, kNameMinor, kNamePatch)) {
                error(kErrInvalidOption); // older firmware has no name
                return;
            }
            const Bytes name(state_.name.begin(), state_.name.end());
            size_t at = 0;
            uint8_t sequence = 0;
            // A do-while, so an empty name still sends one chunk with no data and sequence 0. A
            // 30-byte name goes as 24 bytes ending 0x80, then 6 bytes ending 0x01.
            do {
                const size_t n = std::min(kChunk, name.size() - at);
                Packet chunk{a, {kCmdSystem, option, 0}};
                chunk.data.insert(chunk.data.end(), name.begin() + at, name.begin() + at + n);
                at += n;
                chunk.data.push_back(static_cast<uint8_t>((at < name.size() ? kMoreChunks : 0) | (sequence & 0x7F)));
                ++sequence;
                Reply(out, std::move(chunk));
            } while (at < name.size());
            return;
        }
        default: error(kErrInvalidOption); return;
        }
    }
    // Everything below handles sets.
    switch (option) {
    case kSysRouter:
        // The router address is persisted at once; heartbeat, LED and route-to-me sets are not.
        if (setByte(state_.router)) {
            SaveLocked();
            done();
        }
        return;
    case kSysHeartbeat: {
        uint8_t tenths = 0;
        if (setByte(tenths)) {
            // Tenths back to milliseconds: 25 gives 2500 ms, and 0 turns heartbeats off.
            heartbeatInterval_ = Millis(tenths * kHeartbeatUnitMs);
            done();
        }
        return;
    }
    case kSysLed: {
        uint8_t led = 0;
        // The LED value is checked for size, then discarded.
        if (setByte(led)) {
            done();
        }
        return;
    }
    case kSysRouteToMe: {
        uint8_t on = 0;
        if (setByte(on)) {
            // Stays on until the next Restart, which clears it.
            routeToMe_ = on != 0;
            done();
        }
        return;
    }
    case kSysSave:
        SaveLocked();
        done();
        return;
    // The acknowledgement is queued before the Restart output, so the host gets it ahead of the
    // drop.
    case kSysReset:
        done();
        Restart(out);
        return;
    // The name arrives as a byte array, so its length is checked only once all chunks are in.
    case kSysName: {
        Bytes complete;
        if (!ByteArrayChunk(packet, out, complete)) {
            return;
        }
        if (complete.size() > kMaxName) {
            error(kErrSize);
            return;
        }
        state_.name.assign(complete.begin(), complete.end());
        SaveLocked();
        done();
        return;
    }
    default:
        error(kErrInvalidOption);
        return;
    }
}

// In the loader, data waits in pending_ for WRITE; in firmware, it is written at once into the
// loader image at cursor_. Either way the bytes are added to sum_ for SUM. A refusal leaves sum_
// and the buffers as they were.
bool VirtualModule::AcceptData(const Bytes& bytes)
{
    // E.g. with a write block of 256 and 250 bytes pending, 10 more are refused.
    if (state_.running == Running::Loader && pending_.size() + bytes.size() > state_.writeBlockSize) {
        // The loader buffers one write block; more before WRITE does not fit.
        Problem("data beyond the write block of " + std::to_string(state_.writeBlockSize) + " bytes");
        return false;
    }
    for (uint8_t b : bytes) {
        sum_ += b;
    }
    if (state_.running == Running::Loader) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    } else {
        // The running firmware takes the loader straight into its memory.
        state_.loader.Write(cursor_, bytes);
        cursor_ += static_cast<uint32_t>(bytes.size());
    }
    return true;
}

// Raw upgrade packets are 95, step, then the step's bytes.
void VirtualModule::HandleUpgrade(const Packet& packet, std::vector<Output>& out)
{
    const Bytes& d = packet.data;
    const uint8_t a = state_.address;
    if (d.size() < 2) {
        Problem("upgrade command without a step: " + Hex(packet.Wire()));
        return;
    }
    auto status = [&](uint8_t code, const Bytes& tail = {}) {
        Packet p{a, {kCmdUpgrade, kStatus, code}};
        p.data.insert(p.data.end(), tail.begin(), tail.end());
        Reply(out, std::move(p));
    };
    switch (d[1]) {
    // INIT starts a fresh transfer: cursor, buffer and sum go back to zero, and the reply carries
    // the load base big-endian.
    case kInit: {
        cursor_ = 0;
        pending_.clear();
        sum_ = 0;
        Packet p{a, {kCmdUpgrade, kInit}};
        PutBe32(p.data, state_.loadBase);
        Reply(out, std::move(p));
        return;
    }
    case kData: {
        if (d.size() < 3) {
            Problem("DATA without bytes");
            Reply(out, Packet{a, {kCmdUpgrade, kData, 0}});
            return;
        }
        // n counts the data after the step byte; the reply echoes it when taken and 0 when
        // refused.
        const size_t n = d.size() - 2;
        ++stats_.dataPackets;
        if (faults_.unplugAfter && stats_.dataPackets == faults_.unplugAfter) {
            log_->Event(PresentedSerialLocked(), "pulled out");
            out.push_back(Output{Output::Kind::Unplug, {}, {}, Millis(0)});
            return;
        }
        // Repeat::Always miscounts every DATA packet; Repeat::Once only the first since the faults
        // were last set.
        const bool miscount = faults_.dataCount == Repeat::Always ||
                              (faults_.dataCount == Repeat::Once && !dataCountUsed_);
        if (miscount) {
            // Refused: a count other than the one sent means nothing was taken.
            dataCountUsed_ = true;
            Reply(out, Packet{a, {kCmdUpgrade, kData, static_cast<uint8_t>(n - 1)}});
            return;
        }
        const bool taken = AcceptData(Bytes(d.begin() + 2, d.end()));
        Reply(out, Packet{a, {kCmdUpgrade, kData, static_cast<uint8_t>(taken ? n : 0)}});
        return;
    }
    case kLoad:
        // Without a loader image the LOAD is only logged and still carried out.
        if (state_.loader.Empty()) {
            Problem("LOAD without a loader image");
        }
        if (faults_.noLoadReply) {
            log_->Event(PresentedSerialLocked(), "LOAD reply held over the restart");
        } else {
            Reply(out, Packet{a, {kCmdUpgrade, kLoad}});
        }
        // The order matters: Restart clears loadReplyHeld_, so the hold is set only after it, and
        // the identity faults start with the restarted loader. The save records that the loader is
        // running.
        state_.running = Running::Loader;
        Restart(out);
        loadReplyHeld_ = faults_.noLoadReply;
        defaultSerialActive_ = faults_.defaultSerial;
        awayForGood_ = faults_.stayAway;
        otherIdentityActive_ = faults_.otherIdentity;
        SaveLocked();
        return;
    case kPrepare: {
        if (d.size() != 7) {
            Problem("PREPARE of " + std::to_string(d.size()) + " bytes");
            status(kErrShortCommand, {0, 0});
            return;
        }
        // PREPARE is 95, 3, a byte not read here, and a big-endian address that becomes the
        // cursor. The status reply carries the prepareStatus fault code, then the write block size
        // big-endian.
        cursor_ = Be32(d, 3);
        pending_.clear();
        sum_ = 0;
        const uint16_t block = state_.writeBlockSize;
        status(faults_.prepareStatus, {static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)});
        return;
    }
    case kSum: {
        // The sum is reported and reset; badSum reports one more than the true sum.
        const uint32_t sum = faults_.badSum ? sum_ + 1 : sum_;
        sum_ = 0;
        Bytes tail;
        PutBe32(tail, sum);
        status(0, tail);
        return;
    }
    case kWrite: {
        if (d.size() != 4) {
            Problem("WRITE of " + std::to_string(d.size()) + " bytes");
            status(kErrShortCommand);
            return;
        }
        // The length is big-endian in bytes 2 and 3.
        const size_t length = (size_t(d[2]) << 8) | d[3];
        // A writeStatus fault answers before any check, and nothing is written.
        if (faults_.writeStatus) {
            status(faults_.writeStatus);
            return;
        }
        if (state_.running != Running::Loader) {
            status(kErrMode);
            return;
        }
        // The length must match exactly what was buffered since PREPARE or the last WRITE.
        if (length != pending_.size()) {
            Problem("WRITE of " + std::to_string(length) + " bytes with " + std::to_string(pending_.size()) +
                    " received");
            status(kErrSize);
            return;
        }
        // The cursor advances past each block, so consecutive WRITEs after one PREPARE land back
        // to back in flash.
        state_.flash.Write(cursor_, pending_);
        cursor_ += static_cast<uint32_t>(length);
        pending_.clear();
        sum_ = 0;
        wroteFirmware_ = true;
        status(0);
        return;
    }
    case kReboot: {
        // Counts as an upgrade only in the loader after a successful WRITE since the last restart;
        // the build takes nextBuild when set, else goes up by one, and the version changes only
        // when nextVersion is set.
        const bool upgraded = state_.running == Running::Loader && wroteFirmware_;
        if (upgraded) {
            state_.build = state_.nextBuild ? state_.nextBuild : state_.build + 1;
            if (state_.nextVersion) {
                state_.version = state_.nextVersion;
            }
            state_.nextBuild = 0;
            state_.nextVersion = 0;
        }
        state_.running = Running::Firmware;
        // Any default-serial or other-identity fault ends at reboot.
        defaultSerialActive_ = false;
        otherIdentityActive_ = false;
        // Under noLinkDrop no Restart output goes out, so route-to-me, buffers and sum survive;
        // only wroteFirmware_ is cleared.
        if (faults_.noLinkDrop) {
            ++stats_.restarts;
            log_->Event(PresentedSerialLocked(), "restarted in place, link kept");
            wroteFirmware_ = false;
            SaveLocked();
            return;
        }
        Restart(out);
        SaveLocked();
        return;
    }
    default:
        Problem("unknown upgrade step " + std::to_string(d[1]));
        return;
    }
}

// Answers from fixed tables; flags with neither bit set accept an option that can be got or set.
// Only index 0 of the system class and a set of the upgrade data option count.
bool VirtualModule::HasUei(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const
{
    if (command == kCmdUpgrade) {
        return option == kUpgradeDataOption && index == 0 && (flags & kSetBit) != 0;
    }
    if (command != kCmdSystem || index != 0) {
        return false;
    }
    static const uint8_t gets[] = {kSysModule, kSysRouter, kSysHeartbeat, kSysLed, kSysVersion, kSysModel,
                                   kSysSerial, kSysRouterSetting, kSysUptime, kSysName, kSysBuild, kSysFeatures};
    static const uint8_t sets[] = {kSysRouter, kSysHeartbeat, kSysLed, kSysSave, kSysReset, kSysRouteToMe, kSysName};
    const bool wantGet = (flags & kGetBit) != 0;
    const bool wantSet = (flags & kSetBit) != 0;
    const bool canGet = std::find(std::begin(gets), std::end(gets), option) != std::end(gets);
    const bool canSet = std::find(std::begin(sets), std::end(sets), option) != std::end(sets);
    if (wantGet) return canGet;
    if (wantSet) return canSet;
    return canGet || canSet;
}

void VirtualModule::HandleQuery(const Packet& packet, std::vector<Output>& out)
{
    const Bytes& d = packet.data;
    const uint8_t a = state_.address;
    // Each query is told apart by its exact length and its second byte; any other shape is logged
    // and left unanswered.
    if (d.size() == 2 && d[1] == kQueryBuild) {
        Packet p{a, {kCmdQuery, kQueryBuild}};
        PutBe32(p.data, state_.build);
        Reply(out, std::move(p));
        return;
    }
    if (d.size() == 6 && d[1] == kQueryHasUei) {
        // Replies 0 when served and kErrNotFound when not, echoing command, option and index.
        const uint8_t code = HasUei(d[2], d[3], d[4], d[5]) ? 0 : kErrNotFound;
        Reply(out, Packet{a, {kCmdQuery, kQueryHasUei, d[2], d[3], d[4], code}});
        return;
    }
    if (d.size() == 3 && d[1] == kQueryClassCount) {
        // The I2C class counts only when this module has a bus.
        const bool has = d[2] == kCmdSystem || d[2] == kCmdUpgrade || (d[2] == kCmdI2c && !bus_.empty());
        Reply(out, Packet{a, {kCmdQuery, kQueryClassCount, d[2], static_cast<uint8_t>(has ? 1 : 0)}});
        return;
    }
    // Subclass and group queries are always answered with 0.
    if (d.size() == 4 && (d[1] == kQuerySubclassCount || d[1] == kQueryGroup)) {
        Reply(out, Packet{a, {kCmdQuery, d[1], d[2], d[3], 0}});
        return;
    }
    Problem("unknown module query: " + Hex(packet.Wire()));
}

void VirtualModule::HandleI2c(const Packet& packet, std::vector<Output>& out)
{
    const Bytes& d = packet.data;
    const uint8_t a = state_.address;
    // A pull-up request is four bytes with 1 in the third; it is acknowledged with a trailing 0.
    if (d.size() == 4 && d[2] == kI2cPullup) {
        Reply(out, Packet{a, {kCmdI2c, d[1], kI2cPullup, d[3], 0}});
        return;
    }
    if (d.size() < 5) {
        Problem("I2C transfer shorter than 5 bytes: " + Hex(packet.Wire()));
        return;
    }
    const uint8_t index = d[1];
    const uint8_t target = d[2];
    // The low bit of the target selects a read; the rest is the bus address looked up among the
    // bus modules.
    const bool read = (target & 1) != 0;
    const uint8_t busAddress = static_cast<uint8_t>(target & ~1);
    uint8_t fail = 0;
    if (index != 0) {
        fail = kErrorBit | kErrIndexRange;
    } else if (bus_.find(busAddress) == bus_.end() && !(faults_.ackEveryProbe && !read)) {
        fail = kErrorBit | kErrNotFound; // nobody acknowledged the address
    } else if (!read && d.size() != size_t(5) + d[3]) {
        fail = kErrorBit | kErrSize;
    }
    if (!read) {
        Reply(out, Packet{a, {kCmdI2c, index, target, 0, fail}});
        return;
    }
    // A read returns min(d[3], 23) zero bytes, so asking for 30 gives 23; a failed read gives
    // none.
    const uint8_t count = fail ? 0 : static_cast<uint8_t>(std::min<size_t>(d[3], kMaxI2cRead));
    Packet p{a, {kCmdI2c, index, target, count, fail}};
    p.data.insert(p.data.end(), count, 0);
    Reply(out, std::move(p));
}

// Clears everything tied to the running program: route-to-me, held reply, written-firmware mark,
// buffered data, sum and partial array. The Restart output, delayed by slowMs plus
// kRestartLatency, is what the transport acts on.
void VirtualModule::Restart(std::vector<Output>& out)
{
    ++stats_.restarts;
    routeToMe_ = false;
    loadReplyHeld_ = false;
    wroteFirmware_ = false;
    pending_.clear();
    sum_ = 0;
    array_ = ByteArray{};
    log_->Event(PresentedSerialLocked(), "restarting");
    out.push_back(Output{Output::Kind::Restart, {}, {}, Millis(faults_.slowMs) + kRestartLatency});
}

std::vector<Output> VirtualModule::Tick(Clock::time_point now)
{
    std::vector<Output> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Settled needs a sync answered or the host seen, and kSyncSettle since the last sync or
    // Connected.
    const bool settled = syncAnswered_ || hostSeen_ ? now - lastSync_ >= kSyncSettle : false;
    // A held LOAD reply goes out once, kHeldReplyAfterSync after a sync was answered on the new
    // link.
    if (loadReplyHeld_ && syncAnswered_ && now - lastSync_ >= kHeldReplyAfterSync) {
        loadReplyHeld_ = false;
        Reply(out, Packet{state_.address, {kCmdUpgrade, kLoad}});
    }
    // With an interval of 1000 ms, a beat goes out each second once settled; a beat still
    // outstanding at the next one counts as missed.
    if (heartbeatInterval_.count() > 0 && hostSeen_ && settled && now >= nextHeartbeat_) {
        if (heartbeatOutstanding_) {
            ++stats_.heartbeatsMissed;
            Problem("heartbeat not answered");
            // On the third miss in a row heartbeats stop, and nothing more is sent until the host
            // speaks again and sets hostSeen_.
            if (++missedInRow_ >= kMissedUntilGone) {
                hostSeen_ = false;
                heartbeatOutstanding_ = false;
                log_->Event(PresentedSerialLocked(), "host silent: heartbeats paused");
                return out;
            }
        }
        heartbeatOutstanding_ = true;
        ++stats_.heartbeatsSent;
        nextHeartbeat_ = now + heartbeatInterval_;
        Packet beat{state_.address, {kCmdHeartbeat, 0}};
        log_->ToHost(PresentedSerialLocked(), beat);
        // Heartbeats skip Reply, so the reply faults never touch them.
        out.push_back(Output{Output::Kind::Packet, beat, {}, Millis(0)});
    }
    return out;
}

// The earliest time Tick may have work; time_point::max() when nothing is pending. A heartbeat is
// never scheduled before the settle time after the last sync.
Clock::time_point VirtualModule::NextTick() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point next = Clock::time_point::max();
    if (loadReplyHeld_ && syncAnswered_) {
        next = std::min(next, lastSync_ + kHeldReplyAfterSync);
    }
    if (heartbeatInterval_.count() > 0 && hostSeen_) {
        next = std::min(next, std::max(nextHeartbeat_, lastSync_ + kSyncSettle));
    }
    return next;
}

} // namespace vmodule
