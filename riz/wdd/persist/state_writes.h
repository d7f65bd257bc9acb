// The state file's writes, as a module: the registrations' records handed
// to the writer's thread (with the file's rewrite when one is due), each
// job settled when it is done, and the file's trouble counted, logged
// within bounds and shown. What a job's settling means for the requests
// that wait on it (their answers, or refusals) is the daemon's, told
// through StateWritesParts.
#ifndef RIZ_WDD_STATE_WRITES_H
#define RIZ_WDD_STATE_WRITES_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/persist/state_file.h"
#include "riz/wdd/persist/state_writer.h"

namespace riz::wdd {

inline constexpr char kStateName[] = "registrations";
// How often a state file that could not be written is tried again.
inline constexpr int kStateRetryMs = 1000;

// What the writes need of the registrations, set by the daemon.
struct StateWritesParts {
    // How many registrations there are, and their records for a rewrite.
    std::function<size_t()> liveCount;
    std::function<void(std::vector<StoredClient> *live)> liveRecords;
    // The jobs up to `ticket` are settled: on disk (`durable`) or not.
    std::function<void(uint64_t ticket, bool durable)> settled;
    // The file is written again after it could not be.
    std::function<void()> writableAgain;
};

class StateWrites final : public Module {
public:
    StateWrites(Counters &counters, StateWritesParts parts);

    const char *name() const noexcept override { return "state file"; }
    bool start(EventLoop &loop) override;

    // Opens the state file in `dirFd` (what it holds into *saved, what was
    // wrong with it into *report) and starts the writer's thread; false,
    // logged, when the daemon cannot start.
    bool open(int dirFd, uint64_t maxBytes, std::vector<StoredClient> *saved, LoadReport *report);

    // The recording side, for the writer's next job.
    StateWriter &writer() noexcept { return writer_; }

    // Hands what was recorded (and a rewrite when due) to the writer,
    // unless a job is out: then it goes once that one is settled.
    void write();
    // Writes what was recorded and waits for it (the start, the stop).
    void waitForWrites();
    // The clean stop: everything written and settled, the thread ended.
    void finish();

    // The file cannot be written (`error`): counted, logged within bounds,
    // shown, and new registrations refused until it can be again.
    void failed(const std::string &error);
    // Why the file cannot be written now ("": it can), and since when.
    const std::string &problem() const noexcept { return problem_; }
    time_t problemSince() const noexcept { return problemSince_; }

private:
    // The writer's eventfd: the job out is done.
    void onWritten();
    void settle(const StateWriter::Result &result);
    // The rewrite is tried again at `ms` (0: none is wanted).
    void retryRewriteAt(int64_t ms);
    void writeFailed(const std::string &error, int64_t nowMs);
    void written(int64_t nowMs);
    void logError(const std::string &error, int64_t nowMs);

    Counters &counters_;
    StateWritesParts parts_;
    EventLoop *loop_ = nullptr;
    StateFile file_;
    StateWriter writer_{file_};  // file_ is the writer's while it is busy
    int64_t nextRewriteMs_ = 0;  // after a failed rewrite: when to try again
    TimerQueue::Id retry_ = TimerQueue::kNoTimer;
    std::string problem_;
    time_t problemSince_ = 0;
    RateLimit log_{3, 60000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATE_WRITES_H
