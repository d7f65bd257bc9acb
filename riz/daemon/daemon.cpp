/*
 * Runs the watchdog daemon as one epoll loop: clients register and ping by datagram, and one that
 * stays silent past its margin triggers a configured action. run() secures the state directory and
 * its lock, restores saved registrations, binds both sockets and then serves. drainSocket() is the
 * centre: it reads a batch, passes each datagram to handleRequest(), flushes the state file, sends
 * the acknowledgements and judges deadlines once the queue is empty or its turn is over. The
 * registry lives in memory and the state file mirrors it, so code that adds or drops a client must
 * also record the change.
 */
#include "riz/daemon/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/daemon/derurodaz.h"
#include "riz/daemon/proc.h"
#include "riz/daemon/status.h"
#include "riz/daemon/unix_diag.h"
#include "riz/daemon/version.h"
#include "riz/daemon/wddparms.h"

namespace riz::wdd {
namespace {

// The socket and the node-down marker live in the rendezvous directory; the lock, the
// registrations and the control socket live in the state directory.
constexpr char kSocketName[] = "sock";
constexpr char kNodeDownName[] = "nodedown";
constexpr char kLockName[] = "lock";
constexpr char kStateName[] = "registrations";
constexpr char kControlName[] = "control";
constexpr char kQueueLengthPath[] = "/proc/sys/net/unix/max_dgram_qlen";
// A floor, not an exact setting: a system that already allows more is left as it is.
constexpr int kWantedQueueLength = 512;

// Datagrams read per recvmmsg, and how many batches, or how much time, one
// turn of the loop spends on the daemon socket before the control socket and
// process exits get their turn. (Deadlines are judged whenever a read finds
// the queue empty, and at the end of every turn.)
// When the queue is full and many senders wait on it, the kernel wakes them
// all for every datagram read, which can make one batch slow: the time limit
// keeps `wddctl` answered even then.
constexpr unsigned kBatch = 64;
// With kBatch this caps one turn at 64 * 64 = 4096 datagrams.
constexpr int kBatchesPerWake = 64;
// Checked only after a batch has been handled, so a turn makes progress even when that batch alone
// used up the budget.
constexpr int64_t kDrainBudgetUs = 5000;
// While the daemon socket is backed up (a read filled a whole batch), it is
// taken out of the epoll set. A socket in an epoll set makes every sender
// run epoll's wake-up callback for every datagram it sends, even while the
// daemon is busy reading and nobody sleeps; under a stream of pings that
// costs about a tenth of the rate at which the daemon takes them. Meanwhile
// the loop looks at its other sources without sleeping, between turns on
// the socket, and the socket goes back into the set as soon as it runs dry.
// Room for any request and then some: a longer datagram is reported as
// truncated by the kernel and dropped.
constexpr size_t kDataRoom = 128;
// A datagram with more descriptors than fit is flagged MSG_CTRUNC by the kernel, and drainSocket()
// then marks its sender as truncated.
constexpr size_t kMaxPassedFds = 16;
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds);

// Connections beyond this number are accepted and closed at once, so they do not stay in the
// listen queue and wake the loop again and again.
constexpr size_t kMaxControlConns = 16;
constexpr size_t kMaxControlRequest = 256;
// Covers the whole exchange from accept to the last byte of the reply; traffic does not extend it,
// so a slow peer cannot keep its place.
constexpr int64_t kControlTimeoutUs = 5'000'000;

enum Tag : uint64_t { kTagSocket = 1, kTagTimer, kTagSignal, kTagControl, kTagConn, kTagProcess };

// The tag takes the upper 32 bits and the value the lower ones, and serve() splits them again. Tag
// 6 (a process) with pid 1234 gives 0x6000004D2.
uint64_t tagged(uint64_t tag, uint32_t value) {
    return (tag << 32) | value;
}

// Must read the same clock as the timerfd made in setUpLoop(), because armTimer() hands these
// values to it as absolute times. The log limiters take milliseconds, hence the divisions by 1000
// at their calls.
int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// Reads errno at the moment of the call, so it has to run before any clean-up that could overwrite
// the error.
std::string errnoText() {
    return std::strerror(errno);
}

// getpwuid() returns a buffer that its next call reuses; the name is copied into the result at
// once, so two calls within one log statement do not mix. A uid without an account gives just the
// number.
std::string userName(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    std::string text = "uid " + std::to_string(uid);
    if (pw != nullptr) text += " (" + std::string(pw->pw_name) + ")";
    return text;
}

// " (pid N, NAME)" for the processes that hold the socket bound to `file`,
// or nothing when the kernel does not tell.
std::string holdersText(const struct stat &file) {
    // Holders 12 (named wdd) and 40 (name unknown) give " (pid 12, wdd; pid 40)". The closing
    // bracket is added only when at least one holder was found.
    std::string text;
    for (pid_t pid : socketHolders(socketsBoundTo(file))) {
        if (pid == getpid()) continue;
        const std::string name = commandName(pid);
        text += (text.empty() ? " (pid " : "; pid ") + std::to_string(pid);
        if (!name.empty()) text += ", " + printable(name.c_str(), name.size());
    }
    return text.empty() ? text : text + ")";
}

// Character and block devices are what remains after these tests, hence the last answer.
const char *fileKind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISFIFO(mode)) return "a named pipe";
    return "a device file";
}

// Every buffer of one recvmmsg batch, reused for every batch.
struct Batch {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_un names[kBatch];
    alignas(8) unsigned char data[kBatch][kDataRoom];
    // The CMSG macros read headers in place, so each buffer needs the alignment of cmsghdr.
    alignas(cmsghdr) unsigned char control[kBatch][kControlRoom];

    // Sets the pointers, which recvmmsg() leaves alone, once and for all. They point into this
    // same object, so a Batch must not be copied or moved.
    Batch() {
        std::memset(msgs, 0, sizeof msgs);
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i].iov_base = data[i];
            iov[i].iov_len = kDataRoom;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_control = control[i];
        }
    }
    // recvmmsg() overwrites the name and control lengths with the sizes it received. Without this
    // step the next read would offer only that much room, and longer addresses or credentials
    // would be cut.
    void reset() {
        for (unsigned i = 0; i < kBatch; ++i) {
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_un);
            msgs[i].msg_hdr.msg_controllen = kControlRoom;
            msgs[i].msg_hdr.msg_flags = 0;
            msgs[i].msg_len = 0;
        }
    }
};

// One instance for the whole process, built on first use. drainSocket() works in it while handling
// requests, so nothing called from there may start another drain.
Batch &batch() {
    static Batch b;
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// The probe and the event sink of request handling
// ---------------------------------------------------------------------------

class Daemon::Probe : public ProcessProbe {
public:
    explicit Probe(Daemon &d) : d_(d) {}
    // Both steps succeed or neither lasts: the process gets a pidfd, and the pidfd goes into the
    // epoll set so that an exit wakes the loop. On failure no descriptor stays open.
    bool open(int32_t pid, ProcessInfo *info) override {
        if (!openProcess(pid, info)) {
            uint64_t suppressed = 0;
            // Only a shortage of descriptors is logged, and at a limited rate. A process that has
            // already gone is an ordinary refusal and stays quiet here.
            if ((errno == EMFILE || errno == ENFILE) &&
                d_.refusedRegistrationLog_.allow(monotonicUs() / 1000, &suppressed))
                logLine(
                    "cannot watch process %d: out of descriptors for pidfds (raise the "
                    "open-file limit or lower --max-clients)",
                    pid);
            return false;
        }
        // The event carries the pid rather than a registry index; onProcessEvent() looks the
        // process up again and so copes with entries that have changed meanwhile.
        if (!d_.addToEpoll(info->pidfd, kTagProcess, static_cast<uint32_t>(pid), EPOLLIN)) {
            // The error text is taken before release(), whose own system calls could change errno.
            logLine("cannot watch process %d: %s", pid, errnoText().c_str());
            release(*info);
            return false;
        }
        return true;
    }
    // May be called twice: the first call sets the descriptor to -1 and the second returns at
    // once. Removal from the epoll set comes before close(), as it needs a descriptor that is
    // still open.
    void release(ProcessInfo &info) override {
        if (info.pidfd < 0) return;
        epoll_ctl(d_.epoll_.get(), EPOLL_CTL_DEL, info.pidfd, nullptr);
        close(info.pidfd);
        info.pidfd = -1;
    }

private:
    Daemon &d_;
};

// Receives what handleRequest() decided and turns it into state records, log lines and actions.
// Records are only noted here; drainSocket() flushes them before the acknowledgements of the batch
// go out.
class Daemon::Events : public RequestEvents {
public:
    explicit Events(Daemon &d) : d_(d) {}
    void registered(uint32_t slot, bool replaced) override {
        // Recorded whatever the quiet option says: the option silences the log line, not the state
        // file.
        d_.state_.recordAdd(d_.stored(slot));
        const Client &c = d_.registry_.client(slot);
        if (!d_.options_.quiet)
            logLine("%s: pid=%d tid=%d desc=\"%s\" margin=%dms level=%d uid=%u",
                    replaced ? "re-registered" : "registered", keyPid(c.key),
                    static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
                    c.marginMs, c.level, c.uid);
    }
    // The slot must still hold the client during this call, since its key and description are read
    // from there.
    void unregistered(uint32_t slot) override {
        const Client &c = d_.registry_.client(slot);
        d_.state_.recordRemove(keyPid(c.key), keyTid(c.key));
        if (!d_.options_.quiet)
            logLine("unregistered: pid=%d tid=%d desc=\"%s\"", keyPid(c.key),
                    static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str());
    }
    // Logged even in quiet mode, as misses are, so that each reported miss can be matched with its
    // end. A silence of 1,234,567 us is shown as 1234ms.
    void recovered(uint32_t slot, int64_t silentUs) override {
        const Client &c = d_.registry_.client(slot);
        logLine("recovered: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms",
                keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                printable(c.desc, sizeof c.desc).c_str(), c.level, c.marginMs,
                static_cast<long long>(silentUs / 1000));
    }
    void abortAll(uint32_t slot) override { d_.onAbortAll(slot); }
    void rejected(Reject reason, const Sender &sender, int type) override {
        d_.logRejected(reason, sender, type);
    }

private:
    Daemon &d_;
};

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

Daemon::Daemon(const Options &options) : options_(options), stateDir_(options.stateDir) {
    // "/var/lib/wdd//" becomes "/var/lib/wdd", while "/" stays. With a trailing slash,
    // prepareStateDir() would take the directory itself for a parent and make it with mode 0755
    // instead of 0700.
    while (stateDir_.size() > 1 && stateDir_.back() == '/')
        stateDir_.pop_back();
    // Both helpers keep a reference to this object, so it must stay at its address for as long as
    // they live.
    probe_ = new Probe(*this);
    events_ = new Events(*this);
}

Daemon::~Daemon() {
    delete events_;
    delete probe_;
}

// The order of the steps matters. The lock comes before the sockets, because bindControlSocket()
// relies on it to call a leftover socket stale. The loop is set up before the restore, which adds
// pidfds to the epoll set. The restore comes before the daemon socket is bound, so no request
// meets a half-filled registry. Returns 1 when start-up fails and 0 once serve() has ended.
int Daemon::run() {
    startedUs_ = monotonicUs();
    // Replaces an inherited mask, so that the modes of files made later do not depend on who
    // started the daemon.
    umask(022);
    // Writing to a peer that has closed then fails with EPIPE instead of ending the daemon.
    signal(SIGPIPE, SIG_IGN);
    if (!prepareStateDir() || !takeLock()) return 1;
    // Comes before the restore, which needs one pidfd for each process it brings back.
    raiseFileLimit();
    if (!prepareRendezvous()) return 1;
    // Has to precede bindDaemonSocket(): the kernel copies the limit into a socket when the socket
    // is created, so a later change would not reach it.
    raiseQueueLength();
    if (!setUpLoop() || !restoreState() || !clearSocketPath() || !bindDaemonSocket() ||
        !bindControlSocket()) {
        // Undoes a partial start, for example by removing the daemon socket when the control
        // socket could not be bound, and closes the pidfds of clients already restored.
        shutDown();
        return 1;
    }
    logLine("ready: serving %s (pid %d), state in %s, %zu registration%s restored",
            WATCHDOG_DAEMON_SOCKET, static_cast<int>(getpid()), stateDir_.c_str(), registry_.size(),
            registry_.size() == 1 ? "" : "s");
    serve();
    shutDown();
    logLine("stopped; %zu registration%s kept in %s/%s", registry_.size(),
            registry_.size() == 1 ? "" : "s", stateDir_.c_str(), kStateName);
    return 0;
}

// Creates the directory if needed, opens it, and then checks owner and mode on the open
// descriptor. What was checked is thus what later calls use, even if the path is renamed in
// between.
bool Daemon::prepareStateDir() {
    struct stat st {};
    if (lstat(stateDir_.c_str(), &st) != 0) {
        // Missing parents are made as mkdir -p would; the directory itself
        // is the daemon's alone.
        for (size_t slash = stateDir_.find('/', 1); slash != std::string::npos;
             slash = stateDir_.find('/', slash + 1))
            mkdir(stateDir_.substr(0, slash).c_str(), 0755);
        // EEXIST is accepted because somebody may have made the directory since lstat(); the
        // checks below judge it either way. Failures to make a parent are ignored above and show
        // up here as an error of this call.
        if (mkdir(stateDir_.c_str(), 0700) != 0 && errno != EEXIST) {
            logLine("cannot create state directory %s: %s", stateDir_.c_str(), errnoText().c_str());
            return false;
        }
    }
    // O_NOFOLLOW refuses a symbolic link as the last component. That shows as ENOTDIR or ELOOP,
    // and both are reported as "not a directory".
    stateDirFd_.reset(open(stateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stateDirFd_ || fstat(stateDirFd_.get(), &st) != 0) {
        logLine("cannot open state directory %s: %s", stateDir_.c_str(),
                errno == ENOTDIR || errno == ELOOP ? "not a directory" : errnoText().c_str());
        return false;
    }
    // The owner must be exactly the effective user: a daemon that does not run as root refuses
    // even a directory of root's.
    if (st.st_uid != geteuid()) {
        logLine("refusing state directory %s: it is owned by %s, not by %s", stateDir_.c_str(),
                userName(st.st_uid).c_str(), userName(geteuid()).c_str());
        return false;
    }
    // Reading by others is tolerated, writing is not: mode 0755 passes, 0775 is refused for its
    // group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        logLine("refusing state directory %s: mode %04o lets others write to it (use 0700)",
                stateDir_.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// The lock belongs to the open file, so the kernel drops it when the daemon ends, even after a
// crash, and a leftover file does no harm. lockFd_ must stay open as long as the daemon runs;
// O_CLOEXEC keeps programs it starts from holding the lock.
bool Daemon::takeLock() {
    lockFd_.reset(
        openat(stateDirFd_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lockFd_) {
        logLine("cannot open lock file %s/%s: %s", stateDir_.c_str(), kLockName,
                errnoText().c_str());
        return false;
    }
    // LOCK_NB makes a second daemon fail at once with EWOULDBLOCK instead of waiting for the first
    // one to end.
    if (flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            logLine("cannot lock %s/%s: %s", stateDir_.c_str(), kLockName, errnoText().c_str());
            return false;
        }
        // Reads at most 31 of the 32 zeroed bytes, so the text stays terminated for atoi(). The
        // file can be empty while the holder is between truncating and writing; the pid then reads
        // as 0 and is left out of the message.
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
    const std::string pid = std::to_string(getpid()) + "\n";
    // Done only with the lock held, so another daemon's pid is not overwritten. Without the
    // truncation, "99\n" over "12345\n" would leave "99\n45\n". A failure is just a warning, as
    // the lock and not the text keeps a second daemon out.
    if (ftruncate(lockFd_.get(), 0) != 0 ||
        pwrite(lockFd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        logLine("warning: cannot write the pid into %s/%s: %s", stateDir_.c_str(), kLockName,
                errnoText().c_str());
    return true;
}

void Daemon::raiseFileLimit() {
    // One pidfd per watched process, at most one process per client, and
    // room for the daemon's own descriptors and passing control clients.
    const rlim_t wanted = rlim_t{options_.maxClients} + 256;
    struct rlimit lim {};
    // A limit that already suffices is kept. For 1000 clients the wanted value is 1256.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
    struct rlimit raised = lim;
    raised.rlim_cur = wanted;
    // Raising the hard limit takes privilege. Without it the call below fails, and the fallback
    // lifts the soft limit as far as the old hard limit allows.
    if (raised.rlim_max < wanted) raised.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // With a hard limit of 4096 the soft limit becomes 4096, and the warning speaks of 4096 -
        // 256 = 3840 processes.
        raised.rlim_max = lim.rlim_max;
        raised.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
        logLine(
            "warning: open-file limit is %llu; at most about %llu processes can be watched "
            "(raise the hard limit, e.g. LimitNOFILE= of wdd.service)",
            static_cast<unsigned long long>(raised.rlim_cur),
            static_cast<unsigned long long>(raised.rlim_cur > 256 ? raised.rlim_cur - 256 : 0));
    }
}

// Makes or checks the directory that daemon and clients share. An existing one is accepted only if
// root or the daemon's user owns it and if others cannot replace files in it; group and mode are
// then adjusted only when it is the daemon's own.
bool Daemon::prepareRendezvous() {
    const bool grouped = !options_.group.empty();
    // Clients create their own sockets here, so they need write permission. The sticky bit keeps
    // them from removing or renaming files of other users. With a group configured, everyone
    // outside it is shut out.
    const mode_t wanted = grouped ? 01770 : 01777;
    bool created = false;
    // Starts at 0700, so that nobody can enter before group and mode are set below.
    if (mkdir(WATCHDOG_DIR, 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        logLine("cannot create %s: %s", WATCHDOG_DIR, errnoText().c_str());
        return false;
    }
    rendezvousFd_.reset(open(WATCHDOG_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!rendezvousFd_ || fstat(rendezvousFd_.get(), &st) != 0) {
        // This second look at the path serves only the message: it tells a file of the wrong kind
        // from another failure to open.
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
    // Mode 0777 is refused and 01777 passes. This holds for the daemon's own directory too, which
    // is refused rather than repaired, since files may already have been swapped in it.
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX) && !created) {
        logLine(
            "refusing to start: %s (mode %04o) is writable by others without the sticky "
            "bit, so anyone could replace the daemon socket",
            WATCHDOG_DIR, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    if (st.st_uid != geteuid()) return true;  // root's directory: used as it is
    // The group is set before the mode: widening 0700 to 01770 first would open the directory to
    // the old group for a moment. The owner argument of -1 leaves the owner unchanged.
    if (grouped && st.st_gid != options_.gid &&
        fchown(rendezvousFd_.get(), -1, options_.gid) != 0) {
        logLine("cannot give %s to group %s: %s", WATCHDOG_DIR, options_.group.c_str(),
                errnoText().c_str());
        return false;
    }
    // Touches and logs the mode only when it differs, so a normal restart is silent here.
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

// A help against blocked senders, not a condition for running: each failure is a warning and
// start-up goes on. The value is changed only as root, and it is raised but not lowered.
void Daemon::raiseQueueLength() {
    if (options_.keepQlen || geteuid() != 0) return;
    UniqueFd fd(open(kQueueLengthPath, O_RDWR | O_CLOEXEC));
    char text[32] = {};
    if (!fd || read(fd.get(), text, sizeof text - 1) <= 0) {
        logLine("warning: cannot read %s: %s", kQueueLengthPath, errnoText().c_str());
        return;
    }
    const int current = std::atoi(text);
    if (current >= kWantedQueueLength) return;
    const std::string wanted = std::to_string(kWantedQueueLength) + "\n";
    // The read above moved the file offset, so the write names offset 0 itself.
    if (pwrite(fd.get(), wanted.data(), wanted.size(), 0) != static_cast<ssize_t>(wanted.size())) {
        logLine("warning: cannot raise net.unix.max_dgram_qlen from %d: %s", current,
                errnoText().c_str());
        return;
    }
    logLine(
        "raised net.unix.max_dgram_qlen from %d to %d, so that bursts of pings do not block "
        "clients (--keep-qlen leaves it alone)",
        current, kWantedQueueLength);
}

// Events are level-triggered, as EPOLLET is not set by the callers here: a source that was not
// read to its end is reported again. On failure errno tells why.
bool Daemon::addToEpoll(int fd, uint64_t tag, uint32_t value, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tagged(tag, value);
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Creates the epoll set, the deadline timer and the signal descriptor. It must run before any
// pidfd or socket is added.
bool Daemon::setUpLoop() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    // Blocked as well, so that a hang-up does not end the daemon; onSignal() reads it and does
    // nothing more.
    sigaddset(&mask, SIGHUP);
    // signalfd() reports only signals that are blocked. Left unblocked, SIGTERM would kill the
    // process before shutDown() could flush the state and remove the sockets.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_.reset(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!epoll_ || !timer_ || !signals_ || !addToEpoll(timer_.get(), kTagTimer, 0, EPOLLIN) ||
        !addToEpoll(signals_.get(), kTagSignal, 0, EPOLLIN)) {
        logLine("cannot set up the event loop: %s", errnoText().c_str());
        return false;
    }
    return true;
}

// Builds the form kept on disk. The start time comes from the process entry; together with the pid
// it tells the registered process from a later one with the same number. No time of the last ping
// is copied.
StoredClient Daemon::stored(uint32_t slot) const {
    const Client &c = registry_.client(slot);
    StoredClient s;
    s.pid = keyPid(c.key);
    s.tid = keyTid(c.key);
    s.uid = c.uid;
    s.startTime = registry_.process(c.process).info.startTime;
    s.marginMs = c.marginMs;
    s.level = c.level;
    std::memcpy(s.desc, c.desc, sizeof s.desc);
    return s;
}

// Returns null when the client is back in the registry, otherwise the reason for the log. Nothing
// stays open for a refused record.
const char *Daemon::restoreOne(const StoredClient &s, int64_t nowUs) {
    if (rizIsBadMargin(s.marginMs) || rizIsBadLevel(s.level) || s.pid <= 0) return "bad record";
    const ClientKey key = clientKey(s.pid, s.tid);
    // The limit applies to new keys only: a record for a client already restored replaces it and
    // adds nothing to the count.
    if (registry_.find(key) == kNone && registry_.size() >= options_.maxClients)
        return "more registrations than --max-clients";
    uint32_t process = registry_.findProcess(s.pid);
    if (process == kNone) {
        // First client of this process. The pidfd has to be opened before the start times can be
        // compared, so a mismatch must give it back through release(); otherwise the wrong process
        // would stay watched.
        ProcessInfo info;
        if (!probe_->open(s.pid, &info)) return "the process is gone";
        if (info.startTime != s.startTime) {
            // Same pid, another process: the registered one is gone.
            probe_->release(info);
            return "the process is gone (its pid is used by another)";
        }
        process = registry_.addProcess(info);
    } else if (registry_.process(process).info.startTime != s.startTime) {
        // Another client of this process was restored already. Its open pidfd is shared, and only
        // the start time is compared.
        return "the process is gone (its pid is used by another)";
    }
    ClientFields fields;
    fields.key = key;
    fields.uid = s.uid;
    fields.marginMs = s.marginMs;
    fields.level = static_cast<int8_t>(s.level);
    std::memcpy(fields.desc, s.desc, sizeof fields.desc);
    const uint32_t slot = registry_.find(key);
    // The time handed over is that of the restore, so the time the daemon was down is not counted
    // as silence of the client.
    if (slot != kNone)
        registry_.replace(slot, fields, nowUs);
    else
        registry_.add(fields, process, nowUs);
    return nullptr;
}

// Loads the file, restores what is still valid, and then writes the file anew from the registry.
// Records of processes that have gone thus disappear from disk as well. A failure to read or
// rewrite the file stops the start.
bool Daemon::restoreState() {
    std::vector<StoredClient> saved;
    std::string error;
    if (!state_.open(stateDirFd_.get(), kStateName, &saved, &error)) {
        logLine("cannot start: %s", error.c_str());
        return false;
    }
    // Acknowledgements are sent only after a flush, so a record cut off at the end belongs to a
    // request whose sender was not yet told of success.
    if (state_.ignoredAtLoad() > 0)
        logLine("state file: ignored %zu torn record%s at its end (never acknowledged)",
                state_.ignoredAtLoad(), state_.ignoredAtLoad() == 1 ? "" : "s");
    const int64_t nowUs = monotonicUs();
    for (const StoredClient &s : saved) {
        const char *whyNot = restoreOne(s, nowUs);
        if (whyNot != nullptr) {
            // Counted even in quiet mode, which hides only the log line.
            ++counters_.droppedAtRestart;
            if (!options_.quiet)
                logLine("not restored: pid=%d tid=%d desc=\"%s\": %s", s.pid,
                        static_cast<int32_t>(s.tid), printable(s.desc, sizeof s.desc).c_str(),
                        whyNot);
        }
    }
    std::vector<StoredClient> live;
    registry_.forEachClient([&](uint32_t slot, const Client &) { live.push_back(stored(slot)); });
    if (!state_.rewrite(live, &error)) {
        logLine("cannot start: %s", error.c_str());
        return false;
    }
    return true;
}

// Decides whether the daemon may bind its path. No file: free. Not a socket: refused and left
// alone. A socket that accepts connect(): in use. A socket that refuses the connection: stale, and
// removed, since bind() fails on a path that exists.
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
    // A failed socket() needs no test of its own: connect() on -1 then fails with EBADF, which
    // ends in the "cannot tell" branch below.
    UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, WATCHDOG_DAEMON_SOCKET);
    // Connecting a datagram socket sends nothing; it merely makes the kernel look for a socket
    // bound to that file.
    const int rc = connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc == 0) {
        logLine("refusing to start: %s is a live socket owned by %s; another daemon serves it%s",
                WATCHDOG_DAEMON_SOCKET, owner.c_str(), holdersText(st).c_str());
        return false;
    }
    // ECONNREFUSED alone shows that nobody is behind the file. An error such as EACCES proves
    // nothing, so the file is kept and the start refused.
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

// Binds with a closed mode, then sets the group and finally opens the mode. The socket joins the
// epoll set last.
bool Daemon::bindDaemonSocket() {
    socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    // SO_PASSCRED is set before the bind, so that even the first datagram arrives with its
    // sender's credentials.
    if (!socket_ || setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        logLine("cannot open the daemon socket: %s", errnoText().c_str());
        return false;
    }
    acks_.attach(socket_.get());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, WATCHDOG_DAEMON_SOCKET);
    // Nobody may use the socket before its mode is set.
    const mode_t oldMask = umask(0177);
    const int rc = bind(socket_.get(), reinterpret_cast<sockaddr *>(&addr),
                        offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
    // Restored before the result is checked, so that a failed bind does not leave the narrow mask
    // behind. Under 0177 the socket file starts with no more than mode 0600.
    umask(oldMask);
    if (rc != 0) {
        logLine("cannot bind %s: %s", WATCHDOG_DAEMON_SOCKET, errnoText().c_str());
        return false;
    }
    const bool grouped = !options_.group.empty();
    struct stat st {};
    if ((grouped && fchownat(rendezvousFd_.get(), kSocketName, static_cast<uid_t>(-1), options_.gid,
                             AT_SYMLINK_NOFOLLOW) != 0) ||
        fchmodat(rendezvousFd_.get(), kSocketName, grouped ? 0660 : 0666, 0) != 0 ||
        fstatat(rendezvousFd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        logLine("cannot set up %s: %s", WATCHDOG_DAEMON_SOCKET, errnoText().c_str());
        // Removed by name here because its device and inode are not recorded yet, and shutDown()
        // would not know the file as ours.
        unlinkat(rendezvousFd_.get(), kSocketName, 0);
        return false;
    }
    // Kept so that shutDown() can tell whether the path still names this socket.
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
    if (!addToEpoll(socket_.get(), kTagSocket, 0, EPOLLIN)) {
        logLine("cannot watch the daemon socket: %s", errnoText().c_str());
        return false;
    }
    return true;
}

bool Daemon::bindControlSocket() {
    const std::string path = stateDir_ + "/" + kControlName;
    sockaddr_un addr{};
    // bind() takes a path and no directory descriptor, so the full path must fit in sun_path with
    // its NUL: with 108 bytes there, 107 characters is the most.
    if (path.size() >= sizeof addr.sun_path) {
        logLine("state directory path too long for a socket: %s", path.c_str());
        return false;
    }
    // We hold the lock, so a control socket left here belongs to a daemon
    // that is gone.
    struct stat st {};
    if (fstatat(stateDirFd_.get(), kControlName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A file of another kind is not something a former daemon left as its control socket, so
        // it is reported and not deleted.
        if (!S_ISSOCK(st.st_mode)) {
            logLine("refusing to start: %s is %s, not a socket", path.c_str(),
                    fileKind(st.st_mode));
            return false;
        }
        // The result is not checked: if the file stays, the bind below fails with EADDRINUSE and
        // reports it.
        unlinkat(stateDirFd_.get(), kControlName, 0);
    }
    control_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Unlike the daemon socket, this one keeps its narrow mode. acceptControl() checks the peer's
    // uid in addition.
    const mode_t oldMask = umask(0177);
    // A failed socket() becomes rc -1, so that the mask is restored and the error reported on the
    // same path as for a failed bind.
    const int rc = control_ ? bind(control_.get(), reinterpret_cast<sockaddr *>(&addr),
                                   offsetof(sockaddr_un, sun_path) + path.size())
                            : -1;
    umask(oldMask);
    if (rc != 0 || listen(control_.get(), 16) != 0 ||
        fstatat(stateDirFd_.get(), kControlName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !addToEpoll(control_.get(), kTagControl, 0, EPOLLIN)) {
        logLine("cannot set up the control socket %s: %s", path.c_str(), errnoText().c_str());
        return false;
    }
    controlDev_ = st.st_dev;
    controlIno_ = st.st_ino;
    return true;
}

void Daemon::shutDown() {
    // Remove our sockets only while the paths still name them: a file put
    // there by somebody else after we started is not ours to delete.
    struct stat st {};
    // Also runs after a start that failed midway, hence the tests for open descriptors. Device and
    // inode are both compared, because inode numbers are unique only within one file system.
    if (socket_ && rendezvousFd_ &&
        fstatat(rendezvousFd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == socketDev_ && st.st_ino == socketIno_)
        unlinkat(rendezvousFd_.get(), kSocketName, 0);
    if (control_ && stateDirFd_ &&
        fstatat(stateDirFd_.get(), kControlName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == controlDev_ && st.st_ino == controlIno_)
        unlinkat(stateDirFd_.get(), kControlName, 0);
    // Saves what is still pending. The registry is not emptied, so the registrations stay on disk
    // for the next start.
    flushState();
    controls_.clear();
    // The registry holds pidfds as plain numbers that do not close themselves. Afterwards its
    // entries name closed descriptors, so nothing may watch or signal through them any more.
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        if (p.info.pidfd >= 0) close(p.info.pidfd);
    });
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

void Daemon::serve() {
    epoll_event events[64];
    // Restored clients already have deadlines, so the timer must be set before the first wait.
    armTimer();
    // One turn waits, handles the events, reads an unwatched socket, flushes and sets the timer.
    // The wait has no limit while the socket is in the epoll set. It is 1 ms if the socket ran dry
    // but could not be put back, and 0 while datagrams are still waiting.
    while (!stopping_) {
        // Backed up: look at the other sources and go on reading at once
        // (or soon, should the socket have run dry without being watched).
        const int n = epoll_wait(epoll_.get(), events, 64,
                                 socketWatched_ ? -1
                                 : socketDry_   ? 1
                                                : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            logLine("epoll_wait failed: %s", errnoText().c_str());
            return;
        }
        for (int i = 0; i < n && !stopping_; ++i) {
            const uint64_t tag = events[i].data.u64 >> 32;
            const uint32_t value = static_cast<uint32_t>(events[i].data.u64);
            switch (tag) {
            case kTagSocket:
                drainSocket();
                break;
            case kTagTimer: {
                uint64_t expirations;
                // The read clears the expiry, which would otherwise be reported on every turn. A
                // failed read changes nothing, as the work below is done regardless.
                if (read(timer_.get(), &expirations, sizeof expirations) < 0) {
                }
                // The timer fires once per setting. Marking it as unset makes armTimer() program
                // it again.
                armedUs_ = kNever;
                // A deadline is judged only after the pings sent before it
                // are read: reading the socket judges them.
                drainSocket();
                closeExpiredControls(monotonicUs());
                break;
            }
            case kTagSignal:
                onSignal();
                break;
            case kTagControl:
                acceptControl();
                break;
            // An earlier event of the same round may have removed this connection or process, so
            // both handlers look the number up again and ignore it when it is not found.
            case kTagConn:
                onControl(static_cast<int>(value), events[i].events);
                break;
            case kTagProcess:
                onProcessEvent(static_cast<int32_t>(value));
                break;
            default:
                break;
            }
        }
        // Outside the epoll set the socket causes no event, so it has to be read on each turn.
        if (!socketWatched_ && !stopping_) drainSocket();
        // Catches records noted outside drainSocket(), such as the removals made when a process
        // exits, before the loop sleeps again.
        flushState();
        armTimer();
    }
}

// Adds the socket to the epoll set or takes it out. socketWatched_ changes only after the kernel
// call has succeeded, so it keeps matching the real set, and serve() can choose its waiting time
// by it.
void Daemon::watchSocket(bool watch) {
    if (watch == socketWatched_) return;
    if (watch) {
        // Level-triggered: a datagram that came after the last read is
        // reported at once, so none waits unnoticed.
        if (!addToEpoll(socket_.get(), kTagSocket, 0, EPOLLIN)) {
            uint64_t suppressed = 0;
            if (watchLog_.allow(monotonicUs() / 1000, &suppressed))
                logLine("cannot watch the daemon socket: %s; reading it without waiting",
                        errnoText().c_str());
            // Stay unwatched: the loop reads it at least every millisecond.
            return;
        }
    } else if (epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket_.get(), nullptr) != 0) {
        return;
    }
    socketWatched_ = watch;
}

// One turn on the daemon socket. It ends when the queue is empty and the socket is watched again,
// after kBatchesPerWake rounds, or when the time budget is spent; each of these ways out judges
// deadlines first.
void Daemon::drainSocket() {
    Batch &b = batch();
    RequestContext ctx{registry_, *probe_, *events_, counters_, options_.maxClients, 0};
    const int64_t startUs = monotonicUs();
    for (int round = 0; round < kBatchesPerWake; ++round) {
        b.reset();
        // Taken before the read on purpose. Suppose a deadline at 1000, a read at 990 that finds
        // nothing, and a ping that arrives at 995. Judged at 1005, the client would be a false
        // miss; judged at 990 it is not, and the next read finds its ping.
        const int64_t beforeReadUs = monotonicUs();
        const int n =
            recvmmsg(socket_.get(), b.msgs, kBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logLine("cannot read the daemon socket: %s", errnoText().c_str());
            socketDry_ = true;
            watchSocket(true);
            expireDeadlines(beforeReadUs);
            return;
        }
        socketDry_ = false;
        // A full batch suggests that more is waiting, so the socket leaves the epoll set until a
        // read finds it empty.
        if (static_cast<unsigned>(n) == kBatch) watchSocket(false);
        // One time stamp serves the whole batch, so its datagrams all count as handled at the same
        // moment.
        ctx.nowUs = monotonicUs();
        for (int i = 0; i < n; ++i) {
            const mmsghdr &m = b.msgs[i];
            Sender sender;
            // Control data first: descriptors are closed whatever else
            // becomes of the datagram.
            for (cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(const_cast<msghdr *>(&m.msg_hdr), c)) {
                if (c->cmsg_level != SOL_SOCKET) continue;
                if (c->cmsg_type == SCM_RIGHTS) {
                    // cmsg_len counts the header but not the padding after the data. With a
                    // 16-byte header, a length of 24 means (24 - 16) / 4 = 2 descriptors.
                    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t k = 0; k < count; ++k) {
                        int fd;
                        // Copied byte by byte, as CMSG_DATA() need not be aligned for the type
                        // stored there.
                        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                        close(fd);
                    }
                    sender.carriedDescriptors = true;
                } else if (c->cmsg_type == SCM_CREDENTIALS &&
                           c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    sender.hasCredentials = true;
                    sender.pid = cred.pid;
                    sender.uid = cred.uid;
                    sender.gid = cred.gid;
                }
            }
            // Set when the data exceeded kDataRoom or the control data exceeded kControlRoom.
            sender.truncated = (m.msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
            const sockaddr_un &from = b.names[i];
            const size_t pathOffset = offsetof(sockaddr_un, sun_path);
            // An unbound sender has no path, and an abstract name starts with a NUL; for both the
            // path stays empty. strnlen() keeps within the length the kernel returned, since the
            // path need not end with a NUL.
            if (m.msg_hdr.msg_namelen > pathOffset && from.sun_path[0] != '\0') {
                sender.path = from.sun_path;
                sender.pathLen = strnlen(from.sun_path, m.msg_hdr.msg_namelen - pathOffset);
            }
            const Outcome out = handleRequest(ctx, b.data[i], m.msg_len, sender);
            if (options_.verbose && out.kind == Outcome::Kind::Accepted)
                logLine("accepted datagram of type %d from %s", b.data[i][6],
                        printable(sender.path, sender.pathLen).c_str());
            // Only queued here. It leaves in sendAcks(), after the flush that puts the
            // registration on disk.
            if (out.kind == Outcome::Kind::Answer)
                acks_.add(from, m.msg_hdr.msg_namelen, out, sender);
        }
        // Every registration of this batch is on disk before any of its
        // acknowledgements leaves.
        flushState();
        sendAcks();
        if (static_cast<unsigned>(n) < kBatch) {
            // The queue ran empty: every datagram sent before this read has
            // been read, so the deadlines up to it can be judged. A watched
            // socket says when more comes; an unwatched one is read until
            // it runs dry.
            expireDeadlines(beforeReadUs);
            // An unwatched socket gets another round, which normally finds the queue empty and
            // puts it back into the epoll set.
            if (socketWatched_) return;
        }
        if (ctx.nowUs - startUs > kDrainBudgetUs) break;
    }
    // More is waiting (a flood fills the queue as fast as it is read), but
    // deadlines cannot wait for ever: judged now, with what was read.
    expireDeadlines(monotonicUs());
}

// Appends the pending records, then rewrites the whole file when the state file asks for it.
// Failures are counted and logged, but the daemon goes on watching from memory.
void Daemon::flushState() {
    std::string error;
    if (state_.pending() && !state_.flush(&error)) {
        ++counters_.stateWriteFailures;
        logLine("error: %s; registrations are kept in memory only until the next rewrite",
                error.c_str());
    }
    // The new contents come from the registry and not from the old file, so a successful rewrite
    // also restores records that an earlier failed flush did not save.
    if (state_.wantsRewrite(registry_.size())) {
        std::vector<StoredClient> live;
        live.reserve(registry_.size());
        registry_.forEachClient(
            [&](uint32_t slot, const Client &) { live.push_back(stored(slot)); });
        if (!state_.rewrite(live, &error)) {
            ++counters_.stateWriteFailures;
            logLine("error: %s", error.c_str());
        }
    }
}

// Must follow flushState(). Acknowledgements that did not go out are collected in undelivered_,
// and their registrations are taken back; the list is reused, hence the clear.
void Daemon::sendAcks() {
    if (acks_.empty()) return;
    undelivered_.clear();
    acks_.send(monotonicUs(), &undelivered_);
    if (!undelivered_.empty()) undoUndelivered();
}

// A registration whose acknowledgement did not go out is not kept: its
// client heard nothing (its library reports a failure after its wait and
// leaves the handle unattached), so watching it could only bring a false
// miss and its action. A replaced registration is removed as well rather
// than put back: the client asked to replace it, and its library has
// already bound a new socket in the old one's place. (An unregistration
// whose acknowledgement is lost stays done: the library releases its
// socket whatever the answer.)
void Daemon::undoUndelivered() {
    for (const Undelivered &u : undelivered_) {
        // Looked up by key, as the client may be gone already, for instance when the same key is
        // listed twice.
        const uint32_t slot = registry_.find(u.key);
        if (slot == kNone) continue;
        const Client &c = registry_.client(slot);
        // Counted before the log limiter is asked, so the figure is complete even when lines are
        // suppressed.
        ++counters_.registrationsUndone;
        uint64_t suppressed = 0;
        if (undoLog_.allow(monotonicUs() / 1000, &suppressed))
            logLine("registration undone: pid=%d tid=%d desc=\"%s\": its acknowledgement %s%s%s",
                    keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                    printable(c.desc, sizeof c.desc).c_str(),
                    u.error != 0 ? "could not be sent: " : "was not sent: ",
                    u.error != 0 ? std::strerror(u.error) : verdictText(u.verdict),
                    suppressed ? (" (" + std::to_string(suppressed) + " more not logged)").c_str()
                               : "");
        // The log line and this record read the client through a reference into the registry, so
        // both have to come before dropClient().
        state_.recordRemove(keyPid(c.key), keyTid(c.key));
        dropClient(registry_, *probe_, slot);
    }
    // On disk before anything else happens, as the registration was.
    flushState();
}

// Sets the timer to the earliest of the next registry check and the time-outs of the control
// connections. The kernel is called only if the timer would otherwise fire too late or is not set.
void Daemon::armTimer() {
    int64_t want = registry_.nextCheckUs();
    if (want != kNever) ++want;  // a client is late once its deadline has passed
    for (const auto &entry : controls_)
        want = std::min(want, entry.second.deadlineUs);
    if (want == armedUs_) return;
    // A check that became later (a client pinged) needs no new arming: the
    // timer fires early, finds nothing due and arms again.
    if (want > armedUs_ && armedUs_ != kNever && want != kNever) return;
    // Left at zero, the value disarms the timer, which is right when nothing is due. A time of
    // 2,500,001 us becomes 2 s and 500,001,000 ns.
    itimerspec when{};
    if (want != kNever) {
        when.it_value.tv_sec = want / 1'000'000;
        when.it_value.tv_nsec = (want % 1'000'000) * 1000;
    }
    // The time is absolute: one that has already passed makes the timer fire at once, so no
    // deadline is lost between computing and setting it.
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
    armedUs_ = want;
}

// The comparison is strict: a check due at 1000 is not made at 1000 but from 1001 on, which is why
// armTimer() adds one. onMiss() may drop a whole process, so registry_.expire() has to cope with
// clients that vanish during its walk.
void Daemon::expireDeadlines(int64_t upToUs) {
    if (upToUs > registry_.nextCheckUs())
        registry_.expire(upToUs, [&](uint32_t slot) { onMiss(slot, upToUs); });
}

// Collects first and closes afterwards, because closeControl() erases from the very map being
// walked.
void Daemon::closeExpiredControls(int64_t nowUs) {
    std::vector<int> expired;
    for (const auto &entry : controls_)
        if (entry.second.deadlineUs <= nowUs) expired.push_back(entry.first);
    for (int fd : expired)
        closeControl(fd);
}

// Reads until the descriptor is empty, since several signals can be waiting at one wake-up.
void Daemon::onSignal() {
    signalfd_siginfo info;
    while (read(signals_.get(), &info, sizeof info) == sizeof info) {
        switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
            logLine("stopping on %s", info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
            // Only a flag: serve() skips the remaining events, flushes once more and returns, and
            // run() then cleans up.
            stopping_ = true;
            break;
        case SIGCHLD:
            // Several children that end close together can leave a single SIGCHLD, so one signal
            // must not be taken for one child. The return value is added to the failure count.
            counters_.actionFailures += static_cast<uint64_t>(runner_.reap());
            break;
        default:
            break;
        }
    }
}

// The pid in the event may by now belong to a newly registered process, so the pidfd held at
// present is asked whether its process has really ended.
void Daemon::onProcessEvent(int32_t pid) {
    const uint32_t process = registry_.findProcess(pid);
    if (process == kNone || !hasExited(registry_.process(process).info.pidfd)) return;
    dropProcess(process, "exited");
}

// Removes every client of one process. All records and the log text are made in a first pass,
// because dropClient() in the second pass invalidates the entries they are read from.
void Daemon::dropProcess(uint32_t process, const char *why) {
    const int32_t pid = registry_.process(process).info.pid;
    const std::vector<uint32_t> slots = registry_.clientsOf(process);
    std::string tids;
    for (size_t i = 0; i < slots.size(); ++i) {
        const Client &c = registry_.client(slots[i]);
        // Names the first eight clients only: with ten, the line shows eight and then ", ...",
        // while the count still says ten.
        if (i < 8) {
            tids += (i ? ", " : "") + std::to_string(static_cast<int32_t>(keyTid(c.key))) + " \"" +
                    printable(c.desc, sizeof c.desc) + "\"";
        } else if (i == 8) {
            tids += ", ...";
        }
        state_.recordRemove(keyPid(c.key), keyTid(c.key));
    }
    logLine("dropped: pid=%d %s with %zu registration%s (tid %s)", pid, why, slots.size(),
            slots.size() == 1 ? "" : "s", tids.c_str());
    counters_.droppedExited += slots.size();
    for (uint32_t slot : slots)
        dropClient(registry_, *probe_, slot);
}

// ---------------------------------------------------------------------------
// Misses, abort-all and actions
// ---------------------------------------------------------------------------

EventFacts Daemon::factsOf(uint32_t slot, const char *event) const {
    // Copies everything into the result, so the facts stay valid if the client is dropped. The
    // description passes through printable(), as the client chose its bytes. lateMs is left for
    // the caller to fill.
    const Client &c = registry_.client(slot);
    EventFacts f;
    f.event = event;
    f.pid = keyPid(c.key);
    f.tid = keyTid(c.key);
    f.desc = printable(c.desc, sizeof c.desc);
    f.level = c.level;
    f.marginMs = c.marginMs;
    return f;
}

// Called by expireDeadlines() for a client whose deadline has passed. It logs the miss and runs
// the action for the client's level, but leaves the client registered.
void Daemon::onMiss(uint32_t slot, int64_t nowUs) {
    const Client &c = registry_.client(slot);
    const Process &p = registry_.process(c.process);
    // An exit and a deadline can come due together: the exit wins, and a
    // client that is gone never counts as a miss.
    if (hasExited(p.info.pidfd)) {
        // This invalidates both references above, so the function must return without touching
        // them again.
        dropProcess(c.process, "exited");
        return;
    }
    ++counters_.misses;
    // A level outside 0 to 2 uses the first entry instead of reading past the array: level 5 takes
    // onMiss[0].
    const Action &action = options_.onMiss[c.level >= 0 && c.level <= 2 ? c.level : 0];
    EventFacts facts = factsOf(slot, "miss");
    // A deadline at 1,000,000 us judged at 1,250,999 us gives 250 ms; the fraction is cut off.
    facts.lateMs = (nowUs - c.deadlineUs) / 1000;
    logLine("miss: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms late=%lldms action=%s", facts.pid,
            static_cast<int32_t>(facts.tid), facts.desc.c_str(), facts.level, facts.marginMs,
            static_cast<long long>(facts.lateMs), action.text.c_str());
    runAction(action, facts, p.info.pidfd);
}

void Daemon::onAbortAll(uint32_t slot) {
    const Client &c = registry_.client(slot);
    const uint32_t uid = c.uid;
    const Action &action = options_.onAbortAll;
    EventFacts facts = factsOf(slot, "abort-all");
    logLine("abort-all: requested by pid=%d tid=%d desc=\"%s\" uid=%u action=%s", facts.pid,
            static_cast<int32_t>(facts.tid), facts.desc.c_str(), uid, action.text.c_str());
    // Actions of other kinds run once for the whole request, not once per process. They need no
    // pidfd, hence the -1.
    if (action.kind != Action::Kind::Signal) {
        runAction(action, facts, -1);
        return;
    }
    // Only processes that the requester could signal itself: its own uid's,
    // or all of them for root. Owners are read afresh, as they may change.
    size_t signalled = 0, skipped = 0, failed = 0, gone = 0;
    registry_.forEachProcess([&](uint32_t, const Process &p) {
        uint32_t realUid = 0, effectiveUid = 0;
        // For root the owners are not read at all, so each registered process is signalled whoever
        // owns it.
        if (uid != 0 && !readUids(p.info.pid, &realUid, &effectiveUid)) {
            ++gone;  // its exit is on the way through its pidfd
            return;
        }
        // A match of either uid is enough: for a requester with uid 1000, a process with real uid
        // 1000 and effective uid 0 is signalled too.
        if (uid != 0 && realUid != uid && effectiveUid != uid) {
            ++skipped;
            return;
        }
        // Sent through the pidfd, so the signal cannot hit another process that was given the same
        // pid in the meantime.
        if (sendSignal(p.info.pidfd, action.signal) == 0)
            ++signalled;
        else
            ++failed;
    });
    // The request counts as one action and at most one failure, however many processes it reached;
    // the log line has the exact numbers.
    ++counters_.actionsRun;
    if (failed) ++counters_.actionFailures;
    std::string extra;
    if (gone) extra += ", " + std::to_string(gone) + " already gone";
    if (failed) extra += ", " + std::to_string(failed) + " failed";
    logLine("abort-all: signal %d sent to %zu process%s, %zu of other users left alone%s",
            action.signal, signalled, signalled == 1 ? "" : "es", skipped, extra.c_str());
}

// Carries out one configured action. Callers have logged the event already, so a report needs
// nothing more and is not counted as an action run.
void Daemon::runAction(const Action &action, const EventFacts &facts, int pidfd) {
    std::string error;
    switch (action.kind) {
    case Action::Kind::Report:
        return;
    case Action::Kind::Signal:
        ++counters_.actionsRun;
        // Without a pidfd there is no fallback to kill() by pid, which could hit a stranger; the
        // action counts as failed.
        if (pidfd < 0 || sendSignal(pidfd, action.signal) != 0) {
            ++counters_.actionFailures;
            logLine("action: cannot send signal %d to pid %d: %s", action.signal, facts.pid,
                    pidfd < 0 ? "not watched" : errnoText().c_str());
        }
        return;
    case Action::Kind::NodeDown:
        ++counters_.actionsRun;
        if (!setNodeDown(true, &error)) {
            ++counters_.actionFailures;
            logLine("action: %s", error.c_str());
        } else {
            logLine("node declared down: %s/%s created", WATCHDOG_DIR, kNodeDownName);
        }
        return;
    case Action::Kind::Exec:
        ++counters_.actionsRun;
        // Only a program that could not be started is counted here. Failures found after a start
        // are added by onSignal() from what reap() returns.
        if (!runner_.run(action.path, facts)) {
            ++counters_.actionFailures;
            logLine("action: %s for %s of pid %d not run (too many running or it failed)",
                    action.path.c_str(), facts.event.c_str(), facts.pid);
        }
        return;
    }
}

void Daemon::logRejected(Reject reason, const Sender &sender, int type) {
    uint64_t suppressed = 0;
    // In verbose mode the limiter is not asked and each refusal is logged. Otherwise the next line
    // let through also tells how many were held back.
    if (!options_.verbose && !rejectLog_.allow(monotonicUs() / 1000, &suppressed)) return;
    std::string from =
        sender.pathLen ? printable(sender.path, sender.pathLen) : "an unbound socket";
    std::string creds = sender.hasCredentials ? " (pid " + std::to_string(sender.pid) + ", uid " +
                                                    std::to_string(sender.uid) + ")"
                                              : "";
    logLine("refused: datagram of type %d from %s%s: %s%s", type, from.c_str(), creds.c_str(),
            rejectName(reason),
            suppressed ? (" (" + std::to_string(suppressed) + " more not logged)").c_str() : "");
}

// ---------------------------------------------------------------------------
// The control socket
// ---------------------------------------------------------------------------

void Daemon::acceptControl() {
    // Takes all waiting connections in one event and stops when accept4() fails, normally because
    // none is left.
    for (;;) {
        UniqueFd fd(accept4(control_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) return;
        if (controls_.size() >= kMaxControlConns) continue;  // closed: try again later
        ucred peer{};
        socklen_t len = sizeof peer;
        const bool known =
            getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer;
        ControlConn conn;
        conn.deadlineUs = monotonicUs() + kControlTimeoutUs;
        // The number is kept because the descriptor moves into the connection below; it serves as
        // map key and as the value in the epoll event.
        const int raw = fd.get();
        // A refused peer still has its request read before the answer, so
        // that closing never resets the connection under an unread request.
        conn.denied = !known || (peer.uid != 0 && peer.uid != geteuid());
        conn.fd = std::move(fd);
        controls_.emplace(raw, std::move(conn));
        if (!addToEpoll(raw, kTagConn, static_cast<uint32_t>(raw), EPOLLIN)) closeControl(raw);
    }
}

// Erasing the entry destroys the connection, which closes the descriptor, so the epoll removal has
// to come first. References to that connection are dead afterwards. A descriptor that is not in
// the map is ignored.
void Daemon::closeControl(int fd) {
    auto it = controls_.find(fd);
    if (it == controls_.end()) return;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    controls_.erase(it);
}

// A connection has two phases: it collects bytes up to the first newline, then sends one reply and
// closes. Input and progress are kept in the connection, so either phase may take several events.
void Daemon::onControl(int fd, uint32_t events) {
    auto it = controls_.find(fd);
    if (it == controls_.end()) return;
    ControlConn &conn = it->second;
    if (!conn.replying) {
        char buf[kMaxControlRequest];
        const ssize_t n = read(fd, buf, sizeof buf);
        // End of file before a complete line closes without an answer. EAGAIN and EINTR are no
        // failure: the connection just waits for its next event.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return closeControl(fd);
        if (n > 0) conn.in.append(buf, static_cast<size_t>(n));
        const size_t nl = conn.in.find('\n');
        if (nl == std::string::npos) {
            // Checked only while no newline has come: 256 bytes without one are still accepted,
            // and the next byte brings the error.
            if (conn.in.size() > kMaxControlRequest) {
                conn.out = "ERR request too long\n";
            } else {
                return;
            }
        } else if (conn.denied) {
            conn.out = "ERR permission denied: only root and " + userName(geteuid()) +
                       " may use this socket\n";
        } else {
            // Only the first line counts and loses its newline, so "status\n" arrives as "status";
            // anything after it is ignored.
            conn.out = controlReply(conn.in.substr(0, nl));
        }
        conn.replying = true;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = tagged(kTagConn, static_cast<uint32_t>(fd));
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
        // Lets the reply be tried in this same call, without waiting for another turn of the loop.
        events |= EPOLLOUT;
    }
    // Errors and hang-ups go on to send() as well, which then fails and leads to the close below.
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    while (conn.sent < conn.out.size()) {
        const ssize_t n = send(fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            conn.sent += static_cast<size_t>(n);
            continue;
        }
        // The peer's buffer is full or the call was interrupted. conn.sent remembers the position,
        // and the level-triggered EPOLLOUT event resumes from there.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        break;
    }
    closeControl(fd);
}

// Commands must match exactly. The first line of a reply starts with OK or ERR, and the text
// follows; an unknown command is echoed through printable(), as its bytes come from the peer.
std::string Daemon::controlReply(const std::string &command) {
    const int64_t nowUs = monotonicUs();
    DaemonFacts facts;
    facts.pid = getpid();
    facts.uptimeMs = (nowUs - startedUs_) / 1000;
    facts.maxClients = options_.maxClients;
    facts.nodeDown = nodeIsDown();
    facts.deafReceivers = acks_.deafReceivers();
    std::string error;
    if (command == "status") return "OK\n" + statusTable(registry_, counters_, facts, nowUs);
    if (command == "status json") return "OK\n" + statusJson(registry_, counters_, facts, nowUs);
    if (command == "nodedown status")
        return std::string("OK\nnode-down marker ") + (facts.nodeDown ? "present" : "absent") +
               ": the node is " + (facts.nodeDown ? "down" : "up") + "\n";
    if (command == "nodedown on" || command == "nodedown off") {
        const bool on = command == "nodedown on";
        if (!setNodeDown(on, &error)) return "ERR " + error + "\n";
        logLine("node declared %s by wddctl", on ? "down" : "up");
        return std::string("OK\nnode-down marker ") + (on ? "created" : "removed") +
               ": the node is " + (on ? "down" : "up") + "\n";
    }
    return "ERR unknown command '" + printable(command.c_str(), command.size()) + "'\n";
}

// The marker is an empty file whose mere presence means "down". Both directions can be repeated:
// removing a missing marker succeeds, and creating one that exists simply opens it.
bool Daemon::setNodeDown(bool on, std::string *error) {
    const std::string path = std::string(WATCHDOG_DIR) + "/" + kNodeDownName;
    if (!on) {
        if (unlinkat(rendezvousFd_.get(), kNodeDownName, 0) == 0 || errno == ENOENT) return true;
        *error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link put under this name. O_NONBLOCK keeps a named pipe there
    // from blocking the loop: opening it without a reader fails at once.
    UniqueFd fd(openat(rendezvousFd_.get(), kNodeDownName,
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        *error = "cannot create " + path + ": " + errnoText();
        return false;
    }
    struct stat st {};
    // Readable by every client, whatever our umask was.
    if (fstat(fd.get(), &st) == 0 && st.st_uid == geteuid()) fchmod(fd.get(), 0644);
    return true;
}

bool Daemon::nodeIsDown() const {
    struct stat st {};
    // Any file of that name counts, even a symbolic link that leads nowhere. If the look-up fails,
    // for whatever reason, the node counts as up.
    return fstatat(rendezvousFd_.get(), kNodeDownName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace riz::wdd
