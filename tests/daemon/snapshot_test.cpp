// What a miss tells of its process: the snapshot from /proc (state,
// threads, CPU time in the silence) in the event and in an exec: program's
// environment, and the stacks a debugger captures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "tests/daemon/watched_child.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// The JSON line of the miss of `pid`, once there is one (and, with
// `result`, once its results hold that text).
std::string missOf(const Wdd &wdd, pid_t pid, const std::string &result = "",
                   int timeoutMs = 5000) {
    const int64_t end = monotonicMs() + timeoutMs;
    do {
        for (const std::string &line : linesOf(wdd.ctl({"events", "--json"}).out))
            if (line.find("\"kind\":\"miss\"") != std::string::npos &&
                line.find("\"pid\":" + std::to_string(pid) + ",") != std::string::npos &&
                line.find(result) != std::string::npos)
                return line;
        std::this_thread::sleep_for(milliseconds(50));
    } while (monotonicMs() < end);
    return "";
}

// A string field of a JSON line, its escapes undone.
std::string textField(const std::string &json, const std::string &key) {
    const std::string tag = "\"" + key + "\":\"";
    size_t at = json.find(tag);
    if (at == std::string::npos) return "";
    std::string out;
    for (at += tag.size(); at < json.size() && json[at] != '"'; ++at) {
        if (json[at] != '\\' || at + 1 >= json.size()) {
            out += json[at];
        } else if (json[++at] == 'u' && at + 4 < json.size()) {
            out += static_cast<char>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
            at += 4;
        } else {
            out += json[at];
        }
    }
    return out;
}

TEST(Snapshot, ASpinningClientShowsCpuCloseToItsSilenceASleepingOneAlmostNone) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const WatchedChild spinner = startWatchedChild("spinner", 1000, 0, Behaviour::Spins);
    const WatchedChild sleeper = startWatchedChild("sleeper", 1000, 0, Behaviour::Sleeps);
    ASSERT_TRUE(spinner.ok && sleeper.ok);
    const std::string spun = missOf(wdd, spinner.pid);
    const std::string slept = missOf(wdd, sleeper.pid);
    endChild(spinner.pid);
    endChild(sleeper.pid);
    ASSERT_NE(spun, "") << wdd.log();
    ASSERT_NE(slept, "") << wdd.log();

    EXPECT_EQ(textField(spun, "state"), "R") << spun;
    const int64_t silent = jsonNumber(spun, "silent_ms");
    const int64_t window = jsonNumber(spun, "cpu_window_ms");
    const int64_t cpu = jsonNumber(spun, "cpu_ms");
    EXPECT_GE(window, silent * 8 / 10) << "the window covers the silence: " << spun;
    EXPECT_LE(window, silent + 50) << spun;
    // Other tests share the CPUs (the full suite keeps a loaded machine
    // busier still): a fifth of the window is still far from a sleeper's.
    EXPECT_GE(cpu, window / 5) << spun;

    EXPECT_EQ(textField(slept, "state"), "S") << slept;
    EXPECT_GE(jsonNumber(slept, "cpu_window_ms"), 800) << slept;
    EXPECT_LE(jsonNumber(slept, "cpu_ms"), 50) << slept;
    EXPECT_EQ(jsonNumber(slept, "threads"), sleeper.threads);
    // Every thread of the sleeper's own sleeps; under ThreadSanitizer its
    // runtime's background thread may be caught running.
#if defined(__SANITIZE_THREAD__)
    const int64_t runtimeThreads = 1;
#else
    const int64_t runtimeThreads = 0;
#endif
    EXPECT_GE(jsonNumber(slept, "sleeping"), sleeper.threads - runtimeThreads) << slept;
    EXPECT_LE(jsonNumber(slept, "sleeping"), sleeper.threads) << slept;
    EXPECT_NE(wdd.log().find("proc=S threads=" + std::to_string(sleeper.threads) + " cpu="),
              std::string::npos)
        << wdd.log();
}

TEST(Snapshot, AStoppedClientShowsTAndTheFactsReachItsProgram) {
    writeScript("/tmp/on-miss.sh",
                "#!/bin/sh\nenv | grep '^WDD_' | sort > /tmp/on-miss.tmp\n"
                "mv /tmp/on-miss.tmp /tmp/on-miss.out\n");
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=exec:/tmp/on-miss.sh"})) << wdd.log();
    const WatchedChild child = startWatchedChild("stopped", 300, 1, Behaviour::Pings);
    ASSERT_TRUE(child.ok);
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    ASSERT_TRUE(waitForFile("/tmp/on-miss.out", 5000)) << wdd.log();
    const std::string env = readFile("/tmp/on-miss.out");
    const std::string miss = missOf(wdd, child.pid);
    endChild(child.pid);
    EXPECT_EQ(textField(miss, "state"), "T") << miss;
    EXPECT_EQ(jsonNumber(miss, "stopped"), child.threads) << miss;
    const std::string threads = std::to_string(child.threads);
    for (const std::string &line :
         {std::string("WDD_PROC_STATE=T\n"), "WDD_PROC_THREADS=" + threads + "\n",
          "WDD_THREADS_STOPPED=" + threads + "\n", std::string("WDD_THREADS_RUNNING=0\n"),
          std::string("WDD_CPU_MS="), std::string("WDD_CPU_WINDOW_MS="), std::string("WDD_SEQ=")})
        EXPECT_NE(env.find(line), std::string::npos) << line << " in\n" << env;
}

// The "Max file size" line of /proc/PID/limits.
std::string fileSizeLimitOf(pid_t pid) {
    for (const std::string &line : linesOf(readFile("/proc/" + std::to_string(pid) + "/limits")))
        if (line.rfind("Max file size", 0) == 0) return line;
    return "";
}

// The capture runs under a small file-size limit, which the daemon's own
// later writes must not inherit.
TEST(Stacks, TheCaptureNamesTheFunctionTheWatchedThreadIsBlockedInBeforeTheNextAction) {
    if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "needs gdb";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=stacks,signal:KILL"})) << wdd.log();
    const std::string sizeLimit = fileSizeLimitOf(wdd.pid());
    ASSERT_NE(sizeLimit, "");
    const WatchedChild child =
        startWatchedChild("blocked", 300, 1, Behaviour::BlocksInNamedFunction);
    ASSERT_TRUE(child.ok);
    // The kill comes only once the capture is done.
    EXPECT_EQ(waitForChild(child.pid, 20000), SIGKILL) << wdd.log();
    const std::string miss = missOf(wdd, child.pid, "\"action\":\"signal:KILL\"");
    endChild(child.pid);
    ASSERT_NE(miss, "") << wdd.ctl({"events"}).out << wdd.log();
    EXPECT_NE(miss.find("{\"action\":\"stacks\",\"outcome\":\"captured " +
                        std::to_string(child.threads) + " threads"),
              std::string::npos)
        << miss;
    EXPECT_LT(miss.find("\"action\":\"stacks\""), miss.find("\"action\":\"signal:KILL\""));
    // The watched thread's heading is marked, and its own frames name the function.
    const std::string stacks = textField(miss, "stacks");
    const size_t mark =
        stacks.find("<== watched (tid " + std::to_string(static_cast<int32_t>(child.tid)));
    ASSERT_NE(mark, std::string::npos) << stacks;
    const size_t next = stacks.find("Thread ", mark);
    const std::string own = stacks.substr(mark, next == std::string::npos ? next : next - mark);
    EXPECT_NE(own.find("watchedChildBlocksHere"), std::string::npos) << stacks;
    EXPECT_EQ(stacks.find("<== watched", mark + 1), std::string::npos) << "one thread marked";
    EXPECT_EQ(fileSizeLimitOf(wdd.pid()), sizeLimit) << "the daemon's own limit is back";
}

}  // namespace
}  // namespace riz::test
