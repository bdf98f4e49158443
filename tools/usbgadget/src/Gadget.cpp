/*
 * Builds and tears down a USB gadget through configfs, turning each method into mkdir, symlink,
 * mount and small attribute writes under the gadget's directory. Create must come first: it makes
 * the gadget, its English string table and configuration c.1, and only then do SetIdentity and the
 * Add methods have a tree to write into. Every directory and link made is appended to made_ and
 * every mount to mounts_, so the destructor can unbind, unmount and then remove them in reverse
 * order, links and children before their parents. udc_ marks the current binding; lastUdc_ is the
 * controller Bind tries first next time.
 */
#include "usbgadget/Gadget.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace usbgadget {

namespace {

// Every path built by Gadget::Path hangs under this directory.
const char kGadgets[] = "/sys/kernel/config/usb_gadget";
const char kControllers[] = "/sys/class/udc";

// Reads errno as it is now, so it must run before any other call can change it.
std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool WriteFile(const std::string& path, const std::string& text, std::string& error)
{
    if (text.empty()) {
        return true; // configfs takes no empty write; attributes start empty
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Errno(path);
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    // A short write counts as failure; errno is forced to EIO because write itself reported none,
    // e.g. 3 of 6 bytes written.
    if (n != static_cast<ssize_t>(text.size())) {
        errno = n < 0 ? saved : EIO;
        error = Errno(path);
        return false;
    }
    return true;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    // Zero bytes survive the copy since std::string holds embedded NULs; an empty descriptor
    // writes nothing.
    return WriteFile(path, std::string(bytes.begin(), bytes.end()), error);
}

std::string ReadLine(const std::string& path)
{
    // At most 255 bytes are read, which fits one short sysfs line; a missing file or a failed read
    // gives an empty string.
    char text[256] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    // Strips the trailing newline the kernel appends, so "239:0\n" becomes "239:0".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) {
        line.pop_back();
    }
    return line;
}

std::string Hex16(uint16_t value)
{
    // "0x", four hex digits and the terminator fit in 8 bytes, e.g. 0x1d6b gives "0x1d6b".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::vector<std::string> Controllers()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(kControllers);
    if (dir == nullptr) {
        return names;
    }
    // Skips "." and ".." (and any dot name); sorting makes the first free controller the first by
    // name.
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool Available(std::string& why)
{
    if (::access(kGadgets, W_OK) != 0) {
        why = std::string(kGadgets) + " is missing or not writable (configfs, libcomposite, root)";
        return false;
    }
    if (Controllers().empty()) {
        why = "no USB device controller in /sys/class/udc";
        return false;
    }
    return true;
}

Gadget::Gadget(std::string name) : name_(std::move(name)) {}

Gadget::~Gadget()
{
    std::string ignored;
    // Unbinding first detaches the gadget before its functions and directories go away.
    if (Bound()) {
        Unbind(ignored);
    }
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        ::umount2(it->c_str(), MNT_DETACH);
    }
    // Walking backwards removes configuration links before their functions and subdirectories
    // before the gadget directory.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        struct stat st{};
        if (::lstat(it->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            ::unlink(it->c_str());
        } else {
            ::rmdir(it->c_str());
        }
    }
}

std::string Gadget::Path(const std::string& relative) const
{
    return std::string(kGadgets) + "/" + name_ + (relative.empty() ? "" : "/" + relative);
}

bool Gadget::Create(const Identity& identity, std::string& error)
{
    // The empty name makes the gadget directory itself and must come before its subdirectories;
    // 0x409 is the USB language id for US English.
    for (const std::string dir : {"", "strings/0x409", "configs/c.1", "configs/c.1/strings/0x409"}) {
        if (::mkdir(Path(dir).c_str(), 0755) != 0) {
            error = Errno(Path(dir));
            return false;
        }
        made_.push_back(Path(dir));
    }
    // Set before the writes so the SetIdentity call at the end passes its check; on a failed write
    // the directories stay recorded for the destructor.
    created_ = true;
    // The chain stops at the first failed write, leaving that write's message in error.
    return WriteFile(Path("bcdUSB"), "0x0200", error) && WriteFile(Path("bcdDevice"), "0x0100", error) &&
           WriteFile(Path("configs/c.1/MaxPower"), "100", error) &&
           WriteFile(Path("configs/c.1/strings/0x409/configuration"), "module", error) &&
           SetIdentity(identity, error);
}

bool Gadget::SetIdentity(const Identity& identity, std::string& error)
{
    if (!created_ || Bound()) {
        error = "the gadget is not made or still bound";
        return false;
    }
    // An empty string is skipped by WriteFile, so clearing a field leaves the earlier value in
    // place.
    return WriteFile(Path("idVendor"), Hex16(identity.vendor), error) &&
           WriteFile(Path("idProduct"), Hex16(identity.product), error) &&
           WriteFile(Path("strings/0x409/manufacturer"), identity.manufacturer, error) &&
           WriteFile(Path("strings/0x409/product"), identity.product_name, error) &&
           WriteFile(Path("strings/0x409/serialnumber"), identity.serial, error);
}

bool Gadget::AddFunctionFs(const std::string& instance, const std::string& mountPoint, std::string& error)
{
    const std::string function = Path("functions/ffs." + instance);
    if (::mkdir(function.c_str(), 0755) != 0) {
        error = Errno(function);
        return false;
    }
    made_.push_back(function);
    const std::string link = Path("configs/c.1/ffs." + instance);
    if (::symlink(function.c_str(), link.c_str()) != 0) {
        error = Errno(link);
        return false;
    }
    made_.push_back(link);
    ::mkdir(mountPoint.c_str(), 0755);
    // The instance name as mount source ties this FunctionFS instance to the ffs.<instance>
    // function just made; the mkdir above ignores its result so an existing mount point is
    // accepted.
    if (::mount(instance.c_str(), mountPoint.c_str(), "functionfs", 0, nullptr) != 0) {
        error = Errno("mount functionfs " + mountPoint);
        return false;
    }
    mounts_.push_back(mountPoint);
    return true;
}

bool Gadget::AddHid(const std::string& instance, uint8_t subclass, uint8_t protocol, unsigned reportLength,
                    const std::vector<uint8_t>& reportDescriptor, std::string& devNode, std::string& error)
{
    const std::string function = Path("functions/hid." + instance);
    if (::mkdir(function.c_str(), 0755) != 0) {
        error = Errno(function);
        return false;
    }
    made_.push_back(function);
    // The attributes are written before the function is linked into c.1.
    if (!WriteFile(function + "/subclass", std::to_string(subclass), error) ||
        !WriteFile(function + "/protocol", std::to_string(protocol), error) ||
        !WriteFile(function + "/report_length", std::to_string(reportLength), error) ||
        !WriteBytes(function + "/report_desc", reportDescriptor, error)) {
        return false;
    }
    const std::string link = Path("configs/c.1/hid." + instance);
    if (::symlink(function.c_str(), link.c_str()) != 0) {
        error = Errno(link);
        return false;
    }
    made_.push_back(link);
    // The dev attribute reads "major:minor" and the minor number names the node, e.g. "239:1"
    // gives /dev/hidg1.
    const std::string numbers = ReadLine(function + "/dev");
    const size_t colon = numbers.find(':');
    if (colon == std::string::npos) {
        error = function + "/dev: no device number";
        return false;
    }
    devNode = "/dev/hidg" + numbers.substr(colon + 1);
    return true;
}

bool Gadget::Bind(std::string& error)
{
    if (Bound()) {
        return true;
    }
    std::vector<std::string> candidates = Controllers();
    // The previous controller goes first; it may also appear again in the sorted list.
    if (!lastUdc_.empty()) {
        candidates.insert(candidates.begin(), lastUdc_);
    }
    // Preset so an empty candidate list still explains itself; each failed write replaces it, so
    // the caller sees the last controller's failure.
    error = "no free USB device controller";
    for (const std::string& udc : candidates) {
        if (WriteFile(Path("UDC"), udc, error)) {
            udc_ = udc;
            lastUdc_ = udc;
            return true;
        }
    }
    return false;
}

bool Gadget::Unbind(std::string& error)
{
    if (!Bound()) {
        return true;
    }
    // An empty line detaches the gadget from its controller.
    if (!WriteFile(Path("UDC"), "\n", error)) {
        return false;
    }
    // The write above sends a newline because WriteFile skips empty text; lastUdc_ stays set so
    // the next Bind reuses that controller.
    udc_.clear();
    return true;
}

} // namespace usbgadget
