// A thread that writes for the loop, one job at a time, so that a slow disk
// never stops the loop: the loop hands a job over, the thread does it and
// says so through an eventfd that the loop watches, and the loop takes the
// result. The state file's writer and the event history's are two of them.
//
// Without the thread (before start, after stop) a job is done at once by
// the thread that hands it over; its result is then there to be taken.
#ifndef RIZ_WDD_WRITER_THREAD_H
#define RIZ_WDD_WRITER_THREAD_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "riz/common/unique_fd.h"

namespace riz::wdd {
namespace writer_thread {

// The eventfd that says a job is done; invalid, with *error.
UniqueFd makeDoneFd(const char *what, std::string *error);
// Starts `body` on *thread with every signal blocked (they are the loop's,
// its signalfd); false, with *error.
bool startQuiet(std::thread *thread, std::function<void()> body, const char *what,
                std::string *error);
void signalDone(int fd);
void drainDone(int fd);

}  // namespace writer_thread

template <typename Job, typename Result>
class WriterThread {
public:
    using Work = std::function<Result(const Job &)>;

    // `work` does one job; on the thread while it runs.
    explicit WriterThread(Work work) : work_(std::move(work)) {}
    ~WriterThread() { stop(); }
    WriterThread(const WriterThread &) = delete;
    WriterThread &operator=(const WriterThread &) = delete;

    // Makes the eventfd and starts the thread ("the state writer"); false,
    // with *error.
    bool start(const char *what, std::string *error) {
        if (thread_.joinable()) return true;
        done_ = writer_thread::makeDoneFd(what, error);
        if (!done_) return false;
        stopping_ = false;
        return writer_thread::startQuiet(
            &thread_, [this] { run(); }, what, error);
    }
    bool running() const noexcept { return thread_.joinable(); }
    // Readable once the job handed over is done, until take().
    int doneFd() const noexcept { return done_.get(); }

    // Hands `job` over; only while no result waits to be taken.
    void hand(Job job) {
        if (!thread_.joinable()) {
            Result result = work_(job);
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = std::move(result);
            resultReady_ = true;
            if (done_) writer_thread::signalDone(done_.get());
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            jobReady_ = true;
        }
        changed_.notify_all();
    }
    // The result of the job handed over, once it is done; false before.
    bool take(Result *result) {
        if (done_) writer_thread::drainDone(done_.get());
        std::lock_guard<std::mutex> lock(mutex_);
        if (!resultReady_) return false;
        *result = std::move(result_);
        resultReady_ = false;
        return true;
    }
    // Waits until the job handed over is done; only while one is.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return resultReady_; });
    }
    // Lets the job out end and ends the thread (its result stays to be
    // taken).
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return jobReady_ || stopping_; });
            // A job handed over before the stop is done all the same.
            if (!jobReady_) return;
            const Job job = std::move(job_);
            job_ = Job();
            jobReady_ = false;
            lock.unlock();
            Result result = work_(job);
            lock.lock();
            result_ = std::move(result);
            resultReady_ = true;
            writer_thread::signalDone(done_.get());
            changed_.notify_all();
        }
    }

    Work work_;
    UniqueFd done_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_.
    Job job_;
    bool jobReady_ = false;
    Result result_;
    bool resultReady_ = false;
    bool stopping_ = false;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_WRITER_THREAD_H
