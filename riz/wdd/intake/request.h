// Handling of one request datagram, apart from any socket.
//
// Given the bytes of a datagram, who sent it (address and credentials, as
// the kernel reported them) and the registry, handleRequest() decides: drop
// it (with the reason), accept it silently (pings, abort-alls), or answer it
// with an acknowledgement carrying a status. It changes the registry itself
// and tells the daemon what changed through RequestEvents. Looking up a
// process is delegated to a ProcessProbe, so that tests and fuzzers can
// drive the whole decision with made-up processes and credentials.
#ifndef RIZ_WDD_REQUEST_H
#define RIZ_WDD_REQUEST_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "riz/daemon/derurodaz.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

// The sender of a datagram, as read from the socket.
struct Sender {
    const char *path = nullptr;  // its socket path (not NUL-terminated); empty when unbound
    size_t pathLen = 0;
    bool hasCredentials = false;
    pid_t pid = 0;  // from SCM_CREDENTIALS
    uid_t uid = 0;
    gid_t gid = 0;
    bool truncated = false;           // MSG_TRUNC or MSG_CTRUNC
    bool carriedDescriptors = false;  // SCM_RIGHTS (already closed by the caller)
    int64_t stampNs = 0;  // SO_TIMESTAMPNS: when it reached the socket (wall clock); 0: none
    // The client its path names, read from the path once (nameClient()).
    bool namesClient = false;
    ClientKey client = 0;
};

// Reads from the sender's path the client it names, if it names one.
void nameClient(Sender &sender) noexcept;

// Finds out about processes and their sockets. The daemon's probe reads
// /proc, opens a pidfd and looks at files; a test's probe makes them up.
class ProcessProbe {
public:
    virtual ~ProcessProbe() = default;
    // Fills `info` for a live process; false when there is none to watch.
    virtual bool open(int32_t pid, ProcessInfo *info) = 0;
    // Lets go of what open() took (the pidfd).
    virtual void release(ProcessInfo &info) = 0;
    // Whether the sender's address names, as the daemon itself resolves
    // it, a socket file in the rendezvous directory that the sender made:
    // owned by its uid, or by the uid its process makes files with (a
    // set-user-ID program binds as the latter while its credentials carry
    // the former). The address is the name the sender bound in its own
    // mount namespace, so it may name somebody else's socket here.
    virtual bool senderOwnsSocket(const Sender &sender) = 0;
};

// What changed, for logging, the state file and actions. Every call comes
// while the client is still in the registry.
class RequestEvents {
public:
    virtual ~RequestEvents() = default;
    virtual void registered(uint32_t /*slot*/, bool /*replaced*/) {}
    virtual void unregistered(uint32_t /*slot*/) {}
    virtual void recovered(uint32_t /*slot*/, int64_t /*silentUs*/) {}
    virtual void abortAll(uint32_t /*slot*/) {}
    virtual void rejected(Reject /*reason*/, const Sender & /*sender*/, int /*type*/) {}
};

struct Outcome {
    enum class Kind : uint8_t {
        Accepted,  // done; nothing to send
        Answer,    // send an acknowledgement of ackType with status
        Dropped,   // refused; nothing to send
    };
    Kind kind = Kind::Dropped;
    Reject reason = Reject::TooShort;  // meaningful unless an accepted request
    int16_t ackType = 0;
    int32_t status = 0;
    ClientKey client = 0;  // the client that an accepted register or unregister was about
};

struct RequestContext {
    Registry &registry;
    ProcessProbe &probe;
    RequestEvents &events;
    Counters &counters;
    uint32_t maxClients;
    int64_t nowUs;
    // Registrations any one user but root may hold (--max-clients-per-user).
    uint32_t maxClientsPerUser = UINT32_MAX;
    // When the datagram reached the daemon (monotonic): a ping counts from
    // then, however long it waited to be read. 0: from nowUs. (A
    // registration is timed from its reading: its client pings only once
    // answered.)
    int64_t arrivedUs = 0;
    // The earliest it may have reached the daemon (arrivals.h): a ping that
    // may have come by its client's deadline saves it. 0: arrivedUs.
    int64_t arrivedFromUs = 0;
};

Outcome handleRequest(RequestContext &ctx, const void *data, size_t len, const Sender &sender);

// The type field of a datagram's header, read through its layout; 0 for a
// datagram too short to have one.
int datagramType(const void *data, size_t len) noexcept;

// The acknowledgement that an Answer sends: the header (magic, payload
// length 4, the outcome's ackType) and the status, 12 bytes in all.
inline constexpr size_t kAckSize = sizeof(WatchdogPacketHeader) + sizeof(int32_t);
void encodeAck(const Outcome &answer, unsigned char (&bytes)[kAckSize]) noexcept;

// Removes a client and, with its last client, its process entry (releasing
// the probe's hold on it).
void dropClient(Registry &registry, ProcessProbe &probe, uint32_t slot);

}  // namespace riz::wdd

#endif  // RIZ_WDD_REQUEST_H
