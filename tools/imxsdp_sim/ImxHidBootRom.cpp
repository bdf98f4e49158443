/*
 * Emulates the boot ROM as a hidraw device inside a umockdev testbed, so that hidapi can open it
 * without hardware. The constructor adds a hid device and its hidraw child to the testbed and
 * attaches a handler to the child's node. That handler answers the hidraw info and descriptor
 * ioctls and carries reads and writes. Writes go to the core under the mutex, and the core's
 * replies are queued as reports. Each queued report also writes one line to the node's terminal so
 * that a reader sees the node as readable, and each read hands out one report in order.
 */
#include "ImxHidBootRom.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "usbmock/Testbed.h"

namespace imxsim {

namespace {

constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kReportData = 2;
constexpr uint8_t kReportSecurity = 3;
constexpr uint8_t kReportStatus = 4;
constexpr size_t kStatusPayload = 64;

// Vendor page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in,
// 4: 64 bytes in.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                               //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, //
    0x08, 0x95, 0x10, 0x91, 0x02,                                           //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,       //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x95, 0x04, 0x81, 0x02,             //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x95, 0x40, 0x81, 0x02,             //
    0xC0,
};

unsigned gNextNode = 0;
std::mutex gNodeMutex;

std::string Hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

} // namespace

struct HidBootRom::Impl {
    usbmock::Testbed& testbed;
    std::string hidPath;  // sysfs path of the hid device (without /sys)
    std::string rawPath;  // sysfs path of the hidraw device (without /sys)
    std::string devNode;
    UMockdevIoctlBase* base = nullptr;
    int master = -1; // writing a line here makes the node readable

    mutable std::mutex mutex; // guards everything below
    std::unique_ptr<BootRom> rom;
    // Reports waiting for the reader, each matched by one readiness line written on the master.
    std::deque<std::vector<uint8_t>> reports;
    unsigned strays = 0;
    std::function<void(uint32_t)> onJump;

    explicit Impl(usbmock::Testbed& t) : testbed(t) {}

    // Called with the lock held, from inside the core.
    void queue(std::vector<uint8_t> report)
    {
        // The report is pushed before the line is written, so a reader woken by the line always
        // finds it.
        reports.push_back(std::move(report));
        if (master >= 0) {
            const char line[] = "r\n";
            if (write(master, line, 2) != 2) {
                // Nothing to do: the read then waits for its timeout.
            }
        }
    }

    // GLib signal trampolines. self is the Impl that was passed to g_signal_connect, and returning
    // TRUE marks the request as handled here.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<Impl*>(self)->ioctl(client);
        return TRUE;
    }
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<Impl*>(self)->read(client);
        return TRUE;
    }
    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<Impl*>(self)->writeReport(client);
        return TRUE;
    }

    void ioctl(UMockdevIoctlClient* client)
    {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        GError* error = nullptr;
        // The size is written as a native int into the caller's buffer, which is resolved from the
        // pointer argument.
        if (request == HIDIOCGRDESCSIZE) {
            UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
            if (size == nullptr) {
                g_clear_error(&error);
                // If the argument cannot be resolved, the ioctl fails with EFAULT and nothing is
                // written.
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            const int n = sizeof kReportDescriptor;
            memcpy(size->data, &n, sizeof n);
            g_object_unref(size);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        if (request == HIDIOCGRDESC) {
            UMockdevIoctlData* desc =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
            if (desc == nullptr) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            hidraw_report_descriptor out{};
            // The whole descriptor table is copied, and its size matches what HIDIOCGRDESCSIZE
            // reports.
            out.size = sizeof kReportDescriptor;
            memcpy(out.value, kReportDescriptor, sizeof kReportDescriptor);
            memcpy(desc->data, &out, sizeof out);
            g_object_unref(desc);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        if (request == HIDIOCGRAWINFO) {
            UMockdevIoctlData* info = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &error);
            if (info == nullptr) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            hidraw_devinfo out{};
            out.bustype = 3; // BUS_USB
            // The ids are cast into the signed 16-bit fields of hidraw_devinfo, keeping their bit
            // patterns.
            out.vendor = static_cast<__s16>(kVendor);
            out.product = static_cast<__s16>(kProduct);
            memcpy(info->data, &out, sizeof out);
            g_object_unref(info);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        // Every other request fails with ENOTTY.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }

    void read(UMockdevIoctlClient* client)
    {
        UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (reports.empty()) {
                // With nothing queued, the read fails with EAGAIN.
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return;
            }
            report = std::move(reports.front());
            reports.pop_front();
        }
        // Take the readiness line off the node, then hand out the report.
        int err = 0;
        GError* error = nullptr;
        umockdev_ioctl_client_execute(client, &err, &error);
        g_clear_error(&error);
        // A buffer shorter than the report receives only the first bytes, and the rest of that
        // report is dropped. For example, a 65-byte status report read into 64 bytes returns 64.
        const size_t n = report.size() < static_cast<size_t>(buffer->data_len) ? report.size()
                                                                                : static_cast<size_t>(buffer->data_len);
        memcpy(buffer->data, report.data(), n);
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    }

    void writeReport(UMockdevIoctlClient* client)
    {
        UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
        const size_t n = static_cast<size_t>(buffer->data_len);
        const uint8_t* bytes = buffer->data;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A full 17-byte command is taken only when no data is due, and a data report only
            // while a WRITE_FILE wants data. Anything else counts as a stray.
            if (n >= 1 + kCommandSize && bytes[0] == kReportCommand && !rom->wantsData()) {
                rom->command(bytes + 1);
            } else if (n >= 1 && bytes[0] == kReportData && rom->wantsData()) {
                rom->data(bytes + 1, n - 1);
            } else {
                ++strays;
            }
        }
        // The write always reports all n bytes as written, strays included.
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    }
};

HidBootRom::HidBootRom(usbmock::Testbed& testbed, uint64_t uid, const Faults& faults,
                       std::function<void(uint32_t)> onJump)
    : impl_(std::make_unique<Impl>(testbed))
{
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(gNodeMutex);
        // The number comes from a process-wide counter, so every instance gets its own sysfs paths
        // and node, even across testbeds.
        number = gNextNode++;
    }
    Impl& d = *impl_;
    d.onJump = std::move(onJump);
    d.rom = std::make_unique<BootRom>(
        uid, faults,
        [&d](uint32_t security, uint32_t word) {
            std::vector<uint8_t> sec{kReportSecurity};
            PutLe32(sec, security);
            d.queue(std::move(sec));
            std::vector<uint8_t> status{kReportStatus};
            PutLe32(status, word);
            status.resize(1 + kStatusPayload, 0);
            d.queue(std::move(status));
        },
        [&d](const std::vector<uint8_t>& junk) {
            std::vector<uint8_t> report{kReportStatus};
            report.insert(report.end(), junk.begin(), junk.end());
            // Garbage is queued unpadded: the id byte followed by the junk bytes.
            d.queue(std::move(report));
        },
        [&d](uint32_t address) {
            // This runs immediately, inside writeReport() with the mutex held, so onJump must not
            // call Loaded(), Jumped() or Strays().
            if (d.onJump) {
                d.onJump(address);
            }
        });

    // For number 0: the instance is 0003:1FC9:0130.0001, the hid device lies under
    // /devices/imxsim0/usb1/1-1/1-1:1.0/, its hidraw child is hidraw0 and the node is
    // /dev/hidraw0.
    const std::string instance = "0003:1FC9:0130.000" + std::to_string(number + 1);
    d.hidPath = "/devices/imxsim" + std::to_string(number) + "/usb1/1-1/1-1:1.0/" + instance;
    d.rawPath = d.hidPath + "/hidraw/hidraw" + std::to_string(number);
    d.devNode = "/dev/hidraw" + std::to_string(number);

    // The handler goes on the node before the device exists.
    d.base = umockdev_ioctl_base_new();
    g_signal_connect(d.base, "handle-ioctl", G_CALLBACK(Impl::onIoctl), &d);
    g_signal_connect(d.base, "handle-read", G_CALLBACK(Impl::onRead), &d);
    g_signal_connect(d.base, "handle-write", G_CALLBACK(Impl::onWrite), &d);
    GError* error = nullptr;
    // On failure this throws with the GError message, and no device has been added to the testbed
    // yet.
    if (!umockdev_testbed_attach_ioctl(testbed.get(), d.devNode.c_str(), d.base, &error)) {
        const std::string message = error != nullptr ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    // Two records in umockdev's text format. First the hid device, with its uevent properties and
    // its report_descriptor attribute in hex. Then the hidraw child, whose N: line is the node
    // name without "/dev/".
    const std::string hid = "P: " + d.hidPath + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n" +
                            "E: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=NXP SEMICONDUCTOR INC. i.MX boot ROM\n" +
                            "E: HID_UNIQ=\nE: MODALIAS=hid:b0003g0001v00001FC9p00000130\n" +
                            "H: report_descriptor=" + Hex(kReportDescriptor, sizeof kReportDescriptor) + "\n";
    const std::string raw = "P: " + d.rawPath + "\nN: " + d.devNode.substr(5) + "\nE: DEVNAME=" + d.devNode +
                            "\nE: SUBSYSTEM=hidraw\n";
    if (!umockdev_testbed_add_from_string(testbed.get(), (hid + "\n" + raw).c_str(), &error)) {
        const std::string message = error != nullptr ? error->message : "add_from_string failed";
        g_clear_error(&error);
        // The handler is detached again before throwing, so the node is not left pointing at this
        // object.
        umockdev_testbed_detach_ioctl(testbed.get(), d.devNode.c_str(), nullptr);
        throw std::runtime_error(message);
    }
    // hidapi finds the hid device through the node's "device" link.
    std::error_code ignored;
    // From .../hidraw/hidrawN/device, "../.." resolves to the hid device directory. A failure to
    // create the link is ignored.
    std::filesystem::create_directory_symlink("../..", testbed.RootDir() + "/sys" + d.rawPath + "/device", ignored);

    // The testbed's end of the emulated node, into which queue() writes readiness lines.
    d.master = umockdev_testbed_get_dev_fd(testbed.get(), d.devNode.c_str());
    if (d.master >= 0) {
        termios t{};
        if (tcgetattr(d.master, &t) == 0) {
            // Canonical mode makes the node side see each "r\n" as one line. With echo off, the
            // written lines do not come back on this end.
            t.c_lflag |= ICANON;
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            tcsetattr(d.master, TCSANOW, &t);
        }
    }
}

HidBootRom::~HidBootRom()
{
    // Detaching first keeps requests on the node from reaching Impl. The hidraw child is then
    // removed before its hid parent.
    umockdev_testbed_detach_ioctl(impl_->testbed.get(), impl_->devNode.c_str(), nullptr);
    umockdev_testbed_remove_device(impl_->testbed.get(), ("/sys" + impl_->rawPath).c_str());
    umockdev_testbed_remove_device(impl_->testbed.get(), ("/sys" + impl_->hidPath).c_str());
    if (impl_->base != nullptr) {
        g_object_unref(impl_->base);
    }
}

const std::string& HidBootRom::DevNode() const
{
    // The node path that clients open, for example /dev/hidraw0.
    return impl_->devNode;
}

std::map<uint32_t, std::vector<uint8_t>> HidBootRom::Loaded() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A copy taken under the lock, since writes may be storing a new image meanwhile.
    return impl_->rom->loaded();
}

bool HidBootRom::Jumped() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->rom->jumped();
}

unsigned HidBootRom::Strays() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->strays;
}

} // namespace imxsim
