// Start-up checks and the rendezvous: the state directory and its lock,
// the open-file limit, /tmp/.watchdog, a socket left by an earlier daemon,
// the restored registrations, and binding the two sockets.
//
// Every check refuses rather than repairs what someone else may have
// prepared: a state directory or rendezvous directory owned by another
// user could hand the daemon's socket, or its records, to that user.
#include <fcntl.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "riz/common/unix_address.h"
#include "riz/daemon/client_path.h"
#include "riz/daemon/wddparms.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/share.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/intake/unix_diag.h"

namespace riz::wdd {

namespace {

constexpr char kLockName[] = "lock";
constexpr char kQueueLengthPath[] = "/proc/sys/net/unix/max_dgram_qlen";
// Room for what 20 000 clients send in half a second of a daemon that is
// not scheduled, charged to the senders' own send buffers.
constexpr int kWantedQueueLength = 65536;
constexpr int kDefaultQueueLength = 10;  // the kernel's
constexpr int kBindTries = 3;

// " (pid N, NAME)" for the processes that hold the socket bound to `file`,
// or nothing when the kernel does not tell.
std::string holdersText(const struct stat &file) {
    std::string text;
    for (pid_t pid : socketHolders(socketsBoundTo(file))) {
        if (pid == getpid()) continue;
        const std::string name = commandName(pid);
        text += (text.empty() ? " (pid " : "; pid ") + std::to_string(pid);
        if (!name.empty()) text += ", " + printable(name.c_str(), name.size());
    }
    return text.empty() ? text : text + ")";
}

// The default state directory is root's: a user who did not pick one is
// told how to.
const char *stateDirHint(const std::string &dir) {
    return geteuid() != 0 && dir == kDefaultStateDir
               ? " (not running as root: give wdd a directory of its own with --state-dir=DIR)"
               : "";
}

}  // namespace

// The state directory holds the registrations, the lock and the control
// socket, so it must be ours and writable by nobody else: whoever could
// write there could feed a restart false records or squat the control
// socket. It is opened once (O_NOFOLLOW) and used through that descriptor.
bool Daemon::prepareStateDir() {
    struct stat st {};
    if (lstat(stateDir_.c_str(), &st) != 0) {
        // Missing parents are made as mkdir -p would; the directory itself
        // is the daemon's alone.
        for (size_t slash = stateDir_.find('/', 1); slash != std::string::npos;
             slash = stateDir_.find('/', slash + 1))
            mkdir(stateDir_.substr(0, slash).c_str(), 0755);
        if (mkdir(stateDir_.c_str(), 0700) != 0 && errno != EEXIST) {
            logLine("cannot create state directory %s: %s%s", stateDir_.c_str(),
                    errnoText().c_str(), stateDirHint(stateDir_));
            return false;
        }
    }
    std::string why;
    switch (openOwnDirectory(stateDir_, &stateDirFd_, &why)) {
    case OwnDir::Opened:
        return true;
    case OwnDir::CannotOpen:
        logLine("cannot open state directory %s: %s%s", stateDir_.c_str(), why.c_str(),
                stateDirHint(stateDir_));
        return false;
    case OwnDir::Refused:
        break;
    }
    logLine("refusing state directory %s: %s%s", stateDir_.c_str(), why.c_str(),
            stateDirHint(stateDir_));
    return false;
}

// The record directory outlives reboots and is written as root just before
// a reset: checked as the state directory is, at start and at each use.
bool Daemon::checkRecordDir() {
    UniqueFd fd;
    std::string why;
    const OwnDir found = openOwnDirectory(options_.recordDir, &fd, &why);
    // A missing one is made at the first reset.
    if (found == OwnDir::Opened || (found == OwnDir::CannotOpen && errno == ENOENT)) return true;
    logLine("refusing record directory %s: %s", options_.recordDir.c_str(), why.c_str());
    return false;
}

bool Daemon::checkMetricsDir() {
    const std::string &file = options_.metricsFile;
    if (file.empty()) return true;
    const std::string dir = file.rfind('/') == 0 ? "/" : file.substr(0, file.rfind('/'));
    struct stat st {};
    const bool found = stat(dir.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        logLine("refusing to start: the directory %s of --metrics-file=%s: %s", dir.c_str(),
                file.c_str(), found ? "not a directory" : errnoText().c_str());
        return false;
    }
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        logLine(
            "refusing to start: the directory %s of --metrics-file=%s has mode %04o: anyone may "
            "replace or remove the metrics file there (make it sticky, or not writable by others)",
            dir.c_str(), file.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// One daemon per state directory. The lock comes first, before anything
// is read or written: the socket check below cannot stand in for it (a
// running daemon's socket file may have been removed), and two daemons
// appending to one state file would corrupt it. flock is released by the
// kernel when the holder dies, so a crash leaves no stale lock.
bool Daemon::takeLock() {
    lockFd_.reset(
        openat(stateDirFd_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A read-only directory is still locked: through the lock file when it
    // is there (a daemon with a writable view uses it too), else through
    // the directory itself.
    const bool readOnly = !lockFd_ && errno == EROFS;
    if (readOnly) {
        lockFd_.reset(openat(stateDirFd_.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!lockFd_) lockFd_.reset(openat(stateDirFd_.get(), ".", O_RDONLY | O_CLOEXEC));
    }
    if (!lockFd_) {
        logLine("cannot open lock file %s/%s: %s", stateDir_.c_str(), kLockName,
                errnoText().c_str());
        return false;
    }
    if (flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            logLine("cannot lock %s/%s: %s", stateDir_.c_str(), kLockName, errnoText().c_str());
            return false;
        }
        char text[32] = {};
        ssize_t n = pread(lockFd_.get(), text, sizeof text - 1, 0);
        const int other = n > 0 ? std::atoi(text) : 0;
        if (other > 0)
            logLine("another wdd is already running (pid %d) with state directory %s", other,
                    stateDir_.c_str());
        else
            logLine("another wdd is already running with state directory %s", stateDir_.c_str());
        return false;
    }
    if (readOnly) return true;
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lockFd_.get(), 0) != 0 ||
        pwrite(lockFd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        logLine("warning: cannot write the pid into %s/%s: %s", stateDir_.c_str(), kLockName,
                errnoText().c_str());
    return true;
}

// /tmp/.watchdog is where clients find the daemon, in a directory anyone
// can write to. It is used only when root's or ours, since its owner could
// swap the daemon socket; sticky (01777, or 01770 for a --group), so that no
// client can remove another's socket or the daemon's.
bool Daemon::prepareRendezvous() {
    const bool grouped = !options_.group.empty();
    const mode_t wanted = grouped ? 01770 : 01777;
    bool created = false;
    if (mkdir(WATCHDOG_DIR, 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        logLine("cannot create %s: %s", WATCHDOG_DIR, errnoText().c_str());
        return false;
    }
    rendezvousFd_.reset(open(WATCHDOG_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!rendezvousFd_ || fstat(rendezvousFd_.get(), &st) != 0) {
        struct stat what {};
        if (lstat(WATCHDOG_DIR, &what) == 0 && !S_ISDIR(what.st_mode))
            logLine("refusing to start: %s is %s owned by %s, not a directory", WATCHDOG_DIR,
                    fileKind(what.st_mode), userName(what.st_uid).c_str());
        else
            logLine("cannot open %s: %s", WATCHDOG_DIR, errnoText().c_str());
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        logLine(
            "refusing to start: %s is owned by %s, not by root or %s; someone else may have "
            "made it to take over the daemon socket",
            WATCHDOG_DIR, userName(st.st_uid).c_str(), userName(geteuid()).c_str());
        return false;
    }
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX) && !created) {
        logLine(
            "refusing to start: %s (mode %04o) is writable by others without the sticky "
            "bit, so anyone could replace the daemon socket",
            WATCHDOG_DIR, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    if (st.st_uid != geteuid()) return true;  // root's directory: used as it is
    if (grouped && st.st_gid != options_.gid &&
        fchown(rendezvousFd_.get(), -1, options_.gid) != 0) {
        logLine("cannot give %s to group %s: %s", WATCHDOG_DIR, options_.group.c_str(),
                errnoText().c_str());
        return false;
    }
    if ((st.st_mode & 07777) != wanted) {
        if (fchmod(rendezvousFd_.get(), wanted) != 0) {
            logLine("cannot set mode %04o on %s: %s", static_cast<unsigned>(wanted), WATCHDOG_DIR,
                    errnoText().c_str());
            return false;
        }
        logLine("%s %s with mode %04o%s%s", created ? "created" : "set up", WATCHDOG_DIR,
                static_cast<unsigned>(wanted), grouped ? " for group " : "",
                grouped ? options_.group.c_str() : "");
    }
    return true;
}

// A socket's queue length is the setting of its network namespace at the
// moment it is made: the daemon socket is made with a long queue and the
// setting is put back at once, so the host's other sockets keep theirs.
// --keep-qlen leaves the setting alone. Returns the queue length the
// socket gets.
size_t Daemon::openDaemonSocket() {
    UniqueFd fd(open(kQueueLengthPath, (options_.keepQlen ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!fd && !options_.keepQlen) fd.reset(open(kQueueLengthPath, O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    int current = kDefaultQueueLength;
    if (!fd || pread(fd.get(), text, sizeof text - 1, 0) <= 0)
        logLine("warning: cannot read %s: %s", kQueueLengthPath, errnoText().c_str());
    else
        current = std::atoi(text);
    const bool raise = !options_.keepQlen && fd && current < kWantedQueueLength;
    const std::string wanted = std::to_string(kWantedQueueLength) + "\n";
    bool raised = false;
    if (raise) {
        raised = pwrite(fd.get(), wanted.data(), wanted.size(), 0) ==
                 static_cast<ssize_t>(wanted.size());
        if (!raised)
            logLine(
                "warning: cannot raise net.unix.max_dgram_qlen from %d for the daemon socket: %s",
                current, errnoText().c_str());
    }
    intake_.socket().reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (raised) {
        const std::string before = std::to_string(current) + "\n";
        if (pwrite(fd.get(), before.data(), before.size(), 0) !=
            static_cast<ssize_t>(before.size()))
            logLine("warning: cannot put net.unix.max_dgram_qlen back to %d: %s", current,
                    errnoText().c_str());
        else
            logLine(
                "the daemon socket queues %d datagrams (net.unix.max_dgram_qlen is %d, and stays "
                "so; "
                "--keep-qlen leaves it alone)",
                kWantedQueueLength, current);
    }
    return static_cast<size_t>(std::max(raised ? kWantedQueueLength : current, 1));
}

StoredClient Daemon::stored(uint32_t slot) const {
    const Client &c = registry_.client(slot);
    StoredClient s;
    s.pid = keyPid(c.key);
    s.tid = keyTid(c.key);
    s.uid = c.uid;
    s.gid = c.gid;
    s.gidKnown = true;
    s.startTime = registry_.process(c.process).info.startTime;
    s.marginMs = c.marginMs;
    s.level = c.level;
    std::memcpy(s.desc, c.desc, sizeof s.desc);
    return s;
}

// Its library removes a client's socket file as it unregisters, whatever
// the answer: an unregistration whose removal could not be written (a full
// disk, a daemon that was down) must not come back as a timed client that
// can never ping again, and whose miss would act on a healthy process. (An
// untimed one is never missed, and still tells when its process ends.)
bool Daemon::clientSocketLeft(int32_t pid, uint32_t tid) const {
    char path[kClientPathRoom];
    if (formatClientPath(pid, tid, path, sizeof path) == 0) return false;
    struct stat st {};
    return fstatat(rendezvousFd_.get(), std::strrchr(path, '/') + 1, &st, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           S_ISSOCK(st.st_mode);
}

const char *Daemon::restoreOne(const StoredClient &s, int64_t nowUs) {
    if (rizIsBadMargin(s.marginMs) || rizIsBadLevel(s.level) || s.pid <= 0) return "bad record";
    const ClientKey key = clientKey(s.pid, s.tid);
    if (registry_.find(key) == kNone && registry_.size() >= options_.maxClients)
        return "more registrations than --max-clients";
    if (s.marginMs > 0 && !clientSocketLeft(s.pid, s.tid))
        return "its client socket is gone (it unregistered, or let the socket go)";
    uint32_t process = registry_.findProcess(s.pid);
    if (process == kNone) {
        ProcessInfo info;
        if (!probe_->open(s.pid, &info)) return "the process is gone";
        if (info.startTime != s.startTime) {
            // Same pid, another process: the registered one is gone.
            probe_->release(info);
            return "the process is gone (its pid is used by another)";
        }
        process = registry_.addProcess(info);
    } else if (registry_.process(process).info.startTime != s.startTime) {
        return "the process is gone (its pid is used by another)";
    }
    const ProcessInfo &info = registry_.process(process).info;
    ClientFields fields;
    fields.key = key;
    fields.uid = s.uid;
    // A record without a gid: the process's own, as at most registrations.
    fields.gid = s.gidKnown ? s.gid : info.realGid;
    fields.charged = chargedUid(s.uid, info.namespaceOwner);
    fields.marginMs = s.marginMs;
    fields.level = static_cast<int8_t>(s.level);
    std::memcpy(fields.desc, s.desc, sizeof fields.desc);
    const uint32_t slot = registry_.find(key);
    if (slot != kNone)
        registry_.replace(slot, fields, nowUs);
    else
        registry_.add(fields, process, nowUs);
    return nullptr;
}

namespace {

std::string offsetsText(const LoadReport &r) {
    std::string text;
    for (uint64_t offset : r.failedOffsets)
        text += (text.empty() ? "" : ", ") + std::to_string(offset);
    if (r.recordsFailed > r.failedOffsets.size()) text += ", ...";
    return text;
}

}  // namespace

void Daemon::reportStateLoad(const LoadReport &r) {
    const std::string path = stateDir_ + "/" + kStateName;
    if (r.tornBytes > 0)
        logLine(
            "state file %s: ignored its last %llu bytes (from offset %llu), less than a record: "
            "most likely a write cut short by a crash, which was never acknowledged",
            path.c_str(), static_cast<unsigned long long>(r.tornBytes),
            static_cast<unsigned long long>(r.tornOffset));
    if (!r.damaged()) return;
    StateLoss loss;
    loss.when = r.keptAt;
    loss.keptAs = r.keptAs;
    loss.recordsFailed = r.recordsFailed;
    loss.wholeFile = r.unusable;
    if (r.unusable) {
        loss.what = "the state file could not be used: " + r.why;
        logLine(
            "WARNING: state file %s cannot be used: %s; it is kept as %s/%s. Starting with no "
            "registrations: the clients registered before are not watched and cannot tell "
            "('wddctl state-loss ack' once handled)",
            path.c_str(), r.why.c_str(), stateDir_.c_str(), r.keptAs.c_str());
    } else {
        const unsigned long long total = r.recordsFailed + r.recordsRead;
        loss.what = std::to_string(r.recordsFailed) + " of " + std::to_string(total) +
                    " records failed their check and were skipped (at byte offset " +
                    offsetsText(r) + ")";
        logLine(
            "WARNING: state file %s: %llu of %llu record%s failed %s check and %s skipped (at "
            "byte offset %s); the %llu other%s %s read. A skipped record may have held a "
            "registration, now lost. The damaged file is kept as %s/%s ('wddctl state-loss ack' "
            "once handled)",
            path.c_str(), static_cast<unsigned long long>(r.recordsFailed), total,
            total == 1 ? "" : "s", r.recordsFailed == 1 ? "its" : "their",
            r.recordsFailed == 1 ? "was" : "were", offsetsText(r).c_str(),
            static_cast<unsigned long long>(r.recordsRead), r.recordsRead == 1 ? "" : "s",
            r.recordsRead == 1 ? "was" : "were", stateDir_.c_str(), r.keptAs.c_str());
    }
    counters_.stateRecordsSkipped += r.recordsFailed;
    ++counters_.stateFilesSetAside;
    std::string error;
    if (!stateLoss_.notice().add(loss, &error))
        logLine("warning: cannot keep the loss in %s/%s across restarts: %s", stateDir_.c_str(),
                kStateLossName, error.c_str());
}

bool Daemon::restoreState() {
    stateLoss_.notice().load(stateDirFd_.get(), kStateLossName);
    if (!stateLoss_.notice().losses().empty())
        logLine(
            "WARNING: registrations were lost at an earlier start, not yet acknowledged (%zu "
            "time%s; 'wddctl status' says which, 'wddctl state-loss ack' once handled)",
            stateLoss_.notice().losses().size(),
            stateLoss_.notice().losses().size() == 1 ? "" : "s");
    std::vector<StoredClient> saved;
    LoadReport report;
    std::string error;
    // A smaller --max-clients than the last run's must not make its sound
    // file look oversized: the bound never falls below the default's.
    const uint64_t maxBytes =
        StateFile::maxBytesFor(std::max(options_.maxClients, defaultOptions().maxClients));
    if (!stateWrites_.open(stateDirFd_.get(), maxBytes, &saved, &report)) return false;
    reportStateLoad(report);
    counters_.stateLossUnacknowledged = stateLoss_.notice().losses().size();
    if (!report.unwritable.empty()) stateWrites_.failed(report.unwritable);
    const int64_t nowUs = monotonicUs();
    std::vector<LeftSocket> gone;
    for (const StoredClient &s : saved) {
        const char *whyNot = restoreOne(s, nowUs);
        if (whyNot != nullptr) {
            ++counters_.droppedAtRestart;
            stateWrites_.writer().recordRemove(s.pid, s.tid);
            if (std::strncmp(whyNot, "the process is gone", 19) == 0)
                gone.push_back({s.uid, s.pid, s.tid});
            if (!options_.quiet)
                logLine("not restored: pid=%d tid=%d desc=\"%s\": %s", s.pid,
                        static_cast<int32_t>(s.tid), printable(s.desc, sizeof s.desc).c_str(),
                        whyNot);
        }
    }
    // One look at the kernel's sockets for all of them.
    const size_t removed = removeLeftSockets(gone);
    if (removed > 0)
        logLine("removed %zu client socket%s left by processes gone since", removed,
                removed == 1 ? "" : "s");
    // The file is not rewritten to start: a full or read-only disk must not
    // keep the daemon from serving what it read. The dropped registrations'
    // removals are appended as any others, and the rewrite comes when the
    // file wants one (and is retried while it fails).
    stateWrites_.waitForWrites();
    return true;
}

// A socket left at the daemon path by a daemon that died is removed, a
// live one (connect succeeds) stops us. Only ECONNREFUSED proves a socket
// dead: any other failure (no permission, say) leaves the path alone.
bool Daemon::clearSocketPath() {
    struct stat st {};
    if (fstatat(rendezvousFd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        logLine("cannot look at %s: %s", WATCHDOG_DAEMON_SOCKET, errnoText().c_str());
        return false;
    }
    const std::string owner = userName(st.st_uid);
    if (!S_ISSOCK(st.st_mode)) {
        logLine("refusing to start: %s is %s owned by %s; it is not removed",
                WATCHDOG_DAEMON_SOCKET, fileKind(st.st_mode), owner.c_str());
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) return removeForeignSocket(st);
    UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const UnixAddress addr = unixAddress(WATCHDOG_DAEMON_SOCKET);
    const int rc = connect(probe.get(), addr.get(), addr.len);
    if (rc == 0) {
        logLine("refusing to start: %s is a live socket owned by %s; another daemon serves it%s",
                WATCHDOG_DAEMON_SOCKET, owner.c_str(), holdersText(st).c_str());
        return false;
    }
    if (errno != ECONNREFUSED) {
        logLine("refusing to start: cannot tell whether the socket %s (owned by %s) is in use: %s",
                WATCHDOG_DAEMON_SOCKET, owner.c_str(), errnoText().c_str());
        return false;
    }
    if (unlinkat(rendezvousFd_.get(), kSocketName, 0) != 0) {
        logLine("cannot remove the stale socket %s (owned by %s): %s", WATCHDOG_DAEMON_SOCKET,
                owner.c_str(), errnoText().c_str());
        return false;
    }
    logLine("removed the stale socket %s left by a daemon that is gone", WATCHDOG_DAEMON_SOCKET);
    return true;
}

// A socket at the daemon path owned by neither root nor our own user is no
// daemon that any client would talk to (the library trusts only those
// owners, and we refused a rendezvous directory of anybody else), so live
// or not it is only in the way: somebody took the path while no daemon
// held it. It is removed, and whose it was is logged.
bool Daemon::removeForeignSocket(const struct stat &st) {
    const std::string owner = userName(st.st_uid);
    const std::string holders = holdersText(st);
    if (unlinkat(rendezvousFd_.get(), kSocketName, 0) != 0) {
        logLine("cannot remove the socket %s of %s%s, which is in the daemon's way: %s",
                WATCHDOG_DAEMON_SOCKET, owner.c_str(), holders.c_str(), errnoText().c_str());
        return false;
    }
    logLine(
        "warning: removed the socket %s of %s%s: it is neither root's nor ours, so no client "
        "would talk to it; somebody took the path while no daemon held it",
        WATCHDOG_DAEMON_SOCKET, owner.c_str(), holders.c_str());
    return true;
}

bool Daemon::bindDaemonSocket() {
    const size_t queueLength = openDaemonSocket();
    BoundSocketFile &socket_ = intake_.socket();
    intake_.opened(queueLength, options_.readCadenceAbove);
    const int one = 1;
    // The kernel's arrival time of each datagram: a ping counts from then.
    if (!socket_ || setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
        setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
        logLine("cannot open the daemon socket: %s", errnoText().c_str());
        return false;
    }
    const UnixAddress addr = unixAddress(WATCHDOG_DAEMON_SOCKET);
    // Nobody may use the socket before its mode is set.
    const mode_t oldMask = umask(0177);
    int rc = -1;
    // Somebody may bind the path again between its clearing and our bind:
    // cleared once more, for a few tries.
    for (int tries = 0; tries < kBindTries; ++tries) {
        rc = bind(socket_.get(), addr.get(), addr.len);
        if (rc == 0 || errno != EADDRINUSE || !clearSocketPath()) break;
    }
    const int bindErrno = errno;
    umask(oldMask);
    if (rc != 0) {
        errno = bindErrno;
        logLine("cannot bind %s: %s", WATCHDOG_DAEMON_SOCKET, errnoText().c_str());
        return false;
    }
    const bool grouped = !options_.group.empty();
    if ((grouped && fchownat(rendezvousFd_.get(), kSocketName, static_cast<uid_t>(-1), options_.gid,
                             AT_SYMLINK_NOFOLLOW) != 0) ||
        fchmodat(rendezvousFd_.get(), kSocketName, grouped ? 0660 : 0666, 0) != 0 ||
        !socket_.recordFile(rendezvousFd_.get(), kSocketName)) {
        logLine("cannot set up %s: %s", WATCHDOG_DAEMON_SOCKET, errnoText().c_str());
        unlinkat(rendezvousFd_.get(), kSocketName, 0);
        return false;
    }
    if (!loop_.watch(socket_.get(), EPOLLIN, [this](uint32_t) { intake_.drain(); })) {
        logLine("cannot watch the daemon socket: %s", errnoText().c_str());
        return false;
    }
    return true;
}

// The state directory can be written again (it was read-only, or full):
// the events kept in memory go to their file, and the control socket moves
// back from its abstract stand-in to its path, where wddctl looks first.
void Daemon::stateDirWritableAgain() {
    std::string error;
    EventLog &history = observation_.history();
    if (history.inMemoryOnly()) {
        if (history.writeAgain(&error))
            logLine("the events are written to %s/%s again", stateDir_.c_str(), kEventsName);
        else
            logLine("warning: %s; the events are still kept in memory only", error.c_str());
    }
    control_.backAtPath();
}

}  // namespace riz::wdd
