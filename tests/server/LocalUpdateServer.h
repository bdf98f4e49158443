// Runs tools/update_server/update_server.py as a child process for a test:
// a real HTTP server on 127.0.0.1 at a free port, serving a directory of
// module folders, with switchable faults (see the script's usage text).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class LocalUpdateServer {
public:
    struct Options {
        std::string root;                // ROOT/<SERIAL>/<BUILD>.bird ...
        std::vector<std::string> faults; // "OP=MODE", applied from the start
        double stallSeconds = 30;        // how long a stalled reply holds at most
        std::string tlsCert;             // serve HTTPS when both are set
        std::string tlsKey;
    };

    // Starts the server and waits (bounded) for its port. Throws
    // std::runtime_error when it does not come up.
    explicit LocalUpdateServer(const Options& options);
    // Ends the server: closes its input, waits a bounded time, then kills it.
    ~LocalUpdateServer();
    LocalUpdateServer(const LocalUpdateServer&) = delete;
    LocalUpdateServer& operator=(const LocalUpdateServer&) = delete;

    unsigned port() const { return port_; }
    // "http://127.0.0.1:PORT/cgi/u" (scheme and host replaceable).
    std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const;

    // op is hi, qu, builds, bird, fix, ent_jwt or "*"; mode as the script
    // takes it ("none" clears one op). Throws when the server refuses it.
    void setFault(const std::string& op, const std::string& mode);
    // No faults, empty request log.
    void clear();
    // The request targets (path and query, as sent) since the last clear().
    std::vector<std::string> requests();

    // Writes a BIRD file with the script's make-bird (loader, firmware of
    // firmwareBytes seeded bytes, info block). Throws on failure.
    static void MakeBird(const std::string& path, unsigned build, const std::string& version, unsigned serial,
                         size_t firmwareBytes = 4096, unsigned seed = 1);

private:
    std::string command(const std::string& line, std::vector<std::string>* lines = nullptr);
    std::string readLine(int timeoutMs);
    void shutdown();

    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    std::string pending_; // bytes read past the last line
    unsigned port_ = 0;
};
