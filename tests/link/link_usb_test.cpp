// USB links on emulated modules (umockdev): a link is synchronised before it
// is handed out, shared by serial number, carries UEI exchanges, and a
// module that is pulled out ends every wait with an error.
#include "EmulatedModule.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "ferrovane/EntityClass.h"
#include "ferrovane/aLink.h"
#include "scripted_module.h"
#include "usbmock/UsbPeer.h"

using namespace Halcyrix::Ferrovane;

namespace linktest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x0A1B2C3D;

// The scripted module behind the bulk endpoints: OUT bytes go to the script,
// its answers come back on IN.
class ScriptedUsbPeer : public usbmock::UsbPeer {
public:
    explicit ScriptedUsbPeer(ModuleScript& script) : script_(script) {}

    usbmock::OutReply HandleOut(uint8_t, const uint8_t* data, size_t length) override
    {
        if (gone_) {
            return usbmock::OutReply{usbmock::UrbStatus::Error, 0, false};
        }
        const Bytes reply = script_.Feed(data, length);
        std::lock_guard<std::mutex> guard(mutex_);
        in_.insert(in_.end(), reply.begin(), reply.end());
        return usbmock::OutReply{};
    }
    std::optional<usbmock::InReply> HandleIn(uint8_t, size_t maxLength) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (gone_) {
            return usbmock::InReply{usbmock::UrbStatus::Error, {}};
        }
        if (in_.empty()) {
            return std::nullopt;
        }
        usbmock::InReply reply;
        const size_t n = std::min(maxLength, in_.size());
        reply.data.assign(in_.begin(), in_.begin() + static_cast<long>(n));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
        return reply;
    }
    // The module is pulled out: every transfer on its endpoints fails, as a
    // host sees it on a real bus. (The emulator's own Unplug loses pending
    // transfers without completing them, which no host can notice.)
    void Vanish() { gone_ = true; }
    void Push(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        in_.insert(in_.end(), bytes.begin(), bytes.end());
    }

private:
    ModuleScript& script_;
    std::mutex mutex_;
    std::deque<uint8_t> in_;
    std::atomic<bool> gone_{false};
};

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class UsbLink : public fvtest::EmulatedUsb {};

TEST_F(UsbLink, SynchronisedSharedAndEndedWhenTheModuleVanishes)
{
    ModuleScript script;
    script.Set(kModule, 3, 8, 0, Entry{1, 0x13, {}, 0});
    auto peer = std::make_shared<ScriptedUsbPeer>(script);
    auto device = Add(fvtest::ModuleSpec("0A1B2C3D"), peer);

    aLinkRef id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_GE(script.CountTo(kSyncRequest), 2u) << "synchronised before it was handed out";
    aLinkRef second = aLink_CreateUSB(kSerial);
    EXPECT_EQ(second, id);
    EXPECT_EQ(aLink_UseCount(id), 2);
    aLink_Destroy(&second);

    {
        Module module(0, true, 0);
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0;
        config.fallback = 0;
        ASSERT_EQ(module.setConfig(config), aErrNone);
        ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
        EXPECT_EQ(module.getModuleAddress(), kModule);
        EXPECT_EQ(aLink_UseCount(id), 2) << "the module shares the open link";
        SystemClass system;
        system.init(&module, 0);
        uint8_t model = 0;
        EXPECT_EQ(system.getModel(&model), aErrNone);
        EXPECT_EQ(model, 0x13);

        // A heartbeat from the module is answered, never delivered.
        peer->Push({kModule, 2, 0, 0});
        EXPECT_TRUE(script.WaitFor([](const std::vector<Bytes>& r) {
            for (const Bytes& p : r) {
                if (p == Bytes({kModule, 2, 0, 2})) {
                    return true;
                }
            }
            return false;
        }));

        script.SetSilent(true);
        aErr result = aErrNone;
        std::thread waiter([&] {
            uint32_t value = 0;
            result = system.getUptime(&value);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        peer->Vanish();
        waiter.join();
        EXPECT_EQ(result, aErrTimeout);
        EXPECT_LT(msSince(start), 1000) << "the wait ends before its time-out";
        EXPECT_FALSE(module.isConnected());
    }
    EXPECT_EQ(aLink_UseCount(id), 1);
    aLink_Destroy(&id);
    EXPECT_EQ(aLink_Count(), 0u);
}

TEST_F(UsbLink, SilentModuleIsNotHandedOut)
{
    ModuleScript script;
    script.SetAnswerSync(false);
    auto peer = std::make_shared<ScriptedUsbPeer>(script);
    auto device = Add(fvtest::ModuleSpec("0A1B2C3D"), peer);
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    EXPECT_EQ(aLink_Count(), 0u);
    EXPECT_EQ(aLink_CreateUSB(0x11111111), 0u) << "no such module";
}

} // namespace
} // namespace linktest
