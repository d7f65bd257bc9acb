// The state file's writes: handed to the writer, settled when done, the
// file's trouble shown.
#include "riz/wdd/persist/state_writes.h"

#include <sys/epoll.h>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"

namespace riz::wdd {

StateWrites::StateWrites(Counters &counters, StateWritesParts parts)
    : counters_(counters), parts_(std::move(parts)) {}

bool StateWrites::start(EventLoop &loop) {
    loop_ = &loop;
    // What the turn recorded goes to the writer once its timers ran.
    loop.eachTurn([this](int) { write(); }, EventLoop::Step::Write);
    return true;
}

bool StateWrites::open(int dirFd, uint64_t maxBytes, std::vector<StoredClient> *saved,
                       LoadReport *report) {
    std::string error;
    if (!file_.open(dirFd, kStateName, maxBytes, saved, report, &error)) {
        logLine("cannot start: %s", error.c_str());
        return false;
    }
    if (!writer_.start(&error) ||
        !loop_->watch(writer_.doneFd(), EPOLLIN, [this](uint32_t) { onWritten(); })) {
        logLine("cannot start: %s", error.empty() ? errnoText().c_str() : error.c_str());
        return false;
    }
    return true;
}

// A failed write leaves the file behind the registry, and only a rewrite
// brings it level. Tried at once, then at most once a second: a full disk
// must not cost a rewrite per batch. (Called for every batch read: a batch
// of pings alone reads no clock here.)
void StateWrites::write() {
    if (writer_.busy()) return;
    bool rewrite = false;
    if (!file_.wantsRewrite(parts_.liveCount()))
        retryRewriteAt(0);
    else
        rewrite = monotonicUs() / 1000 >= nextRewriteMs_;
    if (!rewrite && !writer_.pending()) return;
    std::vector<StoredClient> live;
    if (rewrite) parts_.liveRecords(&live);
    writer_.submit(rewrite ? &live : nullptr);
}

void StateWrites::onWritten() {
    StateWriter::Result result;
    if (writer_.take(&result)) settle(result);
}

// A job of the writer is done: counted, logged within bounds, shown; its
// answers go out (refusals, should its records not be on disk), and the
// next job, whatever was recorded meanwhile, is handed over.
void StateWrites::settle(const StateWriter::Result &result) {
    const int64_t nowMs = monotonicUs() / 1000;
    if (result.appendTried) {
        if (result.appended)
            written(nowMs);
        else
            writeFailed(result.appendError, nowMs);
    }
    if (result.rewriteTried) {
        if (result.rewritten) {
            retryRewriteAt(0);
            written(nowMs);
        } else {
            retryRewriteAt(nowMs + kStateRetryMs);
            // Only a batch left unwritten makes the file one that cannot
            // be written; a compaction put off is just logged.
            if (!result.appended)
                writeFailed(result.rewriteError, nowMs);
            else
                logError(result.rewriteError, nowMs);
        }
    }
    parts_.settled(result.ticket, result.durable());
    write();
}

// The start and the clean stop: everything recorded is written, waited for
// and answered. (A few rounds at most: a failed job records only the undoing
// of what it refused.)
void StateWrites::waitForWrites() {
    for (int round = 0; round < 4; ++round) {
        if (!writer_.busy()) write();
        if (!writer_.busy()) return;
        settle(writer_.finish());
    }
}

void StateWrites::finish() {
    waitForWrites();
    writer_.stop();
}

// A timer only wakes the loop: the end of that turn flushes, and rewrites.
void StateWrites::retryRewriteAt(int64_t ms) {
    if (ms == nextRewriteMs_) return;
    nextRewriteMs_ = ms;
    if (loop_ == nullptr) return;  // not started: nothing armed yet
    loop_->cancel(retry_);
    retry_ = ms > 0 ? loop_->wakeAt(ms * 1000) : TimerQueue::kNoTimer;
}

// One budget of lines for the warning, the errors after it and the all
// clear: a disk at the edge of full may fail and succeed by turns.
void StateWrites::logError(const std::string &error, int64_t nowMs) {
    ++counters_.stateWriteFailures;
    uint64_t suppressed = 0;
    if (log_.allow(nowMs, &suppressed))
        logLine("error: %s%s", error.c_str(), suppressedText(suppressed).c_str());
}

void StateWrites::failed(const std::string &error) {
    writeFailed(error, monotonicUs() / 1000);
}

void StateWrites::writeFailed(const std::string &error, int64_t nowMs) {
    const bool fresh = problem_.empty();
    problem_ = error;
    if (!fresh) return logError(error, nowMs);
    ++counters_.stateWriteFailures;
    problemSince_ = time(nullptr);
    uint64_t suppressed = 0;
    if (log_.allow(nowMs, &suppressed))
        logLine(
            "WARNING: %s. The registrations are kept in memory and watched; new registrations "
            "and unregistrations are refused (status %d) until the state file can be written "
            "again, retried every %d ms%s",
            error.c_str(), WATCHDOG_INTERNAL_ERROR, kStateRetryMs,
            suppressedText(suppressed).c_str());
}

void StateWrites::written(int64_t nowMs) {
    if (problem_.empty()) return;
    problem_.clear();
    uint64_t suppressed = 0;
    if (log_.allow(nowMs, &suppressed))
        logLine("the state file is written again; registrations are taken again%s",
                suppressedText(suppressed).c_str());
    parts_.writableAgain();
}

}  // namespace riz::wdd
