// The application's diagnostic log: one process-wide stream filtered by a
// bitmask of packages, selected on the command line with -X.
#pragma once

#include <cstdio>

enum LogPackage : unsigned {
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    DEBUG_Network_Legacy = 0x00000010, // listed as "DEBUG_Network" too; nothing writes it
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    DEBUG_iMXSerial = 0x10000000,
};

class Log {
public:
    // One package as the -X usage text lists it.
    struct PackageName {
        const char* name;
        unsigned value;
    };
    static const PackageName PACKAGES[];
    static const unsigned PACKAGE_COUNT;

    // Writes one formatted text when package is 0 or active. The text is cut
    // at 2047 characters and written with one write; no line end is added.
    // Safe to call from any thread once parsing is over.
    static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Where the log goes; nothing is written while it is null.
    static void SetOutput(FILE* stream);
    static void ActivatePackage(unsigned mask);
    static void DeactivatePackage(unsigned mask);
    static bool IsActive(unsigned package);

    static void SetTimestamped(bool on);

private:
    static unsigned package_bitmask;
    static FILE* fh;
    static bool timestamped;
};
