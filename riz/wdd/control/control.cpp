// The control socket of wddctl: a stream socket in the state directory,
// its peer checked with SO_PEERCRED (root or the daemon's own user), one
// command line in and one answer out per connection; `events ... follow`
// keeps its connection and gets every new event as it comes.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "riz/wdd/core/control_protocol.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/observe/status.h"

namespace riz::wdd {

namespace {

// Followers count too: a connection that stays open for events keeps its place in controls_ until
// it is closed.
constexpr size_t kMaxControlConns = 16;
// Both the size of one read and the limit on a request still without its newline: 256 bytes
// without one are kept waiting for more, and the next byte makes 257 and gets the error.
constexpr size_t kMaxControlRequest = 256;
constexpr int64_t kControlTimeoutUs = 5'000'000;
constexpr int64_t kControlPauseUs = 1'000'000;

// Failures of accept that leave the connection queued: the listening socket
// stays readable, so trying again at once could only fail again.
bool leavesConnectionQueued(int error) {
    // Any other failure, such as EAGAIN once the queue is empty, just ends the accept loop until
    // the socket is readable again.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

bool Daemon::watchControl() {
    return loop_.watch(control_.get(), EPOLLIN, [this](uint32_t) { acceptControl(); });
}

// Takes connections until accept4 fails, so one wakeup empties the queue. Each becomes an entry of
// controls_ under its descriptor number, gets a deadline and is then watched; onControl does the
// rest.
void Daemon::acceptControl() {
    for (;;) {
        UniqueFd fd(accept4(control_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (leavesConnectionQueued(errno)) pauseControl(errno);
            return;
        }
        // The peer sees a hangup without an answer. The loop goes on rather than returning, so
        // that the others in the queue are not left to wake it again.
        if (controls_.size() >= kMaxControlConns) continue;  // closed: try again later
        ucred peer{};
        socklen_t len = sizeof peer;
        const bool known =
            getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer;
        ControlConn conn;
        // Taken before the move below, which empties fd; the number is the key of the entry from
        // then on.
        const int raw = fd.get();
        // A refused peer still has its request read before the answer, so
        // that closing never resets the connection under an unread request.
        conn.denied = !known || (peer.uid != 0 && peer.uid != geteuid());
        // If SO_PEERCRED failed this may still be 0, root's uid. That gives no rights, because
        // denied is set then and onControl answers before controlReply looks at the uid.
        conn.peer = peer.uid;
        conn.fd = std::move(fd);
        // Set on the entry in the map, not on the local conn that was moved from, and before the
        // watch, so that a failed watch cancels it through closeControl.
        closeControlAt(controls_.emplace(raw, std::move(conn)).first->second,
                       monotonicUs() + kControlTimeoutUs);
        // The callback holds the number and not a reference: the entry may be erased before it
        // runs, so onControl looks it up again.
        if (!loop_.watch(raw, EPOLLIN, [this, raw](uint32_t events) { onControl(raw, events); }))
            closeControl(raw);
    }
}

// The epoll set is level-triggered: a listening socket whose connection
// cannot be taken stays readable and would wake the loop at once, for ever.
// So it is left out of the set for a second (the loop's timer brings it
// back), while the descriptors that were short may be freed.
void Daemon::pauseControl(int error) {
    // With an empty mask the socket stays registered, and resumeControl only has to put EPOLLIN
    // back.
    if (!loop_.modify(control_.get(), 0)) {
        logLine("cannot stop watching the control socket: %s", errnoText().c_str());
        return;
    }
    const int64_t nowUs = monotonicUs();
    // At most one resume is pending, however often a pause is asked for.
    loop_.cancel(controlResume_);
    controlResume_ = loop_.at(nowUs + kControlPauseUs, [this](int64_t) { resumeControl(); });
    ++counters_.controlPauses;
    uint64_t suppressed = 0;
    // The counter above counts each pause, while the log line is limited: a lasting shortage
    // pauses every second, and the next line that is let through tells how many were held back.
    if (controlPauseLog_.allow(nowUs / 1000, &suppressed))
        logLine(
            "cannot accept wddctl connections: %s; trying again each second (raise the "
            "open-file limit)%s",
            errnoText(error).c_str(), suppressedText(suppressed, "pauses").c_str());
}

// Connections that waited through the pause make the socket readable at once, so acceptControl
// runs again, and pauses for another second if descriptors are still short.
void Daemon::resumeControl() {
    controlResume_ = TimerQueue::kNoTimer;
    if (!loop_.modify(control_.get(), EPOLLIN))
        logLine("cannot watch the control socket again: %s", errnoText().c_str());
}

// Stops the watch and the timer before the erase, which destroys the entry and the descriptor it
// owns. A reference to the ControlConn is dead afterwards, so callers return without touching it.
// A number that is not in the map is ignored.
void Daemon::closeControl(int fd) {
    auto it = controls_.find(fd);
    if (it == controls_.end()) return;
    loop_.unwatch(fd);
    loop_.cancel(it->second.deadline);
    controls_.erase(it);
}

// A connection first gathers its request up to a newline, over as many wakeups as that takes, then
// builds its answer once and sets replying. Later wakeups only send what is left of the answer, or
// notice that a follower has gone.
void Daemon::onControl(int fd, uint32_t events) {
    auto it = controls_.find(fd);
    if (it == controls_.end()) return;
    ControlConn &conn = it->second;
    if (conn.following && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        // A follower says nothing more: anything readable is its goodbye.
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        // What a follower sends is read and dropped; EAGAIN only means that the wakeup was for
        // something else, such as room to send.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (events & EPOLLERR))
            return closeControl(fd);
    }
    if (!conn.replying) {
        char buf[kMaxControlRequest];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return closeControl(fd);
        if (n > 0) conn.in.append(buf, static_cast<size_t>(n));
        // Only the first line is a command; bytes after the newline are ignored.
        const size_t nl = conn.in.find('\n');
        if (nl == std::string::npos) {
            if (conn.in.size() > kMaxControlRequest) {
                conn.out = "ERR request too long\n";
            } else {
                return;
            }
        } else if (conn.denied) {
            conn.out = "ERR permission denied: only root and " + userName(geteuid()) +
                       " may use this socket\n";
        } else {
            // Besides returning the text, a command may change conn here: test-action sets
            // following, its sequence number and a longer deadline.
            conn.out = controlReply(conn.in.substr(0, nl), &conn);
        }
        conn.replying = true;
    }
    // testStarted keeps a later wakeup of the same connection from running the actions a second
    // time.
    if (conn.testSeq != 0 && !conn.testStarted) return startTestActions(conn);
    sendControl(fd, conn);
}

// Sends from the offset in conn.sent, so a partial send continues where it stopped. It may close
// the connection and so destroy conn: callers must not use conn after it.
void Daemon::sendControl(int fd, ControlConn &conn) {
    while (conn.sent < conn.out.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error, which closes this
        // connection, instead of a SIGPIPE for the daemon.
        const ssize_t n = send(fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            conn.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The rest when there is room.
            loop_.modify(fd, conn.following ? uint32_t{EPOLLOUT | EPOLLRDHUP} : uint32_t{EPOLLOUT});
            return;
        }
        return closeControl(fd);
    }
    if (!conn.following) return closeControl(fd);
    // All sent: wait for the next event, or for the follower to hang up.
    conn.out.clear();
    conn.sent = 0;
    // EPOLLOUT must go once all is sent: an idle socket is nearly always writable and would keep
    // the loop spinning.
    loop_.modify(fd, EPOLLIN | EPOLLRDHUP);
}

// Several fields are pointers to what the daemon's parts hold, not copies, so the result is for
// use at once and not for keeping. The watchdog and pause pointers are set only when a device is
// open or a pause is in force.
DaemonFacts Daemon::daemonFacts(int64_t nowUs) {
    DaemonFacts facts;
    facts.pid = getpid();
    facts.uptimeMs = (nowUs - startedUs_) / 1000;
    facts.maxClients = options_.maxClients;
    facts.maxClientsPerUser = options_.maxClientsPerUser;
    facts.nodeDown = nodeIsDown();
    facts.deafReceivers = acks_.deafReceivers();
    facts.stateDir = stateDir_;
    facts.stateLosses = stateLoss_.losses();
    facts.stateProblem = stateProblem_;
    facts.stateProblemSince = stateProblemSince_;
    if (supervision_.deviceOpen()) facts.watchdog = &supervision_.deviceFacts();
    facts.watchdogFed = supervision_.feeding();
    facts.resets = &supervision_.resets();
    facts.historyDropped = &history_.dropped();
    if (watcher_.paused(nowUs)) facts.pause = &watcher_.pause();
    facts.queueLength = arrivals_.queueLength();
    facts.ingest = ingest_.figures();
    facts.moduleFigures = moduleFigures();
    return facts;
}

// One handler per row of kCommandRows, given the words after the
// command's name; the row's access and fixed arguments are checked before.
class Daemon::Commands {
public:
    using Handler = std::string (*)(Daemon &, const std::string &arguments, ControlConn &);

    static std::string status(Daemon &d, const std::string &arguments, ControlConn &) {
        const int64_t nowUs = monotonicUs();
        const DaemonFacts facts = d.daemonFacts(nowUs);
        return "OK\n" + (arguments == "json" ? statusJson(d.registry_, d.counters_, facts, nowUs)
                                             : statusTable(d.registry_, d.counters_, facts, nowUs));
    }
    static std::string client(Daemon &d, const std::string &arguments, ControlConn &) {
        return d.clientReply(arguments, monotonicUs());
    }
    static std::string testAction(Daemon &d, const std::string &arguments, ControlConn &conn) {
        return d.testActionReply(arguments, &conn);
    }
    static std::string nodeDown(Daemon &d, const std::string &arguments, ControlConn &) {
        return d.nodeDownCommand(arguments);
    }
    static std::string pause(Daemon &d, const std::string &arguments, ControlConn &conn) {
        return d.pauseCommand(arguments, conn.peer);
    }
    static std::string resume(Daemon &d, const std::string &, ControlConn &) {
        return d.resumeCommand();
    }
    static std::string stateLoss(Daemon &d, const std::string &, ControlConn &) {
        return d.acknowledgeStateLoss();
    }
    static std::string events(Daemon &d, const std::string &arguments, ControlConn &conn) {
        return d.eventsReply(arguments, &conn);
    }
    static std::string metrics(Daemon &d, const std::string &arguments, ControlConn &) {
        return "OK\n" + d.currentMetrics(monotonicUs(), arguments.empty()
                                                            ? MetricsFormat::Prometheus
                                                            : MetricsFormat::OpenMetrics);
    }

    // In the order of Command.
    static constexpr Handler kHandlers[kCommandCount] = {
        status, client, testAction, nodeDown, pause, resume, nullptr, stateLoss, events, metrics,
    };
};

// Splits the request at its first space: "status json" is the command "status" with the arguments
// "json". An argument outside a row's fixed choices gets the same answer as an unknown name.
std::string Daemon::controlReply(const std::string &request, ControlConn *conn) {
    const size_t space = request.find(' ');
    const CommandRow *row = commandNamed(request.substr(0, space));
    const std::string arguments = space == std::string::npos ? "" : request.substr(space + 1);
    std::vector<std::string> choices;
    if (row == nullptr || (fixedArguments(*row, &choices) &&
                           std::find(choices.begin(), choices.end(), arguments) == choices.end()))
        return "ERR unknown command '" + printable(request.c_str(), request.size()) + "'\n";
    // The daemon's own user, when it is not root, passes the check at accept but is stopped here.
    if (row->access == Access::RootOnly && conn->peer != 0)
        return "ERR " + std::string(row->name) + " is for root only\n";
    const size_t id = static_cast<size_t>(row->id);
    // An owning module comes before the handler table. The command whose entry there is nullptr
    // depends on this: it must have an owner in commandOwner_.
    if (Module *owner = commandOwner_[id]) {
        Answer answer = owner->answer({row->id, arguments, conn->peer, 0});
        return answer.text;
    }
    return Commands::kHandlers[id](*this, arguments, *conn);
}

std::string Daemon::nodeDownCommand(const std::string &how) {
    // Read before the marker is touched, so that an event is recorded only for a real change;
    // declaring the same state again is just logged.
    const bool wasDown = nodeIsDown();
    if (how == "status")
        return std::string("OK\nnode-down marker ") + (wasDown ? "present" : "absent") +
               ": the node is " + (wasDown ? "down" : "up") + "\n";
    const bool on = how == "on";
    std::string error;
    if (!setNodeDown(on, &error)) return "ERR " + error + "\n";
    if (wasDown != on) {
        Event e;
        e.kind = EventKind::NodeDown;
        e.detail = std::string(on ? "down" : "up") + ": by wddctl";
        noteEvent(std::move(e), on ? LOG_WARNING : LOG_NOTICE, "node declared %s by wddctl",
                  on ? "down" : "up");
    } else {
        logLine("node declared %s by wddctl", on ? "down" : "up");
    }
    return std::string("OK\nnode-down marker ") + (on ? "created" : "removed") + ": the node is " +
           (on ? "down" : "up") + "\n";
}

namespace {

// "PID" or "PID/TID" into its numbers; false for anything else.
bool parseClientId(const std::string &text, int32_t *pid, uint32_t *tid, bool *hasTid) {
    const size_t slash = text.find('/');
    auto number = [](const std::string &digits, long long *out) {
        // INT32_MAX has ten digits, so longer text cannot fit, and the limit also keeps stoll from
        // throwing. Signs and spaces are refused with everything else that is no digit.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::stoll(digits);
        return *out > 0 && *out <= INT32_MAX;
    };
    long long p = 0, t = 0;
    if (!number(text.substr(0, slash), &p)) return false;
    *hasTid = slash != std::string::npos;
    // "1234/1240" gives pid 1234 and tid 1240; "1234" leaves tid 0 and hasTid false; "1234/" fails
    // on its empty second number.
    if (*hasTid && !number(text.substr(slash + 1), &t)) return false;
    *pid = static_cast<int32_t>(p);
    *tid = static_cast<uint32_t>(t);
    return true;
}

constexpr size_t kClientEventsShown = 10;

}  // namespace

std::string Daemon::clientReply(const std::string &arguments, int64_t nowUs) {
    const size_t space = arguments.find(' ');
    const std::string id = arguments.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : arguments.substr(space + 1);
    int32_t pid = 0;
    uint32_t tid = 0;
    bool hasTid = false;
    if (!parseClientId(id, &pid, &tid, &hasTid) || (!rest.empty() && rest != "json"))
        return "ERR bad client request: PID or PID/TID, then json or nothing\n";
    std::vector<uint32_t> slots;
    if (hasTid) {
        const uint32_t slot = registry_.find(clientKey(pid, tid));
        if (slot != kNone) slots.push_back(slot);
    } else if (const uint32_t process = registry_.findProcess(pid); process != kNone) {
        // Without a TID the answer covers every client of the process.
        slots = registry_.clientsOf(process);
    }
    if (slots.empty())
        return "ERR no registration of pid " + std::to_string(pid) +
               (hasTid ? " tid " + std::to_string(static_cast<int32_t>(tid)) : "") + "\n";
    std::vector<const Event *> events;
    const std::deque<Event> &all = history_.events();
    // Walks back from the newest event to find the last ten that match; the reverse below puts
    // them in order of time again.
    for (auto it = all.rbegin(); it != all.rend() && events.size() < kClientEventsShown; ++it)
        if (it->pid == pid && (!hasTid || it->tid == tid)) events.push_back(&*it);
    std::reverse(events.begin(), events.end());
    bool missed = false;
    for (uint32_t slot : slots)
        missed = missed || (registry_.client(slot).marginMs != 0 &&
                            registry_.client(slot).state == ClientState::Missed);
    return std::string(missed ? "OK missed\n" : "OK\n") +
           clientReport(registry_, slots, events, nowUs, rest == "json");
}

std::string Daemon::testActionReply(const std::string &level, ControlConn *conn) {
    // Exactly one character from 0 to 2, so that n is a valid index of onMiss.
    if (level.size() != 1 || level[0] < '0' || level[0] > '2')
        return "ERR test-action needs a level: 0, 1 or 2\n";
    const int n = level[0] - '0';
    // The number ties later results to this connection; 0 is what onControl takes for no test.
    conn->testSeq = kTestSeqBit | nextTestSeq_++;
    conn->testLevel = n;
    conn->following = true;  // open until the last result
    // Replaces the deadline set at accept: a timeout of 30 s closes the connection 40 s from now.
    // The int64_t keeps the product from overflowing an int, which it would from a timeout of 2138
    // s.
    closeControlAt(*conn, monotonicUs() + (int64_t{options_.actionTimeoutS} + 10) * 1'000'000);
    logLine("test-action: the level %d actions (%s) run by wddctl for a stand-in event", n,
            options_.onMiss[n].text.c_str());
    return "OK\nthe level " + level + " actions (" + options_.onMiss[n].text +
           ") for a stand-in event (WDD_EVENT=test, WDD_PID=0); only programs run:\n";
}

void Daemon::startTestActions(ControlConn &conn) {
    conn.testStarted = true;
    // Copied out first, as are the level and the sequence number, because sendControl below may
    // destroy conn.
    const int fd = conn.fd.get();
    const int level = conn.testLevel;
    EventFacts facts;
    facts.event = "test";
    facts.uid = 0;
    facts.desc = "test";
    facts.level = level;
    facts.seq = conn.testSeq;
    const ActionList &list = options_.onMiss[level];
    // Nothing has to be run, so the results are made up on the spot and the test ends here,
    // without a call of runActions.
    if (list.onlyReports()) {
        for (const Action &a : list.steps)
            addActionResult(facts.seq,
                            ActionResult{a.text, "a miss would be logged and recorded", true, 0});
        return testActionsDone(facts.seq);
    }
    // The heading goes out before the programs start, ahead of their results.
    sendControl(fd, conn);
    watcher_.runActions(list, facts, -1);
}

// nullptr when the connection has closed in the meantime.
Daemon::ControlConn *Daemon::testConnection(uint64_t seq) {
    for (auto &entry : controls_)
        if (entry.second.testSeq == seq) return &entry.second;
    return nullptr;
}

void Daemon::testActionsDone(uint64_t seq) {
    ControlConn *conn = testConnection(seq);
    if (conn == nullptr) return;
    // Appended and not assigned: out may still hold text that waits for room, and conn.sent counts
    // from its start.
    conn->out += conn->testFailures == 0
                     ? "done: every action ok\n"
                     : "done: " + std::to_string(conn->testFailures) + " failed\n";
    conn->following = false;  // closed once sent
    sendControl(conn->fd.get(), *conn);
}

// Creates or removes the marker file; asking for the state it already has succeeds. The path is
// only for messages, the work goes through the open directory rendezvousFd_.
bool Daemon::setNodeDown(bool on, std::string *error) {
    const std::string path = std::string(WATCHDOG_DIR) + "/" + kNodeDownName;
    if (!on) {
        if (unlinkat(rendezvousFd_.get(), kNodeDownName, 0) == 0 || errno == ENOENT) return true;
        *error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link under the marker's name, and O_NONBLOCK makes a FIFO
    // without a reader fail at once instead of blocking the loop.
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

std::string Daemon::acknowledgeStateLoss() {
    const size_t count = stateLoss_.losses().size();
    if (count == 0) return "OK\nno lost registrations to acknowledge\n";
    std::string error;
    if (!stateLoss_.acknowledge(&error)) return "ERR " + error + "\n";
    // Cleared only after the acknowledgement has succeeded; a failure above leaves the figure
    // standing.
    counters_.stateLossUnacknowledged = 0;
    logLine("registrations lost at start acknowledged through wddctl (%zu time%s)", count,
            count == 1 ? "" : "s");
    return "OK\nacknowledged: registrations lost at start (" + std::to_string(count) + " time" +
           (count == 1 ? "" : "s") + ")\n";
}

// The marker's presence is the state itself, looked up at each call, so a change made without
// wddctl counts too. A symbolic link counts as present even if it points nowhere; a failed lookup
// counts as up.
bool Daemon::nodeIsDown() const {
    struct stat st {};
    return fstatat(rendezvousFd_.get(), kNodeDownName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives the connection a new closing time in place of the old one; kNever leaves it without any.
// The timer knows only the descriptor number, which may be used again, so closeControl must cancel
// it whenever a connection ends.
void Daemon::closeControlAt(ControlConn &conn, int64_t dueUs) {
    loop_.cancel(conn.deadline);
    conn.deadline = TimerQueue::kNoTimer;
    if (dueUs == kNever) return;
    const int fd = conn.fd.get();
    conn.deadline = loop_.at(dueUs, [this, fd](int64_t) { closeControl(fd); });
}

}  // namespace riz::wdd
