/*
 * Answers discovery datagrams on UDP on behalf of a set of TCP modules. Start binds the request
 * port on all addresses, joins the multicast group on one chosen interface and starts a thread.
 * Run waits on the socket and a wake pipe. For each well-formed request it sends one reply per
 * reachable module to the sender's address. The reply is built from the module's current state, so
 * a changed address, model or presented serial shows up in the next answer.
 */
#include "vmodule/Transports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmodule {

namespace {

// Offsets into a reply of kDatagram bytes; every byte outside these fields stays 0.
constexpr uint8_t kRequestMark = 1; // byte 0 of a discovery request
constexpr size_t kAddressByte = 1;
constexpr size_t kPortByte = 2;
constexpr size_t kSerialByte = 4;
constexpr size_t kModelByte = 12;

} // namespace

DiscoveryResponder::DiscoveryResponder(std::vector<TcpModule*> modules, std::shared_ptr<PacketLog> log)
    : modules_(std::move(modules)), log_(log ? std::move(log) : std::make_shared<PacketLog>())
{
}

// stop_ is set and the pipe signalled so that poll returns at once, instead of after its timeout,
// before the join.
DiscoveryResponder::~DiscoveryResponder()
{
    stop_ = true;
    wake_.Signal();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Port and serial go little-endian. Port 8080 (0x1F90) gives 90 1F at bytes 2 and 3, and serial
// 0x12345678 gives 78 56 34 12 at bytes 4 to 7.
Bytes DiscoveryResponder::Reply(const VirtualModule& module, uint16_t port)
{
    const ModuleState state = module.State();
    const uint32_t serial = module.PresentedSerial();
    Bytes reply(kDatagram, 0);
    reply[kAddressByte] = state.address;
    reply[kPortByte] = static_cast<uint8_t>(port);
    reply[kPortByte + 1] = static_cast<uint8_t>(port >> 8);
    for (int i = 0; i < 4; ++i) {
        reply[kSerialByte + i] = static_cast<uint8_t>(serial >> (8 * i));
    }
    reply[kModelByte] = state.model;
    return reply;
}

bool DiscoveryResponder::Start(const std::string& interfaceAddress, std::string& error)
{
    in_addr interface{};
    if (inet_pton(AF_INET, interfaceAddress.c_str(), &interface) != 1) {
        error = "not an IPv4 interface address: " + interfaceAddress;
        return false;
    }
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kRequestPort);
    where.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        error = std::string("cannot bind discovery port: ") + std::strerror(errno);
        return false;
    }
    // Binding to INADDR_ANY lets the group's datagrams in; the membership picks the interface that
    // receives them.
    ip_mreq membership{};
    inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
    membership.imr_interface = interface;
    if (setsockopt(fd.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        error = "cannot join " + std::string(kGroup) + " on " + interfaceAddress + ": " + std::strerror(errno);
        return false;
    }
    if (!wake_.Open(error)) {
        return false;
    }
    // The socket is stored before the thread starts, because Run reads socket_ from its first
    // turn.
    socket_ = std::move(fd);
    thread_ = std::thread(&DiscoveryResponder::Run, this);
    return true;
}

void DiscoveryResponder::Run()
{
    while (!stop_) {
        pollfd fds[2] = {{wake_.ReadEnd(), POLLIN, 0}, {socket_.Get(), POLLIN, 0}};
        // The 1 s timeout re-checks stop_ even without a signal; any poll error other than EINTR
        // ends the thread.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            return;
        }
        if (!(fds[1].revents & POLLIN)) {
            continue;
        }
        uint8_t request[64];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT means that readiness which has vanished cannot block the loop, and so
        // cannot block shutdown.
        const ssize_t n = ::recvfrom(socket_.Get(), request, sizeof request, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        if (static_cast<size_t>(n) != kDatagram || request[0] != kRequestMark) {
            // Only the first 16 bytes of a rejected datagram go into the log.
            log_->Problem(0, "discovery datagram of " + std::to_string(n) + " bytes: " +
                                 Hex(Bytes(request, request + std::min<ssize_t>(n, 16))));
            continue;
        }
        // Replies go to the requester's address but to kReplyPort, not to the port it sent from.
        from.sin_port = htons(kReplyPort);
        for (TcpModule* module : modules_) {
            if (!module->Reachable()) {
                continue;
            }
            const Bytes reply = Reply(module->Module(), module->Port());
            log_->Event(module->Module().PresentedSerial(), "discovery reply " + Hex(reply));
            ::sendto(socket_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }
}

} // namespace vmodule
