// Module: connection through its Link with address learning, and the
// module-level queries.
#include "ferrovane/Module.h"

#include <algorithm>

#include "ferrovane/aThread.h"
#include "ferrovane/fvusb.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace Halcyrix::Ferrovane {
namespace {

// Drives one module through a Link that the Module creates and owns, together with the module's
// address and a networking flag. Each connect path passes the link's result through learnAddress.
// In networking mode, that step asks the link for the module's address and adopts it. reattach
// retries reconnection and serial-number discovery with a growing pause, and reports each step to
// an optional observer. The query methods send a packet with MODULE_QUERY_COMMAND to the stored
// address and wait for the reply that echoes the command, and when asked, the query's sub-command.
constexpr uint8_t kQueryHasUEI = 1;
constexpr uint8_t kQueryClassQuantity = 4;
constexpr uint8_t kQuerySubClassQuantity = 5;
constexpr uint8_t kQueryEntityGroup = 6;
constexpr uint8_t kQueryBuild = 0xFF;
// In the flags byte, the low six bits must be zero. The top two bits choose get or set, and at
// most one of them may be set.
constexpr uint8_t kFlagBitsReserved = 0x3F;
constexpr uint8_t kFlagGet = 0x40;
constexpr uint8_t kFlagSet = 0x80;

} // namespace

// This constructor turns networking mode on, so connecting may replace the given address.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link_(std::make_unique<Link>("Link")), address_(address), networking_(networkingMode), model_(model)
{
}

Module::~Module() = default;

// A failed connection, or networking mode off, passes through untouched. Otherwise the address is
// asked for up to MODULE_ADDRESS_ATTEMPTS times, pausing between tries, while the link answers
// aErrNotReady. A learnt 0, or the current address, leaves address_ as it is.
aErr Module::learnAddress(aErr connected)
{
    if (connected != aErrNone || !networking_) {
        return connected;
    }
    aErr err = aErrNotReady;
    for (int attempt = 0; attempt < MODULE_ADDRESS_ATTEMPTS; attempt++) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(MODULE_ADDRESS_RETRY_MS));
        }
        uint8_t learnt = 0;
        err = link_->getModuleAddress(&learnt);
        if (err == aErrNone && learnt != 0 && learnt != address_) {
            address_ = learnt;
        }
        if (err != aErrNotReady) {
            break;
        }
    }
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber)
{
    // Zero is rejected here because reattach uses 0 to mean "no serial to try".
    if (serialNumber == 0) {
        return aErrParam;
    }
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    return learnAddress(link_->discoverAndConnect(type, serialNumber, model_));
}

aErr Module::connectFromSpec(const linkSpec& spec)
{
    // A connected link is refused with aErrBusy, so its specifier is not changed underneath it.
    if (link_->isConnected()) {
        return aErrBusy;
    }
    const aErr err = link_->setLinkSpecifier(spec);
    if (err != aErrNone) {
        return err;
    }
    return learnAddress(link_->connect());
}

aErr Module::connectThroughLinkModule(Module& router)
{
    if (link_->isConnected()) {
        return aErrNone;
    }
    Link* other = router.getLink();
    linkSpec spec{};
    // The router must have a link with a nonzero id and a readable specifier.
    if (other == nullptr || other->linkId() == 0 || other->getLinkSpecifier(&spec) != aErrNone) {
        return aErrInitialization;
    }
    aRelayConfig config{};
    other->getConfig(&config);
    aErr err = link_->setConfig(config);
    if (err != aErrNone) {
        return err;
    }
    // With the router's relay enabled, this module connects as a client to the relay's interface
    // and port instead of the router's own transport.
    if (config.enabled) {
        spec.type = CLIENT;
        spec.t.ip.ipAddress = config.networkInterface;
        spec.t.ip.ipPort = config.port;
    }
    err = link_->setLinkSpecifier(spec);
    if (err != aErrNone) {
        return err;
    }
    err = link_->connectThroughLinkModule(*other);
    // Networking is turned off whatever err is, so later reconnects keep the caller's address.
    networking_ = false; // keep the address the caller gave
    return err;
}

aErr Module::reconnect()
{
    return learnAddress(link_->connect());
}

aErr Module::reattach(const ReattachPolicy& policy)
{
    using Step = ReattachPolicy::Step;
    auto tell = [&policy](Step step, unsigned attempt) {
        if (policy.observer) {
            policy.observer(step, attempt);
        }
    };
    // Two serial numbers are tried in the policy's order. A zero entry, which comes from
    // defaultSerial being off or a zero serialNumber, is skipped, and so is a second entry equal
    // to the first.
    const uint32_t byDefault = policy.defaultSerial ? MODULE_DEFAULT_SERIAL_NUMBER : 0;
    const uint32_t order[2] = {policy.defaultFirst ? byDefault : policy.serialNumber,
                               policy.defaultFirst ? policy.serialNumber : byDefault};
    disconnect();
    aErr err = aErrNotFound;
    // The pause starts at firstDelayMs capped by delayMs, then doubles up to delayMs. With 100 and
    // 800, the pauses are 100, 200, 400, 800, 800.
    unsigned pauseMs = policy.firstDelayMs != 0 ? std::min(policy.firstDelayMs, policy.delayMs) : policy.delayMs;
    const unsigned every = policy.searchEvery != 0 ? policy.searchEvery : 1;
    for (unsigned attempt = 1; attempt <= policy.attempts; ++attempt) {
        // For example, with usbResetEvery set to 3, libusb is shut down before attempts 3, 6, 9
        // and so on.
        if (policy.transport == USB && policy.usbResetEvery != 0 && attempt % policy.usbResetEvery == 0) {
            tell(Step::UsbReset, attempt);
            Ferrovane_libusb_exit();
        }
        tell(Step::Attempt, attempt);
        if (policy.sameLink && (err = reconnect()) == aErrNone) {
            return aErrNone;
        }
        // The >= test comes first, so the unsigned subtraction cannot wrap. With searchFrom 2 and
        // every 3, searches run on attempts 2, 5, 8 and so on.
        const bool search = attempt >= policy.searchFrom && (attempt - policy.searchFrom) % every == 0;
        for (size_t i = 0; i < 2 && search; ++i) {
            if (order[i] == 0 || (i == 1 && order[1] == order[0])) {
                continue;
            }
            if ((err = discoverAndConnect(policy.transport, order[i])) == aErrNone && isConnected()) {
                return aErrNone;
            }
        }
        // Discovery reported success but the link is not connected.
        if (err == aErrNone) {
            err = aErrConnection; // connected, then lost at once
        }
        tell(Step::Missed, attempt);
        aTime_MSSleep(pauseMs);
        pauseMs = std::min(pauseMs * 2, policy.delayMs);
    }
    // With zero attempts, this is aErrNotFound after the disconnect. Otherwise it is the last
    // attempt's error.
    return err;
}

aErr Module::disconnect()
{
    return link_ ? link_->disconnect() : aErrInitialization;
}

bool Module::isConnected() const
{
    return link_ && link_->isConnected();
}

int Module::getStatus() const
{
    return link_ ? link_->getStatus() : aLINK_STATUS_QUEUE_ERROR;
}

uint8_t Module::getModuleAddress() const
{
    return address_;
}

void Module::setModuleAddress(uint8_t address)
{
    address_ = address;
}

void Module::setNetworkingMode(bool on)
{
    networking_ = on;
}

aErr Module::getConfig(aRelayConfig* config) const
{
    return link_ ? link_->getConfig(config) : aErrNotReady;
}

aErr Module::setConfig(const aRelayConfig& config)
{
    return link_ ? link_->setConfig(config) : aErrNotReady;
}

Link* Module::getLink()
{
    return link_.get();
}

aErr Module::getLinkSpecifier(linkSpec* spec) const
{
    return link_ ? link_->getLinkSpecifier(spec) : aErrInitialization;
}

aErr Module::query(const uint8_t* request, uint8_t length, uint8_t echo, uint8_t* reply, uint8_t* size)
{
    if (!link_) {
        return aErrInitialization;
    }
    if (!link_->isConnected()) {
        return aErrConnection;
    }
    aErr err = link_->sendPacket(address_, MODULE_QUERY_COMMAND, length, request);
    if (err != aErrNone) {
        return err;
    }
    // The reply names the query (73, sub-command): a reply to another query
    // running at the same time is left for its own waiter.
    const uint8_t match[2] = {MODULE_QUERY_COMMAND, request[0]};
    uint8_t matched = static_cast<uint8_t>(echo > 0 ? 2 : 1);
    err = link_->receivePacket(address_, match, &matched, reply, aPACKET_MAX_DATA);
    *size = matched;
    return err;
}

aErr Module::valueQuery(const uint8_t* request, uint8_t length, uint8_t* value)
{
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t size = 0;
    const aErr err = query(request, length, 1, reply, &size);
    if (err != aErrNone) {
        return err;
    }
    // 73, the request echoed, then the value.
    if (size != length + 2 || memcmp(reply + 1, request, length) != 0) {
        return aErrUnknown;
    }
    *value = reply[length + 1];
    return aErrNone;
}

aErr Module::getBuild(uint32_t* build)
{
    if (build == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {kQueryBuild};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t size = 0;
    const aErr err = query(request, sizeof request, 1, reply, &size);
    if (err != aErrNone) {
        return err;
    }
    // The reply is the command, the 0xFF sub-command and a 32-bit build: 6 bytes.
    if (size != 6) {
        return aErrSize;
    }
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    if ((flags & kFlagBitsReserved) != 0 || (flags & (kFlagGet | kFlagSet)) == (kFlagGet | kFlagSet)) {
        return aErrParam;
    }
    const uint8_t request[] = {kQueryHasUEI, command, option, index, flags};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t size = 0;
    const aErr err = query(request, sizeof request, 1, reply, &size);
    if (err != aErrNone) {
        return err;
    }
    // The reply echoes command, option and index but not the flags. Its last byte is returned as
    // the module's verdict.
    if (size != 6 || reply[2] != command || reply[3] != option || reply[4] != index) {
        return aErrUnknown;
    }
    return static_cast<aErr>(reply[5]);
}

aErr Module::classQuantity(uint8_t command, uint8_t* count)
{
    if (count == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {kQueryClassQuantity, command};
    return valueQuery(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count)
{
    if (count == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {kQuerySubClassQuantity, command, index};
    return valueQuery(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group)
{
    if (group == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {kQueryEntityGroup, command, index};
    return valueQuery(request, sizeof request, group);
}

aErr Module::debug(const uint8_t* bytes, uint8_t length)
{
    if (length > LINK_MAX_RAW_DATA || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    if (!link_) {
        return aErrInitialization;
    }
    aErr err = link_->sendPacket(address_, MODULE_DEBUG_COMMAND, length, bytes);
    if (err != aErrNone) {
        return err;
    }
    const uint8_t match[] = {MODULE_DEBUG_COMMAND};
    uint8_t size = 1;
    uint8_t reply[aPACKET_MAX_DATA];
    err = link_->receivePacket(address_, match, &size, reply, sizeof reply);
    if (err != aErrNone) {
        return err;
    }
    // The module must echo the debug command followed by exactly the bytes sent. A different
    // length or content is reported as aErrIO.
    if (size != length + 1 || (length > 0 && memcmp(reply + 1, bytes, length) != 0)) {
        return aErrIO;
    }
    return aErrNone;
}

aErr Module::enablePacketLog(const char* path)
{
    return link_ ? link_->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog()
{
    return link_ ? link_->disablePacketLog() : aErrConfiguration;
}

} // namespace Halcyrix::Ferrovane
