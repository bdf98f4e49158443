/*
 * Reads a comma-separated list of fault items into Faults, and writes one back using the same
 * names. Parse works on a copy and assigns it only when every item is good, so a bad list leaves
 * the current faults untouched. Items add to what is already set, so a list can set a flag but
 * never clear one. ToString writes only the fields that are set or non-zero, in a fixed order,
 * joined by commas.
 */
#include "vmodule/Faults.h"

#include <sstream>

namespace vmodule {

namespace {

// Digits only and at most 9 of them, so stoul cannot overflow even a 32-bit unsigned long. "007"
// reads as 7, while "", "-1" and "1e3" fail.
bool Number(const std::string& text, unsigned long low, unsigned long high, unsigned long& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        return false;
    }
    out = std::stoul(text);
    return out >= low && out <= high;
}

} // namespace

bool Faults::Parse(const std::string& text, std::string& error)
{
    Faults next = *this;
    std::istringstream in(text);
    std::string item;
    // Empty items, as in "bad-sum,,busy" or after a trailing comma, are skipped.
    while (std::getline(in, item, ',')) {
        if (item.empty()) {
            continue;
        }
        // Without '=', the whole item is the name and the value is empty. So "slow" fails the
        // number check, and "bad-sum=" fails as a flag that was given a value.
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const bool hasValue = eq != std::string::npos;
        const std::string value = hasValue ? item.substr(eq + 1) : "";
        unsigned long n = 0;
        // Each helper returns false through bad, which leaves the message naming the whole item,
        // for example "fault 'slow=0': MS is 1 to 60000".
        auto bad = [&](const char* expected) {
            error = "fault '" + item + "': " + expected;
            return false;
        };
        auto flag = [&](bool& field) {
            if (hasValue) {
                return bad("takes no value");
            }
            field = true;
            return true;
        };
        auto count = [&](unsigned& field, unsigned long low, unsigned long high, const char* expected) {
            if (!Number(value, low, high, n)) {
                return bad(expected);
            }
            field = static_cast<unsigned>(n);
            return true;
        };
        bool ok = true;
        if (name == "drop-every") {
            ok = count(next.dropEvery, 1, 1000000, "N is 1 or more");
        } else if (name == "data-count") {
            if (value == "once") next.dataCount = Repeat::Once;
            else if (value == "always") next.dataCount = Repeat::Always;
            else ok = bad("once or always");
        } else if (name == "bad-sum") {
            ok = flag(next.badSum);
        } else if (name == "prepare-status" || name == "write-status") {
            // If the count fails, the 0 is still stored, but next is thrown away at the return
            // below.
            unsigned status = 0;
            ok = count(status, 1, 255, "S is 1 to 255");
            (name == "prepare-status" ? next.prepareStatus : next.writeStatus) = static_cast<uint8_t>(status);
        } else if (name == "no-load-reply") {
            ok = flag(next.noLoadReply);
        } else if (name == "no-link-drop") {
            ok = flag(next.noLinkDrop);
        } else if (name == "unplug-after") {
            ok = count(next.unplugAfter, 1, 100000000, "N is 1 or more");
        } else if (name == "default-serial") {
            ok = flag(next.defaultSerial);
        } else if (name == "stay-away") {
            ok = flag(next.stayAway);
        } else if (name == "other-identity") {
            ok = flag(next.otherIdentity);
        } else if (name == "ack-every-probe") {
            ok = flag(next.ackEveryProbe);
        } else if (name == "slow") {
            ok = count(next.slowMs, 1, 60000, "MS is 1 to 60000");
        } else if (name == "garbage-every") {
            ok = count(next.garbageEvery, 1, 1000000, "N is 1 or more");
        } else if (name == "odd-address-every") {
            ok = count(next.oddAddressEvery, 1, 1000000, "N is 1 or more");
        } else if (name == "stall-every") {
            ok = count(next.stallEvery, 1, 1000000, "N is 1 or more");
        } else if (name == "busy") {
            ok = flag(next.busy);
        } else {
            error = "unknown fault '" + name + "'";
            ok = false;
        }
        // The first bad item stops parsing with its message in error, and *this is not assigned.
        if (!ok) {
            return false;
        }
    }
    *this = next;
    return true;
}

std::string Faults::ToString() const
{
    std::ostringstream out;
    const char* sep = "";
    auto add = [&](const std::string& item) {
        out << sep << item;
        sep = ",";
    };
    // A zero counter or status means off and is left out. dropEvery 5 together with badSum gives
    // "drop-every=5,bad-sum".
    if (dropEvery) add("drop-every=" + std::to_string(dropEvery));
    if (dataCount == Repeat::Once) add("data-count=once");
    if (dataCount == Repeat::Always) add("data-count=always");
    if (badSum) add("bad-sum");
    if (prepareStatus) add("prepare-status=" + std::to_string(prepareStatus));
    if (writeStatus) add("write-status=" + std::to_string(writeStatus));
    if (noLoadReply) add("no-load-reply");
    if (noLinkDrop) add("no-link-drop");
    if (unplugAfter) add("unplug-after=" + std::to_string(unplugAfter));
    if (defaultSerial) add("default-serial");
    if (stayAway) add("stay-away");
    if (otherIdentity) add("other-identity");
    if (ackEveryProbe) add("ack-every-probe");
    if (slowMs) add("slow=" + std::to_string(slowMs));
    if (garbageEvery) add("garbage-every=" + std::to_string(garbageEvery));
    if (oddAddressEvery) add("odd-address-every=" + std::to_string(oddAddressEvery));
    if (stallEvery) add("stall-every=" + std::to_string(stallEvery));
    if (busy) add("busy");
    return out.str();
}

} // namespace vmodule
