#include "UpdaterStore.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AtomicFile.h"
#include "BuildPath.h"
#include "Log.h"
#include "ferrovane/aFile.h"

namespace {

constexpr size_t kSerialNameSize = 9; // "%08X" and its NUL

// The part of a listed path after its last "/".
const char* entryNameOf(const char* fullPath)
{
    const char* slash = strrchr(fullPath, '/');
    return slash != nullptr ? slash + 1 : fullPath;
}

bool isDotEntry(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Search context of _find_item.
struct result_t {
    bool found = false;
    const char* name = nullptr;
    UpdaterStoreItem* item = nullptr;
};

bool _find_item(const aDirectoryListData* entry, void* context)
{
    auto* search = static_cast<result_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             int(entry->isDirectory), int(entry->size), search->name);
    const char* name = entryNameOf(entry->path);
    if (isDotEntry(name) || strcmp(name, search->name) != 0) {
        return true;
    }
    search->found = true;
    if (search->item != nullptr) {
        std::string parent(entry->path, size_t(name - entry->path));
        if (parent.size() > 1 && parent.back() == '/') {
            parent.pop_back();
        }
        *search->item = UpdaterStoreItem(parent.c_str(), name,
                                         entry->isDirectory != 0 ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

// Listing context of _find_items.
struct items_t {
    std::string directory;
    std::vector<UpdaterStoreItem>* out = nullptr;
};

bool _find_items(const aDirectoryListData* entry, void* context)
{
    auto* listing = static_cast<items_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, int(entry->isDirectory),
             int(entry->size));
    const char* name = entryNameOf(entry->path);
    if (name[0] == '.') {
        return true; // ".", ".." and hidden files such as .settings
    }
    listing->out->emplace_back(listing->directory.c_str(), name,
                               entry->isDirectory != 0 ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

bool listContains(const std::string& directory, const char* name)
{
    result_t search;
    search.name = name;
    aDirectory_List(directory.c_str(), _find_item, &search);
    return search.found;
}

} // namespace

// ---- UpdaterStoreItem -------------------------------------------------------

UpdaterStoreItem::UpdaterStoreItem(const char* parent, const char* name, store_item_t kind)
    : parentPath(parent != nullptr ? parent : ""), entryName(name != nullptr ? name : ""), itemKind(kind)
{
    settings.Load(BuildPath(parentPath.c_str(), entryName.c_str(), KeyValueStore::DEFAULT_FILENAME).c_str());
}

bool UpdaterStoreItem::IsValid() const
{
    return !parentPath.empty() && !entryName.empty();
}

std::string UpdaterStoreItem::Path() const
{
    return BuildPath(parentPath.c_str(), entryName.c_str());
}

bool UpdaterStoreItem::FileExists(const char* file) const
{
    bool found = file != nullptr && listContains(Path(), file);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
             file != nullptr ? file : "");
    return found;
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length) const
{
    if (data == nullptr || file == nullptr || file[0] == '\0') {
        return aErrNotFound;
    }
    std::string path = BuildPath(Path().c_str(), file);
    aErr e = ReplaceFileAtomically(path.c_str(), data, length);
    return e == aErrNone || e == aErrIO ? e : aErrNotFound;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) const
{
    std::string path = BuildPath(Path().c_str(), file != nullptr ? file : "");
    if (!BirdFile::VerifyFile(path.c_str())) {
        throw std::runtime_error("Invalid bird " + path);
    }
    return BirdFile(path.c_str());
}

// ---- UpdaterStore -------------------------------------------------------------

UpdaterStore::UpdaterStore(const char* path) : basePath(path != nullptr ? path : "")
{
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
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str())) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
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
    _ensure_directory(BuildPath(basePath.c_str(), entry));
    return UpdaterStoreItem(basePath.c_str(), entry, STORE_ITEM_DIRECTORY);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial)
{
    return AddDevice(SerialName(serial).c_str());
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item)
{
    result_t search;
    search.name = name != nullptr ? name : "";
    search.item = item;
    if (search.name[0] != '\0') {
        aDirectory_List(basePath.c_str(), _find_item, &search);
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found", search.name);
    return search.found;
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item)
{
    return FindDevice(SerialName(serial).c_str(), item);
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& out)
{
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device)) {
        return true;
    }
    items_t listing;
    listing.directory = device.Path();
    listing.out = &out;
    aDirectory_List(listing.directory.c_str(), _find_items, &listing);
    return true;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storePath,
                                                  const char* callerName)
{
    try {
        return std::make_unique<UpdaterStore>(storePath.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        callerName != nullptr ? callerName : "", e.what());
        return nullptr;
    }
}
