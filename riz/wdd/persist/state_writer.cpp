/*
 * Numbers each job, moves the recorded bytes into it and turns it into a result; busy() holds from
 * submit() until take() has the result.
 */
#include "riz/wdd/persist/state_writer.h"

#include <utility>

namespace riz::wdd {

bool StateWriter::start(std::string *error) {
    return thread_.start("the state writer", error);
}

uint64_t StateWriter::submit(std::vector<StoredClient> *live) {
    Job job;
    job.ticket = ++submitted_;
    job.records = file_.takePending();
    if (live != nullptr) {
        job.rewrite = true;
        job.live = std::move(*live);
    }
    thread_.hand(std::move(job));
    return submitted_;
}

bool StateWriter::take(Result *result) {
    if (!thread_.take(result)) return false;
    settled_ = result->ticket;
    return true;
}

StateWriter::Result StateWriter::finish() {
    Result result;
    // With no job out no result would ever come, and wait() would block for good.
    if (!busy()) return result;
    thread_.wait();
    take(&result);
    return result;
}

StateWriter::Result StateWriter::write(const Job &job) {
    Result result;
    result.ticket = job.ticket;
    result.appendTried = !job.records.empty();
    result.appended = file_.append(job.records, &result.appendError);
    // Tried even when the append failed, since a rewrite that succeeds makes the job durable all
    // the same.
    if (job.rewrite) {
        result.rewriteTried = true;
        result.rewritten = file_.rewrite(job.live, &result.rewriteError);
    }
    return result;
}

}  // namespace riz::wdd
