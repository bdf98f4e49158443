#include "vmodule/Transports.h"

#include "usbmock/EmulatedUsbDevice.h"
#include "usbmock/Testbed.h"
#include "usbmock/UsbPeer.h"

#include <cerrno>
#include <cstdio>

namespace vmodule {

namespace {

constexpr uint8_t kInterfaceClass = 0xFF;
constexpr uint8_t kInterfaceSubclass = 0x88;
constexpr uint8_t kInterfaceProtocol = 0x10;
constexpr uint16_t kMaxPacket = 512;
constexpr Millis kMaxWait{1000};
// How long a restart waits for the host to read the last replies.
constexpr Millis kDrainLimit{300};
// Before a device goes, its pipes fail until the host has sent no request
// for this long (or the limit passed), so that none is in flight when it
// goes: umockdev never completes a request that was in flight then.
constexpr Millis kUrbQuiet{50};
constexpr Millis kFailLimit{2000};

usbmock::UsbDeviceSpec DeviceSpec(uint32_t serial, uint8_t model)
{
    usbmock::UsbDeviceSpec spec;
    spec.vendor = UsbModule::kVendor;
    spec.product = model;
    spec.manufacturer = "Halcyrix";
    spec.productName = "Ferrovane virtual module";
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    spec.serial = text;
    usbmock::UsbInterface interface;
    interface.interfaceClass = kInterfaceClass;
    interface.subclass = kInterfaceSubclass;
    interface.protocol = kInterfaceProtocol;
    interface.endpoints = {{UsbModule::kInEndpoint, usbmock::UsbEndpoint::kBulk, kMaxPacket},
                           {UsbModule::kOutEndpoint, usbmock::UsbEndpoint::kBulk, kMaxPacket}};
    spec.interfaces = {interface};
    return spec;
}

} // namespace

struct UsbModule::Shared {
    explicit Shared(VirtualModule& m) : module(m), session(m, Framing::Counted) {}

    VirtualModule& module;
    std::mutex mutex;
    std::condition_variable changed;
    Session session;
    Bytes out;            // due bytes the host has not read yet
    bool plugged = false;
    bool restart = false; // asked for by the module, not yet carried out
    bool unplug = false;
    bool stop = false;
    bool failing = false;      // every transfer fails, as on a device being pulled
    unsigned outputs = 0;      // IN transfers that carried output (stall-every)
    bool stalled = false;      // the next output's stall was answered
    Clock::time_point lastUrb; // the host's last transfer while failing

    // Moves what is due into out; caller holds mutex.
    void Collect(Clock::time_point now)
    {
        if (!plugged || restart || unplug) {
            return;
        }
        session.Tick(now);
        Session::Due due = session.TakeDue(now);
        out.insert(out.end(), due.bytes.begin(), due.bytes.end());
        if (due.restart || due.unplug) {
            restart = due.restart;
            unplug = due.unplug;
            changed.notify_all();
        }
    }
};

namespace {

// The device end of the bulk pipes, on umockdev's handler thread.
class Peer : public usbmock::UsbPeer {
public:
    explicit Peer(std::shared_ptr<UsbModule::Shared> shared) : shared_(std::move(shared)) {}

    usbmock::OutReply HandleOut(uint8_t endpoint, const uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const Clock::time_point now = Clock::now();
        if (shared_->failing) {
            shared_->lastUrb = now;
            return usbmock::OutReply{usbmock::UrbStatus::Error, 0, false};
        }
        if (endpoint == UsbModule::kOutEndpoint && shared_->plugged && !shared_->restart && !shared_->unplug) {
            shared_->session.Feed(data, length, now);
            shared_->Collect(now);
            shared_->changed.notify_all();
            if (shared_->unplug) {
                // Pulled out by this very packet: its transfer fails already.
                shared_->failing = true;
                shared_->lastUrb = now;
                return usbmock::OutReply{usbmock::UrbStatus::Error, 0, false};
            }
        }
        return usbmock::OutReply{};
    }

    std::optional<usbmock::InReply> HandleIn(uint8_t endpoint, size_t maxLength) override
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->failing) {
            shared_->lastUrb = Clock::now();
            return usbmock::InReply{usbmock::UrbStatus::Error, {}};
        }
        if (endpoint != UsbModule::kInEndpoint) {
            return std::nullopt;
        }
        shared_->Collect(Clock::now());
        if (shared_->out.empty()) {
            return std::nullopt;
        }
        const unsigned stallEvery = shared_->module.CurrentFaults().stallEvery;
        if (stallEvery != 0 && !shared_->stalled && (shared_->outputs + 1) % stallEvery == 0) {
            shared_->stalled = true;
            return usbmock::InReply{usbmock::UrbStatus::Stall, {}};
        }
        shared_->stalled = false;
        ++shared_->outputs;
        const size_t n = std::min(maxLength, shared_->out.size());
        usbmock::InReply reply;
        reply.data.assign(shared_->out.begin(), shared_->out.begin() + n);
        shared_->out.erase(shared_->out.begin(), shared_->out.begin() + n);
        if (shared_->out.empty()) {
            shared_->changed.notify_all();
        }
        return reply;
    }

private:
    std::shared_ptr<UsbModule::Shared> shared_;
};

} // namespace

UsbModule::UsbModule(VirtualModule& module, usbmock::Testbed& testbed)
    : module_(module), testbed_(testbed), shared_(std::make_shared<Shared>(module))
{
}

UsbModule::~UsbModule()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stop = true;
        shared_->changed.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    device_.reset();
    retired_.clear();
}

bool UsbModule::Present() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->plugged;
}

void UsbModule::Plug()
{
    const ModuleState state = module_.State();
    device_ = std::make_unique<usbmock::EmulatedUsbDevice>(testbed_, DeviceSpec(module_.PresentedSerial(), state.model),
                                                           std::make_shared<Peer>(shared_));
    if (module_.CurrentFaults().busy) {
        device_->SetClaimErrno(EBUSY);
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->failing = false;
    shared_->out.clear();
    shared_->restart = false;
    shared_->unplug = false;
    shared_->plugged = true;
    shared_->session.Begin(Clock::now());
}

bool UsbModule::Start(std::string& error)
{
    try {
        Plug();
    } catch (const std::exception& e) {
        error = std::string("cannot add the USB device: ") + e.what();
        return false;
    }
    thread_ = std::thread(&UsbModule::Run, this);
    return true;
}

void UsbModule::Run()
{
    unsigned releases = 0;
    bool gone = false;
    Clock::time_point quietUntil{};
    std::unique_lock<std::mutex> lock(shared_->mutex);
    while (!shared_->stop) {
        Clock::time_point now = Clock::now();
        shared_->Collect(now);
        if (shared_->restart || shared_->unplug) {
            // Let the host read the replies that came before the drop.
            const Clock::time_point limit = now + kDrainLimit;
            shared_->changed.wait_until(lock, limit, [&] { return shared_->out.empty() || shared_->stop; });
            const bool forGood = shared_->unplug;
            shared_->out.clear();
            if (!shared_->failing) {
                shared_->failing = true;
                shared_->lastUrb = Clock::now();
            }
            const Clock::time_point failUntil = Clock::now() + kFailLimit;
            while (!shared_->stop && Clock::now() < failUntil && Clock::now() - shared_->lastUrb < kUrbQuiet) {
                shared_->changed.wait_until(lock, std::min(failUntil, shared_->lastUrb + kUrbQuiet));
            }
            shared_->plugged = false;
            shared_->restart = false;
            shared_->unplug = false;
            lock.unlock();
            // A pulled device answers every request with ENODEV. It is kept
            // (and stays listed, unopenable) until the module goes: removing
            // a node that a host still has open would leave that host's
            // requests without an answer.
            if (device_) {
                device_->Unplug();
                retired_.push_back(std::move(device_));
            }
            lock.lock();
            shared_->failing = false;
            gone = forGood;
            quietUntil = Clock::now() + module_.QuietTime();
            releases = 0;
            continue;
        }
        if (!shared_->plugged && !gone && now >= quietUntil) {
            lock.unlock();
            try {
                Plug();
            } catch (const std::exception& e) {
                module_.NoteProblem(std::string("cannot come back on USB: ") + e.what());
                gone = true;
            }
            lock.lock();
            releases = 0;
            continue;
        }
        if (shared_->plugged && device_) {
            // A host that let go of the interface ends the connection.
            lock.unlock();
            const unsigned released = device_->ReleaseCount();
            lock.lock();
            if (released != releases) {
                releases = released;
                shared_->out.clear();
                shared_->session.Begin(Clock::now());
            }
        }
        Clock::time_point wake = now + kMaxWait;
        if (shared_->plugged) {
            wake = std::min(wake, shared_->session.NextWake());
        } else if (!gone) {
            wake = std::min(wake, quietUntil);
        }
        // Release counts are looked at least this often.
        wake = std::min(wake, now + Millis(100));
        shared_->changed.wait_until(lock, wake);
    }
}

} // namespace vmodule
