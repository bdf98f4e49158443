/*
 * Sorts a build list newest first. Each entry's version text is turned into dotted digit parts
 * once, and the entries are then stable-sorted with newerFirst. newerFirst ranks well-formed
 * versions above malformed ones, compares versions part by part as numbers of any length, and
 * falls back to compareBuilds on the build text. Digit strings are compared by value without
 * converting them to integers, so parts longer than any integer type still order correctly. The
 * sorted entries are moved out into the returned vector.
 */
#include "BuildOrder.h"

#include <algorithm>

namespace {

bool isDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two digit strings by value, any length. <0, 0, >0.
int compareDigits(const std::string& a, const std::string& b)
{
    // Skips leading zeros. "007" gives za 2 and a significant length of 1. An all-zero part such
    // as "000" gives za 3 and length 0, the same as "0", so the two compare equal.
    const size_t za = std::min(a.find_first_not_of('0'), a.size());
    const size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const size_t la = a.size() - za;
    const size_t lb = b.size() - zb;
    // A longer significant run is the larger number. Only runs of equal length fall through to a
    // character compare, which then matches numeric order.
    if (la != lb) {
        return la < lb ? -1 : 1;
    }
    return a.compare(za, la, b, zb, lb);
}

// Dotted digit parts; empty when the text is not a well-formed version.
std::vector<std::string> versionParts(const std::string& version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        // An empty part, as in "1..2", "2." or an empty version text, fails isDigits and makes the
        // whole version malformed.
        std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!isDigits(part)) {
            return {};
        }
        parts.push_back(part);
        if (dot == std::string::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

int compareVersions(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    const std::string zero = "0";
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Missing parts read as "0", so "2.1" equals "2.1.0" and the tie goes on to compareBuilds.
        int c = compareDigits(i < a.size() ? a[i] : zero, i < b.size() ? b[i] : zero);
        if (c != 0) {
            return c;
        }
    }
    return 0;
}

// Numeric build texts by value, before any other text; others by text.
int compareBuilds(const std::string& a, const std::string& b)
{
    const bool na = isDigits(a);
    const bool nb = isDigits(b);
    if (na != nb) {
        return na ? 1 : -1; // numeric counts as newer
    }
    if (na) {
        int c = compareDigits(a, b);
        if (c != 0) {
            return c;
        }
    }
    // Equal-valued numbers such as "07" and "7" still differ here ("07" sorts below "7"), which
    // keeps the order strict for distinct texts.
    return a.compare(b);
}

struct Keyed {
    BuildEntry entry;
    std::vector<std::string> version; // empty: malformed
};

// True when a goes before b: newer first.
bool newerFirst(const Keyed& a, const Keyed& b)
{
    const bool wa = !a.version.empty();
    const bool wb = !b.version.empty();
    if (wa != wb) {
        return wa;
    }
    if (wa) {
        int c = compareVersions(a.version, b.version);
        if (c != 0) {
            return c > 0;
        }
    }
    return compareBuilds(a.entry.first, b.entry.first) > 0;
}

} // namespace

std::vector<BuildEntry> OrderBuildsByVersion(const BuildList& builds)
{
    std::vector<Keyed> keyed;
    keyed.reserve(builds.size());
    for (const auto& entry : builds) {
        keyed.push_back({entry, versionParts(entry.second)});
    }
    // stable_sort keeps entries with the same version and identical build text in their input
    // order.
    std::stable_sort(keyed.begin(), keyed.end(), newerFirst);
    std::vector<BuildEntry> ordered;
    ordered.reserve(keyed.size());
    for (Keyed& k : keyed) {
        ordered.push_back(std::move(k.entry));
    }
    return ordered;
}
