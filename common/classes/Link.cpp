// Link: connection set-up from a linkSpec, UEI requests and their reply
// filters, raw command packets and the packet log file.
#include "ferrovane/Link.h"
#include "ferrovane/aLogger.h"
#include "ferrovane/aThread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferrovane/aDiscovery.h"
#include "ferrovane/aFile.h"
#include "ThreadAnnotations.h"

namespace Halcyrix::Ferrovane {
namespace {

// The packet-log writer waits this long for an entry at a time: how long
// stopping the writer can take.
constexpr uint32_t kLogWaitMs = 50;
constexpr size_t kLogEntryMax = aPACKETLOG_MAX_ENTRY; // every entry fits: none can stall the writer
// Packet-log directions: sent packets print as '>' and notes print as raw characters. Any other
// direction prints as '<' with hex bytes.
constexpr uint8_t kDirectionSent = 1;
constexpr uint8_t kDirectionNote = 3;
// A UEI request: command, option and specifier bytes, then at most a 32-bit value.
constexpr uint8_t kUEIHeaderSize = 3;
constexpr uint8_t kUEIMaxValueSize = 4;

// Link creation is serialised process-wide.
fv::Mutex& creationLock()
{
    // Because the mutex is a function-local static, it is built on first use, whatever the order
    // of static initialisation.
    static fv::Mutex lock;
    return lock;
}

// Module addresses must be nonzero and even: 2 passes, while 0 and 3 fail. The send and receive
// calls below check this first.
bool validModule(uint8_t address)
{
    return address != 0 && (address & 1) == 0;
}

// This relies on the client kinds being numbered contiguously from CLIENT to CLIENT_SERIAL.
bool isClientType(uint32_t type)
{
    return type >= CLIENT && type <= CLIENT_SERIAL;
}

// One turn of the packet-log writer (an aLogger): the next log entry into
// the file, waiting a bounded time for one to be added.
void writePacketLogEntry(FILE* file, int id)
{
    uint8_t direction = 0;
    // length goes in as the buffer size and comes back as the size of the entry taken.
    size_t length = kLogEntryMax;
    uint8_t bytes[kLogEntryMax];
    const aErr err = aLink_PacketDebug_Await(static_cast<aLinkRef>(id), &direction, &length, bytes, kLogWaitMs);
    if (err == aErrNotReady || err == aErrParam) {
        // The log or the link is gone under the writer (its Link stops the
        // writer before either goes): nothing can come, so pace the turns
        // until the writer is stopped.
        aTime_MSSleep(kLogWaitMs);
        return;
    }
    // Any other failure ends this turn without writing anything; the writer simply calls again.
    if (err != aErrNone) {
        return;
    }
    // Each line holds the byte count, the direction mark, the bytes and then CRLF. For example, a
    // sent packet 0x10 0xAB prints as "2 > 0x10 0xAB ".
    fprintf(file, "%d %s ", static_cast<int>(length), direction == kDirectionSent ? ">" : "<");
    for (size_t i = 0; i < length; i++) {
        if (direction == kDirectionNote) {
            fputc(bytes[i], file);
        } else {
            fprintf(file, "0x%X ", bytes[i]);
        }
    }
    fputs("\r\n", file);
}

// This deleter lets unique_ptr release a logger through aLogger_Destroy, which takes the pointer's
// address.
struct LoggerFree {
    void operator()(aLogger* logger) const { aLogger_Destroy(&logger); }
};

// Search state for enumeration: the wanted model (0 takes any) and a copy of the first match,
// which the caller then owns and destroys.
struct FirstOfModel {
    uint8_t model;
    linkSpec* found;
};

// Returns true to keep enumerating. For the first spec it accepts, it stores a copy, sets *found
// and returns false to stop.
bool takeFirstOfModel(const linkSpec* spec, bool* found, void* reference)
{
    auto* search = static_cast<FirstOfModel*>(reference);
    if (search->model != 0 && spec->model != search->model) {
        return true;
    }
    search->found = aLinkSpec_Copy(*spec);
    *found = true;
    return false;
}

struct RawMatch {
    uint8_t address;
    const uint8_t* match;
    uint8_t length;
};

// Accepts a packet from the address whose data starts with the match bytes. A match length of 0
// accepts any packet from that address.
bool rawFilter(const aPacket* packet, void* reference)
{
    const auto* m = static_cast<const RawMatch*>(reference);
    return packet->address == m->address && packet->dataSize >= m->length &&
           (m->length == 0 || memcmp(packet->data, m->match, m->length) == 0);
}

bool isSyncAnswer(const aPacket* packet, void*)
{
    // A sync answer is recognised only by having no data. getModuleAddress takes the module's
    // address from it.
    return packet->dataSize == 0;
}

// The common part of both filters: is this packet the reply for record?
bool isReplyFor(const aPacket* packet, const uei* record)
{
    // The index is compared after masking with aUEI_INDEX_MASK, so the request flag that
    // requestFor adds does not matter. Packets carrying the stream flag are never taken as
    // replies.
    return packet->address == record->module && packet->dataSize >= 3 && packet->data[0] == record->command &&
           packet->data[1] == record->option && (packet->data[2] & aUEI_INDEX_MASK) == record->specifier &&
           (packet->data[2] & aUEI_SPECIFIER_STREAM) == 0;
}

// An error reply carries the module's code in data byte 3; without it (or
// with code 0, which would read as success) the reply is malformed.
void recordError(const aPacket* packet, uei* record)
{
    // The reply's full specifier byte, flags included, replaces the masked index in the record.
    record->specifier = packet->data[2];
    record->error = packet->dataSize >= 4 && packet->data[3] != aErrNone ? static_cast<aErr>(packet->data[3])
                                                                           : aErrPacket;
}

// The chunks of a byte array go to the link in batches (on a pooled link, one
// stream write per batch) rather than one call each.
class ChunkBatch {
public:
    explicit ChunkBatch(aLinkRef id) : id_(id) {}

    // Callback for aUEI_ChunkBytes. It copies each chunk it is given and flushes as soon as kBatch
    // are held. A failed copy returns aErrMemory, which sendUEI reports as aErrResource.
    static aErr keep(const aPacket* chunk, void* reference)
    {
        auto* batch = static_cast<ChunkBatch*>(reference);
        aPacket_ptr copy(aPacket_Copy(chunk));
        if (!copy) {
            return aErrMemory;
        }
        batch->chunks_.push_back(std::move(copy));
        return batch->chunks_.size() < kBatch ? aErrNone : batch->flush();
    }

    // Hands every held chunk to the link in one call and empties the batch even when that call
    // fails. An empty batch still makes the call.
    aErr flush()
    {
        std::vector<const aPacket*> packets;
        packets.reserve(chunks_.size());
        for (const aPacket_ptr& chunk : chunks_) {
            packets.push_back(chunk.get());
        }
        const aErr err = aLink_PutPackets(id_, packets.data(), packets.size());
        chunks_.clear();
        return err;
    }

private:
    static constexpr size_t kBatch = aLINK_POOL_BUFFER / aPACKET_MAX_WIRE; // one pooled write's worth
    aLinkRef id_;
    std::vector<aPacket_ptr> chunks_;
};

// Appends a value of kind type, big-endian, at data[size]; false for a kind
// that is not a single value (byte arrays travel in chunks).
bool appendValue(uint8_t* data, uint8_t& size, uint8_t type, uint32_t value)
{
    // data needs room for four bytes past size. The callers size their buffers with
    // kUEIMaxValueSize.
    switch (type) {
    case ueiTypeNone:
        return true;
    case ueiTypeByte:
        // A byte keeps only the low 8 bits, so 0x1FF is sent as 0xFF.
        data[size++] = static_cast<uint8_t>(value);
        return true;
    case ueiTypeShort:
        aUEI_StoreShort(data + size, static_cast<uint16_t>(value));
        // For example, 0x1234 is stored as 0x12 then 0x34.
        size += 2;
        return true;
    case ueiTypeInt:
        aUEI_StoreInt(data + size, value);
        size += 4;
        return true;
    default:
        return false;
    }
}

} // namespace

// Link's state: the library handle (0 while no link is created), the relay config, the target
// spec, the name, the packet-log writer and a cache of stream values.
struct Link::impl {
    aLinkRef id = 0;
    aRelayConfig config = aRelayConfig_Default();
    std::unique_ptr<linkSpec> spec;
    std::string name;
    std::unique_ptr<aLogger, LoggerFree> logger;
    fv::Mutex cacheLock;
    struct CacheEntry {
        uint32_t value = 0;
        // fresh marks a value that getStreamValue has not yet returned. Reading it clears the
        // flag.
        bool fresh = false;
    };
    // Each key packs subindex, module, command, option and index, as built in getStreamValue.
    std::map<uint64_t, CacheEntry> cache FV_GUARDED_BY(cacheLock);
};

Link::Link(const char* name) : m_(std::make_unique<impl>())
{
    // A null name becomes empty, and a longer one is cut to LINK_NAME_MAX characters.
    m_->name = name != nullptr ? std::string(name).substr(0, LINK_NAME_MAX) : std::string();
}

Link::Link(const linkSpec& spec, const char* name) : Link(name)
{
    m_->spec = std::make_unique<linkSpec>(spec);
}

Link::~Link()
{
    // The logger goes first because its writer waits on this link's id. The link itself is
    // destroyed only if it was created.
    m_->logger.reset();
    if (m_->id != 0) {
        aLink_Destroy(&m_->id);
    }
}

aErr Link::getConfig(aRelayConfig* config) const
{
    if (config == nullptr) {
        return aErrParam;
    }
    *config = m_->config;
    return aErrNone;
}

aErr Link::setConfig(const aRelayConfig& config)
{
    // The config can change only while the link is not running; a created link that never reached
    // running still accepts it.
    if (isConnected()) {
        return aErrMode;
    }
    m_->config = config;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec)
{
    // Refused while running. A new spec takes effect at the next connect.
    if (isConnected()) {
        return aErrBusy;
    }
    m_->spec = std::make_unique<linkSpec>(spec);
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const
{
    if (spec == nullptr) {
        return aErrParam;
    }
    if (!m_->spec) {
        return aErrNotFound;
    }
    *spec = *m_->spec;
    return aErrNone;
}

const char* Link::getName() const
{
    return m_->name.c_str();
}

aLinkRef Link::linkId() const
{
    return m_->id;
}

aErr Link::connect()
{
    // Refused whenever a handle exists, even one that is not running. disconnect must come first.
    if (m_->id != 0) {
        return aErrConnection;
    }
    return connectWith(0);
}

// Creates the library link for the spec's kind under the creation lock. With relay enabled, direct
// kinds are then wrapped in a server. Finally it waits up to LINK_CONNECT_TIMEOUT_MS for the link
// to run.
aErr Link::connectWith(aLinkRef reference)
{
    if (!m_->spec) {
        return aErrConfiguration;
    }
    const linkSpec& spec = *m_->spec;
    aLinkRef id = 0;
    {
        fv::MutexLock guard(creationLock());
        switch (spec.type) {
        case USB:
            id = aLink_CreateUSB(spec.serialNumber);
            break;
        case TCPIP:
            id = aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort));
            break;
        case SERIAL: {
            char port[LINKSPEC_PORTNAME_SIZE + 1] = {};
            // portName may fill all LINKSPEC_PORTNAME_SIZE bytes without a terminator, so it is
            // copied into a zeroed buffer one byte longer.
            memcpy(port, spec.t.serial.portName, LINKSPEC_PORTNAME_SIZE);
            id = aLink_CreateSerial(spec.serialNumber, port, spec.t.serial.baudRate);
            break;
        }
        case CLIENT:
        case CLIENT_USB:
        case CLIENT_TCPIP:
        case CLIENT_SERIAL:
            // Client kinds need the relay config enabled. reference lets a client reuse an
            // existing link.
            if (!m_->config.enabled) {
                return aErrConfiguration;
            }
            id = aLink_CreateClient(spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort), reference);
            break;
        default:
            return aErrMode;
        }
        // For direct kinds with relay enabled, the server handle replaces the link, and the port
        // and interface it reports are written back into config. If the server cannot be created,
        // the direct link is destroyed.
        if (id != 0 && !isClientType(spec.type) && m_->config.enabled) {
            uint16_t port = m_->config.port;
            uint32_t networkInterface = m_->config.networkInterface;
            const aLinkRef client = aLink_CreateServer(id, &port, &networkInterface, m_->config.localOnly != 0);
            if (client == 0) {
                aLink_Destroy(&id);
            } else {
                m_->config.port = port;
                m_->config.networkInterface = networkInterface;
                id = client;
            }
        }
    }
    // The handle is kept even if the wait below fails, so connect then reports aErrConnection
    // until disconnect.
    m_->id = id;
    if (id == 0) {
        return aErrConnection;
    }
    // Wait for the link to come up: each status change wakes the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINK_CONNECT_TIMEOUT_MS);
    for (;;) {
        const int status = aLink_GetStatus(id);
        switch (status) {
        case aLINK_STATUS_STOPPED:
        case aLINK_STATUS_STARTING:
        case aLINK_STATUS_SYNCING: {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is recomputed on each pass, so repeated status changes cannot stretch
            // the total wait.
            if (left.count() <= 0) {
                return aErrConnection;
            }
            aLink_AwaitStatusChange(id, status, static_cast<uint32_t>(left.count()));
            continue;
        }
        case aLINK_STATUS_RUNNING:
            return aErrNone;
        case aLINK_STATUS_STOPPING:
            return aErrBusy;
        case aLINK_STATUS_NO_STREAM:
        case aLINK_STATUS_IO_ERROR:
        case aLINK_STATUS_QUEUE_ERROR:
            return aErrConnection;
        default:
            return aErrDuplicate;
        }
    }
}

// Finds the module by serial number, or, when the serial number is 0, the first module of model (0
// for any), and connects to it. On a not-found, initialisation or connection failure with fallback
// set, it tries the other transport once.
aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    linkSpec* found = nullptr;
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, m_->config.networkInterface);
    } else {
        FirstOfModel search{model, nullptr};
        aDiscovery_EnumerateModules(type, takeFirstOfModel, &search, m_->config.networkInterface);
        found = search.found;
    }
    aErr err;
    if (found == nullptr) {
        err = aErrNotFound;
    } else {
        // A running link keeps its spec, and the handle check below then gives aErrConnection.
        if (!isConnected()) {
            m_->spec = std::make_unique<linkSpec>(*found);
        }
        aLinkSpec_Destroy(&found);
        err = m_->id != 0 ? aErrConnection : connectWith(0);
    }
    const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    if (!retry || !m_->config.fallback) {
        return err;
    }
    if (type == USB || type == TCPIP) {
        const uint8_t keep = m_->config.fallback;
        // For example, a USB miss tries CLIENT with fallback cleared, so that nested call cannot
        // bounce back. The setting is restored afterwards.
        m_->config.fallback = 0; // once
        const aErr again = discoverAndConnect(CLIENT, serialNumber, model);
        m_->config.fallback = keep;
        return again;
    }
    if (isClientType(type)) {
        const uint8_t keep = m_->config.fallback;
        m_->config.fallback = 0;
        const aErr again = discoverAndConnect(USB, serialNumber, model);
        m_->config.fallback = keep;
        return again;
    }
    // Serial and any other kinds have no fallback partner.
    return err;
}

aErr Link::connectThroughLinkModule(Link& other)
{
    if (other.m_->id == 0) {
        return aErrInitialization;
    }
    if (m_->id != 0) {
        return aErrConnection;
    }
    // Client kinds reuse the other link by reference; direct kinds find the
    // same registry entry by their target. Either way: one more use.
    return connectWith(other.m_->id);
}

bool Link::isConnected() const
{
    // Connected means the handle's status is running, not merely that a handle exists.
    return m_->id != 0 && aLink_GetStatus(m_->id) == aLINK_STATUS_RUNNING;
}

int Link::getStatus() const
{
    // Without a handle, the status reads as a queue error.
    return m_->id != 0 ? aLink_GetStatus(m_->id) : aLINK_STATUS_QUEUE_ERROR;
}

aErr Link::disconnect()
{
    if (m_->id == 0) {
        return aErrConnection;
    }
    // The writer is stopped before the link is destroyed, in the same order as the destructor.
    m_->logger.reset();
    return aLink_Destroy(&m_->id);
}

aErr Link::reset()
{
    return m_->id != 0 ? aLink_Reset(m_->id) : aErrConnection;
}

aErr Link::getModuleAddress(uint8_t* address)
{
    if (address == nullptr) {
        return aErrParam;
    }
    if (!isConnected()) {
        return aErrNotReady;
    }
    // Sends a sync request and takes the address of the first packet with no data within the UEI
    // reply time-out. Every failure is reported as aErrNotReady.
    aPacket_ptr sync(aPacket_CreateSyncRequest());
    if (!sync || aLink_PutPacket(m_->id, sync.get()) != aErrNone) {
        return aErrNotReady;
    }
    aPacket_ptr answer(aLink_AwaitFirst(m_->id, isSyncAnswer, nullptr, UEI_REPLY_TIMEOUT_MS));
    if (!answer) {
        return aErrNotReady;
    }
    *address = answer->address;
    return aErrNone;
}

aErr Link::sendUEI(const uei& request)
{
    if (!isConnected()) {
        return aErrConnection;
    }
    if (!validModule(request.module)) {
        return aErrPacket;
    }
    // Byte arrays go out chunked through ChunkBatch. Other kinds go as one packet of header plus
    // value; a short 0x1234, for example, makes a 5-byte packet.
    if (request.type == ueiTypeBytes) {
        ChunkBatch batch(m_->id);
        aErr err = aUEI_ChunkBytes(request.module, request.command, request.option, request.specifier,
                                   request.bytes, request.length, ChunkBatch::keep, &batch);
        if (err == aErrNone) {
            err = batch.flush();
        }
        // Memory failures from chunking or from copying chunks are reported as aErrResource.
        return err == aErrMemory ? aErrResource : err;
    }
    uint8_t data[kUEIHeaderSize + kUEIMaxValueSize] = {request.command, request.option, request.specifier};
    uint8_t size = kUEIHeaderSize;
    if (!appendValue(data, size, request.type, request.value)) {
        return aErrParam;
    }
    aPacket_ptr packet(aPacket_CreateWithData(request.module, size, data));
    if (!packet) {
        return aErrResource;
    }
    return aLink_PutPacket(m_->id, packet.get());
}

aErr Link::sendUEI(const uei& request, uint8_t subindex)
{
    if (!isConnected()) {
        return aErrConnection;
    }
    if (!validModule(request.module)) {
        return aErrPacket;
    }
    // This form has no chunking: appendValue refuses ueiTypeBytes, which yields aErrParam.
    uint8_t data[kUEIHeaderSize + 1 + kUEIMaxValueSize] = {request.command, request.option, request.specifier,
                                                           subindex};
    uint8_t size = kUEIHeaderSize + 1;
    if (!appendValue(data, size, request.type, request.value)) {
        return aErrParam;
    }
    aPacket_ptr packet(aPacket_CreateWithData(request.module, size, data));
    if (!packet) {
        return aErrResource;
    }
    return aLink_PutPacket(m_->id, packet.get());
}

// Accepts the reply for record and decodes its value by data size: 3 means none, 4 a byte, 5 a
// short and 7 an int, read big-endian from bytes 3 to 6.
bool Link::ueiFilter(const aPacket* packet, void* reference)
{
    auto* record = static_cast<uei*>(reference);
    if (!isReplyFor(packet, record)) {
        return false;
    }
    // Error replies are accepted too, so the wait ends with the module's code in record->error.
    if ((packet->data[2] & aUEI_SPECIFIER_ERROR) != 0) {
        recordError(packet, record);
        return true;
    }
    switch (packet->dataSize) {
    case 3:
        record->type = ueiTypeNone;
        break;
    case 4:
        record->type = ueiTypeByte;
        record->value = packet->data[3];
        break;
    case 5:
        record->type = ueiTypeShort;
        record->value = aUEI_RetrieveShort(packet->data + 3);
        break;
    case 7:
        record->type = ueiTypeInt;
        record->value = aUEI_RetrieveInt(packet->data + 3);
        break;
    default:
        record->type = ueiTypeBytes; // no value kind: the caller refuses it
        break;
    }
    return true;
}

// Takes the next chunk in order for a byte-array read. The last data byte holds the sequence
// number and the continue flag, and the payload lies between. For example, a 10-byte packet
// carries 6 payload bytes, bytes 3 to 8.
bool Link::ueiBytesFilter(const aPacket* packet, void* reference)
{
    auto* record = static_cast<uei*>(reference);
    if (!isReplyFor(packet, record)) {
        return false;
    }
    if ((packet->data[2] & aUEI_SPECIFIER_ERROR) != 0) {
        recordError(packet, record);
        return true;
    }
    if (packet->dataSize < 4) {
        record->error = aErrPacket; // no room for its sequence byte
        return true;
    }
    const uint8_t last = packet->data[packet->dataSize - 1];
    if ((last & aUEI_BYTES_SEQUENCE_MASK) != record->sequence) {
        return false; // another chunk's turn: it stays queued
    }
    const size_t n = packet->dataSize - 4u;
    const size_t have = record->received != nullptr ? *record->received : 0;
    // A chunk that would pass record->length ends the read with aErrMemory. With length 8 and 6
    // bytes held, a 3-byte chunk is refused.
    if (record->buffer == nullptr || record->received == nullptr || have + n > record->length) {
        record->error = aErrMemory;
        return true;
    }
    memcpy(record->buffer + have, packet->data + 3, n);
    *record->received = have + n;
    record->continues = (last & aUEI_BYTES_CONTINUE) != 0;
    // The expected sequence wraps within aUEI_BYTES_SEQUENCE_MASK.
    record->sequence = static_cast<uint8_t>((record->sequence + 1) & aUEI_BYTES_SEQUENCE_MASK);
    record->chunks++;
    return true;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply)
{
    return receiveUEI(module, command, option, index, reply, ueiFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      aPacketFifoFilter filter)
{
    if (reply == nullptr || filter == nullptr) {
        return aErrParam;
    }
    if (!isConnected()) {
        return aErrConnection;
    }
    if (!validModule(module)) {
        return aErrPacket;
    }
    // Only the matching fields are overwritten. type, length and the byte-array fields the caller
    // set are kept for the time-out choice and the filter.
    reply->module = module;
    reply->command = command;
    reply->option = option;
    reply->specifier = index & aUEI_INDEX_MASK;
    const uint32_t timeout =
        reply->type == ueiTypeBytes && reply->length > UEI_LONG_BYTES ? UEI_LONG_BYTES_TIMEOUT_MS : UEI_REPLY_TIMEOUT_MS;
    // The filter fills reply as it matches. The returned packet only signals that a match came and
    // is freed here.
    aPacket_ptr packet(aLink_AwaitFirst(m_->id, filter, reply, timeout));
    return packet ? aErrNone : aErrTimeout;
}

size_t Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index)
{
    // Unlike the other calls, this drops packets even when the link is not running, and does not
    // check the address. It returns how many were removed.
    if (m_->id == 0) {
        return 0;
    }
    uei record;
    record.module = module;
    record.command = command;
    record.option = option;
    record.specifier = index & aUEI_INDEX_MASK;
    return aLink_DrainPackets(m_->id, ueiFilter, &record);
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data)
{
    // The command byte is sent first, so data may hold at most LINK_MAX_RAW_DATA bytes.
    if (length > LINK_MAX_RAW_DATA || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    if (!validModule(address)) {
        return aErrPacket;
    }
    if (!isConnected()) {
        return aErrConnection;
    }
    uint8_t bytes[aPACKET_MAX_DATA] = {command};
    if (length > 0) {
        memcpy(bytes + 1, data, length);
    }
    aPacket_ptr packet(aPacket_CreateWithData(address, static_cast<uint8_t>(length + 1), bytes));
    if (!packet) {
        return aErrResource;
    }
    return aLink_PutPacket(m_->id, packet.get());
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer, size_t capacity,
                         uint32_t timeoutMs)
{
    // *length is read as the match length even when match is null, so such callers pass 0 there.
    if (length == nullptr || buffer == nullptr || (match == nullptr && *length > 0)) {
        return aErrParam;
    }
    if (!validModule(address)) {
        return aErrPacket;
    }
    if (!isConnected()) {
        return aErrConnection;
    }
    RawMatch wanted{address, match, *length};
    aPacket_ptr packet(aLink_AwaitFirst(m_->id, rawFilter, &wanted, timeoutMs));
    if (!packet) {
        return aErrTimeout;
    }
    *length = packet->dataSize;
    if (packet->dataSize > capacity) {
        return aErrOverrun;
    }
    memcpy(buffer, packet->data, packet->dataSize);
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value)
{
    if (value == nullptr) {
        return aErrParam;
    }
    // For example, subindex 1, module 2, command 3, option 4 and index 5 give the key
    // 0x0102030405.
    const uint64_t key = (static_cast<uint64_t>(subindex) << 32) | (static_cast<uint64_t>(module) << 24) |
                         (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) | index;
    fv::MutexLock guard(m_->cacheLock);
    auto found = m_->cache.find(key);
    if (found == m_->cache.end()) {
        return aErrNotFound;
    }
    *value = found->second.value;
    // A fresh value is returned once as aErrNone. Later reads of the same entry give
    // aErrStreamStale with the same value.
    if (found->second.fresh) {
        found->second.fresh = false;
        return aErrNone;
    }
    return aErrStreamStale;
}

aErr Link::enablePooledPackets(bool pooled)
{
    return m_->id != 0 ? aLink_EnablePooledPackets(m_->id, pooled) : aErrConnection;
}

// Turns on the library's packet debug, starts one writer to path on first use, then writes a START
// note. Later calls reuse the running writer and ignore path.
aErr Link::enablePacketLog(const char* path)
{
    if (m_->id == 0) {
        return aErrConfiguration;
    }
    if (path == nullptr) {
        return aErrParam;
    }
    aErr err = aLink_PacketDebug_Enable(m_->id);
    if (err != aErrNone) {
        return err;
    }
    if (!m_->logger) {
        std::unique_ptr<aLogger, LoggerFree> logger(
            aLogger_Create(static_cast<int>(m_->id), writePacketLogEntry, path));
        if (!logger) {
            return aErrIO;
        }
        err = aLogger_Enable(logger.get());
        // If enabling fails, the logger is freed on return and m_->logger stays empty.
        if (err != aErrNone) {
            return err;
        }
        m_->logger = std::move(logger);
    }
    static const uint8_t kStart[] = {'S', 'T', 'A', 'R', 'T', 0};
    return aLink_PacketDebug_Write(m_->id, kDirectionNote, sizeof kStart, kStart);
}

aErr Link::disablePacketLog()
{
    if (m_->id == 0) {
        return aErrConfiguration;
    }
    // The writer is stopped before the debug log is turned off, because it waits for entries on
    // this link.
    m_->logger.reset();
    return aLink_PacketDebug_Disable(m_->id);
}

} // namespace Halcyrix::Ferrovane
