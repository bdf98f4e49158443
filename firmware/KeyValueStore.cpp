/*
 * A text store of string keys and values kept in `values`. Load reads "key=value" lines through
 * ParseLine. Save writes every entry back through ReplaceFileAtomically, adding the updated time
 * when something changed. The typed getters parse the stored text on each call. `dirty` is set by
 * every change and cleared by a successful Load or Save. `lastError` holds the reason for the last
 * failed open or save.
 */
#include "KeyValueStore.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "AtomicFile.h"
#include "Log.h"
#include "RegularFile.h"

namespace {

// fgets reads at most MAX_LINE_LENGTH characters per call into this buffer, newline included.
constexpr size_t kLineBufferSize = KeyValueStore::MAX_LINE_LENGTH + 1;
// "a=b" is the shortest line that can hold a key and a sign; shorter lines are skipped.
constexpr size_t kMinLineLength = 3;
constexpr size_t kTimeBufferSize = 32;
constexpr size_t kNumberBufferSize = 64;
constexpr int kDecimal = 10;
constexpr int kHexadecimal = 16;

// isspace on a negative char is undefined, hence the cast.
bool isSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// A key the reader gives back unchanged when it reads "key=...".
bool writableKey(const std::string& key)
{
    // A leading '#' would read back as a comment, and edge blanks would be trimmed off by
    // ParseLine.
    if (key.empty() || key[0] == '#' || isSpace(key.front()) || isSpace(key.back())) {
        return false;
    }
    for (char c : key) {
        if (c == '=' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

} // namespace

// With a null path the store stays empty and has no path until Save.
KeyValueStore::KeyValueStore(const char* path_)
{
    if (path_ != nullptr) {
        Load(path_);
    }
}

// ctime_r writes at most 26 bytes ending in a newline, which is dropped here.
std::string KeyValueStore::TimeStamp()
{
    time_t now = time(nullptr);
    char text[kTimeBufferSize] = {};
    if (ctime_r(&now, text) == nullptr) {
        return {};
    }
    std::string stamp(text);
    if (!stamp.empty() && stamp.back() == '\n') {
        stamp.pop_back();
    }
    return stamp;
}

// Only the first '=' splits, so "  a = b=c \n" gives key "a" and value "b=c". An empty value
// ("ab=") is allowed, an empty key is not. '#' counts as a comment only in the first column, so "
// #a=1" gives key "#a".
bool KeyValueStore::ParseLine(const char* line, std::string& key, std::string& value)
{
    if (line == nullptr) {
        return false;
    }
    size_t length = strlen(line);
    if (length < kMinLineLength || line[0] == '#') {
        return false;
    }
    const char* p = line;
    while (*p != '\0' && isSpace(*p)) {
        ++p;
    }
    const char* sign = strchr(p, '=');
    if (sign == nullptr) {
        return false;
    }
    const char* keyEnd = sign;
    while (keyEnd > p && isSpace(keyEnd[-1])) {
        --keyEnd;
    }
    if (keyEnd == p) {
        return false;
    }
    const char* v = sign + 1;
    while (*v != '\0' && isSpace(*v)) {
        ++v;
    }
    // Trimming the end also removes the newline fgets keeps.
    const char* valueEnd = line + length;
    while (valueEnd > v && isSpace(valueEnd[-1])) {
        --valueEnd;
    }
    key.assign(p, keyEnd);
    value.assign(v, valueEnd);
    return true;
}

void KeyValueStore::Load(const char* path_, bool create)
{
    if (path_ == nullptr) {
        return;
    }
    // Never a link, FIFO or device: those are refused at once, never read
    // through or waited on.
    std::string reason;
    aFileDescriptor fd = OpenRegularFile(path_, Links::Refuse, &reason);
    // On success the stream owns the descriptor; on failure fd still closes it.
    aStdioFile_ptr file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (file) {
        fd.release(); // the stream owns it now
    }
    if (!file) {
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path_, error);
        Add(KEY_CREATED_TIME, TimeStamp());
        struct stat st;
        const bool present = lstat(path_, &st) == 0;
        // If lstat succeeded, something is there that could not be opened (a link, FIFO, device or
        // unreadable file). An error other than ENOENT or ENOTDIR means it can't even be checked.
        if (present || (errno != ENOENT && errno != ENOTDIR)) {
            // Something is there that we can't read (or can't even look at):
            // never replace it. The store ends as after a failed save.
            path = path_;
            lastError = path + ": " + (present ? reason : std::string(strerror(errno)));
            Add(KEY_UPDATED_TIME, TimeStamp());
            return;
        }
        if (create) {
            // Add has set dirty, so Save writes a new file holding the created and updated times.
            Save(path_);
        } else {
            path = path_;
        }
        return;
    }
    // Existing entries are kept, and file values overwrite them per key; the store counts as clean
    // afterwards.
    path = path_;
    dirty = false;
    char line[kLineBufferSize];
    bool skipping = false; // inside an over-long line
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        const size_t length = strlen(line);
        // A full buffer without a newline means the line is too long. Its pieces are dropped until
        // the piece ending it, so such a line is lost entirely rather than cut.
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            skipping = true; // the rest of this line follows
            continue;
        }
        if (skipping) {
            skipping = false; // this was the tail of the over-long line
            continue;
        }
        std::string key;
        std::string value;
        if (ParseLine(line, key, value)) {
            values[key] = value;
        }
    }
}

// A null path reuses the stored path, falling back to DEFAULT_FILENAME.
bool KeyValueStore::Save(const char* path_)
{
    if (path_ != nullptr) {
        path = path_;
    } else if (path.empty()) {
        path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n", path.c_str());
    }
    if (dirty) {
        Add(KEY_UPDATED_TIME, TimeStamp());
    }
    std::string text;
    for (const auto& [key, value] : values) {
        // "key=" and the line end must fit, with room for at least no value.
        if (!writableKey(key) || key.size() + 2 > MAX_LINE_LENGTH) {
            Log::log(DEBUG_Attributes, "Attibutes: not writing key [%s]: it can't be read back\n", key.c_str());
            continue;
        }
        // The value is truncated so that "key=value\n" is at most MAX_LINE_LENGTH characters,
        // which Load reads in one piece. A 10-character key leaves MAX_LINE_LENGTH - 12 characters
        // for the value. Blanks at the value's ends come back trimmed.
        std::string line = value.substr(0, MAX_LINE_LENGTH - key.size() - 2);
        for (char& c : line) {
            // These become blanks so the entry stays on one line and the written text isn't cut
            // short.
            if (c == '\n' || c == '\0') {
                c = ' ';
            }
        }
        text += key;
        text += '=';
        text += line;
        text += '\n';
    }
    std::string reason;
    aErr e = ReplaceFileAtomically(path.c_str(), text.data(), text.size(), &reason);
    // On failure dirty stays set, so a later Save tries again.
    if (e != aErrNone) {
        int error = errno;
        lastError = path + ": " + reason;
        if (e == aErrNotFound) {
            Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                     path.c_str(), error);
        } else {
            Log::log(DEBUG_Attributes, "Attibutes: Error - writing attributes file failed, kept the old one: '%s' (%d)\n",
                     path.c_str(), error);
        }
        return false;
    }
    dirty = false;
    lastError.clear();
    return true;
}

// The pointer is valid until that entry is changed or removed; a missing key is not added.
const char* KeyValueStore::operator[](const char* key) const
{
    if (key == nullptr) {
        return nullptr;
    }
    auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.c_str();
}

// Like a map's operator[], this adds an empty entry for a missing key without setting dirty. A
// null key means "".
const std::string& KeyValueStore::lookup(const char* key)
{
    return values[key != nullptr ? key : ""];
}

int KeyValueStore::GetInt(const char* key, int defaultValue)
{
    const std::string& value = lookup(key);
    if (value.empty()) {
        return defaultValue;
    }
    // There is no error check: "12abc" gives 12 and "abc" gives 0. Out-of-range numbers clamp,
    // e.g. "9999999999" gives INT_MAX where long is 64 bits.
    long n = strtol(value.c_str(), nullptr, kDecimal);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int defaultValue)
{
    const std::string& value = lookup(key);
    if (value.empty()) {
        return defaultValue;
    }
    // Base 16 accepts the "0x" prefix AddHex writes. Only the low 32 bits are kept, so "1FFFFFFFF"
    // gives 0xFFFFFFFF.
    return static_cast<unsigned int>(strtoll(value.c_str(), nullptr, kHexadecimal));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue)
{
    const std::string& value = lookup(key);
    if (value.empty()) {
        return defaultValue;
    }
    // Only integer text counts: "true" parses as 0 and gives false.
    return strtol(value.c_str(), nullptr, kDecimal) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue)
{
    const std::string& value = lookup(key);
    if (value.empty()) {
        return defaultValue;
    }
    return strtod(value.c_str(), nullptr);
}

// Unlike the other getters this adds no entry, and a stored empty value returns "" rather than the
// default.
std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const
{
    const char* value = (*this)[key];
    if (value != nullptr) {
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

bool KeyValueStore::set(const char* key, const std::string& text)
{
    std::string& slot = values[key != nullptr ? key : ""];
    // Storing an unchanged value leaves the store clean.
    if (slot != text) {
        dirty = true;
        slot = text;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, int value)
{
    return set(key, std::to_string(value));
}

bool KeyValueStore::Add(const char* key, double value)
{
    // "%f" of a large number runs to hundreds of digits: size the text first.
    int needed = snprintf(nullptr, 0, "%f", value);
    std::string text(needed > 0 ? size_t(needed) : 0, '\0');
    snprintf(text.data(), text.size() + 1, "%f", value);
    return set(key, text);
}

bool KeyValueStore::AddHex(const char* key, unsigned int value)
{
    char text[kNumberBufferSize];
    // For example, 255 gives "0x000000FF", which GetHex reads back.
    snprintf(text, sizeof text, "0x%08X", value);
    return set(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value)
{
    return set(key, value != nullptr ? value : "");
}

bool KeyValueStore::Add(const char* key, const std::string& value)
{
    return set(key, value);
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    // This is dirty whenever other has entries, even if they match.
    if (!other.values.empty()) {
        dirty = true;
    }
    for (const auto& [key, value] : other.values) {
        values[key] = value;
    }
    return true;
}

bool KeyValueStore::Clear()
{
    values.clear();
    // Even an empty store becomes dirty, so the next Save writes a file holding only the updated
    // time.
    dirty = true;
    return true;
}
