// What the parts of the Daemon class share (daemon.cpp, startup.cpp,
// registrations.cpp, watching.cpp, commands.cpp): the names in the rendezvous and
// state directories, the epoll tags, and the two objects through which
// request handling reaches the daemon. Not for use outside those files.
#ifndef RIZ_WDD_DAEMON_INTERNAL_H
#define RIZ_WDD_DAEMON_INTERNAL_H

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "riz/common/clock.h"
#include "riz/daemon/derurodaz.h"
#include "riz/wdd/core/owned_path.h"
#include "riz/wdd/daemon.h"

namespace riz::wdd {

inline constexpr char kSocketName[] = "sock";
// Present while registrations lost at start are not yet acknowledged.
inline constexpr char kStateLossName[] = "state-loss";

// Opens a pidfd for each process that registers and watches it in the loop.
class Daemon::Probe : public ProcessProbe {
public:
    explicit Probe(Daemon &d) : d_(d) {}
    bool open(int32_t pid, ProcessInfo *info) override;
    void release(ProcessInfo &info) override;
    bool senderOwnsSocket(const Sender &sender) override;

private:
    Daemon &d_;
};

// What request handling reports back: records to write, lines to log.
class Daemon::Events : public RequestEvents {
public:
    explicit Events(Daemon &d) : d_(d) {}
    void registered(uint32_t slot, bool replaced) override;
    void unregistered(uint32_t slot) override;
    void recovered(uint32_t slot, int64_t silentUs) override;
    void abortAll(uint32_t slot) override { d_.watcher_.onAbortAll(slot, monotonicUs()); }
    void rejected(Reject reason, const Sender &sender, int type) override {
        d_.logRejected(reason, sender, type);
    }

private:
    Daemon &d_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_DAEMON_INTERNAL_H
