// The state file written on a thread of its own, so that a slow disk never
// stops the loop: the loop records a batch's registrations and
// unregistrations, hands them over (with a rewrite of the file when one is
// due), and goes on reading and judging pings; the writer appends and
// syncs them, then says so through an eventfd that the loop watches, and
// the loop takes the result and sends the batch's answers.
//
// One job at a time: whatever is recorded while a job is written goes into
// the next one, handed over once the first is taken (one sync then covers
// everything that came meanwhile). So the records reach the disk in the
// order they were recorded, and each job is numbered (its ticket) in that
// order: an answer that waits for a record waits for its ticket.
//
// The records being recorded are the loop's; the file (append, rewrite,
// and what StateFile says about it) is the writer's while a job is out
// (busy()), and the loop's again once its result is taken.
#ifndef RIZ_WDD_STATE_WRITER_H
#define RIZ_WDD_STATE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "riz/wdd/persist/state_file.h"
#include "riz/wdd/persist/writer_thread.h"

namespace riz::wdd {

class StateWriter {
public:
    // What became of one job.
    struct Result {
        uint64_t ticket = 0;
        // It had records to append, and they were appended and synced
        // (true when it had none).
        bool appendTried = false;
        bool appended = true;
        std::string appendError;
        bool rewriteTried = false;
        bool rewritten = false;
        std::string rewriteError;
        // Every record of the job is on disk: appended, or held by the
        // rewrite, which was made from the registry after them.
        bool durable() const noexcept { return appended || rewritten; }
    };

    explicit StateWriter(StateFile &file)
        : file_(file), thread_([this](const Job &job) { return write(job); }) {}
    ~StateWriter() { stop(); }
    StateWriter(const StateWriter &) = delete;
    StateWriter &operator=(const StateWriter &) = delete;

    // Makes the eventfd and starts the thread; false, with *error. Without
    // a thread (before start, after stop) a job is written at once by the
    // thread that hands it over.
    bool start(std::string *error);
    // Readable once the job handed over is done, until take().
    int doneFd() const noexcept { return thread_.doneFd(); }

    // The recording side (the loop's thread).
    void recordAdd(const StoredClient &client) { file_.recordAdd(client); }
    void recordRemove(int32_t pid, uint32_t tid) { file_.recordRemove(pid, tid); }
    bool pending() const noexcept { return file_.pending(); }
    // A job is out: handed over, its result not yet taken.
    bool busy() const noexcept { return submitted_ != settled_; }
    // The job whose result was taken last (0: none yet).
    uint64_t settled() const noexcept { return settled_; }
    // The job that the records recorded so far go out with: the next one
    // when any wait, otherwise the last handed over.
    uint64_t ticketOfRecorded() const noexcept { return pending() ? submitted_ + 1 : submitted_; }
    // The file, while no job is out.
    const StateFile &file() const noexcept { return file_; }

    // Hands over what was recorded, and a rewrite of the file to `*live`
    // after it when `live` is given; only while !busy(). Returns its ticket.
    uint64_t submit(std::vector<StoredClient> *live);
    // The result of the job out, once it is done; false while it is written.
    bool take(Result *result);
    // Waits for the job out and takes its result.
    Result finish();
    // Lets the job out end and ends the thread (its result stays to be
    // taken); jobs handed over afterwards are written at once.
    void stop() { thread_.stop(); }

private:
    struct Job {
        uint64_t ticket = 0;
        std::vector<unsigned char> records;
        bool rewrite = false;
        std::vector<StoredClient> live;
    };
    Result write(const Job &job);

    StateFile &file_;
    WriterThread<Job, Result> thread_;
    // The loop's.
    uint64_t submitted_ = 0;
    uint64_t settled_ = 0;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_STATE_WRITER_H
