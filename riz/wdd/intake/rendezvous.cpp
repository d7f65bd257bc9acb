// The rendezvous directory /tmp/.watchdog and the daemon socket in it.
//
// Every check refuses rather than repairs what someone else may have
// prepared: a rendezvous directory owned by another user could hand the
// daemon's socket to that user.
#include "riz/wdd/intake/rendezvous.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "riz/common/unix_address.h"
#include "riz/daemon/client_path.h"
#include "riz/daemon/derurodaz.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/owned_path.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/intake/unix_diag.h"

namespace riz::wdd {

namespace {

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

}  // namespace

// /tmp/.watchdog is where clients find the daemon, in a directory anyone
// can write to. It is used only when root's or ours, since its owner could
// swap the daemon socket; sticky (01777, or 01770 for a --group), so that no
// client can remove another's socket or the daemon's.
bool Rendezvous::prepare() {
    const bool grouped = !options_.group.empty();
    const mode_t wanted = grouped ? 01770 : 01777;
    bool created = false;
    if (mkdir(WATCHDOG_DIR, 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        logLine("cannot create %s: %s", WATCHDOG_DIR, errnoText().c_str());
        return false;
    }
    fd_.reset(open(WATCHDOG_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd_ || fstat(fd_.get(), &st) != 0) {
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
    if (grouped && st.st_gid != options_.gid && fchown(fd_.get(), -1, options_.gid) != 0) {
        logLine("cannot give %s to group %s: %s", WATCHDOG_DIR, options_.group.c_str(),
                errnoText().c_str());
        return false;
    }
    if ((st.st_mode & 07777) != wanted) {
        if (fchmod(fd_.get(), wanted) != 0) {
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
size_t Rendezvous::openDaemonSocket(BoundSocketFile &daemonSocket) {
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
    daemonSocket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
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

// Its library removes a client's socket file as it unregisters, whatever
// the answer: an unregistration whose removal could not be written (a full
// disk, a daemon that was down) must not come back as a timed client that
// can never ping again, and whose miss would act on a healthy process. (An
// untimed one is never missed, and still tells when its process ends.)
bool Rendezvous::clientSocketLeft(int32_t pid, uint32_t tid) const {
    char path[kClientPathRoom];
    if (formatClientPath(pid, tid, path, sizeof path) == 0) return false;
    struct stat st {};
    return fstatat(fd_.get(), std::strrchr(path, '/') + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(st.st_mode);
}

size_t Rendezvous::removeLeftSockets(const std::vector<LeftSocket> &clients) {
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
        if (fstatat(fd_.get(), candidate.name.c_str(), &candidate.st, AT_SYMLINK_NOFOLLOW) == 0 &&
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
        removed += !c.bound && unlinkat(fd_.get(), c.name.c_str(), 0) == 0;
    return removed;
}

// The name is looked up in the rendezvous directory the daemon opened at
// start, one fstatat and no path walk. Only a name directly in it can be
// answered: that directory is sticky, so a file there is renamed or
// removed by its owner alone, and the name still means this file when the
// answer goes out; a path elsewhere could be switched in between.
bool Rendezvous::senderOwnsSocket(const Sender &sender) const {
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
    if (fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    if (st.st_uid == sender.uid) return true;
    uint32_t fsUid = 0;
    return readFileSystemUid(sender.pid, &fsUid) && fsUid == st.st_uid;
}

// A socket left at the daemon path by a daemon that died is removed, a
// live one (connect succeeds) stops us. Only ECONNREFUSED proves a socket
// dead: any other failure (no permission, say) leaves the path alone.
bool Rendezvous::clearSocketPath() {
    struct stat st {};
    if (fstatat(fd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    if (unlinkat(fd_.get(), kSocketName, 0) != 0) {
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
bool Rendezvous::removeForeignSocket(const struct stat &st) {
    const std::string owner = userName(st.st_uid);
    const std::string holders = holdersText(st);
    if (unlinkat(fd_.get(), kSocketName, 0) != 0) {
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

bool Rendezvous::bindDaemonSocket(Intake &intake, EventLoop &loop) {
    BoundSocketFile &socket_ = intake.socket();
    const size_t queueLength = openDaemonSocket(socket_);
    intake.opened(queueLength, options_.readCadenceAbove);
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
    if ((grouped && fchownat(fd_.get(), kSocketName, static_cast<uid_t>(-1), options_.gid,
                             AT_SYMLINK_NOFOLLOW) != 0) ||
        fchmodat(fd_.get(), kSocketName, grouped ? 0660 : 0666, 0) != 0 ||
        !socket_.recordFile(fd_.get(), kSocketName)) {
        logLine("cannot set up %s: %s", WATCHDOG_DAEMON_SOCKET, errnoText().c_str());
        unlinkat(fd_.get(), kSocketName, 0);
        return false;
    }
    if (!loop.watch(socket_.get(), EPOLLIN, [&intake](uint32_t) { intake.drain(); })) {
        logLine("cannot watch the daemon socket: %s", errnoText().c_str());
        return false;
    }
    return true;
}

}  // namespace riz::wdd
