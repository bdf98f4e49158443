// Serial-port stream kind: raw termios settings, non-blocking gets from a
// block buffer, a readiness wait on the descriptor.
#include "aStream_Kinds.h"
#include "ferrovane/aFile.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
// After the port is configured it is left this long before stale input is drained.
constexpr auto kSettleTime = std::chrono::milliseconds(200);
// Stale input discarded after opening; a port that keeps sending more than
// this is left to the reader.
constexpr size_t kMaxDiscard = 65536;
// A single read fills up to this many bytes.
constexpr size_t kReceiveBlock = 256;

// Private state of one serial stream. saved holds the settings found at open, and serialDelete
// puts them back before the descriptor closes.
struct SerialState {
    uint16_t check;
    char path[aSTREAM_SERIAL_PATH_MAX];
    aFileDescriptor fd;
    termios saved;
    termios settings;
    // Reader side only.
    aStreamReceiveBuffer<kReceiveBlock> received;
};

SerialState* stateOf(void* state)
{
    auto* serial = static_cast<SerialState*>(state);
    return serial != nullptr && serial->check == kSerialCheck ? serial : nullptr;
}

// An index not listed gives B0, and no error is raised here.
speed_t speedOf(uint32_t baudIndex)
{
    switch (baudIndex) {
    case aSTREAM_BAUD_2400:
        return B2400;
    case aSTREAM_BAUD_4800:
        return B4800;
    case aSTREAM_BAUD_9600:
        return B9600;
    case aSTREAM_BAUD_19200:
        return B19200;
    case aSTREAM_BAUD_38400:
        return B38400;
    case aSTREAM_BAUD_57600:
        return B57600;
    case aSTREAM_BAUD_115200:
        return B115200;
    case aSTREAM_BAUD_230400:
        return B230400;
    default:
        return B0;
    }
}

aErr openError(int error)
{
    switch (error) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
        return aErrPermission;
    default:
        return aErrIO;
    }
}

// Puts a port's saved settings back unless disarmed.
struct TerminalRestorer {
    int fd;
    termios saved;
    bool armed = true;
    ~TerminalRestorer()
    {
        if (armed) {
            tcsetattr(fd, TCSANOW, &saved);
        }
    }
};

// Sleeps out the rest of a wait when the port can no longer deliver.
aErr hungUp(uint32_t timeoutMs)
{
    // poll with no descriptors only sleeps. A caller waiting in a loop on a hung-up port therefore
    // still waits timeoutMs per call instead of spinning.
    poll(nullptr, 0, static_cast<int>(timeoutMs));
    return aErrConnection;
}

aErr serialGet(uint8_t* byte, void* state)
{
    SerialState* serial = stateOf(state);
    if (serial == nullptr || byte == nullptr) {
        return aErrParam;
    }
    // With VMIN and VTIME both 0, read returns 0 at once when nothing has arrived. That is
    // reported as aErrNotReady, as EAGAIN is.
    if (serial->received.empty()) {
        const ssize_t n = read(serial->fd.get(), serial->received.bytes, sizeof serial->received.bytes);
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR ? aErrNotReady : aErrIO;
        }
        if (n == 0) {
            return aErrNotReady;
        }
        serial->received.filled(static_cast<size_t>(n));
    }
    *byte = serial->received.take();
    return aErrNone;
}

aErr serialWrite(const uint8_t* bytes, size_t length, void* state)
{
    SerialState* serial = stateOf(state);
    if (serial == nullptr || bytes == nullptr) {
        return aErrParam;
    }
    size_t sent = 0;
    // Partial writes are continued and EINTR is retried. Example: 300 bytes written as 256 then 44
    // take two passes. A zero or failed write gives aErrIO.
    while (sent < length) {
        const ssize_t n = write(serial->fd.get(), bytes + sent, length - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return aErrIO;
        }
        sent += static_cast<size_t>(n);
    }
    // tcdrain waits until the bytes have been transmitted; its result is ignored.
    tcdrain(serial->fd.get());
    return aErrNone;
}

aErr serialPut(uint8_t byte, void* state)
{
    return serialWrite(&byte, 1, state);
}

aErr serialWait(void* state, uint32_t timeoutMs)
{
    SerialState* serial = stateOf(state);
    if (serial == nullptr) {
        return aErrParam;
    }
    // Buffered bytes count as readable without polling.
    if (!serial->received.empty()) {
        return aErrNone;
    }
    pollfd entry{serial->fd.get(), POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(timeoutMs));
    if (ready < 0) {
        return errno == EINTR ? aErrNotReady : aErrIO;
    }
    if (ready == 0) {
        return aErrNotReady;
    }
    // Without a hang-up or error flag, the ready descriptor means data is waiting.
    if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        return aErrNone;
    }
    // Hung up: deliver what is still buffered in the port, then report the loss.
    const ssize_t n = read(serial->fd.get(), serial->received.bytes, sizeof serial->received.bytes);
    if (n > 0) {
        serial->received.filled(static_cast<size_t>(n));
        return aErrNone;
    }
    return hungUp(timeoutMs);
}

aErr serialDelete(void* state)
{
    SerialState* serial = stateOf(state);
    if (serial == nullptr) {
        return aErrParam;
    }
    // The port's original settings go back before the descriptor closes.
    tcsetattr(serial->fd.get(), TCSANOW, &serial->saved);
    serial->check = 0;
    delete serial;
    return aErrNone;
}

} // namespace

const aStreamOps aStreamSerialOps = {serialGet, serialPut, serialWrite, serialDelete, serialWait};

aErr aStreamSerial_Open(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                        uint32_t stopBits, void** state)
{
    if (state == nullptr) {
        return aErrResource;
    }
    *state = nullptr;
    // A strlen below aSTREAM_SERIAL_PATH_MAX makes room for the later strcpy and its terminator.
    // Indexes above aSTREAM_DATABITS_7 or aSTREAM_STOPBITS_2 are refused.
    if (path == nullptr || strlen(path) >= aSTREAM_SERIAL_PATH_MAX || dataBits > aSTREAM_DATABITS_7 ||
        stopBits > aSTREAM_STOPBITS_2) {
        return aErrResource;
    }
    // O_NONBLOCK keeps open from waiting on the line, and O_NOCTTY keeps the port from becoming
    // the controlling terminal.
    aFileDescriptor port(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port) {
        return openError(errno);
    }
    const int fd = port.get();
    // Blocking again: writes wait for room; reads still return at once (VMIN 0, VTIME 0).
    termios current{};
    if (fcntl(fd, F_SETFL, 0) != 0 || tcgetattr(fd, &current) != 0) {
        return aErrIO;
    }
    // From here on a failure puts the port's settings back before it closes.
    TerminalRestorer restorer{fd, current};
    termios settings = current;
    // Raw mode: breaks are ignored, parity errors are ignored when parity is on, and there is no
    // output processing, echo or line editing. CLOCAL ignores the modem lines and CREAD enables
    // the receiver.
    settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    settings.c_oflag = 0;
    settings.c_cflag = CLOCAL | CREAD | (parity ? PARENB : 0) | (dataBits == aSTREAM_DATABITS_8 ? CS8 : CS7) |
                       (stopBits == aSTREAM_STOPBITS_2 ? CSTOPB : 0);
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = speedOf(baudIndex);
    if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &settings) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
        return aErrIO;
    }
    std::this_thread::sleep_for(kSettleTime);
    uint8_t stale[kReceiveBlock];
    // Drains until a read returns nothing or 65536 bytes are gone. A device that sends nonstop
    // ends the loop after at most 256 full reads of 256 bytes.
    for (size_t discarded = 0; discarded < kMaxDiscard;) {
        const ssize_t n = read(fd, stale, sizeof stale);
        if (n <= 0) {
            break; // nothing more, or a failed read: stop either way
        }
        discarded += static_cast<size_t>(n);
    }
    auto* serial = new (std::nothrow) SerialState{};
    if (serial == nullptr) {
        return aErrMemory;
    }
    // Disarmed only once the record exists. From here serialDelete restores the settings.
    restorer.armed = false;
    serial->check = kSerialCheck;
    strcpy(serial->path, path);
    serial->fd = std::move(port);
    serial->saved = current;
    serial->settings = settings;
    *state = serial;
    return aErrNone;
}

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    void* state = nullptr;
    const aErr err = aStreamSerial_Open(path, baudIndex, parity, dataBits, stopBits, &state);
    if (err != aErrNone) {
        return err;
    }
    *stream = aStream_CreateWithOps(&aStreamSerialOps, state);
    if (*stream == nullptr) {
        // serialDelete restores the settings and closes the port.
        serialDelete(state);
        return aErrMemory;
    }
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, uint32_t baudIndex, bool parity,
                                     uint32_t dataBits, uint32_t stopBits, aStreamRef* stream)
{
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    void* state = nullptr;
    aErr err = aStreamSerial_Open(path, baudIndex, parity, dataBits, stopBits, &state);
    if (err != aErrNone) {
        return err;
    }
    // The COBS layer takes the serial state only on success, so a failure frees it here.
    // serialWait gives the COBS layer a real readiness wait.
    err = aStream_CreateCobsEncodingOps(&aStreamSerialOps, state, stream);
    if (err != aErrNone) {
        serialDelete(state);
    }
    return err;
}
