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
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "UpdaterDisplayInterface.h"
#include "ferrovane/aError.h"

enum store_item_t : unsigned {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2, // a default-constructed item
};

// One entry of the store (a module directory or a file in it) with the
// settings loaded from parentPath/entryName/.settings. A plain copyable
// value; settings reach the disk only when a caller saves them
// (settings.Save(nullptr) writes back where they were loaded from).
class UpdaterStoreItem {
public:
    static constexpr unsigned DIRECTORY_MODE = 0755;

    UpdaterStoreItem() = default;
    // Loads the settings, creating parent/name/.settings when the entry is a
    // directory without one.
    UpdaterStoreItem(const char* parent, const char* name, store_item_t kind);

    // Both parentPath and entryName are non-empty.
    bool IsValid() const;
    // parentPath/entryName.
    std::string Path() const;
    // True when the directory parentPath/entryName holds an entry named
    // exactly file.
    bool FileExists(const char* file) const;
    // Stores data as parentPath/entryName/file. An existing file is replaced
    // atomically: a failed write leaves it as it was. aErrNotFound for null
    // data or when the file can't be created; aErrIO when writing fails.
    // Reports by its result only (nothing is logged).
    aErr WriteFile(const char* file, const unsigned char* data, unsigned long length) const;
    // The BIRD file parentPath/entryName/file. Throws std::runtime_error
    // "Invalid bird PATH" when the quick format check fails (nothing is
    // inflated), "Failed to load bird data" when the load fails.
    BirdFile ReadBirdFile(const char* file) const;

    std::string parentPath;
    std::string entryName;
    store_item_t itemKind = STORE_ITEM_NONE;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    // Creates path (and its ancestors) when missing. Throws
    // std::runtime_error when it can't be created or is not a directory.
    explicit UpdaterStore(const char* path);

    const char* BasePath() const { return basePath.c_str(); }

    // Ensures basePath/name exists (may throw as the constructor) and
    // returns its item, whose settings file is created when missing.
    UpdaterStoreItem AddDevice(const char* name);
    UpdaterStoreItem AddDevice(unsigned int serial);

    // True when basePath holds an entry whose name equals name exactly; fills
    // item (when non-null) with it and its settings.
    bool FindDevice(const char* name, UpdaterStoreItem* item);
    bool FindDevice(unsigned int serial, UpdaterStoreItem* item);

    // Appends one item per entry of the module's directory whose name does
    // not begin with "." (so never .settings), in listing order. Appends
    // nothing for an unknown module. Always true.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& out);

    // "%08X" of serial, the name of a module's directory.
    static std::string SerialName(unsigned int serial);

private:
    void _ensure_directory(const std::string& path);

    std::string basePath;
};

// A store on storePath for one operation, or null: a construction failure
// prints "Failed to Create UpdaterStore in: CALLER - Exception: TEXT" at
// LEVEL_ERROR.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storePath,
                                                  const char* callerName);
