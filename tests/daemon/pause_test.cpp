// The maintenance pause: actions held while misses are still reported and
// counted, keep-alives going on, the end by itself, a restart survived.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "riz/dll/vorude.h"
#include "tests/daemon/stand_ins.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

constexpr char kRan[] = "/tmp/action.out";

TEST(Pause, HoldsEveryActionWhileMissesAreReportedAndKeepAlivesGoOn) {
    NotifySocket manager;
    setenv("WATCHDOG_USEC", "400000", 1);
    writeScript("/tmp/action.sh", std::string("#!/bin/sh\necho \"$WDD_EVENT\" >> ") + kRan + "\n");
    Wdd wdd;
    ASSERT_TRUE(
        wdd.start({"--on-miss-level0=exec:/tmp/action.sh", "--on-abort-all=exec:/tmp/action.sh"}))
        << wdd.log();

    const RunResult paused = wdd.ctl({"pause", "--for=10m", "kernel", "upgrade"});
    ASSERT_EQ(paused.exitCode, 0) << paused.err;
    EXPECT_NE(paused.out.find("(10 min 0 s left), by uid 0: kernel upgrade"), std::string::npos)
        << paused.out;
    EXPECT_NE(wdd.ctl({"status"}).out.find("PAUSED until "), std::string::npos);
    const std::string json = wdd.statusJson();
    EXPECT_NE(json.find("\"pause\":{\"active\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"reason\":\"kernel upgrade\""), std::string::npos) << json;
    EXPECT_TRUE(manager.waitFor("STATUS=0 registrations, 0 in a miss, node up, paused", 3000));

    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), pthread_self(), "late", 100, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    ASSERT_TRUE(wdd.waitForLog("action=exec:/tmp/action.sh (not run: paused)")) << wdd.log();
    EXPECT_EQ(wdd.counter("misses"), 1);
    const size_t pets = manager.timesOf("WATCHDOG=1").size();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 2000, pets + 2));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(waitForFile(kRan, 0));

    EXPECT_EQ(wdd.ctl({"resume"}).exitCode, 0);
    EXPECT_EQ(wdd.statusJson().find("\"pause\":{\"active\":true"), std::string::npos);
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);  // recovers, then misses again
    EXPECT_TRUE(waitForFile(kRan, 5000)) << wdd.log();
    EXPECT_EQ(wdd.counter("misses"), 2);

    // An abort-all while paused runs nothing either.
    unlink(kRan);
    ASSERT_EQ(wdd.ctl({"pause"}).exitCode, 0);
    ASSERT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(wdd.waitForLog("abort-all: requested by")) << wdd.log();
    EXPECT_NE(wdd.log().find("(not run: paused)", wdd.log().find("abort-all: requested")),
              std::string::npos);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(waitForFile(kRan, 0));
}

TEST(Pause, SurvivesARestartAndEndsByItself) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    ASSERT_EQ(wdd.ctl({"pause", "--for=3s", "--", "-reboot-"}).exitCode, 0);
    EXPECT_EQ(wdd.stop(), 0);

    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.log().find("paused until "), std::string::npos) << wdd.log();
    EXPECT_NE(wdd.ctl({"status"}).out.find("by uid 0: -reboot-"), std::string::npos);
    EXPECT_TRUE(wdd.waitForLog("the pause is over: actions run again", 5000)) << wdd.log();
    EXPECT_NE(wdd.statusJson().find("\"pause\":{\"active\":false}"), std::string::npos);

    // Over while the daemon was away: not paused after the next start.
    ASSERT_EQ(wdd.ctl({"pause", "--for=1s"}).exitCode, 0);
    EXPECT_EQ(wdd.stop(), 0);
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(wdd.start()) << wdd.log();
    EXPECT_NE(wdd.statusJson().find("\"pause\":{\"active\":false}"), std::string::npos);
}

// The daemon's whole answer to one line on its control socket.
std::string controlRequest(const std::string &stateDir, const std::string &line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", stateDir.c_str());
    std::string reply;
    const std::string request = line + "\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// No byte of `text` but a newline is a control character.
bool printableLines(const std::string &text) {
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return false;
    return true;
}

// A reason is a client of the control socket's text: bounded and escaped in
// the status (table and JSON), the events, the log, before a restart and
// after. The time left is in the unit its name says.
TEST(Pause, TheReasonIsBoundedAndEscapedWhereverItIsShownAndTheTimeLeftIsInMilliseconds) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    // Straight to the socket: wddctl cuts a reason itself, the daemon may
    // not count on it.
    const std::string reason =
        "\x1b[2Jcleared \"quoted\" back\\slash\ttab " + std::string(200, 'x');
    ASSERT_EQ(controlRequest(wdd.stateDir(), "pause 600 " + reason).rfind("OK\n", 0), 0u);
    // More than the 160 characters that a reason keeps.
    const std::string cut(161, 'x');
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "as paused" : "after a restart");
        const std::string json = wdd.statusJson();
        const std::string shown[] = {wdd.ctl({"status"}).out, json, wdd.ctl({"events"}).out,
                                     wdd.ctl({"events", "--json"}).out, wdd.log()};
        for (const std::string &text : shown) {
            EXPECT_TRUE(printableLines(text)) << text;
            EXPECT_EQ(text.find(cut), std::string::npos) << "not bounded: " << text;
        }
        // (An event's detail has room for the start of the line only.)
        for (const std::string &text : {shown[0], shown[1], shown[4]})
            EXPECT_NE(text.find("cleared"), std::string::npos) << "the reason is shown: " << text;
        const int64_t leftMs = jsonNumber(json, "left_ms");
        EXPECT_GT(leftMs, 9 * 60 * 1000) << json;
        EXPECT_LE(leftMs, 10 * 60 * 1000) << json;
        EXPECT_EQ(wdd.stop(), 0);
        ASSERT_TRUE(wdd.start()) << wdd.log();
    }
}

TEST(Pause, ADurationOutsideOneSecondToADayIsRefused) {
    Wdd wdd;
    ASSERT_TRUE(wdd.start()) << wdd.log();
    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"pause", "--for=0"}, "--for needs a duration from 1s to 24h"},
        {{"pause", "--for=25h"}, "--for needs a duration from 1s to 24h"},
        {{"pause", "--for=10x"}, "--for needs a duration"},
        {{"pause", "--for=-5m"}, "--for needs a duration"},
        {{"pause", "--for="}, "option '--for' needs a duration"},
        {{"status", "--for=1h"}, "option '--for' goes only with 'pause'"},
        {{"resume", "now"}, "unknown command 'resume now'"},
    };
    for (const auto &c : bad) {
        const RunResult r = wdd.ctl(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
    }
    for (const char *good : {"--for=90s", "--for=24h", "--for=2h"})
        EXPECT_EQ(wdd.ctl({"pause", good}).exitCode, 0) << good;
    EXPECT_NE(wdd.ctl({"status"}).out.find("(2 h 0 min left)"), std::string::npos);
}

}  // namespace
}  // namespace riz::test
