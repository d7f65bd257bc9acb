// The daemon's process probe (request.h): each process that registers gets
// a pidfd, watched on the loop so that the watching policy hears of its
// exit; the sender's socket is looked up in the rendezvous directory.
#ifndef RIZ_WDD_PROCESS_PROBE_H
#define RIZ_WDD_PROCESS_PROBE_H

#include <cstdint>

#include "riz/wdd/core/event_loop.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/intake/rendezvous.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

class PidfdProbe final : public ProcessProbe {
public:
    PidfdProbe(EventLoop &loop, Watcher &watcher, const Rendezvous &rendezvous)
        : loop_(loop), watcher_(watcher), rendezvous_(rendezvous) {}
    bool open(int32_t pid, ProcessInfo *info) override;
    void release(ProcessInfo &info) override;
    bool senderOwnsSocket(const Sender &sender) override;

private:
    EventLoop &loop_;
    Watcher &watcher_;
    const Rendezvous &rendezvous_;
    RateLimit refusedLog_{20, 10000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_PROCESS_PROBE_H
