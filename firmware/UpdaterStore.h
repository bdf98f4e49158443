// The local firmware store: a directory tree holding, per module, the BIRD
// files downloaded for it and a short history.
//
//   BASE/                 the store's base directory (ROOT/updater)
//   BASE/SERIAL/          one directory per module, SERIAL as "%08X"
//   BASE/SERIAL/.settings the module's history (KeyValueStore)
//   BASE/SERIAL/BUILD.bird one file per stored build, BUILD in decimal
//
// Directories are created with mode 0755. Diagnostics go to the log under
// DEBUG_Updater. Single-threaded use; make one store per operation.
//
// Inside the store nothing follows a symbolic link for writing and nothing
// replaces an entry that is not a regular file: a link, FIFO or device
// node planted as a module directory, a BIRD file or .settings is reported
// (STORE_ITEM_OTHER, WriteFile's aErrPermission) and left as it is. Listing
// and finding never create files. Every path in the store is at most
// MAX_PATH_LENGTH characters; a base path that leaves no room for that is
// refused when the store is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "Events.h"
#include "ferrovane/aError.h"

enum store_item_t : unsigned {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2, // a default-constructed item
    STORE_ITEM_OTHER = 3, // a symbolic link or special file: never followed, never written
};

// "a directory", "a symbolic link", ... for messages about an entry of kind.
const char* StoreItemKindName(store_item_t kind);

// One entry of the store (a module directory or a file in it) with the
// settings loaded from parentPath/entryName/.settings. A plain copyable
// value; settings reach the disk only when a caller saves them
// (settings.Save(nullptr) writes back where they were loaded from).
class UpdaterStoreItem {
public:
    static constexpr unsigned DIRECTORY_MODE = 0755;

    UpdaterStoreItem() = default;
    // Loads the settings from parent/name/.settings (not for STORE_ITEM_OTHER);
    // with createSettings a missing file is created, without it the item
    // only remembers the path for a later save.
    UpdaterStoreItem(const char* parent, const char* name, store_item_t kind, bool createSettings = true);

    // Both parentPath and entryName are non-empty.
    bool IsValid() const;
    // parentPath/entryName.
    std::string Path() const;
    // True when the directory parentPath/entryName holds an entry named
    // exactly file.
    bool FileExists(const char* file) const;
    // Stores data as parentPath/entryName/file. An existing file is replaced
    // atomically: a failed write leaves it as it was. aErrNotFound for null
    // data or when the file can't be created; aErrPermission when the file
    // or the module directory is a symbolic link or special file (left
    // untouched); aErrIO when writing fails. Nothing is logged; reason (when
    // non-null) gets "PATH: cause" for the caller's message.
    aErr WriteFile(const char* file, const unsigned char* data, unsigned long length,
                   std::string* reason = nullptr) const;
    // The BIRD file parentPath/entryName/file. Throws std::runtime_error
    // "Invalid bird PATH" when it is not a regular file (a link is not
    // followed) or the quick format check fails (nothing is inflated),
    // "Failed to load bird data" when the load fails.
    BirdFile ReadBirdFile(const char* file) const;

    std::string parentPath;
    std::string entryName;
    store_item_t itemKind = STORE_ITEM_NONE;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    // The longest path of any entry in the store, temporary files included.
    static constexpr size_t MAX_PATH_LENGTH = 1024;
    // Room kept below the base path for "/SERIAL/" and the longest entry name.
    static constexpr size_t ENTRY_PATH_RESERVE = 64;
    static constexpr size_t MAX_BASE_PATH_LENGTH = MAX_PATH_LENGTH - ENTRY_PATH_RESERVE;

    // Creates path (and its ancestors) when missing. Throws
    // std::runtime_error when it can't be created or is not a directory, or
    // "UpdaterStore: path too long: PATH (N characters, at most M)".
    explicit UpdaterStore(const char* path);

    const char* BasePath() const { return basePath.c_str(); }

    // Ensures basePath/name exists (may throw as the constructor, and
    // "UpdaterStore: PATH is a symbolic link ..." for a link or special file
    // there) and returns its item, whose settings file is created when
    // missing.
    UpdaterStoreItem AddDevice(const char* name);
    UpdaterStoreItem AddDevice(unsigned int serial);

    // True when basePath holds an entry whose name equals name exactly; fills
    // item (when non-null) with it and its settings (a link or special file
    // as STORE_ITEM_OTHER, without settings). Creates nothing. False with
    // LastError() set when basePath can't be listed.
    bool FindDevice(const char* name, UpdaterStoreItem* item);
    bool FindDevice(unsigned int serial, UpdaterStoreItem* item);

    // Appends one item per entry of the module's directory whose name does
    // not begin with "." (so never .settings), in listing order, each with
    // its kind (links and special files as STORE_ITEM_OTHER). Creates
    // nothing. Appends nothing for an unknown module and is true then. False,
    // with LastError() saying why, when the module's entry is not a real
    // directory or it or the base can't be listed.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& out);

    // Why the last FindDevice / FindLocalBuilds failed: "PATH: cause".
    const std::string& LastError() const { return lastError; }

    // "%08X" of serial, the name of a module's directory.
    static std::string SerialName(unsigned int serial);

private:
    void _ensure_directory(const std::string& path);

    std::string basePath;
    std::string lastError;
};

// The store's vocabulary, used by every flow.

// A module's history keys (in BASE/SERIAL/.settings).
namespace HistoryKey {
constexpr const char* LATEST_DOWNLOAD = "LATEST_DOWNLOAD";       // BUILD.bird of the last download
constexpr const char* LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE"; // its time stamp
constexpr const char* LATEST_TRANSFER = "LATEST_TRANSFER";       // BUILD.bird, or the -f path, last installed
constexpr const char* LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE"; // its time stamp
} // namespace HistoryKey

constexpr const char* BIRD_EXTENSION = ".bird";

// The file name of a stored build: "5000.bird".
std::string BuildFileName(unsigned build);

// A store on storePath for one operation. A construction failure is
// step ResolveImage's failure with the message "Failed to Create
// UpdaterStore in: CALLER - Exception: TEXT".
Failure OpenStore(const std::string& storePath, const char* callerName, std::unique_ptr<UpdaterStore>& out);

// Why a module's entry is opened: to install from it, or to store into it.
enum class EntryPurpose { Install, Store };

// The module's entry of the store, added when missing, with the refusals
// every flow needs before it reads or writes there: a store that can't be
// read ("Could not read the store: ..."), a directory that can't be made
// (the store's error; for Store first "Could not create directory for
// storing BIRD file"), an entry that is a link or special file ("Refusing
// to use|store into PATH: it is ..., not a module directory; remove it and
// retry") and a history file that can't be used ("Refusing to use the
// module's history file ...; remove it and retry").
Failure OpenModuleEntry(UpdaterStore& store, unsigned serialNumber, EntryPurpose purpose, UpdaterStoreItem& out);

// The build numbers the history holds (0 when none).
unsigned LatestDownload(UpdaterStoreItem& item);
unsigned LatestTransfer(UpdaterStoreItem& item);
// The file name of the latest download ("" when none); an old history
// that holds the bare build number gets ".bird" appended.
std::string LatestDownloadFile(const UpdaterStoreItem& item);

// Records a stored download (fileName) or an installed image (the -f path
// or the build's file name) with the time, and saves the history. False
// (see item.settings.LastError()) when it could not be saved.
bool RecordDownload(UpdaterStoreItem& item, const std::string& fileName);
bool RecordTransfer(UpdaterStoreItem& item, const std::string& birdFile);
