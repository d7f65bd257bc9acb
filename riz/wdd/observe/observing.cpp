// What the daemon tells beyond its log lines: the event history (and the
// `wddctl events --follow` connections it feeds), the metrics and their
// file, and where log lines go (standard error or the journal).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"
#include "riz/wdd/observe/event_text.h"

namespace riz::wdd {

namespace {

// The limit is checked in eventsReply after the closed connections are cleared out, so with eight
// still open a ninth is refused and a closed one frees its place at once.
constexpr size_t kMaxFollowers = 8;
// A follower that leaves this much unread is dropped rather than buffered.
constexpr size_t kMaxFollowerBacklog = 1 << 20;

// "last=N since=US json follow" into its parts; false for anything else.
struct EventsQuery {
    // SIZE_MAX stands for no limit: no history can hold more events than that, so the trimming in
    // eventsReply never applies.
    size_t last = SIZE_MAX;
    int64_t sinceUs = 0;
    bool json = false;
    bool follow = false;
};

// Words may come in any order, and a repeated one overrides the earlier. On false, q may already
// hold the words before the bad one, so callers must not use it.
bool parseEventsQuery(const std::string &arguments, EventsQuery *q) {
    size_t start = 0;
    while (start < arguments.size()) {
        size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        const std::string word = arguments.substr(start, end - start);
        // After the last word this is size() + 1, which ends the loop. Two spaces in a row give an
        // empty word, which is skipped.
        start = end + 1;
        if (word.empty()) continue;
        char *rest = nullptr;
        if (word == "json") {
            q->json = true;
        } else if (word == "follow") {
            q->follow = true;
        } else if (word.rfind("last=", 0) == 0) {
            // The number must fill the rest of the word: "last=5x" leaves rest at the x and is
            // refused. A bare "last=" leaves rest at the terminator, so only the length test
            // catches it.
            q->last = std::strtoull(word.c_str() + 5, &rest, 10);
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

LogFields eventFields(const Event &e, int priority) {
    LogFields f;
    f.event = eventKindName(e.kind);
    f.priority = priority;
    f.seq = e.seq;
    if (e.kind == EventKind::Start || e.kind == EventKind::Stop || e.kind == EventKind::Reload ||
        e.kind == EventKind::Stall || e.kind == EventKind::Exit)
        f.count = e.count;
    // A pid of 0 marks an event that is about no client. The uid is then left unset, except for a
    // pause, which has a user but no client.
    f.client = e.pid != 0;
    f.pid = e.pid;
    f.tid = e.tid;
    if (f.client || e.kind == EventKind::Pause) f.uid = e.uid;
    f.desc = e.desc.c_str();
    f.level = e.level;
    return f;
}

}  // namespace

// Records first and logs second, because the log line carries the sequence number that the history
// gives out. Returns that number.
uint64_t Daemon::noteEvent(Event event, int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatTextV(format, args);
    va_end(args);
    // The original is moved into the history, so the log fields are taken from this copy.
    Event copy = event;
    copy.seq = recordEvent(std::move(event));
    logEvent(eventFields(copy, priority), "%s", text.c_str());
    return copy.seq;
}

// Counts the event, stores it and passes it on to the followers. The remainder keeps the index
// inside the counter array whatever the kind.
uint64_t Daemon::recordEvent(Event event) {
    ++counters_.eventsByKind[static_cast<size_t>(event.kind) % kEventSlots];
    const uint64_t seq = history_.record(std::move(event));
    // The event passed in has been moved from, so followers are sent the stored one, looked up by
    // its number. If the history does not hold it, nothing is sent.
    if (const Event *kept = history_.find(seq)) sendToFollowers(*kept);
    return seq;
}

void Daemon::flushEvents() {
    std::string error;
    if (history_.pending() && !history_.flush(&error)) {
        ++counters_.eventWriteFailures;
        uint64_t suppressed = 0;
        // Each failed write is counted above, but the log line appears only when the limiter
        // allows it. The limiter is given milliseconds, hence the division.
        if (eventLog_.allow(monotonicUs() / 1000, &suppressed))
            logLine("error: %s; events are kept in memory", error.c_str());
    }
}

void Daemon::sendToFollowers(const Event &event) {
    dropGoneFollowers();
    // Slow connections are collected first and dropped after the loop, so that nothing a drop sets
    // off can disturb the walk over followers_. Their entries are erased by dropGoneFollowers,
    // once the connection no longer counts as open.
    std::vector<uint64_t> behind;
    for (const Follower &f : followers_)
        if (!control_.send(f.connection, f.json ? eventJsonLine(event) : eventTableLine(event),
                           kMaxFollowerBacklog))
            behind.push_back(f.connection);
    for (uint64_t connection : behind) {
        logLine("events: a follower that does not read is dropped");
        control_.drop(connection);
    }
}

void Daemon::dropGoneFollowers() {
    std::erase_if(followers_, [this](const Follower &f) { return !control_.open(f.connection); });
}

// Answers with the stored events that match and, for "follow", leaves the connection open, so that
// sendToFollowers can add later events in the same format.
Answer Daemon::eventsReply(const CommandCall &call) {
    EventsQuery q;
    if (!parseEventsQuery(call.arguments, &q)) return "ERR bad events request\n";
    if (q.follow) {
        dropGoneFollowers();
        if (followers_.size() >= kMaxFollowers)
            return "ERR " + std::to_string(kMaxFollowers) + " followers already\n";
    }
    const std::deque<Event> &events = history_.events();
    size_t first = 0;
    // Stops at the first event recent enough. Later ones are not tested again, so an event after
    // it is listed even if the wall clock was set back in between.
    while (first < events.size() && events[first].wallUs < q.sinceUs)
        ++first;
    // "since" is applied before "last". With 10 events, first at 2 and last=3, 8 events remain, so
    // first moves to 7 and events 7 to 9 are sent.
    if (events.size() - first > q.last) first = events.size() - q.last;
    std::string out = "OK\n";
    if (!q.json) out += eventTableHeader();
    for (size_t i = first; i < events.size(); ++i) {
        const Event &e = events[i];
        if (!q.json) {
            out += eventTableLine(e);
            continue;
        }
        // Stacks are read only for JSON, and only when a "stacks" action of this event succeeded.
        bool captured = false;
        for (const ActionResult &r : e.results)
            captured = captured || (r.action == "stacks" && r.ok);
        out += eventJsonLine(e, captured ? stacks_.read(e.seq) : "");
    }
    Answer answer(std::move(out));
    if (q.follow) {
        // Joined only after the reply is built, and only on a request that was accepted, so a
        // refused one takes no place.
        followers_.push_back({call.connection, q.json});
        answer.staysOpen = true;
        answer.openUntilUs = Answer::kForever;
    }
    return answer;
}

MetricsFacts Daemon::metricsFacts(int64_t nowUs) const {
    MetricsFacts f;
    f.nowUs = nowUs;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    f.nowWallUs = int64_t{wall.tv_sec} * 1'000'000 + wall.tv_nsec / 1000;
    f.startTimeS = static_cast<double>(startedWallUs_) / 1e6;
    f.nodeDown = nodeIsDown();
    f.perClient = options_.metricsPerClient;
    // A pause whose time has run out counts as over even while the watcher still marks it active.
    f.paused = watcher_.pause().active && nowUs < watcher_.pause().untilUs;
    f.stateWritable = stateProblem_.empty();
    f.up = !loop_.stopping();
    // This points into the watcher rather than copying, so the facts must be used while the
    // watcher lives.
    f.recentMisses = &watcher_.recentMisses();
    f.queueLength = arrivals_.queueLength();
    f.ingest = ingest_.figures();
    // Without an open device both fields keep their defaults.
    if (supervision_.deviceOpen()) {
        f.hardwareTimeoutS = supervision_.deviceFacts().timeoutS;
        f.hardwareLastPetS = static_cast<double>(supervision_.lastDevicePetWallUs()) / 1e6;
    }
    f.moduleFigures = moduleFigures();
    return f;
}

// Brings the recent misses up to date before the text is made: the clients in a miss are counted
// afresh from the registry, then refresh runs for nowUs.
std::string Daemon::currentMetrics(int64_t nowUs, MetricsFormat format) {
    RecentMisses &recent = watcher_.recentMisses();
    // Without this, clients counted by the previous call would be counted again.
    recent.clearInMiss();
    registry_.forEachClient([&](uint32_t, const Client &c) {
        if (c.state == ClientState::Missed)
            recent.countInMiss(
                {c.uid, c.level, std::string(c.desc, strnlen(c.desc, sizeof c.desc))});
    });
    recent.refresh(nowUs);
    return metricsText(registry_, counters_, metricsFacts(nowUs), format);
}

bool Daemon::writeMetricsFile(std::string *error) {
    const int64_t nowUs = monotonicUs();
    const std::string text = currentMetrics(nowUs, MetricsFormat::Prometheus);
    // The textfile collector reads only *.prom: the temporary name is skipped.
    // No more than a view: not synced. Descriptions of other users' clients
    // are theirs: a file that holds them is as private as the state files.
    // Descriptions of every user's clients are as private as the state
    // files, unless a group (the exporter's) is let read them.
    Replacement how{metricsNameClients(metricsFacts(nowUs)) ? 0600u : 0644u, false, ""};
    // A configured group replaces either mode above: 0640 applies even when the text names no
    // clients.
    if (!options_.metricsGroup.empty()) {
        how.mode = 0640;
        how.group = options_.metricsGid;
    }
    return replaceFileAt(options_.metricsFile, text, how, error);
}

void Daemon::runChores(int64_t nowUs) {
    watcher_.runDue(nowUs);
    loop_.runDue(nowUs);
}

void Daemon::writeMetricsChore(int64_t nowUs) {
    std::string error;
    uint64_t suppressed = 0;
    if (!writeMetricsFile(&error) && metricsLog_.allow(nowUs / 1000, &suppressed))
        logLine("error: %s", error.c_str());
    // The next run is booked whether or not the write succeeded, so a failure does not end the
    // series. The interval is widened before it is multiplied, as 3600 s is 3,600,000,000 us, too
    // much for 32 signed bits.
    loop_.at(nowUs + int64_t{options_.metricsIntervalS} * 1'000'000,
             [this](int64_t now) { writeMetricsChore(now); });
}

void Daemon::setUpLog() {
    // Auto chooses the journal only when standard error is already connected to it.
    const bool journal = options_.logTo == Options::LogTo::Journal ||
                         (options_.logTo == Options::LogTo::Auto &&
                          isJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO));
    // Without a journal to take them, every line would be lost in silence.
    const bool reachable = journal && journalIsReachable();
    setLogSink(reachable ? &journal_ : nullptr);
    // Comes after the sink is set to null, so the warning itself goes to standard error.
    if (journal && !reachable)
        logLine(
            "warning: no journal is running (/run/systemd/journal/socket takes nothing); "
            "logging to standard error");
}

}  // namespace riz::wdd
