/*
 * Runs the boot ROM core behind a real USB HID gadget. Start() creates and binds the gadget, opens
 * its HID node and starts one thread, which polls the node and a wake pipe. Incoming packets are
 * put back together into reports and handed to the core under the mutex. The core's callbacks run
 * inside that lock and queue reply reports, which the thread writes one per writable poll. A jump
 * only marks itself pending under the lock, and the thread calls onJump after releasing it.
 */
#include "ImxGadgetBootRom.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "usbgadget/Gadget.h"

namespace imxsim {

namespace {

constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kReportData = 2;
constexpr uint8_t kReportSecurity = 3;
constexpr uint8_t kReportStatus = 4;
constexpr size_t kStatusPayload = 64;
constexpr size_t kDataPayload = 1024;
// Interrupt packets of up to 1024 bytes: a data report (1025 bytes) comes as
// one full packet and a short one.
constexpr unsigned kReportLength = 1024;
constexpr int kNodeWaitMs = 5000;

// Vendor page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in,
// 4: 64 bytes in.
const std::vector<uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                               //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, //
    0x08, 0x95, 0x10, 0x91, 0x02,                                           //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,       //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x95, 0x04, 0x81, 0x02,             //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x95, 0x40, 0x81, 0x02,             //
    0xC0,
};

void PutLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The longest report of each id the host sends (id byte included).
size_t ReportSize(uint8_t id)
{
    // Commands are 17 bytes and data reports 1025 bytes. Any other id counts as complete after a
    // single read.
    return id == kReportCommand ? 1 + kCommandSize : id == kReportData ? 1 + kDataPayload : 1;
}

} // namespace

struct GadgetBootRom::Impl {
    usbgadget::Gadget gadget;
    std::string name;
    int node = -1;
    // The thread polls the read end [0]; writing a byte to [1] wakes it without waiting out the
    // one-second poll timeout.
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::atomic<bool> unplug{false};
    std::thread thread;

    mutable std::mutex mutex; // guards the rom, strays, outgoing
    std::unique_ptr<BootRom> rom;
    unsigned strays = 0;
    std::deque<std::vector<uint8_t>> outgoing;
    std::function<void(uint32_t)> onJump;
    // Set by the jump callback under the lock and cleared by Run(), which copies onJump and the
    // address before calling it.
    bool jumpPending = false;
    uint32_t jumpAddress = 0;

    explicit Impl(const std::string& n) : gadget(n), name(n) {}

    void Report(const std::vector<uint8_t>& report)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A command needs the full 17 bytes and is refused while data is due. A data report is
        // accepted only while a WRITE_FILE expects it. Anything else is only counted.
        if (report[0] == kReportCommand && report.size() >= 1 + kCommandSize && !rom->wantsData()) {
            rom->command(report.data() + 1);
        } else if (report[0] == kReportData && rom->wantsData()) {
            rom->data(report.data() + 1, report.size() - 1);
        } else {
            ++strays;
        }
    }

    void Run()
    {
        std::vector<uint8_t> transfer;
        std::vector<uint8_t> buffer(2 * kReportLength);
        while (!stop) {
            if (unplug.exchange(false)) {
                std::string ignored;
                // Unbinding happens here on the gadget's thread, between polls, not in the caller
                // of Unplug().
                gadget.Unbind(ignored);
            }
            bool sending = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // POLLOUT is requested only while replies are queued, so an idle node does not
                // wake the loop over and over.
                sending = !outgoing.empty();
            }
            pollfd fds[2] = {{node, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0) {
                continue;
            }
            if (fds[1].revents != 0) {
                char drain[16];
                (void)!read(wake[0], drain, sizeof drain);
            }
            if (fds[0].revents & POLLOUT) {
                std::lock_guard<std::mutex> lock(mutex);
                // Writes one report per pass. A failed write leaves the report at the front, to be
                // retried on the next pass.
                if (!outgoing.empty() && write(node, outgoing.front().data(), outgoing.front().size()) >= 0) {
                    outgoing.pop_front();
                }
            }
            if (fds[0].revents & POLLIN) {
                const ssize_t n = read(node, buffer.data(), buffer.size());
                if (n > 0) {
                    // A report is one transfer: packets up to a short one, or
                    // up to the longest report of its id.
                    transfer.insert(transfer.end(), buffer.begin(), buffer.begin() + n);
                    // For example, a 1025-byte data report reads as 1024 bytes, which are kept
                    // because 1024 < 1025, and then 1 short byte that completes it. A 17-byte
                    // command is a short read and completes at once.
                    if (static_cast<size_t>(n) < kReportLength || transfer.size() >= ReportSize(transfer[0])) {
                        Report(transfer);
                        transfer.clear();
                    }
                }
            }
            // onJump is called outside the lock, so it may call Loaded(), Jumped() or Strays()
            // without blocking on the mutex it would otherwise hold.
            std::function<void(uint32_t)> jump;
            uint32_t address = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (jumpPending) {
                    jumpPending = false;
                    jump = onJump;
                    address = jumpAddress;
                }
            }
            if (jump) {
                jump(address);
            }
        }
    }
};

GadgetBootRom::GadgetBootRom(std::string name, uint64_t uid, const Faults& faults,
                             std::function<void(uint32_t)> onJump)
    : impl_(std::make_unique<Impl>(name))
{
    Impl& d = *impl_;
    d.onJump = std::move(onJump);
    // Called with the lock held, from inside the core.
    d.rom = std::make_unique<BootRom>(
        uid, faults,
        [&d](uint32_t security, uint32_t word) {
            std::vector<uint8_t> sec{kReportSecurity};
            PutLe32(sec, security);
            d.outgoing.push_back(std::move(sec));
            std::vector<uint8_t> status{kReportStatus};
            PutLe32(status, word);
            // The status report is padded with zeros to 65 bytes (the id plus 64); the security
            // report stays at 5 bytes.
            status.resize(1 + kStatusPayload, 0);
            d.outgoing.push_back(std::move(status));
        },
        [&d](const std::vector<uint8_t>& junk) {
            std::vector<uint8_t> report{kReportStatus};
            report.insert(report.end(), junk.begin(), junk.end());
            // Garbage goes out as a status report of at most 65 bytes.
            report.resize(std::min<size_t>(report.size(), 1 + kStatusPayload));
            d.outgoing.push_back(std::move(report));
        },
        [&d](uint32_t address) {
            d.jumpPending = true;
            d.jumpAddress = address;
        });
}

GadgetBootRom::~GadgetBootRom()
{
    Impl& d = *impl_;
    // stop is set before the wake byte is written, so the woken thread leaves its loop before the
    // node and pipe are closed.
    d.stop = true;
    if (d.wake[1] >= 0) {
        (void)!write(d.wake[1], "x", 1);
    }
    // Without a successful Start() there is no thread to join, and the descriptors are still -1.
    if (d.thread.joinable()) {
        d.thread.join();
    }
    if (d.node >= 0) {
        close(d.node);
    }
    for (int fd : d.wake) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool GadgetBootRom::Start(std::string& error)
{
    Impl& d = *impl_;
    usbgadget::Identity identity;
    identity.vendor = kVendor;
    identity.product = kProduct;
    identity.manufacturer = "NXP SEMICONDUCTOR INC.";
    identity.product_name = "SE Blank RT Family";
    identity.serial = "";
    std::string node;
    // Each step runs only if the previous one succeeded, and a failure leaves its message in
    // error.
    if (!d.gadget.Create(identity, error) ||
        !d.gadget.AddHid(d.name, 0, 0, kReportLength, kReportDescriptor, node, error) || !d.gadget.Bind(error)) {
        return false;
    }
    // The node comes with the binding; devtmpfs makes it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
    // Retries every 10 ms for up to 5 s, because the node may appear only after Bind() has
    // returned.
    while ((d.node = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (d.node < 0 || pipe2(d.wake, O_CLOEXEC) != 0) {
        error = node + ": " + std::strerror(errno);
        return false;
    }
    // The thread starts last, once the node and the wake pipe are both valid, because Run() polls
    // both.
    d.thread = std::thread(&Impl::Run, &d);
    return true;
}

void GadgetBootRom::Unplug()
{
    // Run() takes this flag with exchange(), so several calls before the next pass unbind only
    // once.
    impl_->unplug = true;
    if (impl_->wake[1] >= 0) {
        (void)!write(impl_->wake[1], "x", 1);
    }
}

std::map<uint32_t, std::vector<uint8_t>> GadgetBootRom::Loaded() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy made under the lock, since the thread may be storing a new image meanwhile.
    return impl_->rom->loaded();
}

bool GadgetBootRom::Jumped() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->rom->jumped();
}

unsigned GadgetBootRom::Strays() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->strays;
}

} // namespace imxsim
