// The event history against the real daemon: what a miss, its action, a
// recovery, an exit and a late warning leave in `wddctl events`, what a
// restart keeps, and `--follow`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/watched_child.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// A final newline adds no empty entry, and empty text gives no lines at all: "a\nb\n" yields two.
// The tests can therefore take the size as the number of events.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Each call runs wddctl anew, so the result is what the history holds at that moment, in the order
// printed. The match relies on JSON with one event per line and no space after the colon.
std::vector<std::string> eventsOfKind(const Wdd &wdd, const std::string &kind) {
    std::vector<std::string> found;
    for (const std::string &line : lines(wdd.ctl({"events", "--json"}).out))
        if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) found.push_back(line);
    return found;
}

// Both the kind and the text must be in the same event. It looks at least once, even with a
// time-out of 0, and asks afresh every 50 ms because an event can still gain text, as a miss does
// when its program ends.
bool waitForEvent(const Wdd &wdd, const std::string &kind, const std::string &text, int timeoutMs) {
    const int64_t end = monotonicMs() + timeoutMs;
    do {
        for (const std::string &line : eventsOfKind(wdd, kind))
            if (line.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(50));
    } while (monotonicMs() < end);
    return false;
}

// `wddctl events --follow`, its output read through a pipe.
class Follower {
public:
    explicit Follower(const Wdd &wdd, const std::vector<std::string> &extra) {
        int out[2];
        // Both ends close on exec, so wddctl does not inherit them. The copy that dup2 makes on
        // standard output lacks the flag and stays open. If the pipe fails, both members stay at
        // -1 and the destructor does nothing.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {WDDCTL_PATH, "--state-dir", wdd.stateDir(), "events",
                                         "--follow"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            // A follower does not end by itself, so the kernel is asked to kill it should the test
            // process die before the destructor runs.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], STDOUT_FILENO);
            // The pointers lead into the strings of `args`, which therefore must not change
            // between here and execv.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit leaves without running the exit handlers and
            // destructors copied from the test process.
            _exit(127);
        }
        // With the parent's copy of the write end open, read would never report the end of the
        // output after wddctl has gone, and lineWith could only time out.
        close(out[1]);
        fd_ = out[0];
    }
    ~Follower() {
        if (pid_ > 0) endChild(pid_);
        if (fd_ >= 0) close(fd_);
    }
    // Reads until a line holds `text`; that line, or "" after the time-out.
    std::string lineWith(const std::string &text, int timeoutMs) {
        // One deadline covers the whole call, however many reads it takes.
        const int64_t end = monotonicMs() + timeoutMs;
        for (;;) {
            size_t nl;
            // Complete lines already buffered are looked at before waiting for more. Lines that do
            // not match are thrown away, so successive calls must ask for events in the order they
            // come. What follows the returned line, or an unfinished line, stays for the next pass
            // or call.
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) return line;
            }
            const int64_t left = end - monotonicMs();
            pollfd pfd{fd_, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return "";
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            // The end of the output or a read error counts as not found, without waiting for the
            // deadline.
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

TEST(History, AMissItsProgramsOutcomeTheRecoveryAndTheExitAreEventsThatOutliveARestart) {
    // The pause makes the program end clearly after the miss is recorded, so its outcome has to be
    // added later. The status 3 is what shows up as "exit 3" with ok false.
    writeScript("/tmp/fails.sh", "#!/bin/sh\nsleep 0.1\nexit 3\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level2=exec:/tmp/fails.sh"})) << wdd.log();
    WatchdogHandle h;
    // No ping follows, so the miss comes due after the margin of 150 ms. The thread id 77, the
    // level and the margin are looked for again in the events below.
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 77, "history", 150, WATCHDOG_LEVEL2, 0),
              WATCHDOG_SUCCESS);
    // The program's end comes after the miss and is added to its event.
    ASSERT_TRUE(waitForEvent(wdd, "miss", "\"outcome\":\"exit 3\",\"ok\":false", 5000))
        << wdd.ctl({"events"}).out << wdd.log();
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    // Gone right after its ping (which the daemon reads first), so that a
    // slow look at the events below cannot let a second miss come due.
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(waitForEvent(wdd, "recovery", "\"tid\":77", 3000)) << wdd.log();
    const std::string miss = eventsOfKind(wdd, "miss").at(0);
    for (const std::string &field :
         {std::string("\"pid\":") + std::to_string(getpid()),
          std::string("\"description\":\"history\""), std::string("\"level\":2"),
          std::string("\"margin_ms\":150"), std::string("\"actions\":\"exec:/tmp/fails.sh\""),
          std::string("\"snapshot\":{\"state\":\""),
          std::string("\"action\":\"exec:/tmp/fails.sh\"")})
        EXPECT_NE(miss.find(field), std::string::npos) << field << " in " << miss;
    const WatchedChild child = startWatchedChild("goner", 0, 0, Behaviour::Sleeps);
    ASSERT_TRUE(child.ok);
    endChild(child.pid);
    ASSERT_TRUE(waitForEvent(wdd, "exit", "\"description\":\"goner\"", 3000)) << wdd.log();

    const std::string table = wdd.ctl({"events"}).out;
    EXPECT_NE(table.find("SEQ"), std::string::npos) << table;
    EXPECT_NE(table.find("exec:/tmp/fails.sh: exit 3"), std::string::npos) << table;

    ASSERT_EQ(wdd.stop(), 0);
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const std::vector<std::string> all = lines(wdd.ctl({"events", "--json"}).out);
    // Unregistering leaves no event of its own, so the count stays at six.
    ASSERT_EQ(all.size(), 6u);  // start, miss, recovery, exit, stop, start
    EXPECT_NE(all.front().find("\"seq\":1,"), std::string::npos) << all.front();
    EXPECT_NE(all[all.size() - 2].find("\"kind\":\"stop\""), std::string::npos);
    EXPECT_NE(all.back().find("\"kind\":\"start\""), std::string::npos);
    // The last number equals the count, 6, so the numbering neither starts again at 1 nor skips a
    // number.
    EXPECT_NE(all.back().find("\"seq\":" + std::to_string(all.size()) + ","), std::string::npos)
        << "numbers go on across the restart: " << all.back();
    // Adding the outcome did not leave a second miss behind, and the outcome itself survives the
    // restart.
    EXPECT_EQ(eventsOfKind(wdd, "miss").size(), 1u);
    ASSERT_FALSE(eventsOfKind(wdd, "miss")[0].find("exit 3") == std::string::npos);
}

TEST(History, LastAndSinceChooseEventsAndBadValuesAreRefused) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    ASSERT_EQ(wdd.stop(), 0);
    ASSERT_TRUE(wdd.start()) << wdd.log();  // start, stop, start
    EXPECT_EQ(lines(wdd.ctl({"events", "--json", "--last=2"}).out).size(), 2u);
    EXPECT_EQ(lines(wdd.ctl({"events", "--json", "--last", "1"}).out).size(), 1u);
    EXPECT_EQ(lines(wdd.ctl({"events", "--json", "--since=-1h"}).out).size(), 3u);
    EXPECT_EQ(lines(wdd.ctl({"events", "--json", "--since=@4102444800"}).out).size(), 0u)
        << "nothing after 2100-01-01";
    EXPECT_EQ(lines(wdd.ctl({"events", "--json", "--since", "2000-01-01T00:00"}).out).size(), 3u);
    // The first three have values that cannot be read, the last two an option that does not go
    // with the command. Each must end with status 2 and say something on standard error.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{"events", "--last=x"},
                                                {"events", "--since=yesterday"},
                                                {"events", "--since=-5y"},
                                                {"status", "--follow"},
                                                {"events", "--openmetrics"}}) {
        const RunResult r = wdd.ctl(bad);
        EXPECT_EQ(r.exitCode, 2) << bad[1] << ": " << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(History, FollowPrintsEachNewEventAsItComesAndLeavesTheDaemonServing) {
    Wdd wdd;
    // The warning is due at half of the margin of 300 ms registered below, about 150 ms into the
    // silence and well before the miss.
    ASSERT_TRUE(wdd.start({"--warn-at=50"})) << wdd.log();
    Follower json(wdd, {"--json"});
    Follower table(wdd, {});
    // Seeing the start event also shows that the follower is up before the client registers.
    ASSERT_NE(json.lineWith("\"kind\":\"start\"", 3000), "") << "the history comes first";
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 5, "followed", 300, 0, 0), WATCHDOG_SUCCESS);
    // The late event is asked for before the miss because it comes first; the other way round,
    // lineWith would discard it on the way to the miss.
    const std::string late = json.lineWith("\"kind\":\"late\"", 3000);
    EXPECT_NE(late.find("\"description\":\"followed\""), std::string::npos) << late;
    EXPECT_NE(json.lineWith("\"kind\":\"miss\"", 3000), "");
    EXPECT_NE(table.lineWith(" miss ", 3000), "");
    // A follower that goes away costs nothing; the daemon answers as before.
    endChild(json.pid());
    EXPECT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    EXPECT_NE(table.lineWith(" recovery ", 3000), "");
    EXPECT_EQ(wdd.ctl({"status"}).exitCode, 0);
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
}

TEST(EarlyWarning, OneLateEventPerSilenceNoActionAndTheNextPingClearsIt) {
    Wdd wdd;
    // The client registered below is this very process, so a kill action fired by mistake would
    // not go unnoticed.
    ASSERT_TRUE(wdd.start({"--warn-at=40", "--on-miss-level1=signal:KILL"})) << wdd.log();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 9, "slowpoke", 1000, WATCHDOG_LEVEL1, 0),
              WATCHDOG_SUCCESS);
    // Silent for 60 % of the margin, twice, with a ping in between.
    for (int round = 1; round <= 2; ++round) {
        // 600 ms lies between the warning at 400 ms (40 % of 1000) and the miss at 1000 ms, so
        // each round earns a warning and nothing more.
        std::this_thread::sleep_for(milliseconds(600));
        ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
        // The round is passed as the count to wait for, so that the second pass is not content
        // with the line of the first.
        ASSERT_TRUE(wdd.waitForLog("late: pid=", 2000, round)) << wdd.log();
    }
    // Pinging well within the share: no warning at all.
    for (int i = 0; i < 10; ++i) {
        // Ten gaps of 100 ms add up to a second, far past the 400 ms share. No warning comes only
        // because each ping starts the silence anew.
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    }
    // Gone before the counts are read: left silent, it would earn a third
    // warning 400 ms on, which a slow reading could see.
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    const std::vector<std::string> late = eventsOfKind(wdd, "late");
    ASSERT_EQ(late.size(), 2u) << wdd.log();
    // The silence is the one measured when the warning was given, at 400 ms or soon after, and not
    // the 600 ms that had passed by the time of the ping.
    const int64_t silent = jsonNumber(late[0], "silent_ms");
    EXPECT_GE(silent, 400);
    EXPECT_LT(silent, 600);
    EXPECT_EQ(eventsOfKind(wdd, "miss").size(), 0u);
    EXPECT_EQ(wdd.counter("actions_run"), 0);
    // The newline keeps a count such as 20 from passing for 2.
    EXPECT_NE(wdd.ctl({"metrics"}).out.find("wdd_late_warnings_total 2\n"), std::string::npos);
}

}  // namespace
}  // namespace riz::test
