// Text settings kept in memory and in a small file of key=value lines (the
// ".settings" history file of each module in the local store).
//
// File syntax, one setting per line: lines shorter than 3 characters (line
// end counted) and lines whose first character is "#" are ignored. Leading
// white space before the key is skipped, the key runs to the first "=" and
// loses trailing white space; the value is the rest of the line without
// leading and trailing white space and may hold "=". Lines without "=" or
// with an empty key are skipped. A line longer than MAX_LINE_LENGTH is
// skipped whole. The last occurrence of a key wins. The writer emits
// "key=value\n" in key order and nothing else.
//
// Diagnostics go to the log under DEBUG_Attributes. No locking: one thread
// at a time per store. Nothing here throws.
#pragma once

#include <map>
#include <string>

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
    static constexpr size_t MAX_LINE_LENGTH = 2047; // characters, line end included

    // Empty store; Load(path) when path is non-null.
    explicit KeyValueStore(const char* path = nullptr);

    // Reads path into the store; entries the file does not set stay. Clears
    // the dirty flag. When the file is missing, enters CREATED_TIME and, when
    // create is set, saves, which creates the file with CREATED_TIME and
    // UPDATED_TIME (without create nothing is written; the store is dirty
    // and a later Save(nullptr) writes path). An entry that exists but is
    // not a readable regular file (a symbolic link, a FIFO, a device node,
    // no permission) is never read through, waited on or replaced: the
    // store ends as after a failed save (both time stamps entered, dirty,
    // path set) and LastError() says why.
    void Load(const char* path, bool create = true);

    // Writes the store to path (or to the path it was loaded from or last
    // saved to when null; DEFAULT_FILENAME when it has none). When dirty,
    // refreshes UPDATED_TIME first. The file is replaced atomically: a
    // failed save leaves the old file whole and the store still dirty.
    // Entries that a reader could not read back as written (an empty key,
    // a key that starts with "#", starts or ends with white space, or holds
    // "=", a newline or NUL) are not written; newlines and NULs inside values
    // are written as blanks, and values are cut so that no line exceeds
    // MAX_LINE_LENGTH. So whatever Load read, Save writes back unchanged,
    // except keys starting with "#".
    // A symbolic link or special file at path is refused, never written
    // through (see AtomicFile.h). True when the file was written; else
    // LastError() names the path and the reason.
    bool Save(const char* path);
    // "PATH: reason" of the last failed Load or Save; empty after a save.
    const std::string& LastError() const { return lastError; }

    // The value text, or null when the key is absent. Does not enter keys.
    const char* operator[](const char* key) const;

    // Typed readers: the default when the value is absent or empty. They
    // enter an absent key with an empty value (without setting dirty), so a
    // later save writes "key=".
    int GetInt(const char* key, int defaultValue);            // decimal, stops at the first non-digit
    unsigned int GetHex(const char* key, unsigned int defaultValue); // hex, "0x" accepted
    bool GetBOOL(const char* key, bool defaultValue);         // decimal number != 0 ("true" is false)
    double GetDouble(const char* key, double defaultValue);
    // The value whenever the key exists (also when empty), else the default
    // ("" for null). Does not enter keys.
    std::string GetString(const char* key, const char* defaultValue) const;

    // Writers: store the formatted text and set dirty when it differs from
    // the stored text (an absent key counts as ""). Always true.
    bool Add(const char* key, int value);                // "%d"
    bool Add(const char* key, double value);             // "%f"
    bool AddHex(const char* key, unsigned int value);    // "0x%08X"
    bool Add(const char* key, const char* value);        // as given (null as "")
    bool Add(const char* key, const std::string& value); // as given
    // Copies every entry of other, replacing equal keys; dirty when other
    // has an entry.
    bool Add(const KeyValueStore& other);
    // Removes every entry and sets dirty.
    bool Clear();

    bool IsDirty() const { return dirty; }
    const std::string& Path() const { return path; }
    const std::map<std::string, std::string>& Values() const { return values; }

    // Parses one line as the file syntax says; false when it sets nothing.
    static bool ParseLine(const char* line, std::string& key, std::string& value);
    // ctime text of the current local time without its line end
    // ("Sun Dec  6 11:24:31 2026").
    static std::string TimeStamp();

private:
    // The value of key, entering it empty when absent.
    const std::string& lookup(const char* key);
    bool set(const char* key, const std::string& text);

    std::string path;
    std::map<std::string, std::string> values;
    bool dirty = false;
    std::string lastError;
};
