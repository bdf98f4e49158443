// Fuzzes the settings file reader, the typed getters and the writer.
//
// Property: whatever a load reads, a save writes back so that the next load
// reads the same entries (keys starting with "#" excepted: the syntax can't
// hold them).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KeyValueStore.h"
#include "ferrovane/aFile.h"

namespace {

std::string workDirectory;

void removeWorkDirectory()
{
    aDirectory_DeleteTree(workDirectory.c_str());
}

const std::string& work()
{
    if (workDirectory.empty()) {
        char pattern[] = "/tmp/fuzz_settings.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            abort();
        }
        workDirectory = pattern;
        atexit(removeWorkDirectory);
    }
    return workDirectory;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = work() + "/input";
    const std::string output = work() + "/output";
    FILE* f = fopen(input.c_str(), "wb");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        abort();
    }

    KeyValueStore first(input.c_str());
    KeyValueStore probe(first);
    for (const auto& entry : first.Values()) {
        const char* key = entry.first.c_str();
        (void)probe.GetInt(key, 1);
        (void)probe.GetHex(key, 2);
        (void)probe.GetBOOL(key, true);
        (void)probe.GetDouble(key, 3.0);
        (void)probe.GetString(key, nullptr);
    }

    if (!first.Save(output.c_str())) {
        abort();
    }
    KeyValueStore second(output.c_str());
    size_t expected = 0;
    for (const auto& [key, value] : first.Values()) {
        if (key[0] == '#') {
            continue;
        }
        ++expected;
        const char* reread = second[key.c_str()];
        if (reread == nullptr || value != reread) {
            abort();
        }
    }
    if (second.Values().size() != expected) {
        abort();
    }

    std::string line(reinterpret_cast<const char*>(data), size);
    std::string key;
    std::string value;
    (void)KeyValueStore::ParseLine(line.c_str(), key, value);
    unlink(output.c_str());
    return 0;
}
