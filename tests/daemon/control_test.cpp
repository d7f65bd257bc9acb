// wddctl: the status table and JSON, the node-down marker, who may ask.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/core/control_protocol.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

// Starts a daemon, drives it with the wddctl program or with raw lines on its control socket, and
// checks exit status, text, JSON and effects on the host. Registrations are made through the
// client library in the test process, so their pid is the test's own and wddctl reports them back.
// Later tests go below wddctl: askAs forks a child that can take another uid, sends one request
// line and relays the reply, and holdControlConnections keeps sockets open to use up the daemon's
// descriptors. The node-down marker is a file on the host, so tests look for it directly to prove
// that a command did or did not act.
class Control : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to talk to
    // a daemon that did not start.
    void SetUp() override { ASSERT_TRUE(wdd.start()) << wdd.log(); }
    // GoogleTest builds a new fixture object for each test. The exact counts below, such as 3
    // registrations here and 0 in the options test, need a daemon that no earlier test has
    // registered with.
    Wdd wdd;
};

TEST_F(Control, StatusShowsEveryRegistrationAsATableAndAsJson) {
    WatchdogHandle a, b, odd;
    // The three share one pid and differ in tid, so they count as separate registrations. The
    // margins are 500, 0 and 100 ms; a margin of 0 is what the table calls "untimed".
    ASSERT_EQ(WatchdogRegister(&a, getpid(), 11, "alpha", 500, 1, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&b, getpid(), 12, "beta", 0, 2, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&odd, getpid(), 13, "q\"u\x01te", 100, 0, 0), WATCHDOG_SUCCESS);

    const RunResult table = wdd.ctl({"status"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    // Each word is looked for by itself, so column widths and order can change without breaking
    // this check.
    for (const char *text :
         {"PID", "TID", "DESCRIPTION", "MARGIN", "LEVEL", "LAST PING", "STATE", "alpha", "500ms",
          "untimed", "3 registrations", "datagrams", "misses", "dropped"})
        EXPECT_NE(table.out.find(text), std::string::npos) << text << " in\n" << table.out;
    // Unescaped, this literal is q\"u\x01te: the quote gets a backslash and byte 1 becomes four
    // printable characters.
    EXPECT_NE(table.out.find("q\\\"u\\x01te"), std::string::npos) << "control bytes escaped";

    const RunResult json = wdd.ctl({"status", "--json"});
    ASSERT_EQ(json.exitCode, 0);
    EXPECT_EQ(jsonNumber(json.out, "registrations"), 3);
    // Keys, values and commas are matched as one run, which also pins the field order and the lack
    // of spaces in the JSON.
    EXPECT_NE(json.out.find("\"tid\":11,\"description\":\"alpha\",\"margin_ms\":500,\"level\":1"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"description\":\"q\\\"u\\u0001te\""), std::string::npos) << json.out;
    EXPECT_EQ(jsonNumber(json.out, "accepted", "register"), 3);
    for (WatchdogHandle *h : {&a, &b, &odd})
        WatchdogUnregister(h, 0);
}

// One process's or thread's registrations, state and recent events; the
// exit status says whether any is in a miss, for scripts.
TEST_F(Control, StatusOfOneClientShowsItsStateAndEventsAndExitsThreeWhenInAMiss) {
    WatchdogHandle steady, stuck;
    // With a margin of 0 this one has no deadline and so cannot fall into a miss, however long the
    // test runs. The other has 100 ms and is never pinged, so it must.
    ASSERT_EQ(WatchdogRegister(&steady, getpid(), 21, "steady", 0, 1, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&stuck, getpid(), 22, "stuck", 100, 2, 0), WATCHDOG_SUCCESS);
    // The queries below depend on the miss having happened. Waiting for its log line, instead of
    // sleeping a little over 100 ms, keeps a slow machine from asking too early.
    ASSERT_TRUE(wdd.waitForLog("miss: pid=" + std::to_string(getpid()) + " tid=22", 5000))
        << wdd.log();
    const std::string pid = std::to_string(getpid());

    // PID/TID narrows both the output and the exit status to one thread: this gives 0 although tid
    // 22 of the same process is in a miss.
    const RunResult fine = wdd.ctl({"status", pid + "/21"});
    EXPECT_EQ(fine.exitCode, 0) << fine.err;
    EXPECT_NE(fine.out.find("pid " + pid + " tid 21 \"steady\": untimed"), std::string::npos)
        << fine.out;
    EXPECT_EQ(fine.out.find("stuck"), std::string::npos) << "one thread only";

    const RunResult missed = wdd.ctl({"status", pid + "/22"});
    EXPECT_EQ(missed.exitCode, 3) << missed.err;
    EXPECT_NE(missed.out.find("tid 22 \"stuck\": MISSED"), std::string::npos) << missed.out;
    EXPECT_NE(missed.out.find("level 2, margin 100 ms"), std::string::npos) << missed.out;
    EXPECT_NE(missed.out.find("recent events"), std::string::npos) << missed.out;
    EXPECT_NE(missed.out.find(" miss "), std::string::npos) << missed.out;

    // A bare PID covers both threads, and one miss among them is enough for exit status 3. The
    // option also stands before the command here.
    const RunResult both = wdd.ctl({"--json", "status", pid});
    EXPECT_EQ(both.exitCode, 3) << "any of them in a miss";
    EXPECT_NE(both.out.find("\"tid\":21,\"description\":\"steady\""), std::string::npos)
        << both.out;
    EXPECT_NE(both.out.find("\"state\":\"missed\""), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("\"events\":[{\"seq\":"), std::string::npos) << both.out;
    EXPECT_EQ(both.out.back(), '\n');

    // A well-formed PID/TID that matches nothing gives 1, which keeps it apart from 3 (in a miss)
    // and from 2 (an argument that cannot be read).
    const RunResult none = wdd.ctl({"status", pid + "/99"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no registration of pid " + pid + " tid 99"), std::string::npos)
        << none.err;
    // In turn: no number, an empty tid, an empty pid, one slash too many, and a negative pid.
    for (const char *bad : {"x", "12/", "/12", "1/2/3", "-4"}) {
        // The "--" ends the options, so "-4" is judged as a PID like the others and not as an
        // unknown option.
        const RunResult r = wdd.ctl({"status", "--", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
    }
    WatchdogUnregister(&steady, 0);
    WatchdogUnregister(&stuck, 0);
}

// An operator checks a hook without waiting for a miss: the level's
// programs run for a stand-in event, nothing else touches the host, and
// the exit status says whether every action went well.
TEST(ControlTestAction, RunsTheLevelsProgramsForAStandInEventAndSaysWhatEachDid) {
    // The hook writes down the variables it was given, so the test can check what the daemon
    // passed to it and not just that it ran.
    writeScript("/tmp/hook.sh",
                "#!/bin/sh\necho \"$WDD_EVENT $WDD_PID $WDD_LEVEL $WDD_SEQ\" > /tmp/hook.out\n");
    writeScript("/tmp/failing.sh", "#!/bin/sh\nexit 4\n");
    // This test does not use the fixture because its daemon needs its own --on-miss options at
    // start.
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--on-miss-level1=report,exec:/tmp/hook.sh,signal:TERM,nodedown",
                           "--on-miss-level2=exec:/tmp/failing.sh"}))
        << wdd.log();
    const RunResult ok = wdd.ctl({"test-action", "1"});
    // Skipped actions count as ok: the signal and nodedown actions of level 1 are not carried out,
    // yet the status is 0 and the last line says every action went well.
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("  exec:/tmp/hook.sh: exit 0"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("  signal:TERM: skipped"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("  nodedown: skipped"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("done: every action ok\n"), std::string::npos) << ok.out;
    // The fields are event "test", pid 0, level 1 and sequence number 0: no real process and no
    // entry in the history stand behind it. Reading the file at once works because wddctl has
    // already reported the script's exit.
    EXPECT_EQ(readFile("/tmp/hook.out"), "test 0 1 0\n");
    EXPECT_NE(access(WATCHDOG_NODEDOWN_FILE, F_OK), 0) << "the host untouched";

    // The script's own status 4 appears in the text, while wddctl itself exits with 1 for a failed
    // action.
    const RunResult failed = wdd.ctl({"test-action", "2"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.out.find("  exec:/tmp/failing.sh: exit 4"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("done: 1 failed\n"), std::string::npos) << failed.out;
    // Levels run from 0 to 2, so 3 is a bad command line and gives 2, not the 1 of a failed
    // action.
    EXPECT_EQ(wdd.ctl({"test-action", "3"}).exitCode, 2);
    const std::string events = wdd.ctl({"events", "--json"}).out;
    EXPECT_EQ(events.find("\"kind\":\"miss\""), std::string::npos) << "no event of a test";
}

// A description in UTF-8 reaches JSON as the same characters; a byte that
// is no part of a well-formed character becomes \u00NN, so the document
// stays valid either way. The table keeps escaping every byte >= 0x80.
TEST_F(Control, JsonPassesWellFormedUtf8AndEscapesOnlyOtherBytes) {
    WatchdogHandle good, bad;
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9fe" would be read as one escape. The bytes spell two 2-byte characters (c3 bc,
    // c3 9f) and one of 3 bytes (e2 82 ac).
    ASSERT_EQ(WatchdogRegister(&good, getpid(), 21,
                               "Gr\xc3\xbc\xc3\x9f"
                               "e \xe2\x82\xac",
                               0, 0, 0),
              WATCHDOG_SUCCESS);
    // Three ways to be malformed: ff occurs nowhere in UTF-8, c3 needs a continuation byte but is
    // followed by "(", and e2 82 ends one byte short of a 3-byte character.
    ASSERT_EQ(WatchdogRegister(&bad, getpid(), 22, "x\xff\xc3(\xe2\x82", 0, 0, 0),
              WATCHDOG_SUCCESS);
    const RunResult json = wdd.ctl({"status", "--json"});
    ASSERT_EQ(json.exitCode, 0);
    EXPECT_NE(json.out.find("\"description\":\"Gr\xc3\xbc\xc3\x9f"
                            "e \xe2\x82\xac\""),
              std::string::npos)
        << json.out;
    // Each bad byte is escaped by itself, so the cut-off e2 82 gives two escapes, and the "("
    // after c3 is kept instead of being swallowed with it.
    EXPECT_NE(json.out.find("\"description\":\"x\\u00ff\\u00c3(\\u00e2\\u0082\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(wdd.ctl({"status"}).out.find("Gr\\xc3\\xbc"), std::string::npos);
    WatchdogUnregister(&good, 0);
    WatchdogUnregister(&bad, 0);
}

// A backslash, DEL and bytes past ASCII (a UTF-8 character and a lone byte)
// reach the log and the table escaped, and the JSON, read by a real parser,
// gives the same text back, with the time since the last ping in ms.
TEST_F(Control, AwkwardDescriptionBytesAreEscapedEverywhereAndTheJsonParses) {
    // The bytes are a backslash, DEL (7f), a valid 2-byte character (c3 a9) and a lone ff. None of
    // them is an ASCII control byte below 0x20, so they test the escaping that the first test does
    // not reach.
    const char desc[] = "a\\b\x7f\xc3\xa9\xff";
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 31, desc, 5000, 0, 0), WATCHDOG_SUCCESS);
    // Taken before the ping: the daemon counts it from when it reached its
    // socket, which is before the call returns (and a millisecond rounds
    // either way).
    const int64_t pingedMs = monotonicMs() - 1;
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    // The backslash itself is doubled; otherwise a description holding the text \x7f would look
    // the same as one holding the byte.
    const std::string escaped = "a\\\\b\\x7f\\xc3\\xa9\\xff";
    EXPECT_TRUE(wdd.waitForLog("registered: pid=" + std::to_string(getpid()) + " tid=31 desc=\"" +
                               escaped + "\""))
        << wdd.log();
    EXPECT_NE(wdd.ctl({"status"}).out.find(escaped), std::string::npos);

    // The pause sets a floor for the reported time: the ping came before it and the status request
    // after it, so less than 300 ms would be wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const RunResult json = wdd.ctl({"status", "--json"});
    // Taken once wddctl has returned, so it is an upper limit for the age the daemon worked out
    // earlier, while it was answering.
    const int64_t sinceMs = monotonicMs() - pingedMs;
    ASSERT_EQ(json.exitCode, 0);
    ASSERT_TRUE(writeFile("/tmp/status.json", json.out));
    // Opening the file as UTF-8 makes Python fail on any malformed byte, and json.load fails on
    // bad syntax; either gives a nonzero exit. ascii() prints characters past ASCII as escapes, so
    // the comparison does not depend on the locale.
    const RunResult parsed =
        runProgram({"/usr/bin/python3", "-c",
                    "import json, sys\n"
                    "doc = json.load(open('/tmp/status.json', encoding='utf-8'))\n"
                    "c = [c for c in doc['clients'] if c['tid'] == 31][0]\n"
                    "print(ascii(c['description']))\n"
                    "print(c['since_last_ping_ms'])\n"});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err << json.out;
    // The lone byte comes back as U+00FF, as documented for JSON.
    EXPECT_EQ(parsed.out.substr(0, parsed.out.find('\n')), "'a\\\\b\\x7f\\xe9\\xff'");
    // The second line printed is the age in ms; the first, up to the newline, is the description.
    const int64_t reportedMs = std::atoll(parsed.out.substr(parsed.out.find('\n') + 1).c_str());
    EXPECT_GE(reportedMs, 300);
    EXPECT_LE(reportedMs, sinceMs);
    WatchdogUnregister(&h, 0);
}

// The exit status answers "is the node down?": 0 yes, 3 no (1 and 2 stay
// for failures and bad command lines).
TEST_F(Control, NodedownOnOffAndStatus) {
    const RunResult up = wdd.ctl({"nodedown", "status"});
    EXPECT_EQ(up.exitCode, 3);
    EXPECT_NE(up.out.find("absent"), std::string::npos);
    const RunResult on = wdd.ctl({"nodedown", "on"});
    ASSERT_EQ(on.exitCode, 0) << on.err;
    struct stat st {};
    ASSERT_EQ(stat(WATCHDOG_NODEDOWN_FILE, &st), 0);
    // The mask drops the file type bits from st_mode. Mode 0644 lets any user read the marker and
    // only its owner write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const RunResult down = wdd.ctl({"nodedown", "status"});
    EXPECT_EQ(down.exitCode, 0);
    EXPECT_NE(down.out.find("present"), std::string::npos);
    WatchdogHandle h;
    // While the marker exists a registration is refused with a code of its own. The same pid and
    // tid are accepted further down, once the marker is gone, so the marker is the cause.
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "down", 0, 0, 0), WATCHDOG_NODE_DOWN);
    EXPECT_NE(wdd.ctl({"status"}).out.find("node DOWN"), std::string::npos);

    ASSERT_EQ(wdd.ctl({"nodedown", "off"}).exitCode, 0);
    EXPECT_NE(access(WATCHDOG_NODEDOWN_FILE, F_OK), 0);
    // Turning the marker off twice succeeds both times, so a script need not ask for the state
    // first.
    EXPECT_EQ(wdd.ctl({"nodedown", "off"}).exitCode, 0) << "already up is fine";
    EXPECT_EQ(WatchdogRegister(&h, getpid(), 1, "up", 0, 0, 0), WATCHDOG_SUCCESS);
    WatchdogUnregister(&h, 0);
}

TEST_F(Control, OptionsMayStandBeforeOrAfterTheCommand) {
    const std::string dir = wdd.stateDir();
    // The four forms put --json and --state-dir before and after the command, with the directory
    // as a separate word and joined by "=". wddctl is run directly so that each form places
    // --state-dir itself.
    const std::vector<std::string> jsonForms[] = {
        {"--json", "status", "--state-dir", dir},
        {"status", "--json", "--state-dir=" + dir},
        {"--state-dir=" + dir, "--json", "status"},
        {"status", "--state-dir", dir, "--json"},
    };
    for (const auto &args : jsonForms) {
        std::vector<std::string> argv = {WDDCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = runProgram(argv);
        EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[1] << "\n" << r.err;
        // A count of 0 can be read only from a JSON answer, so this shows both that --json took
        // effect and that the daemon was reached.
        EXPECT_EQ(jsonNumber(r.out, "registrations"), 0) << r.out;
    }
    const RunResult table = runProgram({WDDCTL_PATH, "status", "--state-dir=" + dir});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("counters"), std::string::npos) << table.out;
    // The option even stands between the two words of one command. Status 3 is the normal answer
    // here, as the marker is absent.
    const RunResult marker = runProgram({WDDCTL_PATH, "nodedown", "--state-dir", dir, "status"});
    EXPECT_EQ(marker.exitCode, 3) << marker.err;
    EXPECT_NE(marker.out.find("node-down marker absent"), std::string::npos) << marker.out;
}

TEST_F(Control, BadCommandsAndAMissingDaemonGiveAMessage) {
    // Each of these is a mistake in the command line and gives 2, with a message that names the
    // offending word where there is one.
    const struct {
        std::vector<std::string> args;
        int code;
        const char *message;
    } cases[] = {
        {{}, 2, "no command given"},
        {{"stats"}, 2, "unknown command 'stats'"},
        {{"nodedown", "maybe"}, 2, "unknown command 'nodedown maybe'"},
        {{"--frobnicate", "status"}, 2, "unknown option '--frobnicate'"},
        {{"status", "-j"}, 2, "unknown option '-j'"},
        {{"status", "--json=yes"}, 2, "option '--json' takes no value"},
        {{"--json", "nodedown", "status"}, 2, "option '--json' goes only with 'status'"},
        {{"status", "extra"}, 2, "status takes PID or PID/TID, got 'extra'"},
        {{"status", "--state-dir"}, 2, "option '--state-dir' needs a value"},
        {{"status", "--state-dir=relative"}, 2, "--state-dir needs an absolute path"},
    };
    for (const auto &c : cases) {
        const RunResult r = wdd.ctl(c.args);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // No daemon: 1, not 3, for "nodedown status" too; the message names
    // the state directory tried and the option.
    const RunResult nowhere =
        runProgram({WDDCTL_PATH, "--state-dir", "/tmp/nothing", "nodedown", "status"});
    EXPECT_EQ(nowhere.exitCode, 1);
    EXPECT_NE(nowhere.err.find("cannot reach wdd at /tmp/nothing/control"), std::string::npos);
    EXPECT_NE(nowhere.err.find("state directory /tmp/nothing? --state-dir=DIR"), std::string::npos)
        << nowhere.err;
    // Help needs no daemon and no state directory. It goes to standard output with status 0,
    // unlike the messages above, which go to standard error.
    for (const char *help : {"--help", "-h"}) {
        const RunResult r = runProgram({WDDCTL_PATH, help});
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_NE(r.out.find("Usage: wddctl"), std::string::npos) << help;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << help;
    }
}

TEST_F(Control, OnlyRootAndTheDaemonsUserMayUseTheControlSocket) {
    // The child must change its uid and gid, which an ordinary user may not do.
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    const std::string stateDir = wdd.stateDir();
    // The child has given up root before it runs wddctl, so it needs a path that another user can
    // reach and execute.
    const std::string wddctl = programAnyUserCanRun(WDDCTL_PATH);
    // wddctl nodedown on as nobody: its exit status and what it said.
    auto asNobody = [&](std::string *text) {
        int out[2];
        if (pipe(out) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            // The group has to change first: once setuid has given up root, setgid would be
            // refused. Status 100 here and 127 for a failed exec differ from wddctl's own 0 to 3,
            // so a broken setup is not taken for a refusal.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
            dup2(out[1], STDERR_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(wddctl.c_str(), wddctl.c_str(), "--state-dir", stateDir.c_str(), "nodedown", "on",
                  nullptr);
            _exit(127);
        }
        // While the parent holds a write end open, read never reports the end of the pipe and the
        // loop below would hang.
        close(out[1]);
        char buf[512];
        // The pipe is emptied before waitpid. The other way round, a child with more to say than
        // the pipe holds would block in write while the parent waits for it.
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            text->append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return WEXITSTATUS(status);
    };
    // The file system says no first: told who may, not whether wdd runs.
    std::string refused;
    EXPECT_EQ(asNobody(&refused), 1);
    EXPECT_NE(refused.find("only root and the user wdd runs as may use wddctl"), std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("is wdd running"), std::string::npos) << refused;
    // Open the way through the file system, so that only the daemon's own
    // check of the peer stands between the other user and the daemon.
    chmod(stateDir.c_str(), 0755);
    // Connecting to a UNIX socket takes write permission on its file and search permission on the
    // directory, so both modes are needed to get as far as the daemon.
    chmod((stateDir + "/control").c_str(), 0666);
    std::string text;
    EXPECT_EQ(asNobody(&text), 1);
    EXPECT_NE(text.find("permission denied"), std::string::npos) << text;
    EXPECT_NE(access(WATCHDOG_NODEDOWN_FILE, F_OK), 0);
}

// What the daemon answers `request` on its control socket, asked as `uid`:
// everything it sends within 2 s.
std::string askAs(uid_t uid, const std::string &stateDir, const std::string &request) {
    int out[2];
    if (pipe(out) != 0) return "<no pipe>";
    // A process that has given up root cannot take it back, so the change of user happens in a
    // child and the test keeps its own rights.
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // Asking as the user the test already runs as changes nothing, so those requests also work
        // when the tests do not run as root.
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(100);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", stateDir.c_str());
        // The parent does not look at the child's exit status. A child that fails to connect or
        // write sends nothing, and the caller sees an empty reply that matches no expected one.
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(101);
        const std::string line = request + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(102);
        char buf[4096];
        pollfd pfd{fd, POLLIN, 0};
        // The 2 s start again after each piece of the reply. The loop ends when the daemon closes
        // the connection or stays silent that long, so a connection kept open cannot hang the
        // test.
        while (poll(&pfd, 1, 2000) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0 || write(out[1], buf, static_cast<size_t>(n)) != n) break;
        }
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return text;
}

// Whatever the command and however the daemon matches it, a peer that is
// neither root nor the daemon's user gets the refusal and nothing else, and
// changes nothing.
TEST_F(Control, AnotherUserGetsNothingFromAnyCommand) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to act as a second user";
    chmod(wdd.stateDir().c_str(), 0755);
    chmod((wdd.stateDir() + "/control").c_str(), 0666);
    // Pausing and resuming as an allowed user puts something in the history, so a leak through
    // "events" would have text to show. The resume also leaves the daemon unpaused for the last
    // check.
    ASSERT_EQ(wdd.ctl({"pause", "--for=1h", "visible"}).exitCode, 0);
    ASSERT_EQ(wdd.ctl({"resume"}).exitCode, 0);  // an event in the history to show
    // Besides real commands the list has one that does not exist: its answer must be the refusal
    // too, not "unknown command", so an outsider cannot find out which commands there are.
    const char *commands[] = {"status",
                              "status json",
                              "events",
                              "events json",
                              "events last=5",
                              "events follow",
                              "events json follow",
                              "metrics",
                              "metrics openmetrics",
                              "nodedown on",
                              "nodedown status",
                              "pause 600 mine",
                              "resume",
                              "state-loss ack",
                              "reset-reason clear",
                              "client 1",
                              "test-action 0",
                              "no such command"};
    // Ties the list to the daemon's own command table. A row is covered by its exact name or by
    // its name and a space: "pause 600 mine" covers "pause", but "status" would not cover a row
    // named "stat".
    for (const wdd::CommandRow &row : wdd::kCommandRows) {
        bool asked = false;
        for (const char *command : commands)
            asked = asked || std::string(command).rfind(std::string(row.name) + " ", 0) == 0 ||
                    command == std::string(row.name);
        EXPECT_TRUE(asked) << "a new command belongs in this list: " << row.name;
    }
    const std::string refusal = "ERR permission denied: only root and ";
    for (const char *command : commands) {
        const std::string reply = askAs(65534, wdd.stateDir(), command);
        // rfind with position 0 tests for a prefix: it gives 0 if the reply starts with the
        // refusal and npos otherwise, as for an empty reply.
        EXPECT_EQ(reply.rfind(refusal, 0), 0u) << command << ": " << reply;
        // The first newline must be the last byte, so no data can follow the refusal.
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << command << ": one line only: " << reply;
    }
    EXPECT_NE(access(WATCHDOG_NODEDOWN_FILE, F_OK), 0);
    // "nodedown on" and "pause 600 mine" were among the requests; no marker and no active pause
    // show that neither was carried out.
    EXPECT_NE(wdd.statusJson().find("\"pause\":{\"active\":false}"), std::string::npos);
}

// The daemon answers a command only with the words its row takes: the
// others are an unknown command, whatever the command's name.
TEST_F(Control, TheSocketTakesOnlyTheWordsEachCommandTakes) {
    const struct {
        const char *request;
        const char *reply;
    } cases[] = {
        {"stats", "ERR unknown command 'stats'\n"},
        {"", "ERR unknown command ''\n"},
        {"status extra", "ERR unknown command 'status extra'\n"},
        {"status json json", "ERR unknown command 'status json json'\n"},
        {"metrics json", "ERR unknown command 'metrics json'\n"},
        {"nodedown maybe", "ERR unknown command 'nodedown maybe'\n"},
        {"nodedown", "ERR unknown command 'nodedown'\n"},
        {"resume now", "ERR unknown command 'resume now'\n"},
        {"state-loss", "ERR unknown command 'state-loss'\n"},
        {"reset-reason clear all", "ERR unknown command 'reset-reason clear all'\n"},
        {"events last=", "ERR bad events request\n"},
        {"client 0", "ERR bad client request: PID or PID/TID, then json or nothing\n"},
        {"pause 0", "ERR a pause lasts from 1 s to 24 h\n"},
        {"nodedown status", "OK\nnode-down marker absent: the node is up\n"},
        {"resume", "OK\nnot paused\n"},
    };
    // Asked as the test's own user, so the replies come from matching the command and not from the
    // permission check. Whole replies are compared, with the OK line and the final newline.
    for (const auto &c : cases)
        EXPECT_EQ(askAs(geteuid(), wdd.stateDir(), c.request), c.reply) << c.request;
    // The expected text depends on who runs the tests. For a user other than root the refusal
    // comes first, although level 7 is wrong as well.
    const std::string refused = askAs(geteuid(), wdd.stateDir(), "test-action 7");
    EXPECT_EQ(refused, geteuid() == 0 ? "ERR test-action needs a level: 0, 1 or 2\n"
                                      : "ERR test-action is for root only\n");
}

// Connections to the control socket, opened without waiting and held.
std::vector<int> holdControlConnections(const std::string &stateDir, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", stateDir.c_str());
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // With a full queue, a nonblocking connect on a UNIX socket fails with EAGAIN instead of
        // waiting. That socket is kept and counted although it is not connected; another error
        // ends the loop, and the caller checks how many it got.
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EAGAIN) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    // The descriptors now belong to the caller, which has to close them.
    return fds;
}

// Out of descriptors, accept fails at once while the connection stays
// queued, so a level-triggered loop that kept watching the socket would spin.
TEST_F(Control, OutOfDescriptorsTheControlSocketRestsAndServesOnceTheyAreFree) {
    const int idle = wdd.openDescriptors();
    ASSERT_GT(idle, 0);
    // The limit is one above the highest descriptor number allowed. If the daemon has 20 open,
    // numbered without gaps, a limit of 23 leaves room for three more, so 12 connections are more
    // than it can accept.
    const rlimit low{static_cast<rlim_t>(idle + 3), static_cast<rlim_t>(idle + 3)};
    ASSERT_EQ(prlimit(wdd.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    std::vector<int> held = holdControlConnections(wdd.stateDir(), 12);
    ASSERT_GE(held.size(), 8u);
    ASSERT_TRUE(wdd.waitForLog("cannot accept wddctl connections: Too many open files"))
        << wdd.log();
    // Measured after the log line, when accept has already failed, so that the second covers just
    // the time spent out of descriptors.
    const int64_t cpuBefore = wdd.cpuNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t cpuUsed = wdd.cpuNs() - cpuBefore;
    // A spinning loop uses the whole second; a resting one almost nothing.
    EXPECT_LT(cpuUsed, 200'000'000) << "the daemon spins on the control socket";

    // Closing these lets the daemon free the descriptors it had accepted. Its limit stays low, so
    // the status request below succeeds only if it takes up the socket again.
    for (int fd : held)
        close(fd);
    const RunResult status = wdd.ctl({"status", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err << wdd.log();
    EXPECT_GE(jsonNumber(status.out, "control_pauses"), 1) << status.out;
    // Several connections were waiting and a whole second passed, yet the message appears once, so
    // a shortage does not flood the log.
    EXPECT_EQ(wdd.countInLog("cannot accept wddctl connections"), 1) << "logged once";
}

}  // namespace
}  // namespace riz::test
