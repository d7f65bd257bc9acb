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
    d_.stateWrites_.writer().recordAdd(d_.stored(slot));
    d_.registry_.hold(slot);
    if (!d_.options_.quiet)
        d_.justRegistered_.push_back(
            {d_.registry_.client(slot).key, replaced, d_.stateWrites_.writer().ticketOfRecorded()});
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
    d_.stateWrites_.writer().recordRemove(keyPid(c.key), keyTid(c.key));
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
