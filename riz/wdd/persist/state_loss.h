// Registrations lost at start, remembered until an administrator
// acknowledges them.
//
// When the state file is damaged, the clients whose registrations it held
// cannot be told: they go on pinging, pings are never answered, and nothing
// watches them. So every such loss is shown (the log at each start,
// `wddctl status`, the counters) until `wddctl state-loss ack`, and kept
// across restarts in a marker file in the state directory: one line per
// loss, "<unix time>\t<kept as>\t<records failed>\t<whole file 0|1>\t<what>".
#ifndef RIZ_WDD_STATE_LOSS_H
#define RIZ_WDD_STATE_LOSS_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "riz/wdd/core/module.h"

namespace riz::wdd {

struct StateLoss {
    time_t when = 0;             // when the damaged file was set aside
    std::string keptAs;          // its name in the state directory
    uint64_t recordsFailed = 0;  // records that failed their check and were skipped
    bool wholeFile = false;      // the whole file was set aside: nothing was restored
    std::string what;            // one line: what was wrong
};

class StateLossNotice {
public:
    // At most this many losses are remembered (the newest).
    static constexpr size_t kMaxKept = 16;

    // Reads the marker <dirFd>/<name>, if there is one. A marker that
    // cannot be read, or a line of it that does not parse, still counts as
    // a loss: it is shown rather than forgotten.
    void load(int dirFd, const std::string &name);

    // Remembers `loss`, on disk before it returns. False, with *error,
    // when the marker cannot be written (the loss is still shown until
    // this daemon stops).
    bool add(const StateLoss &loss, std::string *error);

    // Forgets every loss and removes the marker. False, with *error, when
    // the marker cannot be removed (nothing is forgotten then).
    bool acknowledge(std::string *error);

    const std::vector<StateLoss> &losses() const noexcept { return losses_; }

private:
    bool save(std::string *error);

    int dirFd_ = -1;
    std::string name_;
    std::vector<StateLoss> losses_;
};

// The marker's name in the state directory: present while registrations
// lost at start are not yet acknowledged.
inline constexpr char kStateLossName[] = "state-loss";

// The module of the losses: it keeps the notice (loaded and added to at
// start) and answers `wddctl state-loss ack`, keeping the gauge of the
// losses not yet acknowledged (`unacknowledged`, a counter) in step.
class StateLossModule final : public Module {
public:
    explicit StateLossModule(uint64_t &unacknowledged) : unacknowledged_(unacknowledged) {}

    StateLossNotice &notice() noexcept { return notice_; }
    const StateLossNotice &notice() const noexcept { return notice_; }

    const char *name() const noexcept override { return "state loss"; }
    std::span<const Command> commands() const noexcept override;
    Answer answer(const CommandCall &call) override;

private:
    // Forgets the losses; the answer to the operator.
    std::string acknowledge();

    StateLossNotice notice_;
    uint64_t &unacknowledged_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATE_LOSS_H
