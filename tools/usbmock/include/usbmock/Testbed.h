// A umockdev testbed for tests of device-facing code: an emulated sysfs and
// /dev in which tests add USB devices (EmulatedUsbDevice) whose requests a
// test-side peer answers. The same testbed is meant to carry other emulated
// device kinds (a hidraw node, for example) beside the USB ones.
//
// Programs using it must run under `umockdev-wrapper`; RequireMockEnvironment
// ends a program that was started without it with kSkipExitCode, so that
// CTest (SKIP_RETURN_CODE 77) reports a skip rather than a silent pass.
#pragma once

#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbmock {

constexpr int kSkipExitCode = 77;

// Exits with kSkipExitCode (after saying why on standard error) unless the
// process runs under umockdev-wrapper. Call it after making a Testbed.
void RequireMockEnvironment();

// Owns one umockdev testbed; the emulated sysfs and /dev exist while it
// lives. Create devices only after it, destroy them before it.
class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    UMockdevTestbed* get() const { return testbed_; }
    std::string RootDir() const;

    // The next free USB device number on the emulated bus 1 (2, 3, ...).
    unsigned NextUsbDeviceNumber() { return nextDeviceNumber_++; }

private:
    UMockdevTestbed* testbed_;
    unsigned nextDeviceNumber_ = 2;
};

} // namespace usbmock
