/*
 * Keeps the daemon's event history, passes new events to followers, answers the query commands and
 * writes the metrics file. An event enters through note() or record(), which count it, store it in
 * history_ and send it to the followers; writeHistory() brings it to the file at the end of the
 * loop's turn. setUpLog() comes first, then start(), which sets the loop that the metrics file's
 * timer needs; at the end flush() belongs before stop(). Trouble with the history or the metrics
 * file is logged, but does not make start() fail.
 */
#include "riz/wdd/observe/observation.h"

#include <sys/epoll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "riz/common/clock.h"
#include "riz/daemon/derurodaz.h"
#include "riz/wdd/core/client_key.h"
#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/observe/event_text.h"

namespace riz::wdd {

namespace {

// Metrics is the default case of answer(), so a command added to this list without a case of its
// own would be answered with the metrics.
constexpr std::array kCommands{Command::Status, Command::Client, Command::Events, Command::Metrics};

constexpr size_t kMaxFollowers = 8;
// A follower that leaves this much unread is dropped rather than buffered.
constexpr size_t kMaxFollowerBacklog = 1 << 20;

// "last=N since=US json follow" into its parts; false for anything else.
struct EventsQuery {
    // The defaults of a query without words: no limit on the number, no earliest time, a table,
    // and the connection ends after the answer.
    size_t last = SIZE_MAX;
    int64_t sinceUs = 0;
    bool json = false;
    bool follow = false;
};

// Words may come in any order, and a repeated one overrides the former: "last=5 json last=3" gives
// the last 3 as JSON. After false, q may be partly filled and is not to be used.
bool parseEventsQuery(const std::string &arguments, EventsQuery *q) {
    size_t start = 0;
    while (start < arguments.size()) {
        size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        const std::string word = arguments.substr(start, end - start);
        // After the last word this lies one past the end of the text, which ends the loop.
        start = end + 1;
        if (word.empty()) continue;
        char *rest = nullptr;
        if (word == "json") {
            q->json = true;
        } else if (word == "follow") {
            q->follow = true;
        } else if (word.rfind("last=", 0) == 0) {
            q->last = std::strtoull(word.c_str() + 5, &rest, 10);
            // The size test catches "last=" alone, which strtoull() would read as 0 with nothing
            // left over; the other test catches "last=5x". A number too large saturates, which
            // here means no limit.
            if (word.size() == 5 || *rest != '\0') return false;
        } else if (word.rfind("since=", 0) == 0) {
            q->sinceUs = std::strtoll(word.c_str() + 6, &rest, 10);
            if (word.size() == 6 || *rest != '\0') return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// f.desc points into the event's own string, so the event has to live until the line is logged;
// note() keeps its copy for that.
LogFields eventFields(const Event &e, int priority) {
    LogFields f;
    f.event = eventKindName(e.kind);
    f.priority = priority;
    f.seq = e.seq;
    // For the other kinds the count is left unset, so their lines do not present it as a figure.
    if (e.kind == EventKind::Start || e.kind == EventKind::Stop || e.kind == EventKind::Reload ||
        e.kind == EventKind::Stall || e.kind == EventKind::Exit)
        f.count = e.count;
    f.client = e.pid != 0;
    f.pid = e.pid;
    f.tid = e.tid;
    // A pid of 0 marks an event that is no client's, and its uid would mean nothing. A pause is
    // the exception and carries its uid in either case.
    if (f.client || e.kind == EventKind::Pause) f.uid = e.uid;
    f.desc = e.desc.c_str();
    f.level = e.level;
    return f;
}

// "PID" or "PID/TID" into its numbers; false for anything else.
bool parseClientId(const std::string &text, int32_t *pid, uint32_t *tid, bool *hasTid) {
    const size_t slash = text.find('/');
    auto number = [](const std::string &digits, long long *out) {
        // Ten digits hold the largest allowed value, 2147483647, and keep stoll() from
        // overflowing. The test for digits also refuses the signs and leading spaces that stoll()
        // would take. 4294967295 passes here and fails the range test below.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = std::stoll(digits);
        return *out > 0 && *out <= INT32_MAX;
    };
    long long p = 0, t = 0;
    // Without a slash the position is npos, and substr() then yields the whole text. "12/" is
    // refused further down, as its tid is empty.
    if (!number(text.substr(0, slash), &p)) return false;
    *hasTid = slash != std::string::npos;
    if (*hasTid && !number(text.substr(slash + 1), &t)) return false;
    *pid = static_cast<int32_t>(p);
    *tid = static_cast<uint32_t>(t);
    return true;
}

constexpr size_t kClientEventsShown = 10;

}  // namespace

// Holds references, also inside the copied FactSources, so what is passed in has to outlive this
// object. The start time is taken here, to the whole second.
Observation::Observation(const Options &options, const UniqueFd &stateDirFd,
                         const Registry &registry, Counters &counters, const StackCapture &stacks,
                         Replies &replies, FactSources sources)
    : options_(options),
      stateDirFd_(stateDirFd),
      registry_(registry),
      counters_(counters),
      stacks_(stacks),
      replies_(replies),
      sources_(sources),
      startedWallUs_(static_cast<int64_t>(time(nullptr)) * 1'000'000) {}

void Observation::setUpLog() {
    const bool journal = options_.logTo == Options::LogTo::Journal ||
                         (options_.logTo == Options::LogTo::Auto &&
                          isJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO));
    // Without a journal to take them, every line would be lost in silence.
    const bool reachable = journal && journalIsReachable();
    // The sink is a member, so this object must live as long as lines are logged through it. It is
    // set before the warning below, which therefore goes to standard error and not to the journal
    // that is missing.
    setLogSink(reachable ? &journal_ : nullptr);
    if (journal && !reachable)
        logLine(
            "warning: no journal is running (/run/systemd/journal/socket takes nothing); "
            "logging to standard error");
}

bool Observation::start(EventLoop &loop) {
    loop_ = &loop;
    // What a turn recorded goes to the history's file at its end.
    loop.eachTurn([this](int) { writeHistory(); });
    // The first write is due at once, as soon as the loop runs its timers; writeMetricsChore()
    // arms each later one itself.
    if (!options_.metricsFile.empty())
        loop.at(monotonicUs(), [this](int64_t nowUs) { writeMetricsChore(nowUs); });
    // Used for two steps in turn. If the writer does not start, it holds the reason; if only the
    // watch fails, it is still empty, and the message is made from errno instead.
    std::string error;
    // Without a writer of their own the events are written by the loop.
    if (!history_.startWriter(&error) ||
        !loop.watch(history_.doneFd(), EPOLLIN, [this](uint32_t) { writeHistory(); })) {
        logLine("warning: %s; the events are written by the daemon's loop",
                error.empty() ? withErrno("cannot watch the event writer").c_str() : error.c_str());
        // Also reached when the writer did start but its results cannot be watched: it is ended,
        // since nothing would tell the loop of a finished write. The error is cleared so that the
        // check after open() does not report it again.
        history_.stopWriter();
        error.clear();
    }
    // Watching matters more than its history: without a file the events
    // are kept in memory.
    if (!history_.open(stateDirFd_.get(), kEventsName, options_.eventsMax, &error)) {
        logLine("WARNING: %s; the events are kept in memory only", error.c_str());
        return true;
    }
    // open() can succeed and still leave a message, which is worth a warning but does not cost the
    // file.
    if (!error.empty()) logLine("warning: %s", error.c_str());
    if (history_.ignoredAtLoad() > 0)
        logLine("event file: ignored %zu torn or damaged record%s", history_.ignoredAtLoad(),
                history_.ignoredAtLoad() == 1 ? "" : "s");
    return true;
}

std::span<const Command> Observation::commands() const noexcept {
    return kCommands;
}

Answer Observation::answer(const CommandCall &call) {
    // Read once, so that the ages and times within one answer refer to the same moment.
    const int64_t nowUs = monotonicUs();
    switch (call.id) {
    case Command::Status: {
        const DaemonFacts facts = daemonFacts(nowUs);
        return "OK\n" + (call.arguments == "json"
                             ? statusJson(registry_, counters_, facts, nowUs)
                             : statusTable(registry_, counters_, facts, nowUs));
    }
    case Command::Client:
        return client(call.arguments, nowUs);
    case Command::Events:
        return events(call);
    default:
        // An empty argument selects Prometheus; whatever else is given selects OpenMetrics,
        // without being checked.
        return "OK\n" + metrics(nowUs, call.arguments.empty() ? MetricsFormat::Prometheus
                                                              : MetricsFormat::OpenMetrics);
    }
}

uint64_t Observation::note(Event event, int priority, const std::string &line) {
    // The event is moved into the history, but its fields are still needed for the log line.
    // Recording comes first because it yields the number that the line carries as WDD_SEQ. The
    // text goes through "%s", as a percent sign in it must not be read as a format.
    Event copy = event;
    copy.seq = record(std::move(event));
    logEvent(eventFields(copy, priority), "%s", line.c_str());
    return copy.seq;
}

uint64_t Observation::record(Event event) {
    // The remainder keeps the index inside the array whatever value the kind has.
    ++counters_.eventsByKind[static_cast<size_t>(event.kind) % kEventSlots];
    const uint64_t seq = history_.record(std::move(event));
    // Followers get the event as the history numbered it; if find() has nothing, nothing is sent.
    // Results that addResult() brings later are not sent to them.
    if (const Event *kept = history_.find(seq)) sendToFollowers(*kept);
    return seq;
}

void Observation::stop() {
    history_.stopWriter();
}

void Observation::writeHistory() {
    std::string error;
    // The former write's result is collected before the next is handed out. Each step can fail by
    // itself, so one call may count two failures.
    if (!history_.settle(&error)) historyFailed(error);
    if (history_.pending() && !history_.flush(&error)) historyFailed(error);
}

void Observation::flush() {
    // The job out first, then what was recorded meanwhile.
    history_.waitForWriter();
    // After the first wait no write is under way, so this can collect its result and hand out all
    // that is pending. The second wait is for that write, and the settle() below fetches its
    // result; without it, a failure of the last write would go unsaid. The caller is blocked
    // meanwhile.
    writeHistory();
    history_.waitForWriter();
    std::string error;
    if (!history_.settle(&error)) historyFailed(error);
}

void Observation::historyFailed(const std::string &error) {
    // Each failure is counted, but the line is rate limited, so a disk that stays full does not
    // flood the log. allow() is given milliseconds, hence the division.
    ++counters_.eventWriteFailures;
    uint64_t suppressed = 0;
    if (eventLog_.allow(monotonicUs() / 1000, &suppressed))
        logLine("error: %s; events are kept in memory", error.c_str());
}

void Observation::sendToFollowers(const Event &event) {
    dropGoneFollowers();
    std::vector<uint64_t> behind;
    for (const Follower &f : followers_)
        if (!replies_.send(f.connection, f.json ? eventJsonLine(event) : eventTableLine(event),
                           kMaxFollowerBacklog))
            behind.push_back(f.connection);
    // Dropped only after the loop over the followers has ended. The entry itself stays in
    // followers_ until a later dropGoneFollowers() finds its connection no longer open.
    for (uint64_t connection : behind) {
        logLine("events: a follower that does not read is dropped");
        replies_.drop(connection);
    }
}

void Observation::dropGoneFollowers() {
    // Nothing reports a closed connection to this class; entries are swept before an event is sent
    // and before a new follower is counted.
    std::erase_if(followers_, [this](const Follower &f) { return !replies_.open(f.connection); });
}

Answer Observation::events(const CommandCall &call) {
    EventsQuery q;
    if (!parseEventsQuery(call.arguments, &q)) return "ERR bad events request\n";
    if (q.follow) {
        // Swept first, so that followers who left do not hold places against a new one. The limit
        // is tested before any output is built.
        dropGoneFollowers();
        if (followers_.size() >= kMaxFollowers)
            return "ERR " + std::to_string(kMaxFollowers) + " followers already\n";
    }
    const std::deque<Event> &events = history_.events();
    size_t first = 0;
    // Stops at the first event that is not older than sinceUs. One recorded later but with an
    // earlier time, after the clock was set back, is therefore still shown.
    while (first < events.size() && events[first].wallUs < q.sinceUs)
        ++first;
    // Applies after the time filter: of 100 events with 40 left by since, last=10 moves first from
    // 60 to 90. With last=50 it stays at 60.
    if (events.size() - first > q.last) first = events.size() - q.last;
    std::string out = "OK\n";
    if (!q.json) out += eventTableHeader();
    for (size_t i = first; i < events.size(); ++i) {
        const Event &e = events[i];
        if (!q.json) {
            out += eventTableLine(e);
            continue;
        }
        // Captured stacks are read only for an event whose results say that a capture succeeded;
        // the others get an empty text without a look-up.
        bool captured = false;
        for (const ActionResult &r : e.results)
            captured = captured || (r.action == "stacks" && r.ok);
        out += eventJsonLine(e, captured ? stacks_.read(e.seq) : "");
    }
    Answer answer(std::move(out));
    if (q.follow) {
        // Joined only once the past events are in the answer, so the follower sees them first and
        // then those that record() sends, with no gap and no repeat.
        followers_.push_back({call.connection, q.json});
        answer.staysOpen = true;
        answer.openUntilUs = Answer::kForever;
    }
    return answer;
}

std::string Observation::client(const std::string &arguments, int64_t nowUs) {
    const size_t space = arguments.find(' ');
    const std::string id = arguments.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : arguments.substr(space + 1);
    int32_t pid = 0;
    uint32_t tid = 0;
    bool hasTid = false;
    if (!parseClientId(id, &pid, &tid, &hasTid) || (!rest.empty() && rest != "json"))
        return "ERR bad client request: PID or PID/TID, then json or nothing\n";
    std::vector<uint32_t> slots;
    // With a tid at most one registration matches; without one, all those of the process are
    // taken. If none is found the answer is an error, even when the history still has events of
    // that pid.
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
    // Walks from the newest so that it can stop after ten, then turns the list round to show the
    // oldest first. The pointers refer into the history, which must not change before the report
    // is made.
    for (auto it = all.rbegin(); it != all.rend() && events.size() < kClientEventsShown; ++it)
        if (it->pid == pid && (!hasTid || it->tid == tid)) events.push_back(&*it);
    std::reverse(events.begin(), events.end());
    bool missed = false;
    // A client without a margin (0) does not count as missed, whatever its state says.
    for (uint32_t slot : slots)
        missed = missed || (registry_.client(slot).marginMs != 0 &&
                            registry_.client(slot).state == ClientState::Missed);
    return std::string(missed ? "OK missed\n" : "OK\n") +
           clientReport(registry_, slots, events, nowUs, rest == "json");
}

std::string Observation::metrics(int64_t nowUs, MetricsFormat format) {
    RecentMisses &recent = sources_.watcher.recentMisses();
    // The order matters: the old marks are cleared, the clients now in a miss are counted, and
    // only then does refresh() bring up to date what the text shows.
    recent.clearInMiss();
    // Clients in a miss are looked for only while there are any: a healthy
    // host's metrics walk no client.
    if (registry_.missedCount() > 0)
        registry_.forEachClient([&](uint32_t, const Client &c) {
            if (c.state == ClientState::Missed)
                recent.countInMiss(
                    {c.uid, c.level, std::string(c.desc, strnlen(c.desc, sizeof c.desc))});
        });
    recent.refresh(nowUs);
    return metricsText(registry_, counters_, metricsFacts(nowUs), format);
}

bool Observation::writeMetricsFile(std::string *error) {
    const int64_t nowUs = monotonicUs();
    // Made before the file's mode is chosen, because it refreshes the recent misses on which
    // metricsNameClients() depends. With both taken at the same nowUs, the mode fits the text.
    const std::string text = metrics(nowUs, MetricsFormat::Prometheus);
    // The textfile collector reads only *.prom: the temporary name is skipped.
    // No more than a view: not synced. Descriptions of every user's clients
    // are as private as the state files, unless a group (the exporter's) is
    // let read them.
    Replacement how{metricsNameClients(metricsFacts(nowUs)) ? 0600u : 0644u, false, ""};
    // A configured group overrides either mode above: 0640 lets that group read the file and shuts
    // out others, even when no client is named in it.
    if (!options_.metricsGroup.empty()) {
        how.mode = 0640;
        how.group = options_.metricsGid;
    }
    return replaceFileAt(options_.metricsFile, text, how, error);
}

void Observation::writeMetricsChore(int64_t nowUs) {
    std::string error;
    uint64_t suppressed = 0;
    // The limiter is asked only after a failure, so successful writes do not use up its allowance.
    if (!writeMetricsFile(&error) && metricsLog_.allow(nowUs / 1000, &suppressed))
        logLine("error: %s", error.c_str());
    // Armed after a failure too, so the next interval tries again. The time counts from this run's
    // nowUs: with an interval of 15 s, a run at 100 s sets the next for 115 s.
    loop_->at(nowUs + int64_t{options_.metricsIntervalS} * 1'000'000,
              [this](int64_t now) { writeMetricsChore(now); });
}

void Observation::writeLastMetrics() {
    // Not rate limited, unlike the regular writes: no later write would give another chance to
    // report the failure.
    std::string error;
    if (!options_.metricsFile.empty() && !writeMetricsFile(&error))
        logLine("error: %s", error.c_str());
}

void Observation::noteStart(size_t restored, const std::string &unclean) {
    // One registration after a clean stop gives the detail "1 registration restored" and an
    // informational line. With a text in unclean, that text follows after "; " and the line
    // becomes a warning.
    const std::string count = std::to_string(restored) +
                              (restored == 1 ? " registration" : " registrations") + " restored";
    Event started;
    started.kind = EventKind::Start;
    started.count = static_cast<uint32_t>(restored);
    started.detail = unclean.empty() ? count : count + "; " + unclean;
    note(std::move(started), unclean.empty() ? LOG_INFO : LOG_WARNING,
         formatText("ready: serving %s (pid %d), state in %s, %s%s%s", WATCHDOG_DAEMON_SOCKET,
                    static_cast<int>(getpid()), sources_.stateDir.c_str(), count.c_str(),
                    unclean.empty() ? "" : "; ", unclean.c_str()));
}

void Observation::noteStop(size_t registrations, const std::string &why) {
    Event stopped;
    stopped.kind = EventKind::Stop;
    // The number of registrations goes into the event only; the log line's text gives just the
    // reason.
    stopped.count = static_cast<uint32_t>(registrations);
    stopped.detail = why;
    note(std::move(stopped), LOG_INFO, "stopping " + why);
}

void Observation::stateDirWritableAgain() {
    std::string error;
    // Nothing to do while the file is in use. If writeAgain() fails, the history remains in
    // memory, and a later call can try again.
    if (!history_.inMemoryOnly()) return;
    if (history_.writeAgain(&error))
        logLine("the events are written to %s/%s again", sources_.stateDir.c_str(), kEventsName);
    else
        logLine("warning: %s; the events are still kept in memory only", error.c_str());
}

}  // namespace riz::wdd
