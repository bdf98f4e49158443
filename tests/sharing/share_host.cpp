// A process that holds a module and shares it: a scripted module on TCP
// loopback, a link to it and a sharing server on that link. For tests of a
// second process reaching a module the first one holds.
//
//   share_host [--beacon ADDRESS] [--serial HEX]
// Prints "READY <frontend port>" once serving. Each line on standard input:
// "stream" makes the module send two stream samples and a heartbeat; end of
// input (or 60 s) ends it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ferrovane/aLink.h"
#include "scripted_module.h"

using namespace linktest;

int main(int argc, char** argv)
{
    uint32_t networkInterface = TcpModule::Loopback();
    bool localOnly = true;
    uint32_t serial = 0x5A5A0002;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--beacon") == 0) {
            inet_pton(AF_INET, argv[i + 1], &networkInterface);
            localOnly = false;
        } else if (strcmp(argv[i], "--serial") == 0) {
            serial = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 16));
        }
    }
    ModuleScript script;
    script.Set(kModule, 3, 8, 0, Entry{1, 0x1B, {}, 0});
    for (uint8_t index = 0; index < 8; index++) {
        script.Set(kModule, 11, 2, index, Entry{1, 100u + index, {}, 0});
    }
    TcpModule module(script);
    aLinkRef real = aLink_CreateTCPIP(serial, TcpModule::Loopback(), module.Port());
    uint16_t port = 0;
    aLinkRef owner = real != 0 ? aLink_CreateServer(real, &port, &networkInterface, localOnly) : 0;
    if (owner == 0) {
        fprintf(stderr, "share_host: could not share the module\n");
        aLink_Destroy(&real);
        return 1;
    }
    printf("READY %u\n", static_cast<unsigned>(port));
    fflush(stdout);
    char line[64];
    std::string pending;
    for (int waited = 0; waited < 60000;) {
        pollfd p{0, POLLIN, 0};
        const int ready = poll(&p, 1, 500);
        waited += 500;
        if (ready != 1) {
            continue;
        }
        const ssize_t n = read(0, line, sizeof line);
        if (n <= 0) {
            break;
        }
        pending.append(line, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            if (pending.compare(0, end, "stream") == 0) {
                module.Send({kModule, 6, 11, 1, 0x41, 0, 0, 9, kModule, 6, 11, 1, 0x41, 0, 0, 10});
                module.Send({kModule, 2, 0, 0});
            }
            pending.erase(0, end + 1);
        }
    }
    aLink_Destroy(&owner);
    return 0;
}
