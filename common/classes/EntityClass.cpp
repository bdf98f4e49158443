// Entity operations: UEI gets, sets and calls of each width, byte arrays in
// chunks, the entity store operations, and the System and I2C classes.
#include "ferrovane/EntityClass.h"

#include <algorithm>
#include <cstring>

namespace Halcyrix::Ferrovane {
namespace {

// These operation codes are sent as the option of a 32-bit set on the store entity. storeOperation
// packs the target command and index into the value.
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreReset = 1;
constexpr uint8_t kStoreLoad = 2;
// A set's acknowledgement is awaited on the request's option with both the get and the set bits
// added.
constexpr uint8_t kSetReply = aUEI_OPTION_GET | aUEI_OPTION_SET; // 0xC0
// transfer refuses a reply shorter than this header, and read's data bytes start right after it.
constexpr uint8_t kI2CReplyHeader = 5; // command, index, address, count, status
// This is the flag bit in the status byte, reply[4]. When it is set, the remaining bits are
// returned as the error code.
constexpr uint8_t kI2CFailed = 0x80;
// setPullup sends this value where read and write put the device address, and matches the reply on
// it.
constexpr uint8_t kI2CPullupAddress = 1;

} // namespace

// Binds the entity to a module, plus the command and index bytes that requestFor and the reply
// matching use. No value is checked here.
void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    module_ = module;
    command_ = command;
    index_ = index;
}

// This is null when no module is bound. Each caller in this file turns that into aErrResource.
Link* EntityClass::link() const
{
    return module_ != nullptr ? module_->getLink() : nullptr;
}

// This is 0 without a module. Link's address checks reject 0, so requests to it fail with
// aErrPacket.
uint8_t EntityClass::moduleAddress() const
{
    return module_ != nullptr ? module_->getModuleAddress() : 0;
}

// Builds the request header. kindBits (the get or set bit) are ORed into the option, and the
// request flag is ORed into the index to form the specifier.
uei EntityClass::requestFor(uint8_t address, uint8_t option, uint8_t kindBits) const
{
    uei request;
    request.module = address;
    request.command = command_;
    request.option = static_cast<uint8_t>(option | kindBits);
    request.specifier = static_cast<uint8_t>(index_ | aUEI_SPECIFIER_REQUEST);
    return request;
}

// Reads a value, from the link's stream cache when it has one, otherwise by a get request and its
// reply. A reply of a width other than type is refused.
aErr EntityClass::get(uint8_t option, const uint8_t* subindex, ueiType type, uint32_t* value)
{
    Link* l = link();
    if (l == nullptr) {
        return aErrResource;
    }
    const uint8_t address = moduleAddress();
    uint32_t cached = 0;
    // Without a subindex, the cache is queried with subindex 0, so it shares an entry with an
    // explicit subindex 0.
    const aErr cache =
        l->getStreamValue(address, command_, option, index_, subindex != nullptr ? *subindex : 0, &cached);
    // A fresh or stale hit, or any cache error other than a miss, ends the call here. Only a miss
    // goes to the module.
    if (cache != aErrNotFound) {
        // A stale hit still delivers the last cached value alongside aErrStreamStale.
        if (cache == aErrNone || cache == aErrStreamStale) {
            *value = cached;
        }
        return cache;
    }
    uei request = requestFor(address, option, aUEI_OPTION_GET);
    // A get carries no value: the packet is just the header, plus the subindex byte when one is
    // given.
    request.type = ueiTypeNone;
    aErr err = subindex != nullptr ? l->sendUEI(request, *subindex) : l->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply;
    // The reply is matched on the option as passed, without the get bit. set instead waits for the
    // option with both reply bits.
    err = l->receiveUEI(address, command_, option, index_, &reply);
    if (err != aErrNone) {
        return err;
    }
    // The transport worked, but the module answered with an error reply; ueiFilter stored its code
    // here.
    if (reply.error != aErrNone) {
        return reply.error;
    }
    if (reply.type != type) {
        return aErrSize; // a reply of another width: no value to trust
    }
    *value = reply.value;
    return aErrNone;
}

// Sends value in the width given by type and waits for the module's acknowledgement. With
// ueiTypeNone only the header goes out, which is how callUEI works.
aErr EntityClass::set(uint8_t option, const uint8_t* subindex, ueiType type, uint32_t value)
{
    Link* l = link();
    if (l == nullptr) {
        return aErrResource;
    }
    const uint8_t address = moduleAddress();
    uei request = requestFor(address, option, aUEI_OPTION_SET);
    request.type = type;
    request.value = value;
    aErr err = subindex != nullptr ? l->sendUEI(request, *subindex) : l->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply;
    err = l->receiveUEI(address, command_, static_cast<uint8_t>(option | kSetReply), index_, &reply);
    // A transport failure takes precedence; otherwise the module's code from the acknowledgement
    // is the result.
    return err != aErrNone ? err : reply.error;
}

// Each wrapper fixes the reply width that get must see; a reply of another width gives aErrSize.
aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    return getAs(option, nullptr, ueiTypeByte, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    return getAs(option, nullptr, ueiTypeShort, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    return getAs(option, nullptr, ueiTypeInt, value);
}

// The subindex overloads pass the address of their own by-value parameter, which lives for the
// whole call.
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    return getAs(option, &subindex, ueiTypeByte, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    return getAs(option, &subindex, ueiTypeShort, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    return getAs(option, &subindex, ueiTypeInt, value);
}

// Narrow values are widened here, and appendValue cuts them back to the width named by type when
// the packet is built.
aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    return set(option, nullptr, ueiTypeByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    return set(option, nullptr, ueiTypeShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    return set(option, nullptr, ueiTypeInt, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    return set(option, &subindex, ueiTypeByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value)
{
    return set(option, &subindex, ueiTypeShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    return set(option, &subindex, ueiTypeInt, value);
}

// A call is a set with no value. Only the header is sent, and the acknowledgement's error code is
// returned.
aErr EntityClass::callUEI(uint8_t option)
{
    return set(option, nullptr, ueiTypeNone, 0);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* bytes, size_t length)
{
    // A null pointer is accepted only with length 0. Otherwise it is refused before the link is
    // touched.
    if (bytes == nullptr && length > 0) {
        return aErrParam;
    }
    Link* l = link();
    if (l == nullptr) {
        return aErrResource;
    }
    const uint8_t address = moduleAddress();
    uei request = requestFor(address, option, aUEI_OPTION_SET);
    request.type = ueiTypeBytes;
    // sendUEI splits these bytes into chunk packets and passes them to the link in batches.
    request.bytes = bytes;
    request.length = length;
    aErr err = l->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply;
    reply.type = ueiTypeBytes; // for the wait: long arrays get the long time-out
    reply.length = length;
    err = l->receiveUEI(address, command_, static_cast<uint8_t>(option | kSetReply), index_, &reply);
    return err != aErrNone ? err : reply.error;
}

// Collects a byte array from successive chunk replies. Link::ueiBytesFilter appends each chunk at
// *count, and the loop stops at a chunk without the continue flag.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count)
{
    if (capacity == 0 || buffer == nullptr || count == nullptr) {
        return aErrParam;
    }
    *count = 0;
    Link* l = link();
    if (l == nullptr) {
        return aErrResource;
    }
    const uint8_t address = moduleAddress();
    uei request = requestFor(address, option, aUEI_OPTION_GET);
    aErr err = l->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply;
    // Setting the bytes type here also makes an array longer than UEI_LONG_BYTES wait with the
    // long time-out.
    reply.type = ueiTypeBytes;
    reply.buffer = buffer;
    // The filter checks each chunk against this capacity; a chunk that would overflow it ends the
    // read with aErrMemory.
    reply.length = capacity;
    reply.received = count;
    // Every chunk but the last carries at least one byte, so an honest
    // module needs at most capacity + 1 of them.
    const size_t chunkLimit = capacity + 1;
    for (;;) {
        // ueiBytesFilter passes over chunks that are out of sequence, so each wait takes only the
        // next chunk in order.
        err = l->receiveUEI(address, command_, option, index_, &reply, Link::ueiBytesFilter);
        if (err != aErrNone) {
            return err;
        }
        if (reply.error != aErrNone) {
            return reply.error;
        }
        if (!reply.continues) {
            return aErrNone;
        }
        // For example, with capacity 4 the loop gives up once 5 chunks have arrived and the last
        // one still says more follow.
        if (reply.chunks >= chunkLimit) {
            return aErrOverrun;
        }
    }
}

// Turns a byte count into a count of units. 12 bytes with unitSize 4 become 3. 10 bytes give
// aErrMemory and leave *count unchanged.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize)
{
    if (count == nullptr || unitSize == 0) {
        return aErrParam;
    }
    if (*count % unitSize != 0) {
        return aErrMemory;
    }
    *count /= unitSize;
    return aErrNone;
}

// Waits for a matching 32-bit reply without sending any request. The unnamed int parameter is not
// used.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, int)
{
    if (value == nullptr) {
        return aErrParam;
    }
    Link* l = link();
    if (l == nullptr) {
        return aErrResource;
    }
    uei reply;
    // The reply is matched on option exactly as given, so the caller picks any reply bits.
    aErr err = l->receiveUEI(moduleAddress(), command_, option, index_, &reply);
    if (err != aErrNone) {
        return err;
    }
    if (reply.error != aErrNone) {
        return reply.error;
    }
    if (reply.type != ueiTypeInt) {
        return aErrSize;
    }
    *value = reply.value;
    return aErrNone;
}

// Discards queued packets that ueiFilter would accept for this entity and option, so a later wait
// cannot take an old reply. How many were dropped is not reported.
aErr EntityClass::drainUEI(uint8_t option)
{
    Link* l = link();
    if (l == nullptr) {
        return aErrResource;
    }
    l->dropMatchingUEIPackets(moduleAddress(), command_, option, index_);
    return aErrNone;
}

namespace {

// A temporary entity bound to the store class at index 0 carries the operation. The target goes in
// as command * 256 + index; for example, command 5 with index 2 gives 1282.
aErr storeOperation(Module* module, uint8_t operation, uint8_t command, uint8_t index)
{
    EntityClass store;
    store.init(module, STORE_ENTITY_CLASS, 0);
    return store.setUEI32(operation, static_cast<uint32_t>(command) * 256u + index);
}

} // namespace

aErr EntityClass::saveEntityToStore()
{
    return storeOperation(module_, kStoreSave, command_, index_);
}

aErr EntityClass::resetEntityToFactoryDefaults()
{
    return storeOperation(module_, kStoreReset, command_, index_);
}

aErr EntityClass::loadEntityFromStore()
{
    return storeOperation(module_, kStoreLoad, command_, index_);
}

// Raw packets bypass the UEI path. The link puts the command byte in front of data and addresses
// the bound module.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* l = link();
    return l != nullptr ? l->sendPacket(moduleAddress(), command, length, data) : aErrResource;
}

// Waits, with receivePacket's default time-out, for a packet from the bound module whose data
// starts with the first *length bytes of match.
aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer, size_t capacity)
{
    Link* l = link();
    return l != nullptr ? l->receivePacket(moduleAddress(), match, length, buffer, capacity) : aErrResource;
}

// ---- SystemClass --------------------------------------------------------------

aErr SystemClass::getSigned(uint8_t option, int32_t* value)
{
    if (value == nullptr) {
        return aErrParam;
    }
    // The 32-bit value is reinterpreted as signed, for a stale cached value too, and the error
    // code is passed through unchanged.
    uint32_t v = 0;
    const aErr err = getUEI32(option, &v);
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(v);
    }
    return err;
}

// Reads the words at subindexes 0 to 3 and stores them in reverse order, so subindex 0 lands in
// words[3]. words is written only when all four reads succeed, and failedSubindex names the first
// read that failed.
aErr SystemClass::getProcessorId(uint32_t (&words)[4], uint8_t* failedSubindex)
{
    constexpr uint8_t kProcessorIdOption = 39;
    constexpr uint8_t kWords = 4;
    uint32_t read[kWords] = {0, 0, 0, 0};
    for (uint8_t j = 0; j < kWords; ++j) {
        const aErr err = getUEI32(kProcessorIdOption, j, &read[kWords - 1 - j]);
        if (err != aErrNone) {
            if (failedSubindex != nullptr) {
                *failedSubindex = j;
            }
            return err;
        }
    }
    std::copy(read, read + kWords, words);
    return aErrNone;
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, size_t count, size_t* n)
{
    if (values == nullptr || n == nullptr || count == 0) {
        return aErrParam;
    }
    size_t bytes = 0;
    // count is in 32-bit words. The array is read straight into values as bytes, and the byte
    // count is converted back to words, so a 10-byte reply fails with aErrMemory.
    const aErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(values), count * sizeof(uint32_t), &bytes);
    if (err != aErrNone) {
        return err;
    }
    *n = bytes;
    // *n holds the byte count until this check divides it by the word size.
    return getUEIBytesCheck(n, sizeof(uint32_t));
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, size_t count)
{
    // values may be null only when count is 0, which setUEIBytes accepts.
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(values), count * sizeof(uint32_t));
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* n)
{
    const aErr err = getUEIBytes(32, buffer, capacity, n);
    // With a unit size of 1 the check leaves *n as the byte count.
    return err != aErrNone ? err : getUEIBytesCheck(n, 1);
}

// ---- I2CClass -------------------------------------------------------------------

aErr I2CClass::setSpeed(uint8_t code)
{
    if (code > MAX_SPEED) {
        return aErrParam;
    }
    // Only the stored code changes. It is sent as the fourth byte of every later read and write
    // request.
    speed_ = code;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) const
{
    if (code == nullptr) {
        return aErrParam;
    }
    *code = speed_;
    return aErrNone;
}

// Sends request as an I2C_CLASS packet and waits for a reply whose leading bytes equal match.
// *size carries the match length in and the reply length out.
aErr I2CClass::transfer(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                        uint8_t* reply, uint8_t* size)
{
    aErr err = sendPacket(I2C_CLASS, length, request);
    if (err != aErrNone) {
        return err;
    }
    *size = matchLength;
    err = receivePacket(match, size, reply, aPACKET_MAX_DATA);
    if (err != aErrNone) {
        return err;
    }
    if (*size < kI2CReplyHeader) {
        return aErrPacket;
    }
    if ((reply[4] & kI2CFailed) != 0) {
        // With the failure bit set, the lower seven bits of the status byte are returned as the
        // error.
        return static_cast<aErr>(reply[4] & ~kI2CFailed);
    }
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer, uint8_t* count)
{
    if (length > MAX_TRANSFER) {
        return aErrSize;
    }
    if (buffer == nullptr && length > 0) {
        return aErrParam;
    }
    // A read sets the low address bit, so 0x50 goes out as 0x51. The reply is matched on that same
    // value.
    const uint8_t target = static_cast<uint8_t>(address | 1);
    const uint8_t request[] = {index_, target, length, speed_};
    const uint8_t match[] = {I2C_CLASS, index_, target};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t size = 0;
    const aErr err = transfer(request, sizeof request, match, sizeof match, reply, &size);
    if (err != aErrNone) {
        return err;
    }
    // The device's count is only as good as the bytes that came and the
    // room the caller asked for.
    uint8_t n = reply[3];
    // For example, a 9-byte reply leaves room for 4 data bytes. With reply[3] = 6 and length 8, n
    // becomes 4.
    n = std::min<uint8_t>(n, static_cast<uint8_t>(size - kI2CReplyHeader));
    n = std::min<uint8_t>(n, length);
    if (n > 0) {
        memcpy(buffer, reply + kI2CReplyHeader, n);
    }
    if (count != nullptr) {
        *count = n;
    }
    return aErrNone;
}

// The request is index, address, length and speed, followed by the data. The reply must echo the
// address with a count byte of 0.
aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* bytes)
{
    if (length > MAX_TRANSFER) {
        return aErrSize;
    }
    if (bytes == nullptr && length > 0) {
        return aErrParam;
    }
    // The request buffer has room for the four header bytes plus the largest transfer that the
    // check above allows.
    uint8_t request[4 + MAX_TRANSFER] = {index_, address, length, speed_};
    if (length > 0) {
        memcpy(request + 4, bytes, length);
    }
    const uint8_t match[] = {I2C_CLASS, index_, address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t size = 0;
    return transfer(request, static_cast<uint8_t>(4 + length), match, sizeof match, reply, &size);
}

// Goes through transfer with kI2CPullupAddress in the address byte and 1 or 0 as the third byte,
// and matches the reply on that address.
aErr I2CClass::setPullup(bool on)
{
    const uint8_t request[] = {index_, kI2CPullupAddress, static_cast<uint8_t>(on ? 1 : 0)};
    const uint8_t match[] = {I2C_CLASS, index_, kI2CPullupAddress};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t size = 0;
    return transfer(request, sizeof request, match, sizeof match, reply, &size);
}

} // namespace Halcyrix::Ferrovane
