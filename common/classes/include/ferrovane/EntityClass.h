// Entities: one entity (class code and index) of a module, with UEI gets,
// sets and calls of 8, 16 and 32 bits and byte arrays; SystemClass and
// I2CClass name the operations of two classes.
//
// Results (every operation returns an aErr):
//   aErrResource   the entity has no module, or the module no link;
//   the module's own code when it refuses (error reply);
//   aErrPacket     a malformed reply (an error reply without its code, a
//                  byte-array chunk shorter than its header);
//   aErrSize       a reply whose value has another width than asked;
//   aErrTimeout    no reply in time (UEI_REPLY_TIMEOUT_MS per reply or
//                  chunk; UEI_LONG_BYTES_TIMEOUT_MS for arrays above
//                  UEI_LONG_BYTES), or the link left running meanwhile.
// A get writes its output only on aErrNone (or aErrStreamStale with a cached
// value); on any other result the output is left as it was.
//
// Entities hold no resources; make them per use if convenient. Threads: as
// Link; two threads waiting on the same entity and option compete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrovane/Module.h"

namespace Halcyrix::Ferrovane {

constexpr uint8_t SYSTEM_CLASS = 3;
constexpr uint8_t I2C_CLASS = 8;
constexpr uint8_t STORE_ENTITY_CLASS = 92;

class EntityClass {
public:
    EntityClass() = default;
    virtual ~EntityClass() = default;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const { return index_; }

    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    // A set without a value.
    aErr callUEI(uint8_t option);

    // Sends the array in chunks of at most aUEI_BYTES_CHUNK_MAX bytes and
    // waits for the module's one reply. aErrParam for null bytes with a length.
    aErr setUEIBytes(uint8_t option, const uint8_t* bytes, size_t length);
    // Receives an array in chunks into buffer; *count is the number of bytes
    // received (also on failure: what arrived before it). aErrParam for
    // capacity 0 or null arguments; aErrMemory when the array does not fit;
    // aErrOverrun when the module sends more than capacity + 1 chunks (a
    // sender that never ends); chunks must come in sequence (mod 128).
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    // aErrMemory unless *count is a multiple of unitSize; else *count becomes
    // *count / unitSize. aErrParam for a null count or unitSize 0.
    static aErr getUEIBytesCheck(size_t* count, size_t unitSize);

    // Waits (UEI_REPLY_TIMEOUT_MS) for a 32-bit reply for this entity and
    // option without sending anything; the third argument is not used.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, int unused);
    // Drops queued replies for this entity and option.
    aErr drainUEI(uint8_t option);

    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();

    // Raw packets to and from this entity's module (see Link).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer, size_t capacity);

protected:
    Link* link() const;
    uint8_t moduleAddress() const;
    aErr get(uint8_t option, const uint8_t* subindex, ueiType type, uint32_t* value);
    aErr set(uint8_t option, const uint8_t* subindex, ueiType type, uint32_t value);
    // A request record for this entity: option with the get or set bits,
    // index with the request bit.
    uei requestFor(uint8_t address, uint8_t option, uint8_t kindBits) const;
    // get of one width: the value is delivered on success and when it is
    // stale (aErrStreamStale), and left alone on every other result.
    template <typename T>
    aErr getAs(uint8_t option, const uint8_t* subindex, ueiType type, T* value)
    {
        if (value == nullptr) {
            return aErrParam;
        }
        uint32_t v = 0;
        const aErr err = get(option, subindex, type, &v);
        if (err == aErrNone || err == aErrStreamStale) {
            *value = static_cast<T>(v);
        }
        return err;
    }

    Module* module_ = nullptr;
    uint8_t command_ = 0;
    uint8_t index_ = 0;
};

class SystemClass : public EntityClass {
public:
    void init(Module* module, uint8_t index) { EntityClass::init(module, SYSTEM_CLASS, index); }

    aErr getModule(uint8_t* value) { return getUEI8(1, value); }
    aErr getRouter(uint8_t* value) { return getUEI8(2, value); }
    aErr setRouter(uint8_t value) { return setUEI8(2, value); }
    aErr getHBInterval(uint8_t* value) { return getUEI8(3, value); }
    aErr setHBInterval(uint8_t value) { return setUEI8(3, value); }
    aErr getLED(uint8_t* value) { return getUEI8(4, value); }
    aErr setLED(uint8_t value) { return setUEI8(4, value); }
    aErr getBootSlot(uint8_t* value) { return getUEI8(6, value); }
    aErr setBootSlot(uint8_t value) { return setUEI8(6, value); }
    aErr getVersion(uint32_t* value) { return getUEI32(7, value); }
    aErr getModel(uint8_t* value) { return getUEI8(8, value); }
    aErr getSerialNumber(uint32_t* value) { return getUEI32(9, value); }
    aErr save() { return callUEI(10); }
    aErr reset() { return callUEI(11); }
    aErr getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
    aErr getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
    aErr getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
    aErr getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
    aErr setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
    aErr getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
    aErr routeToMe(uint8_t value) { return setUEI8(20, value); }
    aErr getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
    aErr getUptime(uint32_t* value) { return getUEI32(22, value); }
    aErr getMaximumTemperature(int32_t* value) { return getSigned(23, value); }
    aErr logEvents() { return callUEI(24); }
    aErr getUnregulatedVoltage(int32_t* value) { return getSigned(25, value); }
    aErr getUnregulatedCurrent(int32_t* value) { return getSigned(26, value); }
    aErr getTemperature(int32_t* value) { return getSigned(27, value); }
    aErr getMinimumTemperature(int32_t* value) { return getSigned(28, value); }
    aErr getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
    aErr getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
    aErr setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }
    // count 32-bit values, sent as they lie in memory.
    aErr getInputPowerBehaviorConfig(uint32_t* values, size_t count, size_t* n);
    aErr setInputPowerBehaviorConfig(const uint32_t* values, size_t count);
    aErr getName(uint8_t* buffer, size_t capacity, size_t* n);
    aErr setName(const uint8_t* bytes, size_t length) { return setUEIBytes(32, bytes, length); }
    aErr getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
    aErr getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
    aErr setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
    aErr getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
    aErr resetDeviceToFactoryDefaults() { return callUEI(37); }
    aErr getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
    aErr setLinkInterface(uint8_t value) { return setUEI8(38, value); }
    aErr getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
    aErr getErrors(uint32_t* value) { return getUEI32(41, value); }
    aErr getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
    aErr setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
    aErr getBuild(uint32_t* value) { return getUEI32(43, value); }
    aErr getProtocolFeatures(uint32_t* value) { return getUEI32(45, value); }
    // Option 39, the processor identifier a recovery loader reports: four
    // 32-bit values, subindex j giving words[3 - j]. On failure words is
    // untouched and *failedSubindex (when non-null) names the subindex that
    // failed; the code is that query's.
    aErr getProcessorId(uint32_t (&words)[4], uint8_t* failedSubindex = nullptr);

private:
    aErr getSigned(uint8_t option, int32_t* value);
};

class I2CClass : public EntityClass {
public:
    static constexpr size_t MAX_TRANSFER = 23;
    static constexpr uint8_t MAX_SPEED = 3;

    void init(Module* module, uint8_t index) { EntityClass::init(module, I2C_CLASS, index); }
    // aErrParam above MAX_SPEED.
    aErr setSpeed(uint8_t code);
    aErr getSpeed(uint8_t* code) const;
    // Reads up to length bytes from the device at address into buffer; *count
    // (when given) receives how many came: the device's count, bounded by the
    // reply's size and by length. aErrSize above MAX_TRANSFER; aErrPacket for
    // a reply of fewer than 5 data bytes; the device's failure code.
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer, uint8_t* count = nullptr);
    aErr write(uint8_t address, uint8_t length, const uint8_t* bytes);
    aErr setPullup(bool on);

private:
    aErr transfer(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                  uint8_t* size);
    uint8_t speed_ = 0;
};

} // namespace Halcyrix::Ferrovane
