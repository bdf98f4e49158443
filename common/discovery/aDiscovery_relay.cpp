// Relay discovery: finding device-sharing servers. On this host by a
// multicast probe over 127.0.0.1, on a network by UDP beacons (czmq zbeacon).
// Also the process-wide beacon-interface setting and the IPv4 interface list.
//
// Servers send their linkSpec whole. A record from the network is trusted
// only as far as it names a sharing server: other kinds (which would name a
// device path of the sender's choosing) are dropped, and the record is
// always terminated.
#include "aDiscovery_internal.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ferrovane/aMulticast.h"
#include "czmq_owners.h"

namespace {

// Compared against s_addr values and record addresses, which hold addresses in network byte order.
constexpr uint32_t kLoopbackInterface = 0x0100007F; // 127.0.0.1 as stored
// Room for this many host addresses when choosing between the loopback probe and the beacon probe.
constexpr int kInterfaceCapacity = 50;
// Published as the beacon payload without its terminating zero; kBeaconMagicLength excludes it.
constexpr char kBeaconMagic[] = "Ferrovane2-Discovery";
constexpr size_t kBeaconMagicLength = sizeof kBeaconMagic - 1;
constexpr int kBeaconIntervalMs = 100;
constexpr size_t kBackupReserve = 100;

// ---- Records from the network --------------------------------------------------

bool isClientKind(uint32_t type)
{
    // Accepts CLIENT through CLIENT_SERIAL inclusive, which relies on those kinds being numbered
    // consecutively with no other kind between them.
    return type >= CLIENT && type <= CLIENT_SERIAL;
}

} // namespace

// The image as a record, or false when it is not a sharing server's.
bool aDiscovery_ParseAnnouncement(const uint8_t* bytes, size_t length, linkSpec* spec)
{
    // Only an image of exactly LINKSPEC_SIZE bytes is a record; a shorter or longer datagram is
    // refused before anything is copied.
    if (bytes == nullptr || spec == nullptr || length != LINKSPEC_SIZE) {
        return false;
    }
    // The bytes are copied before the type is checked, so on a false return *spec still holds the
    // refused image.
    memcpy(spec, bytes, LINKSPEC_SIZE);
    if (!isClientKind(spec->type)) {
        return false;
    }
    // Forcing the last byte to 0 keeps any text that runs to the end of the record terminated
    // inside it.
    reinterpret_cast<uint8_t*>(spec)[LINKSPEC_SIZE - 1] = 0;
    return true;
}

namespace {

bool acceptRecord(const uint8_t* bytes, size_t length, linkSpec* spec)
{
    return aDiscovery_ParseAnnouncement(bytes, length, spec);
}

// Linear search; a record counts as seen when its serial number, address, port and type all match
// an earlier one.
bool isNewSpec(const std::vector<linkSpec>& seen, const linkSpec& spec)
{
    for (const linkSpec& s : seen) {
        if (s.serialNumber == spec.serialNumber && s.t.ip.ipAddress == spec.t.ip.ipAddress &&
            s.t.ip.ipPort == spec.t.ip.ipPort && s.type == spec.type) {
            return false;
        }
    }
    return true;
}


// ---- Beacon interface ---------------------------------------------------------

std::mutex gBeaconLock;
// Set only by the thread that took gBeaconLock, so the unlock functions do nothing on any other
// thread. std::mutex is not recursive, so a thread must unlock before it calls another AndLock
// function.
thread_local bool tHoldsBeaconLock = false;
std::mutex gBackupLock; // guards gBackup and the copies handed out
// The interface text saved by zBeaconInterface_backupSetAndLock and written back by
// zBeaconInterface_restoreAndUnlock.
std::string gBackup;
// Per-thread copies: a returned pointer stays valid until the same thread calls the same getter
// again.
thread_local std::string tCurrentCopy;
thread_local std::string tBackupCopy;

// Accepts an empty string, "*" or dotted IPv4 text; null and anything else are refused.
bool isValidBeaconConfig(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    if (text[0] == '\0' || strcmp(text, "*") == 0) {
        return true;
    }
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

void lockBeacon()
{
    gBeaconLock.lock();
    tHoldsBeaconLock = true;
}


} // namespace

// ---- Beacon interface -------------------------------------------------------------

bool zBeaconInterface_setAndLock(const char* interfaceText)
{
    // Validation comes before locking, so a refused text returns false without holding the lock.
    if (!isValidBeaconConfig(interfaceText)) {
        return false;
    }
    lockBeacon();
    // zsys_set_interface changes czmq's process-wide setting, which any zbeacon created afterwards
    // uses.
    zsys_set_interface(interfaceText);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText)
{
    if (!isValidBeaconConfig(interfaceText)) {
        return false;
    }
    // The beacon lock is always taken before the backup lock, the same order restore uses.
    lockBeacon();
    {
        std::lock_guard<std::mutex> guard(gBackupLock);
        gBackup = zsys_interface();
        gBackup.reserve(kBackupReserve);
    }
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock()
{
    // Only the thread that set the flag releases the mutex; on any other thread this does nothing.
    if (tHoldsBeaconLock) {
        tHoldsBeaconLock = false;
        gBeaconLock.unlock();
    }
}

void zBeaconInterface_restoreAndUnlock()
{
    // Writes the saved text back only when this thread holds the beacon lock.
    if (!tHoldsBeaconLock) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(gBackupLock);
        zsys_set_interface(gBackup.c_str());
    }
    zBeaconInterface_unlock();
}

const char* zBeaconInterface_get()
{
    tCurrentCopy = zsys_interface();
    return tCurrentCopy.c_str();
}

const char* zBeaconInterface_getAndLock()
{
    lockBeacon();
    return zBeaconInterface_get();
}

const char* zBeaconInterface_getBackup()
{
    std::lock_guard<std::mutex> guard(gBackupLock);
    tBackupCopy = gBackup;
    return tBackupCopy.c_str();
}

const char* zBeaconInterface_getBackupAndLock()
{
    lockBeacon();
    return zBeaconInterface_getBackup();
}

// ---- IPv4 interfaces ------------------------------------------------------------------

int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity)
{
    // A null array or a capacity of 0 or less gives 0 without touching czmq.
    if (addresses == nullptr || capacity <= 0) {
        return 0;
    }
    ziflist_t* list = ziflist_new();
    if (list == nullptr) {
        return 0;
    }
    int count = 0;
    // Stops at capacity. Interfaces whose address text is not IPv4 are skipped, so the count
    // covers only stored addresses.
    for (const char* name = ziflist_first(list); name != nullptr && count < capacity; name = ziflist_next(list)) {
        in_addr address{};
        const char* text = ziflist_address(list);
        if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) {
            addresses[count++] = address.s_addr;
        }
    }
    ziflist_destroy(&list);
    return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int bufferLength)
{
    if (buffer == nullptr || bufferLength < INET_ADDRSTRLEN) {
        return 0;
    }
    memset(buffer, 0, static_cast<size_t>(bufferLength));
    in_addr value{};
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(bufferLength)) == nullptr) {
        return 0;
    }
    return static_cast<int>(strlen(buffer));
}

// ---- Probes -----------------------------------------------------------------------------

uint8_t aDiscovery_ProbeLoopback(bool localOnly, aDiscoveryModuleFoundProc callback, void* reference)
{
    const aDiscoveryTimings timings = aDiscovery_GetTimings();
    std::vector<linkSpec> seen;
    uint8_t count = 0;
    // Port probePort is paired with reply port aSERVER_REPLY_PORT_BASE + i, and at most one reply
    // is read per port.
    for (int i = 0; i < aSERVER_PROBE_PORTS; i++) {
        const uint16_t probePort = static_cast<uint16_t>(aSERVER_PROBE_PORT_BASE + i);
        // A port no server holds binds exclusively: nobody to ask there.
        aMulticast_ptr free(aMulticast_CreateExclusive(kLoopbackInterface, aSERVER_PROBE_GROUP, probePort));
        // The exclusive handle is released as the iteration ends, so the port is left free again.
        if (free) {
            continue;
        }
        // The receiver exists before the probe is sent, so a quick answer is not missed.
        aMulticast_ptr receiver(aMulticast_Create(kLoopbackInterface, aSERVER_PROBE_GROUP,
                                                static_cast<uint16_t>(aSERVER_REPLY_PORT_BASE + i), false));
        aMulticast_ptr sender(aMulticast_Create(kLoopbackInterface, aSERVER_PROBE_GROUP, probePort, true));
        if (!receiver || !sender) {
            continue;
        }
        const uint32_t magic = aSERVER_PROBE_MAGIC;
        uint8_t probe[sizeof magic];
        memcpy(probe, &magic, sizeof probe); // little-endian host (see aLinkSpec.h)
        if (aMulticast_Send(sender.get(), probe, sizeof probe) != static_cast<int>(sizeof probe)) {
            continue;
        }
        // The extra byte lets a reply longer than a record come back with a length above
        // LINKSPEC_SIZE, which acceptRecord refuses.
        uint8_t reply[LINKSPEC_SIZE + 1];
        // Waits at most probeReplyMs per port, so a pass over every held port can take up to
        // aSERVER_PROBE_PORTS times that.
        const int got = aMulticast_ReceiveWithin(receiver.get(), reply, sizeof reply, timings.probeReplyMs);
        linkSpec spec{};
        if (got < 0 || !acceptRecord(reply, static_cast<size_t>(got), &spec) || !isNewSpec(seen, spec)) {
            continue;
        }
        if (localOnly && spec.t.ip.ipAddress != kLoopbackInterface) {
            continue;
        }
        seen.push_back(spec);
        bool found = false;
        const bool more = callback(&spec, &found, reference);
        // Only a callback that sets found raises the count; a record it declines is still
        // remembered in seen.
        count = static_cast<uint8_t>(count + (found ? 1 : 0));
        // A callback returning false stops the probe; later ports are not asked.
        if (!more) {
            break;
        }
    }
    return count;
}

uint8_t aDiscovery_ProbeBeacon(bool localOnly, aDiscoveryModuleFoundProc callback, void* reference)
{
    const aDiscoveryTimings timings = aDiscovery_GetTimings();
    // ZactorPtr destroys the beacon actor on every return path.
    ferrovane::czmq::ZactorPtr beacon(zactor_new(zbeacon, nullptr));
    if (!beacon) {
        return 0;
    }
    // zbeacon answers CONFIGURE with the address it will use; an empty answer means no interface
    // is usable.
    zsock_send(beacon.get(), "si", "CONFIGURE", static_cast<int>(aSERVER_BEACON_PORT));
    char* own = zstr_recv(beacon.get());
    if (own == nullptr || own[0] == '\0') {
        zstr_free(&own); // no usable interface
        return 0;
    }
    in_addr ownAddress{};
    inet_pton(AF_INET, own, &ownAddress);
    zstr_free(&own);
    // Publishes the magic every kBeaconIntervalMs so servers hear the request. The empty
    // subscription filter receives every beacon.
    zsock_send(beacon.get(), "sbi", "PUBLISH", kBeaconMagic, kBeaconMagicLength, kBeaconIntervalMs);
    zsock_send(beacon.get(), "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // Each pass ends with a beacon or after beaconPassMs. With the defaults, 22 quiet passes of
    // 100 ms give about 2200 ms at most; busy traffic ends the loop sooner.
    zsock_set_rcvtimeo(beacon.get(), static_cast<int>(timings.beaconPassMs));
    std::vector<linkSpec> seen;
    uint8_t count = 0;
    for (int pass = 0; pass < timings.beaconPasses; pass++) {
        // Each beacon arrives as the sender's address text followed by its payload frame.
        char* sender = zstr_recv(beacon.get());
        if (sender == nullptr) {
            continue;
        }
        in_addr senderAddress{};
        const bool readable = inet_pton(AF_INET, sender, &senderAddress) == 1;
        zstr_free(&sender);
        zframe_t* frame = zframe_recv(beacon.get());
        if (frame == nullptr) {
            continue;
        }
        linkSpec spec{};
        const bool accepted = acceptRecord(zframe_data(frame), zframe_size(frame), &spec);
        zframe_destroy(&frame);
        if (!accepted || !isNewSpec(seen, spec)) {
            continue;
        }
        // A server announces itself, never another host: a record naming an
        // address other than its sender's is not taken.
        if (!readable || (spec.t.ip.ipAddress != senderAddress.s_addr && spec.t.ip.ipAddress != kLoopbackInterface)) {
            continue;
        }
        // With localOnly, a record must name loopback or this host's own beacon address.
        if (localOnly && spec.t.ip.ipAddress != kLoopbackInterface && spec.t.ip.ipAddress != ownAddress.s_addr) {
            continue;
        }
        seen.push_back(spec);
        bool found = false;
        const bool more = callback(&spec, &found, reference);
        count = static_cast<uint8_t>(count + (found ? 1 : 0));
        if (!more) {
            break;
        }
    }
    // Stops publishing and listening before the actor is destroyed.
    zstr_sendx(beacon.get(), "SILENCE", nullptr);
    zstr_sendx(beacon.get(), "UNSUBSCRIBE", nullptr);
    return count;
}

// Holds the beacon lock for the whole probe, so no other thread can change the interface until the
// previous one is restored. A refused interface text returns 0 without locking.
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryModuleFoundProc callback,
                                    void* reference)
{
    if (callback == nullptr || !zBeaconInterface_backupSetAndLock(interfaceText)) {
        return 0;
    }
    const uint8_t count = aDiscovery_ProbeBeacon(localOnly, callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

uint8_t aDiscovery_Enumerate_aRelayModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface)
{
    if (callback == nullptr) {
        return 0;
    }
    uint32_t interfaces[kInterfaceCapacity];
    const int known = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    // With no known interfaces, the loopback address or 0, only this host's servers are probed.
    // Otherwise beacons go out on the given interface.
    if (known == 0 || networkInterface == kLoopbackInterface || networkInterface == 0) {
        return aDiscovery_ProbeLoopback(true, callback, reference);
    }
    char text[INET_ADDRSTRLEN];
    // The interface must be written as dotted text because zsys_set_interface takes text; a failed
    // conversion gives 0.
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) {
        return 0;
    }
    // localOnly is false here, so servers anywhere on that network are reported.
    return _findLinkSpecs_beaconHelper(text, false, callback, reference);
}
