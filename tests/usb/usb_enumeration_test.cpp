// USB enumeration and the finders against emulated devices.
#include "EmulatedModule.h"
#include "ReachableCopy.h"

#include "ferrovane/aDiscovery.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace fvtest {
namespace {

// Shared state handed to collect as the opaque reference. specs records every spec offered,
// whether counted or not. stopAfter caps how many are taken before the callback asks enumeration
// to stop. countIt chooses the found flag, and a null countIt counts every spec.
struct Seen {
    std::vector<linkSpec> specs;
    size_t stopAfter = SIZE_MAX;
    bool (*countIt)(const linkSpec&) = nullptr;
};

// Copies each offered spec and sets found from countIt. It returns false once stopAfter specs have
// been taken; with stopAfter 1, the first call leaves size 1 and returns false.
bool collect(const linkSpec* spec, bool* found, void* reference)
{
    auto* seen = static_cast<Seen*>(reference);
    seen->specs.push_back(*spec);
    *found = seen->countIt == nullptr || seen->countIt(*spec);
    return seen->specs.size() < seen->stopAfter;
}

// Sorted so the checks do not depend on the order in which devices are offered.
std::vector<uint32_t> serials(const Seen& seen)
{
    std::vector<uint32_t> result;
    for (const auto& spec : seen.specs) {
        result.push_back(spec.serialNumber);
    }
    std::sort(result.begin(), result.end());
    return result;
}

using UsbEnumeration = EmulatedUsb;

// Of three devices, only the one with the module vendor and a product below 0x8000 is listed. Its
// hex serial text becomes both serialNumber and usbId, model 1 comes from product 0x0001, and the
// module and router fields stay zero.
TEST_F(UsbEnumeration, ListsModulesOnlyByVendorAndProductId)
{
    auto module = Add(ModuleSpec("0A1B2C3D", 0x0001));
    auto highProduct = Add(ModuleSpec("11112222", 0x8001));
    usbmock::UsbDeviceSpec otherVendorSpec = ModuleSpec("33334444", 0x0001);
    otherVendorSpec.vendor = 0x1234;
    auto otherVendor = Add(otherVendorSpec);

    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
    ASSERT_EQ(seen.specs.size(), 1U);
    const linkSpec& spec = seen.specs[0];
    EXPECT_EQ(spec.type, USB);
    EXPECT_EQ(spec.serialNumber, 0x0A1B2C3DU);
    EXPECT_EQ(spec.t.usb.usbId, 0x0A1B2C3DU);
    EXPECT_EQ(spec.model, 1U);
    EXPECT_EQ(spec.module, 0U);
    EXPECT_EQ(spec.router, 0U);
    EXPECT_EQ(spec.routerSerialNumber, 0U);
}

TEST_F(UsbEnumeration, ModelIsLowByteOfProductId)
{
    // Product 0x0313 gives model 0x13: the high byte is dropped.
    auto module = Add(ModuleSpec("00000011", 0x0313));
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
    ASSERT_EQ(seen.specs.size(), 1U);
    EXPECT_EQ(seen.specs[0].model, 0x13U);
}

// Only text of exactly eight hex digits is listed, in either case. Missing serials and malformed
// string descriptors are skipped, leaving 0x00C0FFEE and 0x0A1B2C3D.
TEST_F(UsbEnumeration, OnlyEightHexDigitSerialStringsAreListed)
{
    std::vector<std::unique_ptr<usbmock::EmulatedUsbDevice>> devices;
    devices.push_back(Add(ModuleSpec("0A1B2C3D")));  // listed
    devices.push_back(Add(ModuleSpec("1A2B3C4")));   // 7 characters
    devices.push_back(Add(ModuleSpec("1A2B3C4D5"))); // 9 characters
    devices.push_back(Add(ModuleSpec("0A1B2C3Z")));  // not hexadecimal
    devices.push_back(Add(ModuleSpec("")));          // empty
    devices.push_back(Add(ModuleSpec("00c0ffee")));  // lower case is still a number: listed
    usbmock::UsbDeviceSpec noSerial = ModuleSpec("unused");
    noSerial.serial.reset();
    devices.push_back(Add(noSerial));
    usbmock::UsbDeviceSpec badType = ModuleSpec("unused");
    // The length byte says 18, but the type byte is 0x02 rather than the USB string-descriptor
    // type 0x03.
    badType.rawSerialDescriptor = std::vector<uint8_t>{18, 0x02, '1', 0, '2', 0, '3', 0, '4', 0,
                                                       '5', 0, '6', 0, '7', 0, '8', 0};
    devices.push_back(Add(badType));
    usbmock::UsbDeviceSpec overlong = ModuleSpec("unused");
    // The descriptor claims 0xFE bytes, but only six are supplied.
    overlong.rawSerialDescriptor = std::vector<uint8_t>{0xFE, 0x03, '1', 0, '2', 0};
    devices.push_back(Add(overlong));

    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 2);
    EXPECT_EQ(serials(seen), (std::vector<uint32_t>{0x00C0FFEE, 0x0A1B2C3D}));
}

TEST_F(UsbEnumeration, CallbackStopsEnumerationAfterFirstModule)
{
    auto a = Add(ModuleSpec("00000001"));
    auto b = Add(ModuleSpec("00000002"));
    auto c = Add(ModuleSpec("00000003"));
    Seen seen;
    // The callback returns false after the first spec, so exactly one is taken and counted.
    seen.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
    EXPECT_EQ(seen.specs.size(), 1U);
}

TEST_F(UsbEnumeration, CountsOnlyModulesWhoseFoundFlagWasSet)
{
    auto a = Add(ModuleSpec("00000001"));
    auto b = Add(ModuleSpec("00000002"));
    auto c = Add(ModuleSpec("00000003"));
    Seen seen;
    // All three are offered, but serial 2 is left unmarked, so the count is 2.
    seen.countIt = [](const linkSpec& spec) { return spec.serialNumber != 2; };
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 2);
    EXPECT_EQ(seen.specs.size(), 3U);
}

// Besides one good module, one device unplugs during its string requests, one has a device
// descriptor cut short, one is filled with 0xA5 bytes and one has no descriptors. Enumeration
// keeps going and lists only the good one.
TEST_F(UsbEnumeration, BrokenOrVanishingDevicesAreSkippedNotFatal)
{
    auto good = Add(ModuleSpec("600D600D"));
    auto vanishing = Add(ModuleSpec("0BADF00D"));
    vanishing->UnplugOnStringRequest(3);
    usbmock::UsbDeviceSpec truncated = ModuleSpec("0BAD0001");
    // The device descriptor claims 18 bytes, but only nine are present.
    truncated.rawDescriptors = std::vector<uint8_t>{18, 0x01, 0x00, 0x02, 0, 0, 0, 64, 0xFF}; // cut short
    auto shortDescriptors = Add(truncated);
    usbmock::UsbDeviceSpec garbage = ModuleSpec("0BAD0002");
    garbage.rawDescriptors = std::vector<uint8_t>(64, 0xA5);
    auto garbageDescriptors = Add(garbage);
    usbmock::UsbDeviceSpec empty = ModuleSpec("0BAD0003");
    empty.rawDescriptors = std::vector<uint8_t>{};
    auto noDescriptors = Add(empty);

    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
    EXPECT_EQ(serials(seen), std::vector<uint32_t>{0x600D600D});
}

// With no devices, or with a link type other than USB, or with a null callback, the result is
// zero. The still-empty specs shows the callback was never reached.
TEST_F(UsbEnumeration, NoDevicesAndOtherLinkTypesGiveZeroWithoutCalls)
{
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 0);
    auto module = Add(ModuleSpec("0A1B2C3D"));
    for (linkType type : {INVALID, SERIAL, static_cast<linkType>(99)}) {
        EXPECT_EQ(aDiscovery_EnumerateModules(type, collect, &seen, 0), 0) << type;
    }
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, &seen, 0), 0);
    EXPECT_TRUE(seen.specs.empty());
}

TEST_F(UsbEnumeration, FindModuleReturnsOwnCopyOfMatchingSpec)
{
    auto a = Add(ModuleSpec("00000001", 0x0004));
    auto b = Add(ModuleSpec("0A1B2C3D", 0x0009));
    // FindModule hands back a spec the caller owns and must release with aLinkSpec_Destroy. Model
    // 9 comes from product 0x0009.
    linkSpec* spec = aDiscovery_FindModule(USB, 0x0A1B2C3D, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->serialNumber, 0x0A1B2C3DU);
    EXPECT_EQ(spec->model, 9U);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x12345678, 0), nullptr);
    // Not over the network either. That search multicasts on every interface,
    // so it runs in a network namespace of its own with none up.
    std::thread([] {
        // unshare on a thread moves only that thread into the new network namespace, so the rest
        // of the test is untouched. Without the privilege to unshare, the check is simply not
        // made.
        if (unshare(CLONE_NEWNET) == 0) {
            EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0A1B2C3D, 0), nullptr);
        }
    }).join();
}

TEST_F(UsbEnumeration, FindFirstModuleSkipsSerialZero)
{
    // A module whose serial is zero is not offered as the first module.
    auto zero = Add(ModuleSpec("00000000"));
    linkSpec* none = aDiscovery_FindFirstModule(USB, 0);
    EXPECT_EQ(none, nullptr);
    aLinkSpec_Destroy(&none);
    // The context is ended before the second search, so that search starts afresh.
    Ferrovane_libusb_exit();

    auto module = Add(ModuleSpec("0000ABCD"));
    linkSpec* spec = aDiscovery_FindFirstModule(USB, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serialNumber, 0x0000ABCDU);
    aLinkSpec_Destroy(&spec);
}

// A user the device node refuses gets the permission error and the hint that
// names the udev rules, from both opening and listing. Root may open any
// node, so the check runs in a child process that drops to an unprivileged
// user and then runs this program again as the probe below.
constexpr const char* kProbeVariable = "FVTEST_UNPRIVILEGED_USB_PROBE";
// Distinct exit codes let the parent tell a failed probe apart from a failed exec or identity
// drop.
constexpr int kProbePassed = 0;
constexpr int kProbeFailed = 101;
constexpr int kProbeExecFailed = 102;
constexpr int kProbeSetuidFailed = 103;
constexpr int kProbeWaitMs = 20000;

// The probe: runs before main when the variable is set, never as a test.
const bool probeRan = [] {
    // This static initializer runs before main. Without the variable, the tests run normally; with
    // it, the process only probes and exits.
    if (getenv(kProbeVariable) == nullptr) {
        return false;
    }
    // Run as an unprivileged user, opening should give aErrPermission and listing should find
    // nothing. Whatever the library prints goes to stderr, which the parent collects.
    fvusb_device* device = fvusb_create_usb(FVUSB_KIND_LIBUSB);
    const aErr opened = fvusb_open_ferrovane_device(device, "0A1B2C3D");
    fvusb_destroy(&device);
    Seen seen;
    const uint8_t listed = aDiscovery_EnumerateModules(USB, collect, &seen, 0);
    Ferrovane_libusb_exit();
    fprintf(stderr, "probe: open %d, listed %u\n", static_cast<int>(opened), listed);
    fflush(stderr);
    // _exit skips the test runner and static teardown, so the exit status carries the result
    // alone.
    _exit(opened == aErrPermission && listed == 0 ? kProbePassed : kProbeFailed);
}();

TEST_F(UsbEnumeration, PermissionRefusalNamesTheUdevRules)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    }
    auto module = Add(ModuleSpec("0A1B2C3D"));
    // The testbed is private to its owner: let the probe use it (sysfs, the
    // emulation's request socket, its own event sockets) except for the
    // device node itself.
    const std::string root = testbed_.RootDir();
    // The testbed root becomes sticky and writable by all, and the device node becomes readable
    // only by its owner. The socket is opened to all, and each directory between it and the root
    // gets 0755.
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    ASSERT_EQ(chmod((root + module->DevNode()).c_str(), 0600), 0);
    std::string socketPath = root + "/ioctl" + module->DevNode();
    ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
    // Strips one path component at a time until the last slash sits at the root's length. For root
    // "/r" and socket "/r/ioctl/a/b", it changes /r/ioctl/a and then /r/ioctl.
    for (size_t slash = socketPath.rfind('/'); slash > root.size(); slash = socketPath.rfind('/')) {
        socketPath.resize(slash);
        ASSERT_EQ(chmod(socketPath.c_str(), 0755), 0) << socketPath;
    }

    char self[4096] = {};
    // readlink does not add a terminator; the zeroed buffer and the size minus one keep one in
    // place.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The build tree may be out of the unprivileged user's reach.
    const ReachableCopy probe(self);
    const char* probePath = probe.path().c_str();
    int errPipe[2];
    // With O_CLOEXEC, only the dup2 copy on stderr survives exec in the child. Once the parent
    // closes its write end, the read sees end of file when the child exits.
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(errPipe[1], STDERR_FILENO);
        constexpr uid_t kNobody = 65534;
        // Supplementary groups and the group are dropped while still root; after setuid, they
        // could no longer be changed.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(kProbeSetuidFailed);
        }
        // The variable makes the re-executed program run the probe instead of the tests.
        setenv(kProbeVariable, "1", 1);
        execl(probePath, probePath, static_cast<char*>(nullptr));
        _exit(kProbeExecFailed);
    }
    close(errPipe[1]);
    std::string errors;
    // Collects the child's stderr until end of file. If the deadline passes first, the child is
    // killed, and waitpid still reaps it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{errPipe[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "probe did not finish";
            break;
        }
        char buffer[512];
        const ssize_t n = read(errPipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        errors.append(buffer, static_cast<size_t>(n));
    }
    close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kProbePassed) << errors;
    // Printed once per process however many refusals there were.
    const std::string hint = fvusb_access_denied_message();
    const size_t first = errors.find(hint);
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find(hint, first + 1), std::string::npos) << errors;
    EXPECT_NE(hint.find(FVUSB_UDEV_RULES_FILE), std::string::npos);
}

} // namespace
} // namespace fvtest
