#include "riz/wdd/control/control_socket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "riz/common/clock.h"
#include "riz/common/unix_address.h"
#include "riz/wdd/core/owned_path.h"

namespace riz::wdd {

namespace {

constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxRequest = 256;
constexpr int64_t kTimeoutUs = 5'000'000;
constexpr int64_t kPauseUs = 1'000'000;

constexpr Figure kPauses = {
    "control_pauses", nullptr, "",        "counter",
    nullptr,          nullptr, "control", "paused # time{s} (out of descriptors)"};

// Failures of accept that leave the connection queued: the listening socket
// stays readable, so trying again at once could only fail again.
bool leavesConnectionQueued(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ControlSocket::ControlSocket(const std::string &stateDir, const UniqueFd &stateDirFd, Owner owner)
    : stateDir_(stateDir), stateDirFd_(stateDirFd), owner_(std::move(owner)) {}

bool ControlSocket::start(EventLoop &loop) {
    loop_ = &loop;
    return bindPath();
}

void ControlSocket::stop() {
    if (stateDirFd_) listening_.unlinkIfOurs(stateDirFd_.get(), kControlName);
    if (loop_ != nullptr)
        for (auto &entry : connections_) {
            loop_->unwatch(entry.first);
            loop_->cancel(entry.second.deadline);
        }
    connections_.clear();
    byId_.clear();
}

void ControlSocket::figures(std::vector<FigureValue> *out) const {
    out->push_back({&kPauses, pauses_});
}

bool ControlSocket::bindPath() {
    const std::string path = stateDir_ + "/" + kControlName;
    if (!unixAddress(path.data(), path.size())) {
        logLine("state directory path too long for a socket: %s", path.c_str());
        return false;
    }
    std::string why;
    const int error = bindFile(listening_, &why);
    if (error == EROFS) return bindAbstract(path);
    if (error == 0 && watchListening()) return true;
    logLine("%s", error == 0
                      ? ("cannot watch the control socket " + path + ": " + errnoText()).c_str()
                      : why.c_str());
    return false;
}

// Binds `sock` at <state-dir>/control and listens on it: 0, or the errno
// of the step that failed (EROFS: a read-only file system), with *why.
int ControlSocket::bindFile(BoundSocketFile &sock, std::string *why) {
    const std::string path = stateDir_ + "/" + kControlName;
    const UnixAddress addr = unixAddress(path.data(), path.size());
    // We hold the lock, so a control socket left here belongs to a daemon
    // that is gone.
    struct stat st {};
    if (fstatat(stateDirFd_.get(), kControlName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = "refusing to start: " + path + " is " + fileKind(st.st_mode) + ", not a socket";
            return EEXIST;
        }
        if (unlinkat(stateDirFd_.get(), kControlName, 0) != 0 && errno == EROFS) return EROFS;
    }
    sock.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const mode_t oldMask = umask(0177);
    const int rc = sock ? bind(sock.get(), addr.get(), addr.len) : -1;
    const int bindError = errno;
    umask(oldMask);
    if (rc != 0 && bindError == EROFS) return EROFS;
    if (rc != 0 || listen(sock.get(), 16) != 0 ||
        !sock.recordFile(stateDirFd_.get(), kControlName)) {
        const int error = rc != 0 ? bindError : errno;
        *why = withErrno("cannot set up the control socket " + path, error);
        return error != 0 ? error : EIO;
    }
    return 0;
}

// A read-only state directory takes no socket file; the control socket is
// then the abstract one (see control_protocol.h), so that wddctl can still
// tell what is wrong. Its peers are checked as any. Should even that fail
// (somebody holds the name), the daemon serves without it: watching
// matters more than wddctl.
bool ControlSocket::bindAbstract(const std::string &path) {
    abstract_ = true;
    listening_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const std::string name = abstractControlName(stateDir_);
    const UnixAddress addr = abstractUnixAddress(name.data(), name.size());
    if (!addr || bind(listening_.get(), addr.get(), addr.len) != 0 ||
        listen(listening_.get(), 16) != 0 || !watchListening()) {
        logLine(
            "WARNING: no control socket: %s is on a read-only file system and @%s cannot be "
            "bound (%s); wddctl cannot reach this daemon",
            path.c_str(), name.c_str(), errnoText().c_str());
        listening_.reset();
        return true;
    }
    logLine(
        "WARNING: %s is on a read-only file system: the control socket is @%s until the state "
        "directory can be written",
        path.c_str(), name.c_str());
    return true;
}

// Connections made on the stand-in are served to their end.
void ControlSocket::backAtPath() {
    if (!abstract_) return;
    std::string error;
    BoundSocketFile fresh;
    if (bindFile(fresh, &error) != 0) {
        logLine("warning: %s; the control socket stays @%s", error.c_str(),
                abstractControlName(stateDir_).c_str());
        return;
    }
    if (listening_) loop_->unwatch(listening_.get());
    listening_ = std::move(fresh);
    abstract_ = false;
    if (!watchListening()) {
        logLine("cannot watch the control socket: %s", errnoText().c_str());
        return;
    }
    logLine("the control socket is back at %s/%s", stateDir_.c_str(), kControlName);
}

bool ControlSocket::watchListening() {
    return loop_->watch(listening_.get(), EPOLLIN, [this](uint32_t) { accept(); });
}

void ControlSocket::accept() {
    for (;;) {
        UniqueFd fd(accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (leavesConnectionQueued(errno)) pause(errno);
            return;
        }
        if (connections_.size() >= kMaxConnections) continue;  // closed: try again later
        ucred peer{};
        socklen_t len = sizeof peer;
        const bool known =
            getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer;
        Connection conn;
        const int raw = fd.get();
        // A refused peer still has its request read before the answer, so
        // that closing never resets the connection under an unread request.
        conn.denied = !known || (peer.uid != 0 && peer.uid != geteuid());
        conn.peer = peer.uid;
        conn.fd = std::move(fd);
        conn.id = ++lastId_;
        byId_[conn.id] = raw;
        closeAt(connections_.emplace(raw, std::move(conn)).first->second,
                monotonicUs() + kTimeoutUs);
        if (!loop_->watch(raw, EPOLLIN, [this, raw](uint32_t events) { onReady(raw, events); }))
            close(raw);
    }
}

// The epoll set is level-triggered: a listening socket whose connection
// cannot be taken stays readable and would wake the loop at once, for ever.
// So it is left out of the set for a second (the loop's timer brings it
// back), while the descriptors that were short may be freed.
void ControlSocket::pause(int error) {
    if (!loop_->modify(listening_.get(), 0)) {
        logLine("cannot stop watching the control socket: %s", errnoText().c_str());
        return;
    }
    const int64_t nowUs = monotonicUs();
    loop_->cancel(resume_);
    resume_ = loop_->at(nowUs + kPauseUs, [this](int64_t) { resume(); });
    ++pauses_;
    uint64_t suppressed = 0;
    if (pauseLog_.allow(nowUs / 1000, &suppressed))
        logLine(
            "cannot accept wddctl connections: %s; trying again each second (raise the "
            "open-file limit)%s",
            errnoText(error).c_str(), suppressedText(suppressed, "pauses").c_str());
}

void ControlSocket::resume() {
    resume_ = TimerQueue::kNoTimer;
    if (!loop_->modify(listening_.get(), EPOLLIN))
        logLine("cannot watch the control socket again: %s", errnoText().c_str());
}

void ControlSocket::close(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    loop_->unwatch(fd);
    loop_->cancel(it->second.deadline);
    byId_.erase(it->second.id);
    connections_.erase(it);
}

void ControlSocket::onReady(int fd, uint32_t events) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection &conn = it->second;
    if (conn.keptOpen && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        // A kept connection says nothing more: anything readable is its goodbye.
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (events & EPOLLERR))
            return close(fd);
    }
    if (!conn.replying) {
        char buf[kMaxRequest];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close(fd);
        if (n > 0) conn.in.append(buf, static_cast<size_t>(n));
        const size_t nl = conn.in.find('\n');
        if (nl == std::string::npos) {
            if (conn.in.size() > kMaxRequest) {
                conn.out = "ERR request too long\n";
            } else {
                return;
            }
        } else if (conn.denied) {
            conn.out = "ERR permission denied: only root and " + userName(geteuid()) +
                       " may use this socket\n";
        } else {
            reply(conn, conn.in.substr(0, nl));
        }
        conn.replying = true;
    }
    if (conn.then) {
        // The module goes on once its answer is out; what it sends then
        // may close the connection.
        const std::function<void()> then = std::move(conn.then);
        conn.then = nullptr;
        flush(fd, conn);
        return then();
    }
    flush(fd, conn);
}

void ControlSocket::reply(Connection &conn, const std::string &request) {
    const size_t space = request.find(' ');
    const CommandRow *row = commandNamed(request.substr(0, space));
    const std::string arguments = space == std::string::npos ? "" : request.substr(space + 1);
    std::vector<std::string> choices;
    Module *owner = row != nullptr ? owner_(row->id) : nullptr;
    if (owner == nullptr ||
        (fixedArguments(*row, &choices) &&
         std::find(choices.begin(), choices.end(), arguments) == choices.end())) {
        conn.out = "ERR unknown command '" + printable(request.c_str(), request.size()) + "'\n";
        return;
    }
    if (row->access == Access::RootOnly && conn.peer != 0) {
        conn.out = "ERR " + std::string(row->name) + " is for root only\n";
        return;
    }
    Answer answer = owner->answer({row->id, arguments, conn.peer, conn.id});
    conn.out = std::move(answer.text);
    conn.then = std::move(answer.then);
    if (answer.staysOpen) {
        conn.keptOpen = true;
        closeAt(conn, answer.openUntilUs);
    }
}

void ControlSocket::flush(int fd, Connection &conn) {
    while (conn.sent < conn.out.size()) {
        const ssize_t n = ::send(fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            conn.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The rest when there is room.
            loop_->modify(fd, conn.keptOpen ? uint32_t{EPOLLOUT | EPOLLRDHUP} : uint32_t{EPOLLOUT});
            return;
        }
        return close(fd);
    }
    if (!conn.keptOpen) return close(fd);
    // All sent: wait for what comes next, or for the peer to hang up.
    conn.out.clear();
    conn.sent = 0;
    loop_->modify(fd, EPOLLIN | EPOLLRDHUP);
}

ControlSocket::Connection *ControlSocket::byId(uint64_t id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    auto conn = connections_.find(it->second);
    return conn == connections_.end() ? nullptr : &conn->second;
}

bool ControlSocket::send(uint64_t connection, const std::string &text, size_t maxBacklog) {
    Connection *conn = byId(connection);
    if (conn == nullptr || conn->out.size() - conn->sent > maxBacklog) return false;
    conn->out += text;
    flush(conn->fd.get(), *conn);
    return true;
}

void ControlSocket::finish(uint64_t connection) {
    Connection *conn = byId(connection);
    if (conn == nullptr) return;
    conn->keptOpen = false;  // closed once sent
    flush(conn->fd.get(), *conn);
}

void ControlSocket::drop(uint64_t connection) {
    if (Connection *conn = byId(connection)) close(conn->fd.get());
}

bool ControlSocket::open(uint64_t connection) const {
    return byId_.count(connection) != 0;
}

void ControlSocket::closeAt(Connection &conn, int64_t dueUs) {
    loop_->cancel(conn.deadline);
    conn.deadline = TimerQueue::kNoTimer;
    if (dueUs == EventLoop::kNever) return;
    const int fd = conn.fd.get();
    conn.deadline = loop_->at(dueUs, [this, fd](int64_t) { close(fd); });
}

}  // namespace riz::wdd
