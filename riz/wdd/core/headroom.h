// The load on the daemon's thread as a module: each turn measured from its
// wake to the end of its work (core/ingest_load.h), and a warning, at most
// once a minute, when a window of it leaves little headroom.
#ifndef RIZ_WDD_HEADROOM_H
#define RIZ_WDD_HEADROOM_H

#include <cstdint>

#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/ingest_load.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"

namespace riz::wdd {

class Headroom final : public Module {
public:
    explicit Headroom(const Counters &counters) : counters_(counters) {}

    const char *name() const noexcept override { return "headroom"; }
    bool start(EventLoop &loop) override;

    const IngestFigures &load() const noexcept { return ingest_.figures(); }

private:
    // A window closed: warns when little headroom is left.
    void check();

    const Counters &counters_;
    IngestLoad ingest_;
    RateLimit log_{1, 60000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_HEADROOM_H
