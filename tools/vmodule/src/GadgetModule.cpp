/*
 * Presents a VirtualModule to a USB host through a Linux gadget with a FunctionFS function. Start
 * builds the gadget, writes the descriptor and string blocks to ep0, opens the bulk endpoint
 * files, sets up a kernel AIO context whose completions count up an eventfd, binds, and starts the
 * thread. Run keeps at most one read and one write in flight, feeds host bytes into a counted
 * Session and queues its due bytes in pending. A restart or unplug unbinds the gadget once those
 * bytes drain; after the quiet time it binds again.
 */
#include "vmodule/Transports.h"

#include "usbgadget/Gadget.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vmodule {

namespace {

constexpr uint8_t kInterfaceClass = 0xFF;
constexpr uint8_t kInterfaceSubclass = 0x88;
constexpr uint8_t kInterfaceProtocol = 0x10;
constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;
constexpr size_t kInChunk = 4096;
constexpr Millis kMaxWait{1000};
// How long a restart waits for the host to read the last replies.
constexpr Millis kDrainLimit{300};

// Little-endian writers for FunctionFS's binary blocks.
void Put8(Bytes& out, uint8_t v)
{
    out.push_back(v);
}
void Put16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& out, uint32_t v)
{
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

// The vendor interface with bulk IN 1 and bulk OUT 2, at full and high speed,
// in FunctionFS's descriptor format (little-endian, no padding).
Bytes Descriptors()
{
    Bytes body;
    for (const uint16_t packet : {kFullSpeedPacket, kHighSpeedPacket}) {
        Put8(body, USB_DT_INTERFACE_SIZE);
        Put8(body, USB_DT_INTERFACE);
        Put8(body, 0); // bInterfaceNumber
        Put8(body, 0); // bAlternateSetting
        Put8(body, 2); // bNumEndpoints
        Put8(body, kInterfaceClass);
        Put8(body, kInterfaceSubclass);
        Put8(body, kInterfaceProtocol);
        Put8(body, 0); // iInterface
        for (const uint8_t address : {uint8_t(1 | USB_DIR_IN), uint8_t(2 | USB_DIR_OUT)}) {
            Put8(body, USB_DT_ENDPOINT_SIZE);
            Put8(body, USB_DT_ENDPOINT);
            Put8(body, address);
            Put8(body, USB_ENDPOINT_XFER_BULK);
            Put16(body, packet);
            Put8(body, 0); // bInterval
        }
    }
    Bytes out;
    Put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    // The header is five 32-bit words (magic, length, flags and the two counts), hence 4 * 5. Each
    // speed adds a 9-byte interface and two 7-byte endpoints, 23 bytes, so the length is 20 + 46 =
    // 66.
    Put32(out, static_cast<uint32_t>(4 * 5 + body.size()));
    Put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    // Three descriptors per speed: the interface and its two endpoints.
    Put32(out, 3); // full-speed descriptors
    Put32(out, 3); // high-speed descriptors
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// No strings.
Bytes Strings()
{
    Bytes out;
    Put32(out, FUNCTIONFS_STRINGS_MAGIC);
    // Total length 16: magic, length, zero strings and zero languages.
    Put32(out, 16);
    Put32(out, 0);
    Put32(out, 0);
    return out;
}

long IoSetup(unsigned count, aio_context_t* context)
{
    return syscall(SYS_io_setup, count, context);
}
long IoDestroy(aio_context_t context)
{
    return syscall(SYS_io_destroy, context);
}
long IoSubmit(aio_context_t context, iocb* request)
{
    iocb* list[1] = {request};
    return syscall(SYS_io_submit, context, 1, list);
}
long IoCancel(aio_context_t context, iocb* request, io_event* result)
{
    return syscall(SYS_io_cancel, context, request, result);
}
// min_nr 0 and a zero timeout: this returns only what has already completed and never waits.
long IoGetEvents(aio_context_t context, long count, io_event* events)
{
    timespec none{0, 0};
    return syscall(SYS_io_getevents, context, 0, count, events, &none);
}

bool WriteAll(int fd, const Bytes& bytes)
{
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

} // namespace

// One asynchronous request on an endpoint file.
struct Request {
    // aio_data is set to the Request's own address so that a completion can find its request;
    // since dates the write for the host-gone check.
    iocb control{};
    Bytes buffer;
    bool busy = false;
    Clock::time_point since{};
};

struct GadgetModule::Io {
    explicit Io(const std::string& name) : gadget(name), mountPoint("/dev/ffs-" + name) {}
    // The destructor body runs before the members are destroyed, so in-flight requests end before
    // the endpoint files close and the buffers are freed.
    ~Io()
    {
        if (context != 0) {
            IoDestroy(context); // cancels what is in flight and waits for it
        }
    }

    usbgadget::Gadget gadget;
    std::string mountPoint;
    Fd ep0;
    Fd in;
    Fd out;
    Fd done; // eventfd: counts completed requests
    aio_context_t context = 0;
    Request read;  // host to module
    Request write; // module to host
    bool enabled = false;
};

GadgetModule::GadgetModule(VirtualModule& module, std::string name) : module_(module), name_(std::move(name)) {}

GadgetModule::~GadgetModule()
{
    stop_ = true;
    wake_.Signal();
    if (thread_.joinable()) {
        thread_.join();
    }
    // io_ is released only after the join, so the thread never touches a freed Io.
    io_.reset();
}

bool GadgetModule::Present() const
{
    return present_;
}

unsigned GadgetModule::Binds() const
{
    return binds_;
}

void GadgetModule::Unplug()
{
    // 1 asks for an unplug and 2 for a replug. Run takes the value and zeroes it, so of two calls
    // between its turns only the later one counts.
    request_ = 1;
    wake_.Signal();
}

void GadgetModule::Replug()
{
    request_ = 2;
    wake_.Signal();
}

namespace {

// This is read again at each bind, so the serial follows PresentedSerial: 0x00A1B2C3 becomes
// "00A1B2C3". The product ID is the module's model.
usbgadget::Identity IdentityOf(const VirtualModule& module)
{
    usbgadget::Identity identity;
    identity.vendor = GadgetModule::kVendor;
    identity.product = module.State().model;
    identity.manufacturer = "Halcyrix";
    identity.product_name = "Ferrovane virtual module";
    char text[16];
    std::snprintf(text, sizeof text, "%08X", module.PresentedSerial());
    identity.serial = text;
    return identity;
}

} // namespace

bool GadgetModule::Start(std::string& error)
{
    if (!wake_.Open(error)) {
        return false;
    }
    io_ = std::make_unique<Io>(name_);
    Io& io = *io_;
    if (!io.gadget.Create(IdentityOf(module_), error) || !io.gadget.AddFunctionFs(name_, io.mountPoint, error)) {
        return false;
    }
    // FunctionFS creates the endpoint files only after ep0 has received both the descriptor and
    // the string block, which is why ep1 and ep2 are opened after these writes.
    io.ep0.Reset(::open((io.mountPoint + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
    if (!io.ep0 || !WriteAll(io.ep0.Get(), Descriptors()) || !WriteAll(io.ep0.Get(), Strings())) {
        error = io.mountPoint + "/ep0: " + std::strerror(errno);
        return false;
    }
    // Endpoint files are numbered in descriptor order: 1 is IN, 2 is OUT.
    // Non-blocking: a request on a disabled endpoint fails at once.
    io.in.Reset(::open((io.mountPoint + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    io.out.Reset(::open((io.mountPoint + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    io.done.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // The context has room for 4 requests; Run only ever submits io.read and io.write.
    if (!io.in || !io.out || !io.done || IoSetup(4, &io.context) != 0) {
        error = std::string("endpoint files: ") + std::strerror(errno);
        return false;
    }
    // ep0 becomes non-blocking so that Run's read of events never stalls the loop.
    const int flags = ::fcntl(io.ep0.Get(), F_GETFL);
    ::fcntl(io.ep0.Get(), F_SETFL, flags | O_NONBLOCK);
    // Each read takes at most one high-speed packet; each write sends up to kInChunk bytes.
    io.read.buffer.resize(kHighSpeedPacket);
    io.write.buffer.resize(kInChunk);
    // A failure leaves no thread running; the destructor then frees io_ and the pipe.
    if (!io.gadget.Bind(error)) {
        return false;
    }
    present_ = true;
    ++binds_;
    thread_ = std::thread(&GadgetModule::Run, this);
    return true;
}

void GadgetModule::Run()
{
    Io& io = *io_;
    Session session(module_, Framing::Counted);
    Bytes pending; // due bytes the host has not read yet
    // restart and unplug mark an action waiting for the drain. gone blocks rebinding until Replug.
    // hostGone marks a write that was cancelled because nobody read it.
    bool restart = false, unplug = false, gone = false, hostGone = false;
    unsigned writes = 0; // output transfers (stall-every)
    Clock::time_point actionSince{}, quietUntil{};
    session.Begin(Clock::now());

    auto submit = [&](Request& request, int fd, uint16_t opcode, size_t length) {
        request.control = iocb{};
        request.control.aio_data = reinterpret_cast<uintptr_t>(&request);
        request.control.aio_lio_opcode = opcode;
        request.control.aio_fildes = static_cast<uint32_t>(fd);
        request.control.aio_buf = reinterpret_cast<uintptr_t>(request.buffer.data());
        request.control.aio_nbytes = length;
        request.control.aio_flags = IOCB_FLAG_RESFD;
        request.control.aio_resfd = static_cast<uint32_t>(io.done.Get());
        if (IoSubmit(io.context, &request.control) == 1) {
            request.busy = true;
            request.since = Clock::now();
        }
    };
    auto cancel = [&](Request& request) {
        if (request.busy) {
            io_event ignored{};
            IoCancel(io.context, &request.control, &ignored);
        }
    };
    // Unbinds at once and drops queued output. forGood sets gone, so the gadget stays away until
    // Replug; otherwise it returns after the quiet time.
    auto pull = [&](bool forGood) {
        cancel(io.read);
        cancel(io.write);
        std::string error;
        if (!io.gadget.Unbind(error)) {
            module_.NoteProblem("cannot unbind the gadget: " + error);
        }
        io.enabled = false;
        present_ = false;
        pending.clear();
        restart = unplug = hostGone = false;
        gone = forGood;
        quietUntil = Clock::now() + module_.QuietTime();
    };

    while (!stop_) {
        Clock::time_point now = Clock::now();
        const int asked = request_.exchange(0);
        // An unplug while absent and a replug while present are ignored. A replug clears gone and
        // sets the deadline to now, so the next turn rebinds.
        if (asked == 1 && present_) {
            pull(true);
        } else if (asked == 2 && !present_) {
            gone = false;
            quietUntil = now;
        }
        // No new output is taken while an action waits, so nothing follows the last replies before
        // the link drops.
        if (present_ && !restart && !unplug) {
            session.Tick(now);
            Session::Due due = session.TakeDue(now);
            pending.insert(pending.end(), due.bytes.begin(), due.bytes.end());
            if (due.restart || due.unplug) {
                restart = due.restart;
                unplug = due.unplug;
                actionSince = now;
            }
        }
        // Pull when everything is written, when the drain limit passes, or when the host has
        // disabled the endpoints. For example, a restart at t with no reader is pulled at t + 300
        // ms.
        if ((restart || unplug) &&
            ((pending.empty() && !io.write.busy) || now - actionSince >= kDrainLimit || !io.enabled)) {
            pull(unplug);
            continue;
        }
        if (!present_ && !gone && now >= quietUntil) {
            std::string error;
            // The identity is set again so that a serial which changed while away is the one
            // shown. A failed bind leaves the module gone until Replug.
            if (!io.gadget.SetIdentity(IdentityOf(module_), error) || !io.gadget.Bind(error)) {
                module_.NoteProblem("cannot come back on USB: " + error);
                gone = true;
            } else {
                present_ = true;
                ++binds_;
                // The session starts afresh for the new connection.
                session.Begin(now);
            }
            continue;
        }
        // One read stays queued whenever the host has enabled the function.
        if (io.enabled && !io.read.busy) {
            submit(io.read, io.out.Get(), IOCB_CMD_PREAD, io.read.buffer.size());
        }
        if (io.enabled && !io.write.busy && !pending.empty()) {
            // A transfer of whole packets would leave a host read of a larger
            // buffer waiting for more (FunctionFS sends no zero-length
            // packet): such a chunk goes one byte short.
            size_t length = std::min(pending.size(), kInChunk);
            // With 1024 bytes pending, 1023 go now and 1 in the next transfer; 100 bytes go as a
            // single transfer of 100.
            if (length % kHighSpeedPacket == 0) {
                --length;
            }
            std::copy(pending.begin(), pending.begin() + static_cast<long>(length), io.write.buffer.begin());
            const unsigned stallEvery = module_.CurrentFaults().stallEvery;
            // writes counts transfer attempts, so stallEvery 3 halts the endpoint before the 3rd,
            // 6th and 9th.
            if (stallEvery != 0 && ++writes % stallEvery == 0) {
                // A read on an IN endpoint file halts the endpoint; the
                // write then waits until the host has cleared the halt.
                uint8_t none = 0;
                (void)!::read(io.in.Get(), &none, 0);
            }
            submit(io.write, io.in.Get(), IOCB_CMD_PWRITE, length);
        }
        // hostGone stays set until this write's completion arrives; the branch that handles it
        // below drops pending and starts the session afresh.
        if (io.write.busy && !hostGone && now - io.write.since >= kHostGone) {
            // Nobody reads: the host program ended without a word.
            hostGone = true;
            cancel(io.write);
        }

        // The wait ends at the earliest of the session's next wake, the quiet deadline, the drain
        // limit and the host-gone deadline, capped at kMaxWait.
        Clock::time_point wake = now + kMaxWait;
        if (present_) {
            wake = std::min(wake, session.NextWake());
        } else if (!gone) {
            wake = std::min(wake, quietUntil);
        }
        if (restart || unplug) {
            wake = std::min(wake, actionSince + kDrainLimit);
        }
        if (io.write.busy && !hostGone) {
            wake = std::min(wake, io.write.since + kHostGone);
        }
        // The +1 rounds up so that poll does not wake a millisecond early. A deadline already past
        // gives 0, and the clamp caps the wait at 1000.
        const auto ms = std::chrono::duration_cast<Millis>(wake - now).count();
        pollfd fds[3] = {{io.ep0.Get(), POLLIN, 0}, {io.done.Get(), POLLIN, 0}, {wake_.ReadEnd(), POLLIN, 0}};
        // A timeout or an error just starts the next turn.
        if (::poll(fds, 3, static_cast<int>(std::clamp<long long>(ms + 1, 0, kMaxWait.count()))) <= 0) {
            continue;
        }
        // Draining the pipe stops it from staying readable and spinning the loop.
        if (fds[2].revents != 0) {
            char drain[16];
            (void)!::read(wake_.ReadEnd(), drain, sizeof drain);
        }
        if (fds[0].revents & POLLIN) {
            usb_functionfs_event events[8];
            const ssize_t n = ::read(io.ep0.Get(), events, sizeof events);
            // Only whole events are handled: n / sizeof(event) of them.
            for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
                switch (events[i].type) {
                // Requests are submitted only while the function is enabled; DISABLE and UNBIND
                // stop new ones.
                case FUNCTIONFS_ENABLE:
                    io.enabled = true;
                    break;
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND:
                    io.enabled = false;
                    break;
                case FUNCTIONFS_SETUP:
                    // No class or vendor requests: stall the control
                    // transfer (an I/O against its data direction).
                    if (events[i].u.setup.bRequestType & USB_DIR_IN) {
                        (void)!::read(io.ep0.Get(), nullptr, 0);
                    } else {
                        (void)!::write(io.ep0.Get(), nullptr, 0);
                    }
                    break;
                default:
                    break;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            // Reading the eventfd resets its count; the completions themselves come from the AIO
            // context.
            uint64_t count = 0;
            (void)!::read(io.done.Get(), &count, sizeof count);
            io_event events[4];
            const long n = IoGetEvents(io.context, 4, events);
            for (long i = 0; i < n; ++i) {
                Request& request = *reinterpret_cast<Request*>(static_cast<uintptr_t>(events[i].data));
                request.busy = false;
                const long long result = events[i].res;
                if (&request == &io.read) {
                    // Bytes that arrive while the gadget is absent or an action waits are dropped.
                    // A failed read leaves busy false and is queued again next turn.
                    if (result > 0 && present_ && !restart && !unplug) {
                        session.Feed(request.buffer.data(), static_cast<size_t>(result), Clock::now());
                    }
                } else if (hostGone) {
                    pending.clear();
                    hostGone = false;
                    session.Begin(Clock::now());
                } else if (result > 0) {
                    // Removes what was written: 1023 bytes written out of 1024 leaves 1 byte.
                    pending.erase(pending.begin(), pending.begin() + std::min<long long>(result, pending.size()));
                }
            }
        }
    }
    // Requests still out are cancelled here; IoDestroy in ~Io waits for them.
    cancel(io.read);
    cancel(io.write);
}

} // namespace vmodule
