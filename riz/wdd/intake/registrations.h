// What request handling reports back (request.h), done by the daemon: a
// registration's record for the state file and its hold until answered,
// an unregistration's removal, a recovery's event, an abort-all for the
// watching policy, and the log lines: a registration's once its record is
// on disk (none for one refused), a refused datagram's within bounds.
#ifndef RIZ_WDD_REGISTRATIONS_H
#define RIZ_WDD_REGISTRATIONS_H

#include <cstdint>
#include <vector>

#include "riz/wdd/config/options.h"
#include "riz/wdd/core/client_key.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/persist/state_file.h"
#include "riz/wdd/persist/state_writes.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

// The state file's record of the registration in `slot`.
StoredClient storedClient(const Registry &registry, uint32_t slot);

class Registrations final : public RequestEvents {
public:
    Registrations(const Options &options, Registry &registry, StateWrites &state, Watcher &watcher,
                  EventSink &events)
        : options_(options),
          registry_(registry),
          state_(state),
          watcher_(watcher),
          events_(events) {}

    void registered(uint32_t slot, bool replaced) override;
    void unregistered(uint32_t slot) override;
    void recovered(uint32_t slot, int64_t silentUs) override;
    void abortAll(uint32_t slot) override;
    void rejected(Reject reason, const Sender &sender, int type) override;

    // The state file's jobs up to `ticket` are settled: the registrations
    // they carried are logged, unless they were refused (!kept).
    void settled(uint64_t ticket, bool kept);

private:
    struct JustRegistered {
        ClientKey key;
        bool replaced;
        uint64_t ticket;  // the writer's job that carries its record
    };

    const Options &options_;
    Registry &registry_;
    StateWrites &state_;
    Watcher &watcher_;
    EventSink &events_;
    std::vector<JustRegistered> justRegistered_;  // not yet on disk, so not yet logged
    RateLimit rejectLog_{20, 10000};
    RateLimit userLimitLog_{5, 10000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_REGISTRATIONS_H
