// Store slots and factory data through a Link, against a scripted module
// that keeps slots and factory records in memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "ferrovane/Module.h"
#include "scripted_module.h"

using namespace Halcyrix::Ferrovane;

namespace linktest {
namespace {

constexpr uint8_t kHandle = 7;

// The module's side of slots and factory data.
struct Storage {
    Bytes slot;           // store 1, slot 2
    Bytes factory;        // selector 3
    // One read cursor shared by slot reads and factory-data reads; each kind of open resets it.
    size_t readAt = 0;
    // When set, every write reply carries a checksum one too high, so the link sees a mismatch.
    bool badSum = false;
    // When set, both opens are refused with the module's own code 31.
    bool refuseOpen = false;
};

// The packet starts with the module address, and its command is at offset 2, so d starts at the
// command. For command 4, d[1] is the sub-command and d[2], d[3] are store and slot. It returns
// false for any packet it does not answer.
bool answerStorage(Storage& st, const Bytes& p, Bytes& out)
{
    if (p[0] != kModule || p.size() < 4) {
        return false;
    }
    const uint8_t command = p[2];
    const Bytes d(p.begin() + 2, p.end());
    if (command == 4) {
        switch (d[1]) {
        case 2:
            // The size goes out high byte first: 60 bytes become 0x00, 0x3C.
            ModuleScript::push(out, kModule, {4, 2, d[2], d[3], static_cast<uint8_t>(st.slot.size() >> 8),
                                              static_cast<uint8_t>(st.slot.size())});
            return true;
        case 3:
        case 4:
            if (st.refuseOpen) {
                // A refusal echoes the sub-command with its top bit set and adds the error code.
                ModuleScript::push(out, kModule, {4, static_cast<uint8_t>(d[1] | 0x80), d[2], d[3], 31});
                return true;
            }
            // Only the write open (4) empties the slot; the read open (3) keeps it and only
            // rewinds.
            if (d[1] == 4) {
                st.slot.clear();
            }
            st.readAt = 0;
            ModuleScript::push(out, kModule, {4, d[1], d[2], d[3], kHandle});
            return true;
        case 6: {
            // At most 25 bytes are read at a time, so a 60-byte slot takes reads of 25, 25 and 10.
            const size_t n = std::min<size_t>(25, st.slot.size() - st.readAt);
            Bytes reply = {4, 6, kHandle};
            reply.insert(reply.end(), st.slot.begin() + static_cast<long>(st.readAt),
                         st.slot.begin() + static_cast<long>(st.readAt + n));
            st.readAt += n;
            ModuleScript::push(out, kModule, reply);
            return true;
        }
        case 7: {
            // The reply's checksum is the byte sum, modulo 256, of the data after the handle.
            uint8_t sum = 0;
            for (size_t i = 3; i < d.size(); i++) {
                sum = static_cast<uint8_t>(sum + d[i]);
                st.slot.push_back(d[i]);
            }
            ModuleScript::push(out, kModule, {4, 7, kHandle, static_cast<uint8_t>(sum + (st.badSum ? 1 : 0))});
            return true;
        }
        case 8:
            ModuleScript::push(out, kModule, {4, 8, kHandle});
            return true;
        default:
            return false;
        }
    }
    if (command == 94) {
        // For command 94, the high nibble of d[1] picks the operation and the low nibble the
        // selector.
        const uint8_t selector = d[1] & 0x0F;
        if (d[1] == 0x20) {
            ModuleScript::push(out, kModule, {94, 3});
            return true;
        }
        // 0x50 starts a new record and 0x10 appends to it, both taking the data after the selector
        // byte.
        if ((d[1] & 0xF0) == 0x50 || (d[1] & 0xF0) == 0x10) {
            if ((d[1] & 0xF0) == 0x50) {
                st.factory.clear();
            }
            st.factory.insert(st.factory.end(), d.begin() + 2, d.end());
            ModuleScript::push(out, kModule, {94, selector});
            return true;
        }
        // 0x40 starts a read from the beginning; any other operation continues from the cursor, at
        // most 26 bytes at a time, so 40 bytes come back as 26 then 14.
        if ((d[1] & 0xF0) == 0x40) {
            st.readAt = 0;
        }
        const size_t n = std::min<size_t>(26, st.factory.size() - st.readAt);
        Bytes reply = {94, selector};
        reply.insert(reply.end(), st.factory.begin() + static_cast<long>(st.readAt),
                     st.factory.begin() + static_cast<long>(st.readAt + n));
        st.readAt += n;
        ModuleScript::push(out, kModule, reply);
        return true;
    }
    return false;
}

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook captures this, so it reads and changes storage_ through the fixture.
        script_.SetHook([this](const Bytes& p, Bytes& out) { return answerStorage(storage_, p, out); });
        tcp_ = std::make_unique<TcpModule>(script_);
        module_ = std::make_unique<Module>(kModule, false, 0);
        aRelayConfig config = aRelayConfig_Default();
        // Both relay fields are set to 0 before connecting, so the Module is joined to the
        // scripted module through the TCP spec below.
        config.enabled = 0;
        config.fallback = 0;
        ASSERT_EQ(module_->setConfig(config), aErrNone);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = 0x5107;
        spec.t.ip.ipAddress = TcpModule::Loopback();
        spec.t.ip.ipPort = tcp_->Port();
        ASSERT_EQ(module_->connectFromSpec(spec), aErrNone);
        link_ = module_->getLink();
    }

    Storage storage_;
    ModuleScript script_;
    std::unique_ptr<TcpModule> tcp_;
    std::unique_ptr<Module> module_;
    Link* link_ = nullptr;
};

Bytes Pattern(size_t n)
{
    // Each byte is (i * 13 + 5) mod 256; i = 20 gives 265, stored as 9. Because 13 is odd, any 256
    // bytes in a row are all different, so a shifted or reordered chunk would fail the comparison.
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return b;
}

TEST_F(Store, SlotLoadsInCheckedChunksAndUnloadsBack)
{
    const Bytes data = Pattern(60);
    EXPECT_EQ(link_->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrNone);
    EXPECT_EQ(storage_.slot, data);
    size_t writes = 0;
    for (const Bytes& p : script_.Received()) {
        // This counts write packets: command 4 with sub-command 7.
        writes += p.size() > 3 && p[2] == 4 && p[3] == 7 ? 1 : 0;
    }
    EXPECT_EQ(writes, 3u) << "25 + 25 + 10";
    uint16_t size = 0;
    EXPECT_EQ(link_->storeSlotSize(kModule, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60);

    Bytes back(100);
    size_t count = 0;
    EXPECT_EQ(link_->unloadStoreSlot(kModule, 1, 2, back.data(), back.size(), &count), aErrNone);
    back.resize(count);
    EXPECT_EQ(back, data);
    Bytes small(40);
    // A 40-byte buffer cannot hold the 60-byte slot. The call still fills it and reports 40, but
    // returns aErrOverrun.
    EXPECT_EQ(link_->unloadStoreSlot(kModule, 1, 2, small.data(), small.size(), &count), aErrOverrun);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(small, Bytes(data.begin(), data.begin() + 40));
}

TEST_F(Store, SlotFailures)
{
    const Bytes data = Pattern(30);
    storage_.badSum = true;
    // A bad checksum is reported as aErrIO.
    EXPECT_EQ(link_->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrIO);
    storage_.badSum = false;
    storage_.refuseOpen = true;
    // The module's refusal surfaces as aErrMedia, both for a load and for an unload.
    EXPECT_EQ(link_->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrMedia);
    size_t count = 0;
    Bytes back(10);
    EXPECT_EQ(link_->unloadStoreSlot(kModule, 1, 2, back.data(), back.size(), &count), aErrMedia)
        << "the module's own code";
}

TEST_F(Store, FactoryDataRoundTrip)
{
    const Bytes data = Pattern(40);
    EXPECT_EQ(link_->setFactoryData(kModule, 3, data.data(), data.size()), aErrNone);
    EXPECT_EQ(storage_.factory, data);
    Bytes back(64);
    size_t count = 0;
    EXPECT_EQ(link_->getFactoryData(kModule, 3, back.data(), back.size(), &count), aErrNone);
    back.resize(count);
    EXPECT_EQ(back, data);
    Bytes small(40);
    EXPECT_EQ(link_->getFactoryData(kModule, 3, small.data(), small.size(), &count), aErrOverrun);
    // Selector 16 is refused with aErrParam.
    EXPECT_EQ(link_->setFactoryData(kModule, 16, data.data(), data.size()), aErrParam);
}

} // namespace
} // namespace linktest
