// Updater operations on the local store and on BIRD files: the local build
// list (-L), the BIRD file check (-C) and the stored device view (-I).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "RegularFile.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "ferrovane/aFile.h"
#include "ferrovane/aPacket.h"

namespace {

constexpr int kDecimal = 10;
constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Build text -> version of every BIRD file in the module's store directory.
// Files that fail the quick check or fail to load get an empty version; an
// unreadable file is listed with an empty version and a message; links,
// special files and directories are skipped with a message and never
// opened. False after a message when the module's directory can't be read.
bool _local_builds(UpdaterDisplayInterface& display, UpdaterStore& store, unsigned serialNumber, BuildList& builds)
{
    // Filled by FindLocalBuilds with the entries of this module's store directory. A false return
    // means the directory itself could not be read.
    std::vector<UpdaterStoreItem> items;
    if (!store.FindLocalBuilds(serialNumber, items)) {
        display.message(kError, "Could not read the store for device [%08X]: %s", serialNumber,
                        store.LastError().c_str());
        return false;
    }
    for (const UpdaterStoreItem& item : items) {
        const std::string path = item.Path();
        // EntryKindNoun names what the entry actually is, such as a link or a directory, for the
        // skip message.
        if (item.itemKind != STORE_ITEM_FILE) {
            display.message(kError, "Skipped %s: it is %s, not a BIRD file", path.c_str(),
                            EntryKindNoun(path.c_str()));
            continue;
        }
        // The key is the entry name up to the first BIRD_EXTENSION, so "1234.bird" gives "1234". A
        // name without the extension is kept whole, because find returns npos and substr then
        // takes the rest of the name.
        std::string key = item.entryName.substr(0, item.entryName.find(BIRD_EXTENSION));
        std::string version;
        std::string reason;
        // Links::Refuse makes a link to a file fail here with a reason. Check_BirdFile uses
        // Links::Follow and accepts such a link.
        if (!OpenRegularFile(path.c_str(), Links::Refuse, &reason)) {
            display.message(kError, "Could not read %s: %s", path.c_str(), reason.c_str());
        } else if (BirdFile::VerifyFile(path.c_str())) {
            try {
                BirdFile bird(path.c_str());
                version = bird.GetVersion();
                if (!version.empty()) {
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: ", path.c_str());
                    Log::log(DEBUG_Updater, "%s\n", version.c_str());
                }
            } catch (const std::runtime_error& e) {
                Log::log(DEBUG_Updater, "Could not load birdfile %s: %s\n", path.c_str(), e.what());
            }
        } else {
            Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        }
        // Every regular file reaches this insert. Each failure path leaves the version empty, so
        // the build still appears in the list.
        builds.emplace(std::move(key), std::move(version));
    }
    return true;
}

// The fewest data bytes a block of type needs for its fields; 0 for types
// without fields.
uint32_t minimumBlockLength(uint8_t type)
{
    constexpr uint32_t kAddressBytes = 4;
    constexpr uint32_t kSerialOffsetsBytes = 8;
    // A type value outside the enum skips every case and falls through to the final return 0, so
    // an unknown block type never fails the length check in Check_BirdFile.
    switch (static_cast<BLOCK_TYPE>(type)) {
    case BLOCK_LOADER:
    case BLOCK_FIRMWARE:
    // These block types each carry a 4-byte address. A serial-offsets block carries two such
    // values, which is 8 bytes.
    case BLOCK_START_ADDRESS: return kAddressBytes;
    case BLOCK_SERIAL_OFFSETS: return kSerialOffsetsBytes;
    case BLOCK_INFO: return BirdFile::INFO_BLOCK_SIZE;
    case BLOCK_UNINTERPRETED: return 0;
    }
    return 0;
}

// Numeric builds first in ascending order, then anything else by text.
std::vector<std::pair<std::string, std::string>> sortedBuilds(const BuildList& builds)
{
    // Copied into a vector so a new order can be imposed. Because the sort is stable, keys that
    // compare equal keep their order from builds.
    std::vector<std::pair<std::string, std::string>> sorted(builds.begin(), builds.end());
    auto number = [](const std::string& text, bool& numeric) {
        char* end = nullptr;
        // A key counts as numeric only if it is non-empty and strtoull consumes all of it. "12" is
        // numeric; "12a" and "" are not.
        unsigned long long n = strtoull(text.c_str(), &end, kDecimal);
        numeric = !text.empty() && end != nullptr && *end == '\0';
        return n;
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        bool aNumeric = false;
        bool bNumeric = false;
        unsigned long long x = number(a.first, aNumeric);
        unsigned long long y = number(b.first, bNumeric);
        // In a mixed pair the numeric key sorts first, so "abc" always follows "99".
        if (aNumeric != bNumeric) {
            return aNumeric;
        }
        // Two numeric keys with different values compare by value, so "9" comes before "10" even
        // though text order puts "10" first. Equal values such as "7" and "07", and pairs of
        // non-numeric keys, fall back to text order, which places "07" before "7".
        return aNumeric && x != y ? x < y : a.first < b.first;
    });
    return sorted;
}

void describeBlocks(UpdaterDisplayInterface& display, const BirdFile& bird)
{
    display.message(kInfo, "  Blocks:         %u", bird.BlockCount());
    display.message(kInfo, "    %-4s %-20s %-6s %-10s %s", "#", "Type", "Flags", "Length", "Address");
    unsigned number = 0;
    for (const BirdBlock& block : bird.Blocks()) {
        // Rows are numbered from 1. The type name is padded to 14 columns and followed by the raw
        // type code in parentheses.
        display.message(kInfo, "    %-4u %-14s (%2u)  %-6u %-10u 0x%08X", ++number, BirdBlockTypeName(block.type),
                        unsigned(block.type), unsigned(block.flags), block.length, block.address);
    }
}

} // namespace

// Convenience form that drops the success flag. A failure yields an empty list.
BuildList Updater::Get_BuildListLocal(unsigned serialNumber)
{
    BuildList builds;
    Get_BuildListLocal(serialNumber, builds);
    return builds;
}

bool Updater::Get_BuildListLocal(unsigned serialNumber, BuildList& builds)
{
    // Cleared first, so a missing store returns false with an empty list.
    builds.clear();
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storePath_, "Get_BuildListLocal");
    if (store == nullptr) {
        return false;
    }
    return _local_builds(display, *store, serialNumber, builds);
}

bool Updater::Check_BirdFile(const std::string& birdFile)
{
    // The -C check needs an explicit path. Without one there is nothing to open.
    if (birdFile.empty()) {
        display.message(kError, "-C must specify a BIRD file via -f");
        return false;
    }
    const char* path = birdFile.c_str();
    struct stat st;
    // Only a missing file gets its own message here. Any other stat failure falls through, so
    // OpenRegularFile's reason text describes it.
    if (stat(path, &st) != 0 && errno == ENOENT) {
        display.message(kError, "BIRD file not found: %s", path);
        return false;
    }
    // A FIFO or device is refused here instead of blocking the read.
    std::string reason;
    // Links::Follow means a link to a regular file is accepted here, unlike in the local build
    // list.
    if (!OpenRegularFile(path, Links::Follow, &reason)) {
        display.message(kError, "Cannot read BIRD file %s: %s", path, reason.c_str());
        return false;
    }
    // The quick format check runs before the full load, which can throw on a damaged file.
    if (!BirdFile::VerifyFile(path)) {
        display.message(kError, "Not a BIRD file: %s", path);
        return false;
    }
    // Default-constructed outside the try so the loaded file outlives it. The assignment replaces
    // the empty object.
    BirdFile bird;
    try {
        bird = BirdFile(path);
    } catch (const std::runtime_error&) {
        display.message(kError, "Failed to load bird file: %s (damaged or not a valid BIRD file)", path);
        return false;
    }

    display.message(kInfo, "BIRD file: %s", path);
    // The whole report prints before the damage checks below, so even a damaged file shows
    // everything that could be read from it.
    display.message(kInfo, "  Format version: 0x%04X", bird.Version());
    display.message(kInfo, "  Build:          %u", bird.GetBuild());
    display.message(kInfo, "  Version:        %s", bird.GetVersion().c_str());
    display.message(kInfo, "  Serial number:  %08X", bird.GetSerialNumber());
    display.message(kInfo, "  Model:          %s", bird.GetModel().c_str());
    display.message(kInfo, "  Checksum:       %08X", bird.Checksum());
    describeBlocks(display, bird);
    if (bird.HasSerialOffsets()) {
        display.message(kInfo, "  Serial number offsets: serial number 0x%08X, descriptor 0x%08X",
                        bird.SerialNumberAddress(), bird.DescriptorAddress());
    } else {
        display.message(kInfo, "  Serial number offsets: none");
    }
    bool hasStart = false;
    // The first start-address block holding at least 4 bytes supplies the address. A shorter block
    // is passed over here and reported as damaged by the loop below.
    for (const BirdBlock& block : bird.FindBlocks(BLOCK_START_ADDRESS)) {
        if (block.length >= sizeof(uint32_t)) {
            const uint32_t start = aUEI_RetrieveInt(block.data);
            display.message(kInfo, "  Start address:  0x%08X", start);
            hasStart = true;
            break;
        }
    }
    if (!hasStart) {
        display.message(kInfo, "  Start address:  none");
    }

    unsigned number = 0;
    // Each block is measured against the size of its fields, and the first short block ends the
    // check with false. For example, a firmware block with length 3 is below its 4-byte minimum
    // and is reported with its 1-based number.
    for (const BirdBlock& block : bird.Blocks()) {
        ++number;
        if (block.length < minimumBlockLength(block.type)) {
            display.message(kError, "BIRD file %s is damaged: block %u (%s) holds %u bytes, fewer than its %u-byte fields",
                            path, number, BirdBlockTypeName(block.type), block.length,
                            minimumBlockLength(block.type));
            return false;
        }
    }
    // The block-count consistency check comes only after every block has passed the length check.
    if (!bird.IsWellFormed()) {
        display.message(kError, "BIRD file %s is damaged: it reports %u blocks but holds %u", path,
                        bird.ReportedBlockCount(), bird.BlockCount());
        return false;
    }
    display.message(kInfo, "BIRD file check passed");
    return true;
}

bool Updater::View_DeviceInfo(unsigned serialNumber)
{
    // A serial number of 0 means no device was named, and the view needs one module's directory.
    if (serialNumber == 0) {
        display.message(kError, "-I must specify a specific device via -d");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storePath_, "View_DeviceInfo");
    if (store == nullptr) {
        return false;
    }
    UpdaterStoreItem device;
    if (!store->FindDevice(serialNumber, &device)) {
        // A false return with an empty LastError means the module simply has no entry. A non-empty
        // LastError means the store itself could not be read.
        if (!store->LastError().empty()) {
            display.message(kError, "Could not read the store: %s", store->LastError().c_str());
        } else {
            display.message(kError, "No stored information for device [%08X]", serialNumber);
        }
        return false;
    }
    if (device.itemKind != STORE_ITEM_DIRECTORY) {
        display.message(kError, "Refusing to use %s: it is %s, not a module directory", device.Path().c_str(),
                        EntryKindNoun(device.Path().c_str()));
        return false;
    }
    // A history file that could not be read is reported but does not stop the view. The flag is
    // carried to the return value instead.
    const bool historyRead = device.settings.LastError().empty();
    if (!historyRead) {
        display.message(kError, "Could not read the module's history file %s", device.settings.LastError().c_str());
    }
    display.message(kInfo, "Device [%08X]", serialNumber);
    display.message(kInfo, "  Directory: %s", device.Path().c_str());
    display.message(kInfo, "  Settings:");
    for (const auto& [key, value] : device.settings.Values()) {
        display.message(kInfo, "    %s=%s", key.c_str(), value.c_str());
    }
    BuildList builds;
    // On failure _local_builds has already shown its message.
    if (!_local_builds(display, *store, serialNumber, builds)) {
        return false;
    }
    if (builds.empty()) {
        display.message(kInfo, "  Local builds: none");
        // Returning historyRead makes the view fail when the history file was unreadable, even
        // though everything else was printed.
        return historyRead;
    }
    display.message(kInfo, "  Local builds:");
    // %-15.15s both pads and truncates, so a build or version longer than 15 characters is cut in
    // the table.
    display.message(kInfo, "    %-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : sortedBuilds(builds)) {
        display.message(kInfo, "    %-15.15s\t%-15.15s", build.c_str(), version.c_str());
    }
    return historyRead;
}
