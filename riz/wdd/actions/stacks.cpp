/*
 * Captures the stacks of a process by running a debugger under a time limit, with its output going
 * to a file named after the event. start() checks the limits and spawns the child, finished()
 * turns the child's exit into a stored capture and a result, and endOverdue() gives up on a child
 * that outlives the hard limit. The three share running_, keyed by child pid, and abandoned_,
 * which holds children already reported as failed but not yet reaped. open() must succeed before
 * start() can.
 */
#include "riz/wdd/actions/stacks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "riz/common/clock.h"
#include "riz/common/sys.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/spawn.h"

extern char **environ;

namespace riz::wdd {
namespace {

constexpr char kDirName[] = "stacks";

// Event 42 writes to "42.part" while its capture runs and is kept as "42.txt", so prune() and
// read() never see an unfinished one.
std::string fileName(uint64_t seq, bool partial) {
    return std::to_string(seq) + (partial ? ".part" : ".txt");
}

// The limit is checked after each append, so *out can exceed it by almost one buffer. A read error
// ends the text early but still returns true; false means only that the file could not be opened.
bool readFileAt(int dirFd, const std::string &name, size_t limit, std::string *out) {
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    out->clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = sys::retryOnEintr([&] { return read(fd.get(), buf, sizeof buf); });
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() >= limit) break;
    }
    return true;
}

bool writeFileAt(int dirFd, const std::string &name, const std::string &text) {
    UniqueFd fd(
        openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    size_t done = 0;
    // write() may take only part of the text, so the rest is offered again from `done`.
    while (done < text.size()) {
        const ssize_t n = sys::retryOnEintr(
            [&] { return write(fd.get(), text.data() + done, text.size() - done); });
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The pthread_t in a gdb thread heading: "Thread 2 (Thread 0x7f.. (LWP 12) ...".
bool headingThread(const std::string &line, uint64_t *pthread) {
    if (line.rfind("Thread ", 0) != 0) return false;
    // The hex digits start 10 characters on, the length of "(Thread 0x", and strtoull stops at the
    // space after them.
    const size_t at = line.find("(Thread 0x");
    if (at == std::string::npos) return false;
    *pthread = std::strtoull(line.c_str() + at + 10, nullptr, 16);
    return true;
}

}  // namespace

std::string markWatchedThread(const std::string &text, uint32_t tid, int *threads) {
    std::string out;
    *threads = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        out += line;
        uint64_t pthread = 0;
        if (headingThread(line, &pthread)) {
            ++*threads;
            // Only the low 32 bits of the pthread_t are compared: 0x7ffff7d8a740 matches tid
            // 0xf7d8a740, which is printed signed as -136796352.
            if (static_cast<uint32_t>(pthread) == tid)
                out += "  <== watched (tid " + std::to_string(static_cast<int32_t>(tid)) + ")";
        }
        // A last line without a newline stays without one.
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

bool StackCapture::open(int stateDirFd, std::string *error) {
    // A directory left from an earlier run is reused. O_NOFOLLOW below makes the open fail if the
    // name is a symbolic link.
    if (mkdirat(stateDirFd, kDirName, 0700) != 0 && errno != EEXIST) {
        *error = std::string("cannot create the stacks directory: ") + errnoText();
        return false;
    }
    dirFd_.reset(openat(stateDirFd, kDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd_) {
        *error = std::string("cannot open the stacks directory: ") + errnoText();
        return false;
    }
    return true;
}

size_t StackCapture::runningOf(uint32_t charged) const noexcept {
    size_t n = 0;
    for (const auto &r : running_)
        n += r.second.charged == charged;
    return n;
}

bool StackCapture::start(pid_t pid, uint32_t tid, uint64_t seq, uint32_t charged, int64_t nowUs,
                         std::string *why) {
    if (!dirFd_) {
        *why = "no stacks directory";
        return false;
    }
    // A process can have only one tracer at a time, so a second debugger could not attach. The
    // refusals up to the debugger check come before the file is created, so they leave nothing to
    // remove.
    for (const auto &r : running_)
        if (r.second.pid == pid) {
            *why = "skipped: a capture of this process is running (event " +
                   std::to_string(r.second.seq) + ")";
            return false;
        }
    if (running_.size() >= kMaxRunning) {
        *why = "skipped: " + std::to_string(kMaxRunning) + " captures running";
        return false;
    }
    if (!withinShare(runningOf(charged), kMaxRunning)) {
        *why = "skipped: uid " + std::to_string(charged) + " has " +
               std::to_string(runningOf(charged)) + " of the " + std::to_string(kMaxRunning) +
               " captures running, its share";
        return false;
    }
    if (access(kDebugger, X_OK) != 0) {
        *why = std::string("failed: no debugger at ") + kDebugger;
        return false;
    }
    const std::string part = fileName(seq, true);
    // O_TRUNC empties a leftover of the same name, so old output cannot mix with the new.
    UniqueFd out(openat(dirFd_.get(), part.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        *why = std::string("failed: cannot create its file: ") + errnoText();
        return false;
    }
    // No shell: every argument is the daemon's own, the pid a number.
    const std::string limit = std::to_string(kTimeLimitS);
    const std::string pidText = std::to_string(pid);
    const std::string killAfter = "--kill-after=" + std::to_string(kKillAfterS);
    // timeout ends the debugger at the limit and kills it if it lingers. -nx skips gdb's init
    // files, and turning debuginfod off keeps gdb from fetching symbols over the network.
    std::vector<std::string> args = {kTimeout, killAfter,
                                     limit,    kDebugger,
                                     "-batch", "-nx",
                                     "-p",     pidText,
                                     "-ex",    "set debuginfod enabled off",
                                     "-ex",    "thread apply all bt"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::string lang = "LC_ALL=C";
    // A fixed environment, so that nothing of the daemon's own reaches the debugger.
    char *envp[] = {path.data(), lang.data(), nullptr};

    // The child inherits the size limit; the daemon's own is put back at once.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit capped = old;
    // Only the soft limit is lowered, and never above the hard one; lowering the hard limit could
    // not be undone without privilege. Until it is restored, the cap also binds the daemon's own
    // writes.
    capped.rlim_cur = std::min<rlim_t>(old.rlim_max, kSizeLimit);
    setrlimit(RLIMIT_FSIZE, &capped);
    pid_t child = 0;
    const int rc = spawnProgram(kTimeout, argv.data(), envp, out.get(), &child);
    setrlimit(RLIMIT_FSIZE, &old);
    if (rc != 0) {
        // No child will come to finished() to remove the partial file, so it goes here.
        unlinkat(dirFd_.get(), part.c_str(), 0);
        *why = std::string("failed: cannot run ") + kTimeout + ": " + errnoText(rc);
        return false;
    }
    // From here the capture holds a slot until finished() or endOverdue() erases it.
    running_[child] = Running{pid, tid, seq, nowUs, charged};
    return true;
}

bool StackCapture::finished(pid_t child, int status, uint64_t *seq, ActionResult *result) {
    // endOverdue() has already reported this child's failure, so its late exit only clears the
    // entry and yields no second result.
    if (abandoned_.erase(child) != 0) return false;
    auto it = running_.find(child);
    if (it == running_.end()) return false;
    const Running r = it->second;
    running_.erase(it);
    *seq = r.seq;
    result->action = "stacks";
    result->ms = (monotonicUs() - r.startedUs) / 1000;
    std::string text;
    // A failed open leaves the text empty, which ends below as "no stacks". The partial file is
    // removed either way.
    readFileAt(dirFd_.get(), fileName(r.seq, true), kSizeLimit + 1, &text);
    unlinkat(dirFd_.get(), fileName(r.seq, true).c_str(), 0);
    int threads = 0;
    const std::string marked = markWatchedThread(text, r.tid, &threads);
    // timeout exits with 124 when the time ran out, and 137 (128 + 9) when it had to send SIGKILL.
    const bool timedOut =
        WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137);
    // A write past the size limit raises SIGXFSZ, but the debugger's end may reach us as timeout's
    // exit status, so the size is checked as well.
    const bool cut =
        text.size() >= kSizeLimit || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    std::string outcome;
    if (threads > 0) {
        // The size is rounded up: 1500 bytes give (1500 + 1023) / 1024 = 2 KiB.
        outcome = "captured " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s") +
                  ", " + std::to_string((marked.size() + 1023) / 1024) + " KiB";
        if (cut) outcome += ", cut at 64 KiB";
        if (timedOut) outcome += ", cut at " + std::to_string(kTimeLimitS) + " s";
    } else {
        outcome = timedOut ? "failed: no stacks within " + std::to_string(kTimeLimitS) + " s"
                           : "failed: no stacks (" + waitStatusText(status) + ")";
    }
    // One thread is enough for success, even when the capture was cut short.
    result->ok = threads > 0;
    result->outcome = outcome;
    // Kept even when no thread was found, since the debugger's own messages may tell why.
    if (!text.empty()) writeFileAt(dirFd_.get(), fileName(r.seq, false), marked);
    prune();
    return true;
}

int64_t StackCapture::nextDeadlineUs() const noexcept {
    int64_t next = INT64_MAX;
    for (const auto &r : running_)
        next = std::min(next, r.second.startedUs + kHardLimitUs);
    return next;
}

void StackCapture::endOverdue(int64_t nowUs,
                              std::vector<std::pair<uint64_t, ActionResult>> *ended) {
    for (auto it = running_.begin(); it != running_.end();) {
        const Running r = it->second;
        if (nowUs < r.startedUs + kHardLimitUs) {
            ++it;
            continue;
        }
        // The debugger leads a session of its own; whatever it left is
        // killed with it, and its slot is free at once.
        kill(-it->first, SIGKILL);
        // The child must still be reaped; finished() recognises it by this entry.
        abandoned_.insert(it->first);
        it = running_.erase(it);
        unlinkat(dirFd_.get(), fileName(r.seq, true).c_str(), 0);
        ended->push_back({r.seq, ActionResult{"stacks",
                                              "failed: still running " +
                                                  std::to_string(kHardLimitUs / 1'000'000) +
                                                  " s after it started; ended",
                                              false, (nowUs - r.startedUs) / 1000}});
    }
}

std::string StackCapture::read(uint64_t seq) const {
    std::string text;
    // The extra 4096 bytes leave room for the mark that markWatchedThread() added. The text is
    // empty when the event has no stored capture.
    if (dirFd_) readFileAt(dirFd_.get(), fileName(seq, false), kSizeLimit + 4096, &text);
    return text;
}

void StackCapture::prune() {
    // closedir() closes the descriptor it was given, so it gets a duplicate and dirFd_ stays open.
    DIR *dir = fdopendir(dup(dirFd_.get()));
    if (dir == nullptr) return;
    rewinddir(dir);  // the duplicate shares its offset with the last walk
    std::vector<uint64_t> kept;
    while (dirent *d = readdir(dir)) {
        char *end = nullptr;
        const uint64_t seq = std::strtoull(d->d_name, &end, 10);
        // Only names that are a number followed by ".txt" count, so the ".part" files of running
        // captures are left alone.
        if (end != d->d_name && std::strcmp(end, ".txt") == 0) kept.push_back(seq);
    }
    closedir(dir);
    if (kept.size() <= kMaxKept) return;
    std::sort(kept.begin(), kept.end());
    // The lowest event numbers go first; with two files too many, i takes 0 and 1 and then stops.
    for (size_t i = 0; i + kMaxKept < kept.size(); ++i)
        unlinkat(dirFd_.get(), fileName(kept[i], false).c_str(), 0);
}

}  // namespace riz::wdd
