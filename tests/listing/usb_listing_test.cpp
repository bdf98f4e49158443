// -D and -D -r through the real updater binary, against virtual modules on
// the emulated USB bus (tools/vmodule in this process, the updater as a
// child that inherits the umockdev environment). Started without
// umockdev-wrapper the program exits 77 (skip).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "RunUpdater.h"
#include "TempDir.h"
#include "usbmock/Testbed.h"
#include "module_state.h"
#include "vmodule/Transports.h"

namespace {

// The updater's exit code when its private network namespace can't be made.
constexpr int kNoPrivateNetwork = 99;

using vmodule::Faults;
using vmodule::ModuleState;
using vmodule::PackVersion;
using vmodule::UsbModule;
using vmodule::VirtualModule;

const std::string kUsbHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
const std::string kNetworkHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";

// Every packet line of every virtual module, kept for inspection.
struct Traffic {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<vmodule::PacketLog> log = std::make_shared<vmodule::PacketLog>(
        [m = mutex, l = lines](const std::string& line) {
            std::lock_guard<std::mutex> lock(*m);
            l->push_back(line);
        },
        true);

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(*mutex);
        return *lines;
    }
    // Index of the first line (from start on) containing text; -1 when none.
    long Find(const std::string& text, long start = 0) const
    {
        const std::vector<std::string> all = Lines();
        for (size_t i = size_t(start); i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos) {
                return long(i);
            }
        }
        return -1;
    }
    long FindLast(const std::string& text) const
    {
        const std::vector<std::string> all = Lines();
        for (size_t i = all.size(); i > 0; --i) {
            if (all[i - 1].find(text) != std::string::npos) {
                return long(i - 1);
            }
        }
        return -1;
    }
};

class UsbListing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testbed = new usbmock::Testbed();
        usbmock::RequireMockEnvironment();
    }
    static void TearDownTestSuite()
    {
        delete testbed;
        testbed = nullptr;
    }
    void TearDown() override
    {
        usb.clear(); // devices leave the bus before their modules go
        modules.clear();
    }

    VirtualModule& Plug(const ModuleState& state, const Faults& faults = {})
    {
        modules.push_back(std::make_unique<VirtualModule>(state, faults, "", traffic.log));
        auto device = std::make_unique<UsbModule>(*modules.back(), *testbed);
        std::string error;
        EXPECT_TRUE(device->Start(error)) << error;
        usb.push_back(std::move(device));
        return *modules.back();
    }

    // The updater's standard output after its banner line.
    fvtest::RunResult Run(std::vector<std::string> args, int timeoutMs = fvtest::kDefaultChildTimeoutMs)
    {
        args.insert(args.begin(), {"-i", store.path()});
        // -D also runs direct-Ethernet discovery, which multicasts on every
        // interface: the updater gets a network namespace of its own with no
        // interface up, so nothing leaves this host and the search ends at once.
        fvtest::RunResult run = fvtest::RunUpdater(args, [] {
            if (unshare(CLONE_NEWNET) != 0) {
                _exit(kNoPrivateNetwork);
            }
        }, fvtest::Stdout::Pipe, timeoutMs);
        EXPECT_FALSE(run.timedOut);
        EXPECT_NE(run.code, kNoPrivateNetwork) << "a network namespace of its own needs root";
        const size_t banner = run.out.find('\n');
        run.out = banner == std::string::npos ? run.out : run.out.substr(banner + 1);
        return run;
    }

    static usbmock::Testbed* testbed;
    TempDir store{"fvlisting"};
    Traffic traffic;
    std::vector<std::unique_ptr<VirtualModule>> modules;
    std::vector<std::unique_ptr<UsbModule>> usb;
};

usbmock::Testbed* UsbListing::testbed = nullptr;

// Rows come in enumeration order, which the test does not choose: compare
// the set of rows.
std::vector<std::string> Rows(const std::string& out, size_t afterHeaderLines)
{
    std::vector<std::string> rows;
    size_t at = 0;
    for (size_t line = 0; at < out.size(); ++line) {
        const size_t end = out.find('\n', at);
        const std::string text = out.substr(at, end - at);
        if (line >= afterHeaderLines) {
            rows.push_back(text);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_F(UsbListing, ListsEveryModuleWithItsVersionBuildAndNameAndOneHeldElsewhereWithItsError)
{
    // Names exist from firmware 2.10.4 on; older firmware refuses the query
    // and its row stays without a name.
    Plug(State(0x40F5849A, 19, PackVersion(2, 10, 4), 99528558, "bench one"));
    Plug(State(0x11112222, 4, PackVersion(2, 10, 3), 5000, "never shown"));
    Plug(State(0x0A1B2C3D, 5, PackVersion(2, 15, 1), 7, "a name of exactly thirty-two b.."));
    Faults held;
    held.busy = true; // another program holds the interface
    Plug(State(0x33334444, 19, PackVersion(2, 12, 0), 1, "busy"), held);

    const fvtest::RunResult run = Run({"-D"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string head = "Searching for Ferrovane devices\nDiscovered Devices: (USB)\n" + kUsbHeader;
    ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
    const std::vector<std::string> expected = {
        "    0A1B2C3D  02       02      FV-USBHub3S    2.15.1 (         7)         a name of exactly thirty-two b..",
        "    11112222  02       02      FV-USBHub2     2.10.3 (      5000)         ",
        "    33334444  [Error (25): Is someone else connected to this device?]",
        "    40F5849A  02       02      FV-DAQ3        2.10.4 (  99528558)         bench one",
    };
    EXPECT_EQ(Rows(run.out.substr(head.size()), 0), expected) << run.out;
}

TEST_F(UsbListing, ModuleThatStopsAnsweringIsListedWithItsTimeout)
{
    Faults silent;
    silent.slowMs = 3000; // every reply comes after the host stopped waiting
    Plug(State(0x55556666, 19, PackVersion(2, 12, 0), 42, "late"), silent);
    Plug(State(0x77778888, 19, PackVersion(2, 12, 0), 43, "prompt"));

    const fvtest::RunResult run = Run({"-D"});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> rows = Rows(run.out, 3);
    const std::vector<std::string> expected = {
        "    55556666  [Error (18): Is someone else connected to this device?]",
        "    77778888  02       02      FV-DAQ3        2.12.0 (        43)         prompt",
    };
    EXPECT_EQ(rows, expected) << run.out;
}

TEST_F(UsbListing, NoModuleGivesNoDevicesFound)
{
    const fvtest::RunResult run = Run({"-D"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Searching for Ferrovane devices\nDiscovered Devices: (USB)\n    No devices found.\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(UsbListing, RouterScanListsTheBusModulesSkipsTheRouterAndRoutesBackAtTheEnd)
{
    // The router sits at address 4; a bus module also answering at 4 must
    // never be probed, because that address is the router's own.
    VirtualModule& router = Plug(State(0xD272031D, 19, PackVersion(2, 12, 0), 9, "router", 4));
    router.AddBusModule(State(0x2181F0EE, 13, PackVersion(2, 10, 4), 1234, "bus two", 2));
    router.AddBusModule(State(0x0BADF00D, 5, PackVersion(2, 10, 4), 1, "shadow", 4));
    router.AddBusModule(State(0x12345678, 19, PackVersion(2, 9, 0), 77, "bus 252", 252));

    const fvtest::RunResult run = Run({"-D", "-r", "D272031D"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Without -t the list type is 0: "Unknown" and the network header; the
    // rows follow each module's own link type (USB, through the router).
    EXPECT_EQ(run.out, "Searching for Ferrovane Network devices connected to D272031D\n"
                       "Discovered Devices: (Unknown)\n" +
                           kNetworkHeader +
                           "    2181F0EE  02       04      FV-PD3         2.10.4 (      1234)         \n"
                           "    12345678  FC       04      FV-DAQ3        2.9.0 (        77)         \n");

    // Wire lines: "<serial> host> <address> <size> <data>". The I2C probe to
    // address A is "04 07 08 00 A 02 03 00 00" (router 4, class 8, index 0).
    EXPECT_EQ(traffic.Find("host> 04 07 08 00 04 02"), -1) << "the router's own address was probed";
    EXPECT_NE(traffic.Find("host> 04 07 08 00 06 02"), -1);
    const long on = traffic.Find("host> 04 04 03 94 20 01");
    const long lastProbe = traffic.Find("host> 04 07 08 00 FC 02");
    const long off = traffic.FindLast("host> 04 04 03 94 20 00");
    ASSERT_NE(on, -1) << "routeToMe(1) was not sent";
    ASSERT_NE(lastProbe, -1);
    EXPECT_GT(lastProbe, on);
    EXPECT_GT(off, lastProbe) << "routeToMe(0) must follow the whole scan";
    EXPECT_NE(traffic.Find("D272031D module< 04 03 03 D4 00", off), -1) << "the router accepted routeToMe(0)";
}

// A router that acknowledges every probe, where no module answers behind
// most addresses: each such address is left after its first unanswered
// query and the whole scan ends within its budget, with the module found.
TEST_F(UsbListing, RouterThatAcknowledgesEveryProbeEndsWithinTheScanBudget)
{
    vmodule::Faults faults;
    faults.ackEveryProbe = true;
    Plug(State(0xD272031D, 19, PackVersion(2, 12, 0), 9, "router", 4), faults)
        .AddBusModule(State(0x2181F0EE, 13, PackVersion(2, 10, 4), 1234, "bus two", 2));
    const auto start = std::chrono::steady_clock::now();
    const fvtest::RunResult run = Run({"-D", "-r", "D272031D"}, 60000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("-D -r against a router that acknowledges every probe: %lld ms\n", static_cast<long long>(ms));
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("    2181F0EE  02       04      FV-PD3         2.10.4 (      1234)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("Router scan stopped at address 0x"), std::string::npos) << run.err;
    EXPECT_LT(ms, 20000 + 10000) << "the 20 s budget, one query's wait and the start";
}

TEST_F(UsbListing, UnknownRouterGivesAnEmptyListWithoutAMessage)
{
    Plug(State(0xD272031D, 19, PackVersion(2, 12, 0), 9, "router", 4))
        .AddBusModule(State(0x2181F0EE, 13, PackVersion(2, 10, 4), 1234, "bus two", 2));

    const fvtest::RunResult run = Run({"-D", "-r", "0BADCAFE"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Searching for Ferrovane Network devices connected to 0BADCAFE\n"
                       "Discovered Devices: (Unknown)\n"
                       "    No devices found.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(traffic.Find("host>"), -1) << "nothing is sent to a module that is not the router";
}

} // namespace
