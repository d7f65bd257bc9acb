#include "riz/wdd/persist/state_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "riz/wdd/core/log.h"

namespace riz::wdd {

bool StateWriter::start(std::string *error) {
    if (thread_.joinable()) return true;
    done_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!done_) {
        *error = withErrno("cannot make the state writer's eventfd");
        return false;
    }
    // The writer takes no signal: they are the loop's (its signalfd).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        *error = std::string("cannot start the state writer's thread: ") + e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

uint64_t StateWriter::submit(std::vector<StoredClient> *live) {
    Job job;
    job.ticket = ++submitted_;
    job.records = file_.takePending();
    if (live != nullptr) {
        job.rewrite = true;
        job.live = std::move(*live);
    }
    if (!thread_.joinable()) {
        Result result = write(job);
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(result);
        resultReady_ = true;
        signalDone();
        return job.ticket;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        jobReady_ = true;
    }
    changed_.notify_all();
    return submitted_;
}

bool StateWriter::take(Result *result) {
    if (done_) {
        uint64_t count = 0;
        while (read(done_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!resultReady_) return false;
    *result = std::move(result_);
    resultReady_ = false;
    settled_ = result->ticket;
    return true;
}

StateWriter::Result StateWriter::finish() {
    Result result;
    if (!busy()) return result;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return resultReady_; });
    }
    take(&result);
    return result;
}

void StateWriter::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

StateWriter::Result StateWriter::write(const Job &job) {
    Result result;
    result.ticket = job.ticket;
    result.appendTried = !job.records.empty();
    result.appended = file_.append(job.records, &result.appendError);
    if (job.rewrite) {
        result.rewriteTried = true;
        result.rewritten = file_.rewrite(job.live, &result.rewriteError);
    }
    return result;
}

void StateWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return jobReady_ || stopping_; });
        // A job handed over before the stop is written all the same.
        if (!jobReady_) return;
        const Job job = std::move(job_);
        job_ = Job();
        jobReady_ = false;
        lock.unlock();
        Result result = write(job);
        lock.lock();
        result_ = std::move(result);
        resultReady_ = true;
        signalDone();
        changed_.notify_all();
    }
}

void StateWriter::signalDone() {
    if (!done_) return;
    const uint64_t one = 1;
    while (::write(done_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace riz::wdd
