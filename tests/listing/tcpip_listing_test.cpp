// -D -t TCPIP through the real updater binary: virtual modules and their
// discovery responder in one network namespace, the updater in another,
// joined by a veth pair (tools/netns/netns-pair). Nothing reaches the host's
// own networks. Without root or ip the program exits 77 (skip).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "NetnsPair.h"
#include "RunUpdater.h"
#include "TempDir.h"
#include "module_state.h"
#include "vmodule/Transports.h"

namespace {

using vmodule::DiscoveryResponder;
using vmodule::ModuleState;
using vmodule::PackVersion;
using vmodule::TcpModule;
using vmodule::VirtualModule;

using fvtest::NetnsPair;

constexpr const char* kAddressA = NetnsPair::kAddressA;

std::vector<std::string> SortedLines(const std::string& text, size_t skip)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    lines.erase(lines.begin(), lines.begin() + long(std::min(skip, lines.size())));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(TcpipListing, ListsThreeNetworkModulesWithTheirAddresses)
{
    NetnsPair pair("fvl");
    if (pair.Unavailable()) {
        GTEST_SKIP() << "needs root and ip for network namespaces";
    }
    ASSERT_TRUE(pair.Ok());
    auto log = std::make_shared<vmodule::PacketLog>();
    std::vector<std::unique_ptr<VirtualModule>> modules;
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x40F5849A, 19, PackVersion(2, 10, 4), 99528558, "bench one", 2), vmodule::Faults{}, "", log));
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x11112222, 4, PackVersion(2, 10, 3), 5000, "never shown", 4), vmodule::Faults{}, "", log));
    modules.push_back(std::make_unique<VirtualModule>(
        State(0x0A1B2C3D, 5, PackVersion(2, 15, 1), 7, "third", 6), vmodule::Faults{}, "", log));

    ASSERT_TRUE(pair.Enter('a'));
    std::vector<std::unique_ptr<TcpModule>> tcp;
    std::vector<TcpModule*> reachable;
    std::string error;
    for (auto& module : modules) {
        tcp.push_back(std::make_unique<TcpModule>(*module, kAddressA, 0));
        ASSERT_TRUE(tcp.back()->Start(error)) << error;
        reachable.push_back(tcp.back().get());
    }
    DiscoveryResponder responder(reachable, log);
    ASSERT_TRUE(responder.Start(kAddressA, error)) << error;
    pair.Home();

    TempDir store("fvlisting");
    const std::string sideB = pair.Side('b');
    const auto start = std::chrono::steady_clock::now();
    const fvtest::RunResult run = fvtest::RunUpdater({"-i", store.path(), "-D", "-t", "TCPIP"}, [sideB] {
        if (!NetnsPair::EnterNamed(sideB)) {
            _exit(126);
        }
    });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("-D -t TCPIP with three modules: %lld ms (discovery waits 2000 ms after the last reply)\n",
                static_cast<long long>(ms.count()));

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string out = run.out.substr(run.out.find('\n') + 1); // after the banner
    const std::string head =
        "Searching for Ferrovane devices\nDiscovered Devices: (TCPIP)\n"
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    const std::vector<std::string> expected = {
        "    0A1B2C3D  06       06      FV-USBHub3S    2.15.1 (         7)        [192.0.2.1]        third",
        "    11112222  04       04      FV-USBHub2     2.10.3 (      5000)        [192.0.2.1]        ",
        "    40F5849A  02       02      FV-DAQ3        2.10.4 (  99528558)        [192.0.2.1]        bench one",
    };
    EXPECT_EQ(SortedLines(out, 3), expected) << out;
}

} // namespace
