// The registrations' records on their way to the state file: handed to its
// writer, settled when the job is done (logged, or refused should they not
// be on disk), the state file's trouble shown; and the process probe and
// event sink that request handling calls back into.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "riz/daemon/client_path.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/share.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/intake/sender.h"
#include "riz/wdd/intake/unix_diag.h"

namespace riz::wdd {

bool Daemon::Probe::open(int32_t pid, ProcessInfo *info) {
    if (!openProcess(pid, info)) {
        uint64_t suppressed = 0;
        if ((errno == EMFILE || errno == ENFILE) &&
            d_.refusedRegistrationLog_.allow(monotonicUs() / 1000, &suppressed))
            logLine(
                "cannot watch process %d: out of descriptors for pidfds (raise the "
                "open-file limit or lower --max-clients)",
                pid);
        return false;
    }
    info->namespaceOwner = namespaceOwner(info->pidfd, pid);
    // The start of the window a miss's snapshot measures its CPU time over.
    const CpuSample cpu = sampleCpu(pid, monotonicUs());
    info->cpuMs = cpu.cpuMs;
    info->cpuAtUs = cpu.atUs;
    Daemon &d = d_;
    if (!d.loop_.watch(info->pidfd, EPOLLIN,
                       [&d, pid](uint32_t) { d.watcher_.onProcessEvent(pid); })) {
        logLine("cannot watch process %d: %s", pid, errnoText().c_str());
        release(*info);
        return false;
    }
    return true;
}

void Daemon::Probe::release(ProcessInfo &info) {
    if (info.pidfd < 0) return;
    d_.loop_.unwatch(info.pidfd);
    close(info.pidfd);
    info.pidfd = -1;
}

// The name is looked up in the rendezvous directory the daemon opened at
// start, one fstatat and no path walk. Only a name directly in it can be
// answered: that directory is sticky, so a file there is renamed or
// removed by its owner alone, and the name still means this file when the
// answer goes out; a path elsewhere could be switched in between.
bool Daemon::Probe::senderOwnsSocket(const Sender &sender) {
    static constexpr char kDirPrefix[] = WATCHDOG_DIR "/";
    constexpr size_t kPrefixLen = sizeof kDirPrefix - 1;
    char name[sizeof(sockaddr_un::sun_path) + 1];
    if (sender.pathLen <= kPrefixLen || sender.pathLen - kPrefixLen >= sizeof name ||
        std::memcmp(sender.path, kDirPrefix, kPrefixLen) != 0)
        return false;
    const size_t nameLen = sender.pathLen - kPrefixLen;
    std::memcpy(name, sender.path + kPrefixLen, nameLen);
    name[nameLen] = '\0';
    if (std::memchr(name, '/', nameLen) != nullptr) return false;
    struct stat st {};
    if (fstatat(d_.rendezvousFd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode))
        return false;
    if (st.st_uid == sender.uid) return true;
    uint32_t fsUid = 0;
    return readFileSystemUid(sender.pid, &fsUid) && fsUid == st.st_uid;
}

// Logged once its record is on disk (logRegistrations): a registration
// refused for want of it was never made. Until its answer leaves, its client
// cannot ping, so it is not judged (timeFromAnswer times it).
void Daemon::Events::registered(uint32_t slot, bool replaced) {
    d_.writer_.recordAdd(d_.stored(slot));
    d_.registry_.hold(slot);
    if (!d_.options_.quiet)
        d_.justRegistered_.push_back(
            {d_.registry_.client(slot).key, replaced, d_.writer_.ticketOfRecorded()});
}

void Daemon::logRegistrations(uint64_t ticket, bool kept) {
    size_t settled = 0;
    for (; settled < justRegistered_.size() && justRegistered_[settled].ticket <= ticket;
         ++settled) {
        const JustRegistered &r = justRegistered_[settled];
        const uint32_t slot = kept ? registry_.find(r.key) : kNone;
        if (slot == kNone) continue;
        const Client &c = registry_.client(slot);
        logLine("%s: pid=%d tid=%d desc=\"%s\" margin=%dms level=%d uid=%u",
                r.replaced ? "re-registered" : "registered", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
                c.marginMs, c.level, c.uid);
    }
    justRegistered_.erase(justRegistered_.begin(),
                          justRegistered_.begin() + static_cast<std::ptrdiff_t>(settled));
}

// Applied in memory at once, in the order the requests came: a ping or a
// registration that follows finds it gone. Its record follows the records
// before it to the disk, and its answer theirs.
void Daemon::Events::unregistered(uint32_t slot) {
    const Client &c = d_.registry_.client(slot);
    d_.writer_.recordRemove(keyPid(c.key), keyTid(c.key));
    if (!d_.options_.quiet)
        logLine("unregistered: pid=%d tid=%d desc=\"%s\"", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str());
}

size_t Daemon::removeLeftSockets(const std::vector<LeftSocket> &clients) {
    struct Candidate {
        std::string name;
        struct stat st;
        bool bound;
    };
    std::vector<Candidate> left;
    for (const LeftSocket &c : clients) {
        char path[kClientPathRoom];
        if (formatClientPath(c.pid, c.tid, path, sizeof path) == 0) continue;
        Candidate candidate{std::strrchr(path, '/') + 1, {}, false};
        if (fstatat(rendezvousFd_.get(), candidate.name.c_str(), &candidate.st,
                    AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(candidate.st.st_mode) && candidate.st.st_uid == c.uid)
            left.push_back(std::move(candidate));
    }
    if (left.empty()) return 0;
    // A child that inherited a socket may still hold it: only a file that
    // nothing is bound to goes, and only when the kernel could tell.
    const bool seen = forEveryBoundSocket([&](const BoundSocket &s) {
        for (Candidate &c : left)
            if (s.fileIno == static_cast<uint32_t>(c.st.st_ino) && s.fileDev == c.st.st_dev)
                c.bound = true;
    });
    if (!seen) return 0;
    size_t removed = 0;
    for (const Candidate &c : left)
        removed += !c.bound && unlinkat(rendezvousFd_.get(), c.name.c_str(), 0) == 0;
    return removed;
}

void Daemon::Events::recovered(uint32_t slot, int64_t silentUs) {
    const Client &c = d_.registry_.client(slot);
    Event e = clientEvent(c, EventKind::Recovery);
    e.silentMs = silentUs / 1000;
    d_.noteEvent(std::move(e), LOG_INFO,
                 "recovered: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms",
                 keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                 printable(c.desc, sizeof c.desc).c_str(), c.level, c.marginMs,
                 static_cast<long long>(silentUs / 1000));
}

// Hands what was recorded to the writer, with the state file's rewrite
// when one is due, unless a job is out: then it goes with the next one, as
// soon as that job is settled.
void Daemon::writeState() {
    if (writer_.busy()) return;
    // A failed write leaves the file behind the registry, and only a
    // rewrite brings it level. Tried at once, then at most once a second:
    // a full disk must not cost a rewrite per batch. (Called for every
    // batch read: a batch of pings alone reads no clock here.)
    bool rewrite = false;
    if (!state_.wantsRewrite(registry_.size()))
        retryStateRewriteAt(0);
    else
        rewrite = monotonicUs() / 1000 >= nextStateRewriteMs_;
    if (!rewrite && !writer_.pending()) return;
    std::vector<StoredClient> live;
    if (rewrite) {
        live.reserve(registry_.size());
        registry_.forEachClient(
            [&](uint32_t slot, const Client &) { live.push_back(stored(slot)); });
    }
    writer_.submit(rewrite ? &live : nullptr);
}

void Daemon::onStateWritten() {
    StateWriter::Result result;
    if (writer_.take(&result)) settleState(result);
}

// A job of the writer is done: counted, logged within bounds, shown; its
// answers go out (refusals, should its records not be on disk), and the
// next job, whatever was recorded meanwhile, is handed over.
void Daemon::settleState(const StateWriter::Result &result) {
    const int64_t nowMs = monotonicUs() / 1000;
    if (result.appendTried) {
        if (result.appended)
            stateWritten(nowMs);
        else
            stateWriteFailed(result.appendError, nowMs);
    }
    if (result.rewriteTried) {
        if (result.rewritten) {
            retryStateRewriteAt(0);
            stateWritten(nowMs);
        } else {
            retryStateRewriteAt(nowMs + kStateRetryMs);
            // Only a batch left unwritten makes the file one that cannot
            // be written; a compaction put off is just logged.
            if (!result.appended)
                stateWriteFailed(result.rewriteError, nowMs);
            else
                logStateError(result.rewriteError, nowMs);
        }
    }
    if (!result.durable()) intake_.refuseUndurable(result.ticket);
    logRegistrations(result.ticket, result.durable());
    intake_.sendAcks();
    writeState();
}

// The start and the clean stop: everything recorded is written, waited for
// and answered. (A few rounds at most: a failed job records only the undoing
// of what it refused.)
void Daemon::waitForStateWrites() {
    for (int round = 0; round < 4; ++round) {
        if (!writer_.busy()) writeState();
        if (!writer_.busy()) return;
        settleState(writer_.finish());
    }
}

// A timer only wakes the loop: the end of that turn flushes, and rewrites.
void Daemon::retryStateRewriteAt(int64_t ms) {
    if (ms == nextStateRewriteMs_) return;
    nextStateRewriteMs_ = ms;
    loop_.cancel(stateRetry_);
    stateRetry_ = ms > 0 ? loop_.wakeAt(ms * 1000) : TimerQueue::kNoTimer;
}

// One budget of lines for the warning, the errors after it and the all
// clear: a disk at the edge of full may fail and succeed by turns.
void Daemon::logStateError(const std::string &error, int64_t nowMs) {
    ++counters_.stateWriteFailures;
    uint64_t suppressed = 0;
    if (stateLog_.allow(nowMs, &suppressed))
        logLine("error: %s%s", error.c_str(), suppressedText(suppressed).c_str());
}

void Daemon::stateWriteFailed(const std::string &error, int64_t nowMs) {
    const bool fresh = stateProblem_.empty();
    stateProblem_ = error;
    if (!fresh) return logStateError(error, nowMs);
    ++counters_.stateWriteFailures;
    stateProblemSince_ = time(nullptr);
    uint64_t suppressed = 0;
    if (stateLog_.allow(nowMs, &suppressed))
        logLine(
            "WARNING: %s. The registrations are kept in memory and watched; new registrations "
            "and unregistrations are refused (status %d) until the state file can be written "
            "again, retried every %d ms%s",
            error.c_str(), WATCHDOG_INTERNAL_ERROR, kStateRetryMs,
            suppressedText(suppressed).c_str());
}

void Daemon::stateWritten(int64_t nowMs) {
    if (stateProblem_.empty()) return;
    stateProblem_.clear();
    uint64_t suppressed = 0;
    if (stateLog_.allow(nowMs, &suppressed))
        logLine("the state file is written again; registrations are taken again%s",
                suppressedText(suppressed).c_str());
    stateDirWritableAgain();
}

void Daemon::logRejected(Reject reason, const Sender &sender, int type) {
    uint64_t suppressed = 0;
    if (reason == Reject::TooManyForUser) {
        if (userLimitLog_.allow(monotonicUs() / 1000, &suppressed)) {
            UniqueFd pidfd(openPidfd(sender.pid));
            const uint32_t charged =
                chargedUid(sender.uid, namespaceOwner(pidfd.get(), sender.pid));
            const std::string owner = charged == sender.uid ? std::string("it")
                                                            : "the owner of its user namespace, " +
                                                                  userName(charged) + ",";
            logLine(
                "refused a registration of %s: %s holds %u, the most --max-clients-per-user "
                "allows%s",
                userName(sender.uid).c_str(), owner.c_str(), registry_.clientsOfUser(charged),
                suppressedText(suppressed).c_str());
        }
        return;
    }
    if (!options_.verbose && !rejectLog_.allow(monotonicUs() / 1000, &suppressed)) return;
    std::string from =
        sender.pathLen ? printable(sender.path, sender.pathLen) : "an unbound socket";
    std::string creds = sender.hasCredentials ? " (pid " + std::to_string(sender.pid) + ", uid " +
                                                    std::to_string(sender.uid) + ")"
                                              : "";
    logLine("refused: datagram of type %d from %s%s: %s%s", type, from.c_str(), creds.c_str(),
            rejectName(reason), suppressedText(suppressed).c_str());
}

}  // namespace riz::wdd
