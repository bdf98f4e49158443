// The device-link library against the virtual module (tools/vmodule), which
// is written apart from the library: the same suite runs over TCP loopback,
// a serial pseudo-terminal and, in the USB executable (LINKVM_USB), an
// emulated USB device. Each test starts the module in-process over one
// transport and reaches it only through the linkSpec the fixture returns.
#include <arpa/inet.h>
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LinkWait.h"
#include "WaitUntil.h"
#include "aLink_internal.h"
#include "ferrovane/EntityClass.h"
#include "ferrovane/Module.h"
#include "ferrovane/aLink.h"
#include "ferrovane/fvusb.h"
#include "usbmock/Testbed.h"
#include "vmodule/Transports.h"
#include "vmodule/VirtualModule.h"

using namespace Halcyrix::Ferrovane;
using namespace std::chrono_literals;

namespace linkvm {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

enum class Transport { Tcp, Serial, Usb };

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kUpgradeClass = 95;
constexpr uint8_t kUpgradeDataOption = 10;
constexpr uint32_t kBaud = 115200;
// Slack over a time-out for scheduling on a loaded machine (sanitizers, two
// cores shared with other builds).
constexpr int64_t kSlackMs = 700;

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Threads of this process, one entry each under /proc/self/task.
int threadCount()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// Waits (bounded) for the thread count to come back down to baseline.
bool threadsBackTo(int baseline, int timeoutMs = 3000)
{
    return WaitUntil([baseline] { return threadCount() <= baseline; }, std::chrono::milliseconds(timeoutMs));
}

void PrintTo(Transport transport, std::ostream* os)
{
    *os << (transport == Transport::Tcp ? "TCP" : transport == Transport::Serial ? "serial" : "USB");
}

std::string transportName(const testing::TestParamInfo<Transport>& info)
{
    switch (info.param) {
    case Transport::Tcp: return "Tcp";
    case Transport::Serial: return "Serial";
    case Transport::Usb: return "Usb";
    }
    return "Unknown";
}

// One virtual module served over one transport, and the linkSpec that
// reaches it.
class Endpoint {
public:
    Endpoint(Transport transport, usbmock::Testbed* testbed) : transport_(transport), testbed_(testbed) {}
    ~Endpoint() { Stop(); }

    // The module starts with its own heartbeats off and a short quiet time.
    bool Start(vmodule::ModuleState state, const std::string& faults, std::string& error)
    {
        vmodule::Faults parsed;
        if (!parsed.Parse(faults, error)) {
            return false;
        }
        state_ = state;
        module_ = std::make_unique<vmodule::VirtualModule>(state, parsed);
        module_->SetHeartbeatInterval(0ms);
        module_->SetQuietTime(100ms);
        return Serve(error);
    }
    // A module on this module's I2C bus, which makes this one its router.
    void AddBusModule(vmodule::ModuleState state) { module_->AddBusModule(state); }

    linkSpec Spec() const
    {
        linkSpec spec;
        std::memset(&spec, 0, sizeof spec);
        spec.serialNumber = state_.serial;
        switch (transport_) {
        case Transport::Tcp:
            spec.type = TCPIP;
            spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
            spec.t.ip.ipPort = tcp_->Port();
            break;
        case Transport::Serial: {
            spec.type = SERIAL;
            spec.t.serial.baudRate = kBaud;
            const std::string path = serial_->Path();
            std::strncpy(spec.t.serial.portName, path.c_str(), LINKSPEC_PORTNAME_SIZE - 1);
            break;
        }
        case Transport::Usb:
            spec.type = USB;
            spec.t.usb.usbId = state_.serial;
            break;
        }
        return spec;
    }

    vmodule::VirtualModule& Module() { return *module_; }
    // The transport goes away with the module behind it (a serial adapter
    // pulled out: the host's port hangs up).
    void Stop()
    {
        tcp_.reset();
        serial_.reset();
        usb_.reset();
    }

private:
    bool Serve(std::string& error)
    {
        switch (transport_) {
        case Transport::Tcp:
            tcp_ = std::make_unique<vmodule::TcpModule>(*module_, "127.0.0.1", 0);
            return tcp_->Start(error);
        case Transport::Serial:
            serial_ = std::make_unique<vmodule::SerialModule>(*module_);
            return serial_->Start(error);
        case Transport::Usb:
            usb_ = std::make_unique<vmodule::UsbModule>(*module_, *testbed_);
            return usb_->Start(error);
        }
        return false;
    }

    Transport transport_;
    usbmock::Testbed* testbed_;
    vmodule::ModuleState state_;
    std::unique_ptr<vmodule::VirtualModule> module_;
    std::unique_ptr<vmodule::TcpModule> tcp_;
    std::unique_ptr<vmodule::SerialModule> serial_;
    std::unique_ptr<vmodule::UsbModule> usb_;
};

class LinkOnVirtualModule : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override
    {
        if (GetParam() == Transport::Usb) {
            testbed_ = std::make_unique<usbmock::Testbed>();
            usbmock::RequireMockEnvironment();
        }
        linksBefore_ = aLink_Count();
    }
    void TearDown() override
    {
        endpoint_.reset();
        if (GetParam() == Transport::Usb) {
            Ferrovane_libusb_exit();
        }
        EXPECT_EQ(aLink_Count(), linksBefore_) << "no link is left registered";
    }

    vmodule::VirtualModule& Start(const std::string& faults = "", vmodule::ModuleState state = {})
    {
        endpoint_ = std::make_unique<Endpoint>(GetParam(), testbed_.get());
        std::string error;
        EXPECT_TRUE(endpoint_->Start(state, faults, error)) << error;
        return endpoint_->Module();
    }
    static aRelayConfig Direct()
    {
        aRelayConfig config = aRelayConfig_Default();
        config.enabled = 0;
        config.fallback = 0;
        return config;
    }
    // Connects module (address learnt from the module) to the endpoint.
    void Connect(Module& module)
    {
        ASSERT_EQ(module.setConfig(Direct()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(endpoint_->Spec()), aErrNone);
        ASSERT_EQ(module.getModuleAddress(), kAddress);
    }
    // The first thread count worth comparing against: taken after the
    // transport and the process's helper threads (sanitizer, libusb) are up.
    int Baseline()
    {
        if (GetParam() == Transport::Usb) {
            // libusb's context and its event thread live until
            // Ferrovane_libusb_exit: let them start before counting.
            Module probe(0, true, 0);
            Connect(probe);
        }
        return threadCount();
    }

    std::unique_ptr<usbmock::Testbed> testbed_;
    std::unique_ptr<Endpoint> endpoint_;
    size_t linksBefore_ = 0;
};

// ---- UEI exchanges of each width -------------------------------------------

enum class Op { Get8, Get16, Get32, Set8, Set16, Set32, Call };

struct UeiCase {
    const char* what;
    Op op;
    uint8_t option;
    uint8_t index;
    uint32_t value;    // to set, or expected from a get
    aErr expected;     // the operation's result
    bool readBack;     // a set whose value a Get8 of the same option returns
};

// Class 3 of the virtual module: 8-bit and 32-bit options; a width it does
// not keep is refused by the module (sets) or by the library (gets).
const UeiCase kUeiCases[] = {
    {"get8 module address", Op::Get8, 1, 0, kAddress, aErrNone, false},
    {"get8 model", Op::Get8, 8, 0, 19, aErrNone, false},
    {"get32 serial number", Op::Get32, 9, 0, kSerial, aErrNone, false},
    {"get32 build", Op::Get32, 43, 0, 5000, aErrNone, false},
    {"set8 router, read back", Op::Set8, 2, 0, 4, aErrNone, true},
    {"set8 heartbeat interval, read back", Op::Set8, 3, 0, 0, aErrNone, true},
    {"call save", Op::Call, 10, 0, 0, aErrNone, false},
    {"get16 of an 8-bit option", Op::Get16, 8, 0, 0, aErrSize, false},
    {"get8 of a 32-bit option", Op::Get8, 9, 0, 0, aErrSize, false},
    {"set16 of an 8-bit option", Op::Set16, 4, 0, 1, aErrSize, false},
    {"set32 of an 8-bit option", Op::Set32, 4, 0, 1, aErrSize, false},
    {"get8 of an unknown option", Op::Get8, 5, 0, 0, aErrInvalidOption, false},
    {"get32 of another index", Op::Get32, 9, 1, 0, aErrIndexRange, false},
};

aErr runCase(Module& module, const UeiCase& c, uint32_t* got)
{
    EntityClass entity;
    entity.init(&module, SYSTEM_CLASS, c.index);
    switch (c.op) {
    case Op::Get8: {
        uint8_t v = 0;
        const aErr e = entity.getUEI8(c.option, &v);
        *got = v;
        return e;
    }
    case Op::Get16: {
        uint16_t v = 0;
        const aErr e = entity.getUEI16(c.option, &v);
        *got = v;
        return e;
    }
    case Op::Get32: return entity.getUEI32(c.option, got);
    case Op::Set8: return entity.setUEI8(c.option, static_cast<uint8_t>(c.value));
    case Op::Set16: return entity.setUEI16(c.option, static_cast<uint16_t>(c.value));
    case Op::Set32: return entity.setUEI32(c.option, c.value);
    case Op::Call: return entity.callUEI(c.option);
    }
    return aErrUnknown;
}

TEST_P(LinkOnVirtualModule, ConnectsAndCarriesUeiExchangesOfEachWidth)
{
    vmodule::VirtualModule& vm = Start();
    Module module(0, true, 0);
    Connect(module);
    for (const UeiCase& c : kUeiCases) {
        SCOPED_TRACE(c.what);
        uint32_t got = 0;
        EXPECT_EQ(runCase(module, c, &got), c.expected);
        const bool isGet = c.op == Op::Get8 || c.op == Op::Get16 || c.op == Op::Get32;
        if (isGet && c.expected == aErrNone) {
            EXPECT_EQ(got, c.value);
        }
        if (c.readBack) {
            EntityClass entity;
            entity.init(&module, SYSTEM_CLASS, c.index);
            uint8_t back = 0xEE;
            EXPECT_EQ(entity.getUEI8(c.option, &back), aErrNone);
            EXPECT_EQ(back, c.value);
        }
    }
    EXPECT_EQ(vm.State().router, 4) << "the set reached the module";
}

// ---- Byte arrays -------------------------------------------------------------

TEST_P(LinkOnVirtualModule, ByteArraysLongerThanOneChunkBothWays)
{
    vmodule::VirtualModule& vm = Start();
    Module module(0, true, 0);
    Connect(module);
    SystemClass system;
    system.init(&module, 0);

    // The name: two chunks out, two chunks back.
    const std::string name = "virtual module on a long link!";
    ASSERT_GT(name.size(), aUEI_BYTES_CHUNK_MAX);
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
    EXPECT_EQ(vm.State().name, name);
    uint8_t buffer[64] = {};
    size_t count = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), name);

    // A name longer than the module keeps: its refusal, not a time-out.
    const Bytes tooLong(40, 'x');
    EXPECT_EQ(system.setName(tooLong.data(), tooLong.size()), aErrSize);

    // Many chunks into the module's memory (the loader image path).
    Bytes image(301);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    EntityClass upgrade;
    upgrade.init(&module, kUpgradeClass, 0);
    ASSERT_EQ(upgrade.setUEIBytes(kUpgradeDataOption, image.data(), image.size()), aErrNone);
    EXPECT_EQ(vm.State().loader.Read(0, image.size()), image);
}

// ---- Heartbeats --------------------------------------------------------------

TEST_P(LinkOnVirtualModule, HeartbeatsAreAnsweredAndNeverDelivered)
{
    vmodule::VirtualModule& vm = Start();
    vm.SetHeartbeatInterval(40ms);
    Module module(0, true, 0);
    Connect(module);
    SystemClass system;
    system.init(&module, 0);

    // Bounded wait for a few answered heartbeats (the module starts them
    // once the host has been quiet after its last sync).
    WaitUntil([&vm] { return vm.Stats().heartbeatAnswers >= 3; });
    EXPECT_GE(vm.Stats().heartbeatAnswers, 3u);
    EXPECT_EQ(vm.Stats().heartbeatBadAnswers, 0u);

    // The link took them: none waits in the incoming queue, and exchanges
    // go on between them.
    uint8_t heartbeat[1] = {0};
    uint8_t length = 1;
    uint8_t data[aPACKET_MAX_DATA];
    EXPECT_EQ(module.getLink()->receivePacket(kAddress, heartbeat, &length, data, sizeof data, 100), aErrTimeout);
    for (int i = 0; i < 5; ++i) {
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kSerial);
    }
}

// ---- Resynchronisation -------------------------------------------------------

bool waitRunning(Module& module, int timeoutMs = 2000)
{
    return WaitForLinkStatus(module.getLink()->linkId(), aLINK_STATUS_RUNNING, timeoutMs);
}

// Gets that lose their reply to the fault are retried; the link must come
// back to running after each resynchronisation and give the right values.
// The module answers a little late (slow=), so the get is surely waiting
// when the fault arrives; sync answers are never late, so the
// resynchronisation is over within a fraction of a wait slice.
void expectRecoversFrom(Module& module, int gets)
{
    SystemClass system;
    system.init(&module, 0);
    int failures = 0;
    for (int i = 0; i < gets; ++i) {
        uint32_t serial = 0;
        aErr e = aErrUnknown;
        for (int attempt = 0; attempt < 4 && e != aErrNone; ++attempt) {
            const auto start = Clock::now();
            e = system.getSerialNumber(&serial);
            if (e != aErrNone) {
                ++failures;
                // The reply behind the fault is lost: the wait ends with
                // the resynchronisation, not at its time-out.
                EXPECT_LT(msSince(start), int64_t(UEI_REPLY_TIMEOUT_MS) / 2) << "get " << i;
                // While it resynchronises the link refuses exchanges
                // (aErrConnection): a caller waits for it to run again.
                EXPECT_TRUE(waitRunning(module)) << "resynchronised after get " << i;
            }
        }
        EXPECT_EQ(e, aErrNone) << "get " << i;
        EXPECT_EQ(serial, kSerial);
    }
    EXPECT_LT(failures, gets) << "most exchanges go through";
    EXPECT_GT(failures, 0) << "the fault hit some replies";
    EXPECT_EQ(module.getStatus(), aLINK_STATUS_RUNNING);
}

TEST_P(LinkOnVirtualModule, ResynchronisesAfterGarbageBytes)
{
    Start("slow=30,garbage-every=3");
    Module module(0, true, 0);
    Connect(module);
    expectRecoversFrom(module, 8);
}

TEST_P(LinkOnVirtualModule, ResynchronisesAfterAnOddAddress)
{
    Start("slow=30,odd-address-every=3");
    Module module(0, true, 0);
    Connect(module);
    expectRecoversFrom(module, 8);
}

// ---- Routing and sharing -----------------------------------------------------

TEST_P(LinkOnVirtualModule, ReachesAModuleThroughItsRouter)
{
    constexpr uint8_t kBusAddress = 6;
    constexpr uint32_t kBusSerial = 0x11112222;
    vmodule::ModuleState bus;
    bus.serial = kBusSerial;
    bus.address = kBusAddress;
    bus.model = 4;
    Start();
    endpoint_->AddBusModule(bus);

    Module router(0, true, 0);
    Connect(router);
    Module behind(kBusAddress);
    ASSERT_EQ(behind.connectThroughLinkModule(router), aErrNone);
    EXPECT_EQ(aLink_UseCount(router.getLink()->linkId()), 2) << "one link carries both";

    SystemClass system;
    system.init(&behind, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kBusSerial);
    uint8_t value = 0;
    EXPECT_EQ(system.getRouter(&value), aErrNone);
    EXPECT_EQ(value, kAddress);
    EXPECT_EQ(system.getModel(&value), aErrNone);
    EXPECT_EQ(value, 4);
}

TEST_P(LinkOnVirtualModule, TwoUsersShareOneLinkAndTheLastDestroyTearsItDown)
{
    Start();
    const int baseline = Baseline();
    const size_t links = aLink_Count();
    aLinkRef id = 0;
    {
        auto first = std::make_unique<Module>(0, true, 0);
        Connect(*first);
        Module second(0, true, 0);
        Connect(second);
        id = first->getLink()->linkId();
        ASSERT_NE(id, 0u);
        EXPECT_EQ(second.getLink()->linkId(), id);
        EXPECT_EQ(aLink_UseCount(id), 2);
        EXPECT_EQ(aLink_Count(), links + 1);

        // Both use it at once.
        std::atomic<int> failures{0};
        auto worker = [&failures](Module* m) {
            SystemClass system;
            system.init(m, 0);
            for (int i = 0; i < 20; ++i) {
                uint32_t serial = 0;
                if (system.getSerialNumber(&serial) != aErrNone || serial != kSerial) {
                    ++failures;
                }
            }
        };
        std::thread a(worker, first.get());
        std::thread b(worker, &second);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);

        first.reset();
        EXPECT_EQ(aLink_UseCount(id), 1);
        EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING) << "the other user keeps it";
        SystemClass system;
        system.init(&second, 0);
        uint8_t model = 0;
        EXPECT_EQ(system.getModel(&model), aErrNone);
    }
    EXPECT_EQ(aLink_UseCount(id), 0);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_NO_STREAM) << "the last destroy unregistered it";
    EXPECT_EQ(aLink_Count(), links);
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

// ---- A peer that vanishes ----------------------------------------------------

// TCP: the module resets the connection; USB: the device is pulled out;
// serial: the port hangs up. A wait in another thread and the exchange in
// flight both end with an error well before their own time-outs, and
// nothing is left running once the module is given up.
TEST_P(LinkOnVirtualModule, AVanishingPeerEndsEveryWaitPromptly)
{
    Start("unplug-after=1");
    const int baseline = Baseline();
    {
        Module module(0, true, 0);
        Connect(module);
        Link* link = module.getLink();

        aErr waited = aErrNone;
        int64_t waitedMs = 0;
        std::thread waiter([&] {
            const uint8_t never[2] = {0x55, 0xAA};
            uint8_t length = 2;
            uint8_t data[aPACKET_MAX_DATA];
            const auto start = Clock::now();
            waited = link->receivePacket(kAddress, never, &length, data, sizeof data, 5000);
            waitedMs = msSince(start);
        });
        EXPECT_TRUE(WaitUntil([link] { return ferrovane::link::AwaitingThreads(link->linkId()) > 0; }));

        const auto start = Clock::now();
        aErr result = aErrNone;
        if (GetParam() == Transport::Serial) {
            endpoint_->Stop();
            SystemClass system;
            system.init(&module, 0);
            uint32_t serial = 0;
            result = system.getSerialNumber(&serial);
        } else {
            // The first data packet pulls the module out.
            const Bytes data(8, 0x5A);
            EntityClass upgrade;
            upgrade.init(&module, kUpgradeClass, 0);
            result = upgrade.setUEIBytes(kUpgradeDataOption, data.data(), data.size());
        }
        EXPECT_NE(result, aErrNone);
        EXPECT_LT(msSince(start), int64_t(UEI_REPLY_TIMEOUT_MS)) << "ended before its time-out";
        waiter.join();
        EXPECT_NE(waited, aErrNone);
        EXPECT_LT(waitedMs, 2000) << "the other wait ended long before its 5 s";
        EXPECT_NE(module.getStatus(), aLINK_STATUS_RUNNING);
    }
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

// ---- Bad input ---------------------------------------------------------------

enum class Outcome { Value, Fails, Either };

struct BadInputCase {
    const char* what;
    const char* faults;
    unsigned heartbeatMs; // module's own heartbeats (0: off)
    int gets;
    Outcome outcome; // Either: a lost reply may fail a get, a kept one gives the value
};

// A module that floods, sends garbage before every reply, stops answering
// or answers too late: the process goes on, each get ends within the reply
// time-out with a code (the right value or an error), and the link is torn
// down clean, also with a late reply still on its way.
const BadInputCase kBadInput[] = {
    {"stops answering", "drop-every=1", 0, 2, Outcome::Fails},
    {"answers after the time-out", "slow=1300", 0, 1, Outcome::Fails},
    {"garbage before every reply", "garbage-every=1", 0, 3, Outcome::Either},
    {"odd address before every reply", "odd-address-every=1", 0, 3, Outcome::Either},
    {"floods heartbeats", "", 2, 20, Outcome::Value},
};

TEST_P(LinkOnVirtualModule, BadInputEndsWithACodeAndLeavesNothingBehind)
{
    for (const BadInputCase& c : kBadInput) {
        SCOPED_TRACE(c.what);
        vmodule::VirtualModule& vm = Start();
        const int baseline = Baseline();
        {
            Module module(0, true, 0);
            Connect(module);
            std::string error;
            vmodule::Faults faults;
            ASSERT_TRUE(faults.Parse(c.faults, error)) << error;
            vm.SetFaults(faults);
            vm.SetHeartbeatInterval(std::chrono::milliseconds(c.heartbeatMs));
            SystemClass system;
            system.init(&module, 0);
            for (int i = 0; i < c.gets; ++i) {
                uint32_t serial = 0;
                const auto start = Clock::now();
                const aErr e = system.getSerialNumber(&serial);
                EXPECT_LE(msSince(start), int64_t(UEI_REPLY_TIMEOUT_MS) + kSlackMs) << "get " << i;
                switch (c.outcome) {
                case Outcome::Value: EXPECT_EQ(e, aErrNone) << "get " << i; break;
                case Outcome::Fails: EXPECT_EQ(e, aErrTimeout) << "get " << i; break;
                case Outcome::Either: break;
                }
                if (e == aErrNone) {
                    EXPECT_EQ(serial, kSerial) << "get " << i;
                }
            }
        }
        EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
        endpoint_.reset();
        if (GetParam() == Transport::Usb) {
            Ferrovane_libusb_exit();
        }
    }
}

#ifdef LINKVM_USB
INSTANTIATE_TEST_SUITE_P(Usb, LinkOnVirtualModule, testing::Values(Transport::Usb), transportName);
#else
INSTANTIATE_TEST_SUITE_P(Stream, LinkOnVirtualModule, testing::Values(Transport::Tcp, Transport::Serial),
                         transportName);
#endif

} // namespace
} // namespace linkvm
