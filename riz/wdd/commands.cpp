// The answers of the daemon's parts that are not modules of their own yet
// (core/module.h): one handler per command row that no module answers.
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

// One handler per row of kCommandRows that no module answers, given the
// words after the command's name; the row's access and fixed arguments are
// checked before.
class Daemon::Commands final : public Module {
public:
    explicit Commands(Daemon &d) : d_(d) {
        for (size_t i = 0; i < kCommandCount; ++i)
            if (kHandlers[i] != nullptr) answered_.push_back(static_cast<Command>(i));
    }
    const char *name() const noexcept override { return "daemon"; }
    std::span<const Command> commands() const noexcept override { return answered_; }
    Answer answer(const CommandCall &call) override {
        return kHandlers[static_cast<size_t>(call.id)](d_, call);
    }

private:
    using Handler = Answer (*)(Daemon &, const CommandCall &);

    static Answer status(Daemon &d, const CommandCall &call) {
        const int64_t nowUs = monotonicUs();
        const DaemonFacts facts = d.daemonFacts(nowUs);
        return "OK\n" + (call.arguments == "json"
                             ? statusJson(d.registry_, d.counters_, facts, nowUs)
                             : statusTable(d.registry_, d.counters_, facts, nowUs));
    }
    static Answer client(Daemon &d, const CommandCall &call) {
        return d.clientReply(call.arguments, monotonicUs());
    }
    static Answer testAction(Daemon &d, const CommandCall &call) { return d.testActionReply(call); }
    static Answer nodeDown(Daemon &d, const CommandCall &call) {
        return d.nodeDownCommand(call.arguments);
    }
    static Answer pause(Daemon &d, const CommandCall &call) {
        return d.pauseCommand(call.arguments, call.peer);
    }
    static Answer resume(Daemon &d, const CommandCall &) { return d.resumeCommand(); }
    static Answer stateLoss(Daemon &d, const CommandCall &) { return d.acknowledgeStateLoss(); }
    static Answer events(Daemon &d, const CommandCall &call) { return d.eventsReply(call); }
    static Answer metrics(Daemon &d, const CommandCall &call) {
        return "OK\n" + d.currentMetrics(monotonicUs(), call.arguments.empty()
                                                            ? MetricsFormat::Prometheus
                                                            : MetricsFormat::OpenMetrics);
    }

    // In the order of Command; nullptr: a module answers it.
    static constexpr Handler kHandlers[kCommandCount] = {
        status, client, testAction, nodeDown, pause, resume, nullptr, stateLoss, events, metrics,
    };
    Daemon &d_;
    std::vector<Command> answered_;
};

Module *Daemon::newCommands() {
    return new Commands(*this);
}

std::string Daemon::nodeDownCommand(const std::string &how) {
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
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::stoll(digits);
        return *out > 0 && *out <= INT32_MAX;
    };
    long long p = 0, t = 0;
    if (!number(text.substr(0, slash), &p)) return false;
    *hasTid = slash != std::string::npos;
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
        slots = registry_.clientsOf(process);
    }
    if (slots.empty())
        return "ERR no registration of pid " + std::to_string(pid) +
               (hasTid ? " tid " + std::to_string(static_cast<int32_t>(tid)) : "") + "\n";
    std::vector<const Event *> events;
    const std::deque<Event> &all = history_.events();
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

Answer Daemon::testActionReply(const CommandCall &call) {
    const std::string &level = call.arguments;
    if (level.size() != 1 || level[0] < '0' || level[0] > '2')
        return "ERR test-action needs a level: 0, 1 or 2\n";
    const int n = level[0] - '0';
    const uint64_t seq = kTestSeqBit | nextTestSeq_++;
    tests_[seq] = TestRun{call.connection, 0};
    logLine("test-action: the level %d actions (%s) run by wddctl for a stand-in event", n,
            options_.onMiss[n].text.c_str());
    Answer answer("OK\nthe level " + level + " actions (" + options_.onMiss[n].text +
                  ") for a stand-in event (WDD_EVENT=test, WDD_PID=0); only programs run:\n");
    // Open until the last result.
    answer.staysOpen = true;
    answer.openUntilUs = monotonicUs() + (int64_t{options_.actionTimeoutS} + 10) * 1'000'000;
    answer.then = [this, seq, n] { startTestActions(seq, n); };
    return answer;
}

void Daemon::startTestActions(uint64_t seq, int level) {
    EventFacts facts;
    facts.event = "test";
    facts.uid = 0;
    facts.desc = "test";
    facts.level = level;
    facts.seq = seq;
    const ActionList &list = options_.onMiss[level];
    if (list.onlyReports()) {
        for (const Action &a : list.steps)
            addActionResult(facts.seq,
                            ActionResult{a.text, "a miss would be logged and recorded", true, 0});
        return testActionsDone(facts.seq);
    }
    watcher_.runActions(list, facts, -1);
}

void Daemon::testActionResult(uint64_t seq, const ActionResult &result) {
    auto it = tests_.find(seq);
    if (it == tests_.end()) return;  // the operator is gone
    it->second.failures += !result.ok;
    control_.send(it->second.connection,
                  "  " + result.action + ": " + result.outcome +
                      (result.ms > 0 ? " (" + std::to_string(result.ms) + " ms)" : "") + "\n",
                  SIZE_MAX);
}

void Daemon::testActionsDone(uint64_t seq) {
    auto it = tests_.find(seq);
    if (it == tests_.end()) return;
    const TestRun run = it->second;
    tests_.erase(it);
    control_.send(run.connection,
                  run.failures == 0 ? "done: every action ok\n"
                                    : "done: " + std::to_string(run.failures) + " failed\n",
                  SIZE_MAX);
    control_.finish(run.connection);
}

bool Daemon::setNodeDown(bool on, std::string *error) {
    const std::string path = std::string(WATCHDOG_DIR) + "/" + kNodeDownName;
    if (!on) {
        if (unlinkat(rendezvousFd_.get(), kNodeDownName, 0) == 0 || errno == ENOENT) return true;
        *error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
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
    counters_.stateLossUnacknowledged = 0;
    logLine("registrations lost at start acknowledged through wddctl (%zu time%s)", count,
            count == 1 ? "" : "s");
    return "OK\nacknowledged: registrations lost at start (" + std::to_string(count) + " time" +
           (count == 1 ? "" : "s") + ")\n";
}

bool Daemon::nodeIsDown() const {
    struct stat st {};
    return fstatat(rendezvousFd_.get(), kNodeDownName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace riz::wdd
