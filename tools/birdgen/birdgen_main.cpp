// birdgen: writes a BIRD file described on the command line.
//
//   birdgen -o OUT [--info BUILD,VERSION,SERIAL,MODEL] [--loader ADDR:IMAGE]
//           [--firmware ADDR:IMAGE] [--serial-offsets SN_ADDR,DESC_ADDR]
//           [--start ADDR] [--block TYPE:IMAGE] [--count N] [--version HEX]
//
// Addresses and SN_ADDR/DESC_ADDR are hexadecimal. IMAGE is a file name, or
// "#N" for N reproducible pseudo-random bytes. Blocks are written in the
// order given. Exit 0 on success, 2 on a bad argument, 1 when writing fails.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "birdgen.h"

namespace {

constexpr int kHex = 16;
constexpr int kDecimal = 10;
constexpr int kBadUsage = 2;

// Fills out from an IMAGE argument. "#N" gives N pattern bytes seeded with N itself, so "#4096"
// yields the same 4096 bytes on every run. Anything else is read whole as a file. Returns false on
// a malformed count or a file that cannot be opened.
bool readImage(const std::string& spec, birdgen::Bytes& out)
{
    if (!spec.empty() && spec[0] == '#') {
        char* end = nullptr;
        unsigned long n = strtoul(spec.c_str() + 1, &end, kDecimal);
        // Rejects "#" with no digits, and trailing text such as "#12k".
        if (end == spec.c_str() + 1 || *end != '\0') {
            return false;
        }
        out = birdgen::pattern(n, uint32_t(n));
        return true;
    }
    FILE* in = fopen(spec.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    out.clear();
    int c;
    while ((c = fgetc(in)) != EOF) {
        out.push_back(uint8_t(c));
    }
    fclose(in);
    return true;
}

// Accepts only text that strtoul consumes entirely in the given base, and the cast keeps the low
// 32 bits. In base 16 both "80000000" and "0x80000000" parse to the same value. Empty text fails
// even though strtoul would return 0 for it.
bool parseNumber(const std::string& text, int base, uint32_t& out)
{
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, base);
    if (text.empty() || *end != '\0') {
        return false;
    }
    out = uint32_t(v);
    return true;
}

// "A:B" or "A,B" split at the first separator.
bool splitPair(const char* arg, char sep, std::string& a, std::string& b)
{
    std::string s(arg);
    // Because only the first separator splits, "1000:a:b" gives "1000" and "a:b".
    size_t at = s.find(sep);
    if (at == std::string::npos) {
        return false;
    }
    a = s.substr(0, at);
    b = s.substr(at + 1);
    return true;
}

// Prints the synopsis and returns 2, so callers can return its result directly as main's exit
// status.
int usage()
{
    fprintf(stderr, "usage: birdgen -o OUT [--info B,V,S,M] [--loader ADDR:IMAGE] [--firmware ADDR:IMAGE]\n"
                    "               [--serial-offsets SN,DESC] [--start ADDR] [--block TYPE:IMAGE]\n"
                    "               [--count N] [--version HEX]\n");
    return kBadUsage;
}

} // namespace

int main(int argc, char** argv)
{
    // The long-only options take codes from 1000 up, so they can never collide with the short
    // option character 'o'.
    enum { OPT_INFO = 1000, OPT_LOADER, OPT_FIRMWARE, OPT_OFFSETS, OPT_START, OPT_BLOCK, OPT_COUNT, OPT_VERSION };
    static const option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"info", required_argument, nullptr, OPT_INFO},
        {"loader", required_argument, nullptr, OPT_LOADER},
        {"firmware", required_argument, nullptr, OPT_FIRMWARE},
        {"serial-offsets", required_argument, nullptr, OPT_OFFSETS},
        {"start", required_argument, nullptr, OPT_START},
        {"block", required_argument, nullptr, OPT_BLOCK},
        {"count", required_argument, nullptr, OPT_COUNT},
        {"version", required_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    birdgen::File file;
    std::string output;
    int opt;
    // Options are handled in command-line order, and each block option appends its block at once;
    // this is what keeps blocks in the order given. A later --count or --version overrides an
    // earlier one.
    while ((opt = getopt_long(argc, argv, "o:", options, nullptr)) != -1) {
        std::string a;
        std::string b;
        uint32_t x = 0;
        uint32_t y = 0;
        birdgen::Bytes image;
        switch (opt) {
        case 'o':
            output = optarg;
            break;
        case OPT_INFO: {
            std::string fields[4];
            std::string rest(optarg);
            // Splits at the first three commas, so the model keeps any further commas: "b,v,s,m,x"
            // gives the model "m,x". Fewer than three commas is a usage error.
            for (int i = 0; i < 3; ++i) {
                size_t at = rest.find(',');
                if (at == std::string::npos) {
                    return usage();
                }
                fields[i] = rest.substr(0, at);
                rest = rest.substr(at + 1);
            }
            fields[3] = rest;
            file.blocks.push_back(birdgen::info(fields[0], fields[1], fields[2], fields[3]));
            break;
        }
        case OPT_LOADER:
        case OPT_FIRMWARE:
            // The address is hexadecimal, and the image follows the same "#N" or file-name rules
            // as --block.
            if (!splitPair(optarg, ':', a, b) || !parseNumber(a, kHex, x) || !readImage(b, image)) {
                return usage();
            }
            file.blocks.push_back(opt == OPT_LOADER ? birdgen::loader(x, image) : birdgen::firmware(x, image));
            break;
        case OPT_OFFSETS:
            if (!splitPair(optarg, ',', a, b) || !parseNumber(a, kHex, x) || !parseNumber(b, kHex, y)) {
                return usage();
            }
            file.blocks.push_back(birdgen::serialOffsets(x, y));
            break;
        case OPT_START:
            if (!parseNumber(optarg, kHex, x)) {
                return usage();
            }
            file.blocks.push_back(birdgen::startAddress(x));
            break;
        case OPT_BLOCK:
            // Here the type is decimal, and the cast keeps only its low 8 bits; raw() receives
            // flags 0.
            if (!splitPair(optarg, ':', a, b) || !parseNumber(a, kDecimal, x) || !readImage(b, image)) {
                return usage();
            }
            file.blocks.push_back(birdgen::raw(uint8_t(x), image));
            break;
        case OPT_COUNT:
            if (!parseNumber(optarg, kDecimal, x)) {
                return usage();
            }
            // Replaces the block count written in the payload without touching the blocks, which
            // yields a file whose count disagrees with its contents.
            file.reportedCount = x;
            break;
        case OPT_VERSION:
            if (!parseNumber(optarg, kHex, x)) {
                return usage();
            }
            // The hexadecimal value gives the two version bytes, high byte first: "0102" gives
            // 0x01 then 0x02. Bits above the low 16 are dropped.
            file.version[0] = uint8_t(x >> 8);
            file.version[1] = uint8_t(x);
            break;
        default:
            return usage();
        }
    }
    // A missing -o is rejected, and so are leftover non-option arguments.
    if (output.empty() || optind != argc) {
        return usage();
    }
    // build() makes the whole file in memory before anything is written.
    if (!birdgen::writeFile(output, birdgen::build(file))) {
        fprintf(stderr, "birdgen: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
