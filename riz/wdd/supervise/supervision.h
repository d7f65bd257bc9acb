// Supervision: what vouches for the daemon to those above it. WATCHDOG=1
// and the other notices to the service manager, the feeding of the
// hardware watchdog, and the resets it asks of the device, recorded in the
// record directory. Keep-alives go out only at the end of a turn in which
// the daemon socket was read (or found empty) and the deadlines judged,
// never from a timer or a thread of their own: a loop that stops turning
// (stuck in a call, spinning, stopped) sends neither, so the manager
// restarts the daemon and the device resets the node. Also the STATUS=
// line, at most once a second.
#ifndef RIZ_WDD_SUPERVISION_H
#define RIZ_WDD_SUPERVISION_H

#include <cstdint>
#include <functional>
#include <string>

#include "riz/common/unique_fd.h"
#include "riz/wdd/actions/actions.h"
#include "riz/wdd/config/options.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/persist/event_sink.h"
#include "riz/wdd/supervise/hw_watchdog.h"
#include "riz/wdd/supervise/notify.h"
#include "riz/wdd/supervise/reset_record.h"

namespace riz::wdd {

inline constexpr char kNodeDownName[] = "nodedown";

class Supervision final : public Module {
public:
    // What it asks of the rest of the daemon.
    struct Hooks {
        // Reads the daemon socket and judges the deadlines that are due:
        // done before a keep-alive vouches for the loop.
        std::function<void()> judge;
        // The STATUS= line as things are now.
        std::function<std::string()> summary;
    };
    // `rendezvousFd` is /tmp/.watchdog, opened before the module starts.
    Supervision(const Options &options, const UniqueFd &rendezvousFd, Counters &counters,
                EventSink &events, Hooks hooks);

    const char *name() const noexcept override { return "supervision"; }
    // Opens the watchdog device (armed from then on: a start that fails
    // after it disarms it again, in stop) and the keep-alives; false when
    // the device cannot be opened: the daemon does not start unprotected.
    bool start(EventLoop &loop) override;
    void stop() override;
    std::span<const Command> commands() const noexcept override;
    Answer answer(const CommandCall &call) override;
    void figures(std::vector<FigureValue> *out) const override;

    // Logs the reset recorded by an earlier run, if any: early in the
    // start, before anything else may fail.
    void readPreviousReset();

    // The loop is about to turn: READY=1, the first keep-alive's wake.
    void ready() override;
    // STOPPING=1, and the notices around a reload.
    void stopping() override { notifier_.stopping(); }
    void reloading();
    void reloaded() { notifier_.ready(); }

    // The reset action: records why (in the history and in the record
    // directory, both on disk first), then stops feeding the device.
    bool resetNode(const EventFacts &facts, std::string *outcome);

    // The node-down marker in /tmp/.watchdog, which tells every client
    // the node is down: whether it is there, made or removed (false with
    // *error), and the nodedown action (an event when it is new).
    bool nodeIsDown() const;
    bool setNodeDown(bool on, std::string *error);
    bool declareNodeDown(const EventFacts &facts, std::string *outcome);

    // For the status and the metrics.
    bool deviceOpen() const noexcept { return device_.isOpen(); }
    const WatchdogFacts &deviceFacts() const noexcept { return device_.facts(); }
    bool feeding() const noexcept { return device_.feeding(); }
    const ResetRecord &resets() const noexcept { return resets_; }
    int64_t lastDevicePetWallUs() const noexcept { return lastDevicePetWallUs_; }

private:
    // At the end of every turn: what is due, then the wake for the next.
    void keepAlive(int ready);
    void sendDueKeepAlives();
    void armKeepAlive();
    void feedDevice(int64_t nowUs);
    std::string clearResets();
    // "nodedown on|off|status".
    std::string nodeDownCommand(const std::string &how);

    const Options &options_;
    const UniqueFd &rendezvousFd_;
    Counters &counters_;
    EventSink &events_;
    Hooks hooks_;
    EventLoop *loop_ = nullptr;
    ServiceNotifier notifier_;
    HardwareWatchdog device_;
    ResetRecord resets_;  // the resets recorded in --record-dir
    uint64_t resetsAsked_ = 0;
    RateLimit deviceLog_{1, 60000};
    int64_t nextServicePetUs_ = EventLoop::kNever;
    int64_t nextDevicePetUs_ = EventLoop::kNever;
    int64_t lastDevicePetWallUs_ = 0;  // for the metrics; 0: never
    int64_t nextStatusUs_ = 0;
    TimerQueue::Id keepAliveWake_ = TimerQueue::kNoTimer;
    int64_t keepAliveWakeUs_ = EventLoop::kNever;
    bool statusDirty_ = true;  // something happened since the last STATUS= line
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_SUPERVISION_H
