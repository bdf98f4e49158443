// The sharing servers' ZAP handler (see aServer_gate.h).
#include "aServer_gate.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ThreadAnnotations.h"
#include "czmq_owners.h"
#include "ferrovane/aSocketOwner.h"

namespace ferrovane::sharing {

namespace {

// The fixed in-process address where libzmq sends ZAP requests for sockets that have a ZAP domain
// set; only one handler can be bound to it, so all servers of the process share one handler.
constexpr char kZapEndpoint[] = "inproc://zeromq.zap.01";
// Poll timeout of the handler loop; a timeout only makes the loop wait again, so this value bounds
// nothing else.
constexpr int kGatePollMs = 1000;
// ZAP requests carry version, request id, domain, address, identity and mechanism; frames past the
// sixth are not read.
constexpr size_t kZapFrames = 6;

// Per-frontend state: port stays 0 until GateSetPort, and judge refuses every same-host connection
// while it is 0.
struct Domain {
    GatePolicy policy;
    uint16_t port = 0;
    std::set<uint64_t> admitted; // connecting sockets already let in
    uint64_t refused = 0;
};

// gLock guards all three globals below; judge runs with it held, so the admitted sets change only
// under it.
fv::Mutex gLock;
std::map<std::string, Domain> gDomains FV_GUARDED_BY(gLock);
ferrovane::czmq::ZactorPtr gActor FV_GUARDED_BY(gLock);
// Only ever increments, so a name is never reused after GateUnregister: registering three servers
// gives ferrovane-sharing-0, -1 and -2, even if -0 was removed in between.
unsigned gNextDomain FV_GUARDED_BY(gLock) = 0;

// The verdict on a connection from peer (dotted text) to the domain's
// frontend; the reason when refused. Called with gLock held.
bool judge(Domain& domain, const char* peer, std::string* reason)
{
    in_addr address{};
    if (inet_pton(AF_INET, peer, &address) != 1) {
        *reason = "unreadable peer address";
        return false;
    }
    if (!aSocketOwner_IsHostAddress(address.s_addr)) {
        const auto& allowed = domain.policy.allowed;
        if (!domain.policy.loopbackOnly && std::find(allowed.begin(), allowed.end(), address.s_addr) != allowed.end()) {
            return true;
        }
        *reason = std::string("host ") + peer + " is not allowed";
        return false;
    }
    std::vector<aSocketOwner> peers;
    // The kernel lists every connection to boundAddress:port, so all pending same-host clients are
    // seen together.
    if (domain.port == 0 || !aSocketOwner_ConnectionsTo(domain.policy.boundAddress, domain.port, &peers)) {
        *reason = "the connection's user cannot be told";
        return false;
    }
    std::set<uint64_t> present;
    bool stranger = false;
    uint32_t strangerUid = 0;
    for (const aSocketOwner& p : peers) {
        present.insert(p.inode);
        // A socket admitted earlier may belong to anyone; only new sockets must be owned by a
        // trusted user. With inode 11 admitted and new inode 12 owned by uid 1001, the request is
        // refused and reports 1001.
        if (domain.admitted.count(p.inode) == 0 && !aSocketOwner_IsTrustedUser(p.uid)) {
            stranger = true;
            strangerUid = p.uid;
        }
    }
    // Sockets that went away are forgotten, so a new one never inherits a
    // place that an old one earned.
    for (auto it = domain.admitted.begin(); it != domain.admitted.end();) {
        // Pruning happens before the verdict, so it also runs on refusals.
        it = present.count(*it) == 0 ? domain.admitted.erase(it) : std::next(it);
    }
    if (stranger) {
        *reason = "a connection of user " + std::to_string(strangerUid);
        return false;
    }
    // On success every listed socket, not only the requester, is marked admitted.
    for (const aSocketOwner& p : peers) {
        domain.admitted.insert(p.inode);
    }
    return true;
}

// Answers one ZAP request on the REP socket; a reply is sent for every request, even a malformed
// one, because a REP socket must reply before it can receive again.
void answer(zsock_t* handler, zmsg_t* request)
{
    std::vector<std::string> frames;
    for (zframe_t* f = zmsg_first(request); f != nullptr && frames.size() < kZapFrames; f = zmsg_next(request)) {
        frames.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
    }
    bool ok = false;
    std::string reason = "malformed request";
    std::string domainName, peer;
    // Anything shorter than six frames, or of another ZAP version, keeps the preset reason and is
    // refused without taking the lock.
    if (frames.size() == kZapFrames && frames[0] == "1.0") {
        domainName = frames[2];
        peer = frames[3];
        fv::MutexLock guard(gLock);
        auto it = gDomains.find(domainName);
        if (it == gDomains.end()) {
            reason = "no such server";
        } else {
            ok = judge(it->second, peer.c_str(), &reason);
            if (!ok) {
                // Only refusals for a known domain are counted; malformed requests and unknown
                // domains are logged but counted nowhere.
                it->second.refused++;
            }
        }
    }
    if (!ok) {
        // peer and reason are data, never a format.
        fprintf(stderr, "Sharing server: refused a client from %s: %s\n", peer.c_str(), reason.c_str());
    }
    zmsg_t* reply = zmsg_new();
    zmsg_addstr(reply, "1.0");
    // The request id is echoed so libzmq can match the reply; an empty id is sent when the request
    // had none.
    zmsg_addmem(reply, frames.size() > 1 ? frames[1].data() : "", frames.size() > 1 ? frames[1].size() : 0);
    zmsg_addstr(reply, ok ? "200" : "400");
    zmsg_addstr(reply, ok ? "OK" : "Refused");
    // Empty user id and an empty metadata frame complete the six reply frames.
    zmsg_addstr(reply, "");
    zmsg_addmem(reply, "", 0);
    zmsg_send(&reply, handler);
}

// The actor body: it signals 1 on the pipe when the socket can't be bound and 0 once it serves;
// any message on the pipe, including the actor's termination request, ends the loop.
void gateTask(zsock_t* pipe, void*)
{
    zsock_t* handler = zsock_new(ZMQ_REP);
    if (handler == nullptr || zsock_bind(handler, "%s", kZapEndpoint) != 0) {
        zsock_destroy(&handler);
        zsock_signal(pipe, 1);
        return;
    }
    // Linger 0 so destroying the socket never waits for unsent replies.
    zsock_set_linger(handler, 0);
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, handler, nullptr);
    // A failed poller skips the loop; the socket is still destroyed.
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kGatePollMs);
        if (which == pipe) {
            break;
        }
        // A null result means the poll timed out; just wait again.
        if (which != handler) {
            continue;
        }
        zmsg_t* request = zmsg_recv(handler);
        if (request != nullptr) {
            answer(handler, request);
            zmsg_destroy(&request);
        }
    }
    zpoller_destroy(&poller);
    zsock_destroy(&handler);
}

} // namespace

// Returns "" only when the actor can't be created; the domain is added only after a running
// handler exists.
std::string GateRegister(const GatePolicy& policy)
{
    ferrovane::czmq::EnsureZsys();
    fv::MutexLock guard(gLock);
    if (!gActor) {
        // zactor_new waits for the new thread's signal, so the lock is dropped meanwhile; another
        // caller may start an actor in that gap, hence the check after relocking.
        guard.unlock();
        ferrovane::czmq::ZactorPtr actor(zactor_new(gateTask, nullptr));
        guard.lock();
        if (!actor) {
            return "";
        }
        if (!gActor) {
            gActor = std::move(actor);
        } else {
            guard.unlock(); // another server started the handler meanwhile
            // The spare actor is stopped outside the lock, like in GateUnregister.
            actor.reset();
            guard.lock();
        }
    }
    const std::string name = "ferrovane-sharing-" + std::to_string(gNextDomain++);
    gDomains[name].policy = policy;
    return name;
}

// Unknown domains are ignored.
void GateSetPort(const std::string& domain, uint16_t port)
{
    fv::MutexLock guard(gLock);
    auto it = gDomains.find(domain);
    if (it != gDomains.end()) {
        it->second.port = port;
    }
}

// When the map becomes empty, also after erasing an unknown name, the actor is moved out and stops
// as last leaves scope; the next GateRegister starts a fresh one.
void GateUnregister(const std::string& domain)
{
    ferrovane::czmq::ZactorPtr last;
    {
        fv::MutexLock guard(gLock);
        gDomains.erase(domain);
        if (gDomains.empty()) {
            last = std::move(gActor);
        }
    }
    // Destroyed outside the lock: the handler may be waiting for it.
}

// 0 for a domain that was never registered or was unregistered.
uint64_t GateRefused(const std::string& domain)
{
    fv::MutexLock guard(gLock);
    auto it = gDomains.find(domain);
    return it != gDomains.end() ? it->second.refused : 0;
}

} // namespace ferrovane::sharing
