/*
 * Manages the on-disk store of per-module directories and their history files without following or
 * replacing links and special files. The UpdaterStore constructor makes sure the base directory
 * exists. FindDevice lists the base directory and builds an UpdaterStoreItem, whose constructor
 * loads that entry's .settings. AddDevice creates a module directory, and FindLocalBuilds lists
 * the files in one. listEntries opens directories with O_NOFOLLOW and classifies entries as lstat
 * does, so links come out as STORE_ITEM_OTHER. FindDevice clears lastError and FindLocalBuilds
 * shares it. OpenModuleEntry combines find-or-add with the refusals, and the Latest and Record
 * helpers read and save the history keys through an item's settings.
 */
#include "UpdaterStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AtomicFile.h"
#include "BuildPath.h"
#include "Log.h"
#include "RegularFile.h"
#include "ferrovane/aFile.h"

namespace {

constexpr size_t kSerialNameSize = 9; // "%08X" and its NUL

// Lets unique_ptr call closedir on every return from listEntries, which also closes the descriptor
// that fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

struct Entry {
    std::string name;
    store_item_t kind;
};

// The mode comes from an lstat-style call, so links, FIFOs, devices and sockets all become
// STORE_ITEM_OTHER.
store_item_t kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return STORE_ITEM_DIRECTORY;
    if (S_ISREG(mode)) return STORE_ITEM_FILE;
    return STORE_ITEM_OTHER;
}

// The entries of directory other than "." and "..", in listing order, with
// their kinds as lstat sees them (links are not followed). False, with
// reason, when the directory can't be opened (or is itself a link, unless
// followLink: the base directory may be one the user made).
bool listEntries(const std::string& directory, std::vector<Entry>& out, std::string& reason, bool followLink = false)
{
    // O_DIRECTORY makes opening a non-directory fail; O_NOFOLLOW, unless followLink is set,
    // refuses a link at the last component.
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        struct stat st;
        // ELOOP is confirmed with lstat before the message calls the entry a link, because ELOOP
        // can also come from elsewhere in the path.
        reason = directory + ": " +
                 (errno == ELOOP && lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                      ? std::string("is a symbolic link, which the store does not follow")
                      : std::string(strerror(errno)));
        return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        reason = directory + ": " + strerror(errno);
        close(fd);
        return false;
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        // The stat is taken relative to the directory actually opened and does not follow links,
        // so each entry is classified as itself even if the directory path changes meanwhile.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // vanished meanwhile
        }
        Log::log(DEBUG_Updater, "UpdaterStore: [%s/%s] %d, %d\n", directory.c_str(), entry->d_name,
                 int(S_ISDIR(st.st_mode)), int(st.st_size));
        // Entries keep readdir order, which is not sorted.
        out.push_back({entry->d_name, kindOf(st.st_mode)});
    }
    return true;
}

} // namespace

const char* StoreItemKindName(store_item_t kind)
{
    // The final return covers values outside the enumerators.
    switch (kind) {
    case STORE_ITEM_FILE: return "a file";
    case STORE_ITEM_DIRECTORY: return "a directory";
    case STORE_ITEM_NONE: return "nothing";
    case STORE_ITEM_OTHER: return "a symbolic link or special file";
    }
    return "unknown";
}

// ---- UpdaterStoreItem -------------------------------------------------------

UpdaterStoreItem::UpdaterStoreItem(const char* parent, const char* name, store_item_t kind, bool createSettings)
    : parentPath(parent != nullptr ? parent : ""), entryName(name != nullptr ? name : ""), itemKind(kind)
{
    // No settings are read for a link or special file. The history file is created only for a
    // directory item and only when createSettings is set.
    if (kind != STORE_ITEM_OTHER) {
        settings.Load(BuildPath(parentPath.c_str(), entryName.c_str(), KeyValueStore::DEFAULT_FILENAME).c_str(),
                      createSettings && kind == STORE_ITEM_DIRECTORY);
    }
}

bool UpdaterStoreItem::IsValid() const
{
    // A default-constructed item has both strings empty and is not valid.
    return !parentPath.empty() && !entryName.empty();
}

std::string UpdaterStoreItem::Path() const
{
    return BuildPath(parentPath.c_str(), entryName.c_str());
}

bool UpdaterStoreItem::FileExists(const char* file) const
{
    // Matches names from a listing of the directory, which is opened without following a link; an
    // entry of any kind counts. A null file or a listing failure gives false.
    bool found = false;
    std::vector<Entry> entries;
    std::string reason;
    if (file != nullptr && listEntries(Path(), entries, reason)) {
        for (const Entry& entry : entries) {
            found = found || entry.name == file;
        }
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
             file != nullptr ? file : "");
    return found;
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length,
                                 std::string* reason) const
{
    std::string path = BuildPath(Path().c_str(), file != nullptr ? file : "");
    // The path is built first so the reason can name it. A slash is rejected so that file always
    // names one entry directly inside the module directory.
    if (data == nullptr || file == nullptr || file[0] == '\0' || strchr(file, '/') != nullptr) {
        if (reason != nullptr) {
            *reason = path + ": no data or no plain file name";
        }
        return aErrNotFound;
    }
    // The limit is UpdaterStore::MAX_PATH_LENGTH, 1024 characters.
    if (path.size() > UpdaterStore::MAX_PATH_LENGTH) {
        if (reason != nullptr) {
            *reason = path + ": path too long (at most " + std::to_string(UpdaterStore::MAX_PATH_LENGTH) +
                      " characters)";
        }
        return aErrFileNameLength;
    }
    std::string cause;
    aErr e = ReplaceFileAtomically(path.c_str(), data, length, &cause);
    if (reason != nullptr) {
        *reason = path + ": " + cause;
    }
    // Only aErrNone, aErrIO and aErrPermission pass through; any other code from
    // ReplaceFileAtomically is reported as aErrNotFound. The reason is filled even on success.
    return e == aErrNone || e == aErrIO || e == aErrPermission ? e : aErrNotFound;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) const
{
    std::string path = BuildPath(Path().c_str(), file != nullptr ? file : "");
    std::string reason;
    // Checked without following a link; BirdFile itself refuses FIFOs too.
    if (!OpenRegularFile(path.c_str(), Links::Refuse, &reason) || !BirdFile::VerifyFile(path.c_str())) {
        throw std::runtime_error("Invalid bird " + path);
    }
    return BirdFile(path.c_str());
}

// ---- UpdaterStore -------------------------------------------------------------

UpdaterStore::UpdaterStore(const char* path) : basePath(path != nullptr ? path : "")
{
    // Checked before anything is created. With a reserve of 64, a base path may have up to 960
    // characters.
    if (basePath.size() > MAX_BASE_PATH_LENGTH) {
        throw std::runtime_error("UpdaterStore: path too long: " + basePath + " (" + std::to_string(basePath.size()) +
                                 " characters, at most " + std::to_string(MAX_BASE_PATH_LENGTH) + ")");
    }
    _ensure_directory(basePath);
}

std::string UpdaterStore::SerialName(unsigned int serial)
{
    char name[kSerialNameSize];
    snprintf(name, sizeof name, "%08X", serial);
    return name;
}

void UpdaterStore::_ensure_directory(const std::string& path)
{
    struct stat st;
    // lstat shows a link at path as a link, not as its target.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
            return;
        }
        // Only the base path itself may be a link, and only when aDirectory_Exists accepts it; a
        // module directory that is a link falls through to the throw.
        if (S_ISLNK(st.st_mode) && path == basePath && aDirectory_Exists(path.c_str())) {
            return; // the base itself may be a link the user made (-i, a moved home)
        }
        if (S_ISREG(st.st_mode)) {
            throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
        }
        throw std::runtime_error("UpdaterStore: " + path + " " + NonRegularKind(st.st_mode) +
                                 ", not a directory; the store does not follow or replace it");
    }
    // Reached whenever lstat fails, usually because the path is missing; the directory is then
    // created with DIRECTORY_MODE.
    aErr e = aDirectory_Ensure(path.c_str(), UpdaterStoreItem::DIRECTORY_MODE);
    if (e != aErrNone) {
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(int(e)));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name)
{
    const char* entry = name != nullptr ? name : "";
    // The directory must exist before the item is built, because the item's constructor creates
    // .settings inside it.
    _ensure_directory(BuildPath(basePath.c_str(), entry));
    return UpdaterStoreItem(basePath.c_str(), entry, STORE_ITEM_DIRECTORY);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial)
{
    return AddDevice(SerialName(serial).c_str());
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item)
{
    const std::string wanted = name != nullptr ? name : "";
    bool found = false;
    // Cleared first, so a false return with an empty LastError means the name is absent and not
    // that listing failed; FindLocalBuilds and OpenModuleEntry rely on this.
    lastError.clear();
    std::vector<Entry> entries;
    // The base may be a link the user made, so it is followed. An empty name skips the listing and
    // gives false with no error.
    if (!wanted.empty() && !listEntries(basePath, entries, lastError, true)) {
        Log::log(DEBUG_Updater, "UpdaterStore: cannot list %s\n", lastError.c_str());
    }
    for (const Entry& entry : entries) {
        if (entry.name == wanted) {
            found = true;
            if (item != nullptr) {
                *item = UpdaterStoreItem(basePath.c_str(), entry.name.c_str(), entry.kind, false);
            }
            break;
        }
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found", wanted.c_str());
    return found;
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item)
{
    return FindDevice(SerialName(serial).c_str(), item);
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& out)
{
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device)) {
        // For an unknown module this returns true with nothing appended; it returns false when the
        // listing set lastError.
        return lastError.empty();
    }
    if (device.itemKind != STORE_ITEM_DIRECTORY) {
        lastError = device.Path() + " is " + EntryKindNoun(device.Path().c_str()) +
                    ", not a module directory; the store does not follow or use it";
        return false;
    }
    std::vector<Entry> entries;
    // Listed without following a link, so a module directory replaced by a link after FindDevice
    // fails here.
    if (!listEntries(device.Path(), entries, lastError)) {
        return false;
    }
    const std::string directory = device.Path();
    for (const Entry& entry : entries) {
        // Names from readdir are never empty, so the first character exists.
        if (entry.name[0] == '.') {
            continue; // hidden files such as .settings and temporary files
        }
        out.emplace_back(directory.c_str(), entry.name.c_str(), entry.kind, false);
    }
    return true;
}

std::string BuildFileName(unsigned build)
{
    // For example, 5000 gives "5000.bird".
    return std::to_string(build) + BIRD_EXTENSION;
}

Failure OpenStore(const std::string& storePath, const char* callerName, std::unique_ptr<UpdaterStore>& out)
{
    try {
        // The constructor throws std::runtime_error for a path that is too long or unusable. Here
        // it becomes a Failure, and out is reset so the caller holds no store. Other exception
        // types propagate.
        out = std::make_unique<UpdaterStore>(storePath.c_str());
        return {};
    } catch (const std::runtime_error& e) {
        out.reset();
        return Fail(aErrIO, Step::ResolveImage)
            .Say(std::string("Failed to Create UpdaterStore in: ") + (callerName != nullptr ? callerName : "") +
                 " - Exception: " + e.what());
    }
}

Failure OpenModuleEntry(UpdaterStore& store, unsigned serialNumber, EntryPurpose purpose, UpdaterStoreItem& out)
{
    const bool storing = purpose == EntryPurpose::Store;
    // A false return with LastError set means the base could not be listed; that is reported
    // instead of creating an entry.
    if (!store.FindDevice(serialNumber, &out)) {
        if (!store.LastError().empty()) {
            return Fail(aErrIO, Step::ResolveImage).Say("Could not read the store: " + store.LastError());
        }
        if (storing) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        }
        try {
            out = store.AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            Failure failure = Fail(aErrIO, Step::ResolveImage);
            if (storing) {
                failure.Say("Could not create directory for storing BIRD file");
            }
            return failure.Say(e.what());
        }
    }
    // A planted link or special file is never written into or through.
    if (out.itemKind != STORE_ITEM_DIRECTORY) {
        return Fail(aErrPermission, Step::ResolveImage)
            .Say(std::string(storing ? "Refusing to store into " : "Refusing to use ") + out.Path() + ": it is " +
                 EntryKindNoun(out.Path().c_str()) + ", not a module directory; remove it and retry");
    }
    // The settings error is set when Load met a .settings that is not a readable regular file or
    // could not create one.
    if (!out.settings.LastError().empty()) {
        return Fail(aErrPermission, Step::ResolveImage)
            .Say("Refusing to use the module's history file " + out.settings.LastError() + "; remove it and retry");
    }
    return {};
}

unsigned LatestDownload(UpdaterStoreItem& item)
{
    // GetInt enters an absent key with an empty value, so a later save writes "LATEST_DOWNLOAD=".
    // Parsing stops at the first non-digit: "5000.bird" gives 5000, while a negative, empty or
    // unparsable value gives 0.
    const int build = item.settings.GetInt(HistoryKey::LATEST_DOWNLOAD, 0);
    return build > 0 ? unsigned(build) : 0;
}

unsigned LatestTransfer(UpdaterStoreItem& item)
{
    const int build = item.settings.GetInt(HistoryKey::LATEST_TRANSFER, 0);
    return build > 0 ? unsigned(build) : 0;
}

std::string LatestDownloadFile(const UpdaterStoreItem& item)
{
    std::string name = item.settings.GetString(HistoryKey::LATEST_DOWNLOAD, "");
    // For example, "5000" becomes "5000.bird", while "5000.bird" or a -f path that contains a dot
    // is left unchanged.
    if (!name.empty() && name.find('.') == std::string::npos) {
        name += BIRD_EXTENSION;
    }
    return name;
}

bool RecordDownload(UpdaterStoreItem& item, const std::string& fileName)
{
    item.settings.Add(HistoryKey::LATEST_DOWNLOAD, fileName);
    // Both keys are set before a single save. Save(nullptr) writes back to the path the settings
    // were loaded from and refreshes UPDATED_TIME because the store is dirty.
    item.settings.Add(HistoryKey::LAST_DOWNLOAD_DATE, KeyValueStore::TimeStamp());
    return item.settings.Save(nullptr);
}

bool RecordTransfer(UpdaterStoreItem& item, const std::string& birdFile)
{
    // Same pattern as RecordDownload, with the transfer keys.
    item.settings.Add(HistoryKey::LATEST_TRANSFER, birdFile);
    item.settings.Add(HistoryKey::LAST_TRANSFER_DATE, KeyValueStore::TimeStamp());
    return item.settings.Save(nullptr);
}
