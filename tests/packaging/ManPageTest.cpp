// updater(1) against the program: every row of the option table has an entry
// in OPTIONS (a new option without documentation fails here), the page lists
// no option the table lacks, and DIAGNOSTICS names every -X package.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"
#include "Options.h"

namespace {

std::vector<std::string> readLines(const char* path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of one ".SH NAME" section.
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& name)
{
    std::vector<std::string> body;
    bool inside = false;
    for (const std::string& line : page) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + name;
            continue;
        }
        if (inside) {
            body.push_back(line);
        }
    }
    return body;
}

// roff writes a minus sign as "\-".
std::string roffOption(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return out;
}

std::string plainOption(const std::string& roff)
{
    std::string out;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff.compare(i, 2, "\\-") == 0) {
            out += '-';
            ++i;
        } else {
            out += roff[i];
        }
    }
    return out;
}

// The options named in the tags of the .TP entries: the words of each tag
// line that begin with a minus sign.
std::set<std::string> taggedOptions(const std::vector<std::string>& body)
{
    std::set<std::string> options;
    for (size_t i = 0; i + 1 < body.size(); ++i) {
        if (body[i].rfind(".TP", 0) != 0) {
            continue;
        }
        std::istringstream words(body[i + 1]);
        std::string word;
        while (words >> word) {
            if (word.rfind("\\-", 0) == 0) {
                options.insert(plainOption(word));
            }
        }
    }
    return options;
}

class ManPage : public ::testing::Test {
protected:
    std::vector<std::string> page = readLines(MAN_PAGE);

    void SetUp() override { ASSERT_FALSE(page.empty()) << "cannot read " << MAN_PAGE; }
};

TEST_F(ManPage, EveryOptionOfTheTableHasAnEntry)
{
    const std::set<std::string> documented = taggedOptions(section(page, "OPTIONS"));
    const std::set<std::string> commands = taggedOptions(section(page, "COMMANDS"));
    for (const SOption* row = UPDATER_OPTIONS; row->nId != SO_END_ID; ++row) {
        const std::string text = row->pszArg;
        EXPECT_TRUE(documented.count(text) != 0 || commands.count(text) != 0)
            << text << " has no entry (.TP tag " << roffOption(text) << ") in OPTIONS or COMMANDS";
    }
}

TEST_F(ManPage, DocumentsNoOptionTheTableLacks)
{
    std::set<std::string> table;
    for (const SOption* row = UPDATER_OPTIONS; row->nId != SO_END_ID; ++row) {
        table.insert(row->pszArg);
    }
    for (const char* name : {"OPTIONS", "COMMANDS"}) {
        for (const std::string& option : taggedOptions(section(page, name))) {
            EXPECT_TRUE(table.count(option) != 0) << name << " documents " << option << ", which the program lacks";
        }
    }
}

TEST_F(ManPage, DiagnosticsListEveryLogPackage)
{
    const std::vector<std::string> body = section(page, "DIAGNOSTICS");
    for (unsigned i = 0; i < Log::PACKAGE_COUNT; ++i) {
        char value[16];
        snprintf(value, sizeof value, "0x%08X", Log::PACKAGES[i].value);
        const std::string name = Log::PACKAGES[i].name;
        bool found = false;
        for (size_t k = 0; k + 1 < body.size() && !found; ++k) {
            found = body[k] == std::string(".B ") + value && body[k + 1].rfind(name + ":", 0) == 0;
        }
        EXPECT_TRUE(found) << "no entry \"" << value << "\" followed by \"" << name << ":\"";
    }
}

} // namespace
