// The rendezvous directory /tmp/.watchdog, where clients find the daemon:
// made or checked at start (root's or the daemon's own, sticky), a stale
// daemon socket or one of another user out of the way, the daemon socket
// bound with a long queue, and the client sockets in it looked at by
// name (whose they are, whether one an exited process left is still bound).
#ifndef RIZ_WDD_RENDEZVOUS_H
#define RIZ_WDD_RENDEZVOUS_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "riz/common/bound_socket_file.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/core/event_loop.h"
#include "riz/wdd/intake/intake.h"
#include "riz/wdd/intake/sender.h"
#include "riz/wdd/watch/action_sink.h"

namespace riz::wdd {

// The daemon socket's name in the rendezvous directory.
inline constexpr char kSocketName[] = "sock";

class Rendezvous {
public:
    explicit Rendezvous(const Options &options) : options_(options) {}

    // Makes /tmp/.watchdog, or takes it when it is root's or the daemon's
    // own and nobody else could replace the daemon socket in it; opens it
    // for every later look. False, logged, stops the start.
    bool prepare();
    // The directory, opened by prepare().
    const UniqueFd &fd() const noexcept { return fd_; }

    // A socket left at the daemon path by a daemon that died is removed,
    // one of another user is removed with a warning, a live one of root or
    // ours stops the start.
    bool clearSocketPath();
    // Makes the intake's daemon socket (a long queue, arrival stamps,
    // credentials), binds it at the daemon path for everybody (or the
    // --group) and watches it on `loop`.
    bool bindDaemonSocket(Intake &intake, EventLoop &loop);

    // Whether the client's socket file is still in the directory.
    bool clientSocketLeft(int32_t pid, uint32_t tid) const;
    // Removes the socket files of the clients (uid, pid, tid) of an exited
    // process: only sockets owned by their uid to which no socket is bound
    // any more (as the kernel's diagnostics tell, in one look for all of
    // them). Returns how many were removed.
    size_t removeLeftSockets(const std::vector<LeftSocket> &clients);
    // Whether a register or unregister may be answered: its name is a
    // socket file directly in the directory owned by the sender (or by the
    // uid its process makes files with).
    bool senderOwnsSocket(const Sender &sender) const;

private:
    bool removeForeignSocket(const struct stat &st);
    // Makes the daemon socket with a long queue; its length.
    size_t openDaemonSocket(BoundSocketFile &daemonSocket);

    const Options &options_;
    UniqueFd fd_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_RENDEZVOUS_H
