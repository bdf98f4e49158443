// USB device layer, driver-node backend: the per-module node a platform
// driver provides ("/dev/ferrovane.%08X"), read and written as a file.
#include "fvusb_backend.h"
#include "ferrovane/aFile.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using fvusb_internal::Clock;

namespace {

// At most this many write() calls per write, within this time.
constexpr unsigned kNodeMaxWriteCalls = 1000;
// Together with kNodeMaxWriteCalls, this bounds a write both by call count and by time.
constexpr unsigned kNodeWriteTimeoutMs = 1000;

// Driver node directory; changed only by the test hook.
std::string nodeDirectory = FVUSB_NODE_DIRECTORY;

std::string nodePath(const char* serialText)
{
    // The "/" literal joins the prefix macro at compile time.
    return nodeDirectory + "/" FVUSB_NODE_PREFIX + serialText;
}

bool isHexText(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Casts to unsigned char because isxdigit on a negative char value is undefined. Upper-
        // and lower-case digits both pass; empty text passes.
        if (isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// A node that is not open has nothing to close: aErrNone, state unchanged.
aErr closeNode(fvusb_device* device)
{
    if (!device->fd) {
        return aErrNone;
    }
    // reset returns the close result. The buffer is cleared and the state set to closed even when
    // close fails, which reports aErrCancel.
    const int rc = device->fd.reset();
    fvusb_internal::ClearReadBuffer(device);
    device->state = FVUSB_STATE_CLOSED;
    return rc == 0 ? aErrNone : aErrCancel;
}

aErr openNode(fvusb_device* device, const char* serial)
{
    if (device->fd) {
        // Reopening closes the old node first and ignores that result.
        closeNode(device);
    }
    if (strlen(serial) != FERROVANE_USB_SERIAL_DIGITS || !isHexText(serial, FERROVANE_USB_SERIAL_DIGITS)) {
        return aErrParam;
    }
    // The serial is recorded before the open, so it stays in the record even when the open fails.
    snprintf(device->serial, sizeof device->serial, "%s", serial);
    // O_NONBLOCK makes read and write return EAGAIN instead of blocking; all waiting is done with
    // poll and bounded.
    aFileDescriptor fd(open(nodePath(serial).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        device->state = FVUSB_STATE_CLOSED;
        // errno is read straight after the failed open: EBUSY becomes aErrBusy, anything else
        // aErrIO.
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    device->fd = std::move(fd);
    fvusb_internal::ClearReadBuffer(device);
    device->state = FVUSB_STATE_READY;
    return aErrNone;
}

void releaseNode(fvusb_device* device)
{
    closeNode(device);
}

// endOfInput reports a read of 0 bytes.
aErr fillFromNode(fvusb_device* device, bool* endOfInput)
{
    *endOfInput = false;
    const ssize_t n = read(device->fd.get(), device->read_buffer, sizeof device->read_buffer);
    if (n > 0) {
        device->read_count = static_cast<uint32_t>(n);
        device->read_cursor = device->read_buffer;
        return aErrNone;
    }
    if (n == 0) {
        // Nothing, or the end of input: a node that has hung up says so.
        pollfd p{device->fd.get(), POLLIN, 0};
        // A zero-timeout poll tells a hung-up node (aErrIO) apart from one with nothing yet.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return aErrIO;
        }
        *endOfInput = true;
        return aErrNotReady;
    }
    switch (errno) {
    // With O_NONBLOCK, EAGAIN means no data is waiting yet.
    case EAGAIN:
    case EINTR:
    case EFAULT:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

aErr readNode(fvusb_device* device, uint8_t* byte, uint32_t timeoutMs, bool consume)
{
    if (!device->fd) {
        return aErrMode;
    }
    if (device->read_count == 0) {
        bool endOfInput = false;
        // The first fill does not wait. With timeoutMs 0 the loop is skipped, so a node with
        // nothing gives aErrNotReady at once.
        aErr result = fillFromNode(device, &endOfInput);
        // The deadline is taken after the first fill, so the wait budget starts from here.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (result == aErrNotReady && timeoutMs > 0) {
            const int left = fvusb_internal::RemainingMs(deadline);
            if (left == 0) {
                break;
            }
            pollfd p{device->fd.get(), POLLIN, 0};
            // rc 0 means the poll timed out; the loop then finds left at 0 and stops. With EINTR
            // it polls again.
            const int rc = poll(&p, 1, left);
            if (rc < 0 && errno != EINTR) {
                return aErrIO;
            }
            if (rc > 0) {
                result = fillFromNode(device, &endOfInput);
                // Readable yet nothing to read: the node has hung up, and
                // waiting on would only spin.
                if (result == aErrNotReady &&
                    (endOfInput || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
                    return aErrIO;
                }
            }
        }
        // aErrNotReady here means the timeout ran out with nothing read.
        if (result != aErrNone) {
            return result;
        }
    }
    // Bytes still buffered are handed out without touching the node.
    if (consume) {
        fvusb_internal::HandOut(device, byte);
    }
    return aErrNone;
}

} // namespace

const fvusb_internal::Backend fvusb_internal::kDriverNodeBackend = {
    nullptr, openNode, closeNode, releaseNode, readNode, fvusb_write_to_kernel_device,
};

void fvusb_test_set_node_directory(const char* directory)
{
    // Null or empty text restores the default directory.
    nodeDirectory = (directory == nullptr || directory[0] == '\0') ? FVUSB_NODE_DIRECTORY : directory;
}

bool fvusb_is_kernel_driver_installed(uint32_t serial)
{
    char text[FERROVANE_USB_SERIAL_DIGITS + 1];
    // Formats the serial as eight upper-case hex digits; only the node's existence is checked, and
    // the node is not opened.
    snprintf(text, sizeof text, "%08X", serial);
    return aFile_Exists(nodePath(text).c_str());
}

aErr fvusb_write_to_kernel_device(fvusb_device* device, const uint8_t* bytes, size_t length)
{
    if (device == nullptr || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    // Also refuses libusb records and closed nodes when called directly.
    if (device->kind != FVUSB_KIND_DRIVER_NODE || !device->fd) {
        return aErrMode;
    }
    size_t written = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kNodeWriteTimeoutMs);
    for (unsigned calls = 0; written < length && calls < kNodeMaxWriteCalls; ++calls) {
        const ssize_t n = write(device->fd.get(), bytes + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        // An interrupted write is retried but still uses up one of the calls.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return aErrIO;
        }
        // The node is full (or took nothing): wait for room, bounded.
        const int left = fvusb_internal::RemainingMs(deadline);
        if (left == 0) {
            break;
        }
        pollfd p{device->fd.get(), POLLOUT, 0};
        // A poll that times out or reports room just loops back to write again.
        if (poll(&p, 1, left) < 0 && errno != EINTR) {
            return aErrIO;
        }
    }
    // Any shortfall is aErrIO, even though some bytes may already have gone out.
    return written == length ? aErrNone : aErrIO;
}
