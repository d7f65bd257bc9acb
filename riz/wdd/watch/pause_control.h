// The pause's module: `wddctl pause` and `wddctl resume`, the pause kept in
// the state directory across restarts (watch/pause.h) and handed to the
// watching policy, which holds the actions while it lasts.
#ifndef RIZ_WDD_PAUSE_CONTROL_H
#define RIZ_WDD_PAUSE_CONTROL_H

#include <sys/types.h>

#include <string>

#include "riz/common/unique_fd.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

class PauseControl final : public Module {
public:
    // `stateDirFd` is opened before the pause is restored; `events` takes
    // the pause's and the resume's events.
    PauseControl(Watcher &watcher, const UniqueFd &stateDirFd, EventSink &events)
        : watcher_(watcher), stateDirFd_(stateDirFd), events_(events) {}

    // Brings back the pause kept in the state directory, at start; one that
    // is over or unreadable is not in force (an unreadable one is logged).
    void restore();
    // The pause in force ran out: its file goes.
    void over();

    const char *name() const noexcept override { return "pause"; }
    std::span<const Command> commands() const noexcept override;
    Answer answer(const CommandCall &call) override;

private:
    // `pause SECONDS [REASON]` by the peer `by`.
    std::string pause(const std::string &arguments, uid_t by);
    std::string resume();

    Watcher &watcher_;
    const UniqueFd &stateDirFd_;
    EventSink &events_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_PAUSE_CONTROL_H
