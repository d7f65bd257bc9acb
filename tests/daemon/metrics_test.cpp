// Metrics against the real daemon, read by Prometheus's own tools from
// Debian: promtool checks the text, the Python client's parsers read both
// formats back, node_exporter serves the metrics file, promtool checks and
// unit-tests the alerting rules, and amtool checks the Alertmanager example.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"
#include "tests/support/isolate.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;

// Drives the daemon as its users would and compares the metrics it gives out with what the test
// itself caused. Five tests start a daemon through Wdd, register clients of the test process with
// WatchdogRegister, and read the result from wdd.ctl, from the metrics file or over HTTP from an
// exporter. Misses come from clients registered with 100 as their fifth argument and then left
// without a ping; those given 0 are expected to stay quiet. The file is written at intervals, so
// its readers poll with a deadline after each change. The last two tests need no daemon and check
// the packaged configuration files. Where a needed tool or privilege is absent, a test skips
// instead of failing.
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";
constexpr char kAmtool[] = "/usr/bin/amtool";
// Debian's interpreter, which has python3-prometheus-client (not whatever
// python3 comes first on PATH).
constexpr char kPython[] = "/usr/bin/python3";

// A missing file and one that may not be executed both give false, so either one leads to a skip.
bool have(const char *path) {
    return access(path, X_OK) == 0;
}

// Reads the metrics in `path` with the Python client's parser of the
// format and prints "name{labels} value" per sample, sorted labels.
RunResult parseWithPythonClient(const std::string &path, bool openMetrics) {
    // The output drops the quotes and escapes of the format: level="2" with the value 1 prints as
    // {level=2} 1.0, because float() and %r give each value a decimal point. Text the parser
    // rejects raises an exception, so Python exits non-zero and the caller's exit code check
    // catches it.
    const std::string script =
        std::string(openMetrics ? "from prometheus_client.openmetrics.parser import "
                                  "text_string_to_metric_families\n"
                                : "from prometheus_client.parser import "
                                  "text_string_to_metric_families\n") +
        "import sys\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in f.samples:\n"
        "        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
        "        print('%s{%s} %r' % (s.name, labels, float(s.value)))\n";
    // With -c, the argument after the script becomes sys.argv[1], which is how the script finds
    // the file.
    return runProgram({kPython, "-c", script, path});
}

void writeText(const std::string &path, const std::string &text) {
    writeScript(path, text);  // the mode does not matter here
}

TEST(Metrics, BothFormatsPassPrometheusToolsAndCarryTheCountsAndHostileLabels) {
    if (!have(kPromtool) || !have(kPython)) GTEST_SKIP() << "needs promtool and python3";
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--metrics-per-client"})) << wdd.log();
    WatchdogHandle missed, steady;
    // The C++ literal stands for q"uo\te. It holds a quote and a backslash, the two characters
    // that would break a quoted label value if they were written unescaped.
    ASSERT_EQ(WatchdogRegister(&missed, getpid(), 1, "q\"uo\\te", 100, WATCHDOG_LEVEL2, 0),
              WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&steady, getpid(), 2, "steady", 0, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    // The counts below include one miss, so the metrics must not be read before the daemon has
    // logged it.
    ASSERT_TRUE(wdd.waitForLog("miss: pid=", 3000)) << wdd.log();

    const RunResult text = wdd.ctl({"metrics"});
    const RunResult open = wdd.ctl({"metrics", "--openmetrics"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    ASSERT_EQ(open.exitCode, 0) << open.err;
    writeText("/tmp/metrics.prom", text.out);
    writeText("/tmp/metrics.om", open.out);
    // promtool takes the metrics on standard input, hence the shell for the redirection.
    const RunResult check = runProgram(
        {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < /tmp/metrics.prom"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // Stricter than the exit status: a remark on either stream fails the test, even if promtool
    // still exits with 0.
    EXPECT_EQ(check.err + check.out, "") << "promtool found something to say";

    // Both formats must read back as the same samples, so one list of expectations serves for
    // both. Each entry ends in a newline so that a longer number starting with 1.0 cannot match.
    for (bool openMetrics : {false, true}) {
        const RunResult parsed = parseWithPythonClient(
            openMetrics ? "/tmp/metrics.om" : "/tmp/metrics.prom", openMetrics);
        ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
        const std::string &s = parsed.out;
        for (const std::string &sample :
             {std::string("wdd_misses_total{level=2} 1.0\n"),
              std::string("wdd_registrations{level=2} 1.0\n"),
              std::string("wdd_registrations{level=0} 1.0\n"),
              std::string("wdd_clients_missed{} 1.0\n"),
              std::string("wdd_requests_total{outcome=accepted,type=register} 2.0\n"),
              std::string("wdd_events_total{kind=miss} 1.0\n")})
            EXPECT_NE(s.find(sample), std::string::npos) << sample << " in\n" << s;
        // The description's quote and backslash survive as label text; the
        // client is named by what outlives its restarts, not its pid.
        EXPECT_NE(s.find("wdd_client_last_ping_timestamp_seconds{description=q\"uo\\te,"
                         "level=2,uid=" +
                         std::to_string(getuid()) + "} "),
                  std::string::npos)
            << s;
        // The version itself is left open, since it changes from build to build. As the labels are
        // sorted, this also requires version to be the first of them.
        EXPECT_NE(s.find("wdd_build_info{version="), std::string::npos) << s;
    }
    // OpenMetrics requires this marker, six characters with its newline, as the very end of the
    // text; a reader can tell from it that nothing was cut off.
    EXPECT_EQ(open.out.substr(open.out.size() - 6), "# EOF\n");
    EXPECT_EQ(text.out.find("pid="), std::string::npos) << "no series that a restart renews";
    // Every point in time is named so; OpenMetrics says the unit.
    EXPECT_NE(text.out.find("\nwdd_start_timestamp_seconds "), std::string::npos);
    EXPECT_NE(open.out.find("# UNIT wdd_start_timestamp_seconds seconds\n"), std::string::npos)
        << open.out;
    EXPECT_NE(open.out.find("# UNIT wdd_ingest_utilization_ratio ratio\n"), std::string::npos);
    EXPECT_EQ(text.out.find("# UNIT"), std::string::npos) << "not in the 0.0.4 text";
    // One spelling of label values, and numbers without float noise.
    EXPECT_EQ(text.out.find("cause=\"gone_at_restart\""), std::string::npos);
    EXPECT_NE(text.out.find("cause=\"gone-at-restart\""), std::string::npos);
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Searches from the end because a label value may itself contain spaces.
        const std::string value = line.substr(line.rfind(' ') + 1);
        // A double printed with 17 digits goes over the limit: 0.1 as 0.10000000000000001 takes 19
        // characters. A time in milliseconds such as 1700000000.123 takes 14.
        EXPECT_LE(value.size(), 18u) << "float noise: " << line;
    }
    WatchdogUnregister(&missed, 0);
    WatchdogUnregister(&steady, 0);
}

TEST(Metrics, TheFileIsReplacedWholeAtEachIntervalAndWrittenOnceMoreAtStop) {
    mkdir("/tmp/textfile", 0755);
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--metrics-file=/tmp/textfile/wdd.prom", "--metrics-interval=1"}))
        << wdd.log();
    ASSERT_TRUE(waitForFile("/tmp/textfile/wdd.prom", 3000)) << wdd.log();
    // The inode number of this first file is the baseline: replacing the file changes it, while
    // rewriting it in place would keep it.
    struct stat first {};
    ASSERT_EQ(stat("/tmp/textfile/wdd.prom", &first), 0);
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 3, "counted", 0, 1, 0), WATCHDOG_SUCCESS);
    // A new file each time, never the old one rewritten in place.
    const int64_t end = monotonicMs() + 4000;
    struct stat next {};
    // Polls every 100 ms for up to 4 s, which is about four write intervals, and stops at the
    // first new inode.
    do {
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(stat("/tmp/textfile/wdd.prom", &next), 0);
    } while (next.st_ino == first.st_ino && monotonicMs() < end);
    EXPECT_NE(next.st_ino, first.st_ino);
    EXPECT_NE(access("/tmp/textfile/wdd.prom.tmp", F_OK), 0) << "no temporary file left";
    const std::string written = readFile("/tmp/textfile/wdd.prom");
    EXPECT_NE(written.find("wdd_registrations{level=\"1\"} 1\n"), std::string::npos) << written;
    // The leading newline ties the match to the start of a line, so a comment line that mentions
    // the name does not count.
    EXPECT_NE(written.find("\nwdd_up 1\n"), std::string::npos) << written;
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // also carries.
    EXPECT_EQ(next.st_mode & 07777, 0644u) << "nothing of a client's in it yet";
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    // Stopping comes after the unregistration, so the final file must show the level back at 0.
    // The series has to stay there with a zero and not vanish.
    ASSERT_EQ(wdd.stop(), 0);
    const std::string last = readFile("/tmp/textfile/wdd.prom");
    EXPECT_NE(last.find("wdd_registrations{level=\"1\"} 0\n"), std::string::npos)
        << "the last word at stop";
    EXPECT_NE(last.find("\nwdd_up 0\n"), std::string::npos) << "what the rules see of a stop";
    // A path that cannot be written is refused, or reported, never fatal.
    EXPECT_EQ(runProgram({WDD_PATH, "--metrics-file=relative.prom"}).exitCode, 2);
}

// Three clients cover the cases: one stays in its miss, one misses and then unregisters, and one
// has no miss and must not be named.
TEST(Metrics, ClientsThatMissedAreNamedByUserDescriptionAndLevelInAPrivateFile) {
    mkdir("/tmp/textfile", 0755);
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--metrics-file=/tmp/textfile/wdd.prom", "--metrics-interval=1"}))
        << wdd.log();
    WatchdogHandle stuck, recovers, steady;
    // Mixes quotes, a valid two-byte UTF-8 character, a control byte and a byte that is not valid
    // UTF-8, each of which the label has to handle in its own way.
    ASSERT_EQ(WatchdogRegister(&stuck, getpid(), 1, "bill \"eu\" \xc3\xa9\x01\xff", 100, 2, 0),
              WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&recovers, getpid(), 2, "indexer", 100, 0, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&steady, getpid(), 3, "steady", 0, 1, 0), WATCHDOG_SUCCESS);
    const std::string uid = "uid=\"" + std::to_string(getuid()) + "\"";
    // The expected label as it stands in the file: quotes get a backslash and the UTF-8 character
    // is kept. The byte 0x01 becomes the text \x01, whose backslash is then escaped in turn,
    // giving \\x01; 0xff likewise gives \\xff.
    const std::string billing =
        "{" + uid + ",description=\"bill \\\"eu\\\" \xc3\xa9\\\\x01\\\\xff\",level=\"2\"}";
    const std::string indexer = "{" + uid + ",description=\"indexer\",level=\"0\"}";
    std::string text;
    // Leaves the last file read in text for the checks that follow. Running out of time is not a
    // failure here; the expectations on text report it.
    auto waitFor = [&](const std::string &line) {
        const int64_t end = monotonicMs() + 5000;
        while ((text = readFile("/tmp/textfile/wdd.prom")).find(line) == std::string::npos &&
               monotonicMs() < end)
            std::this_thread::sleep_for(milliseconds(100));
    };
    // The client must be seen in its miss before it unregisters, or there would be no miss for the
    // file to remember.
    waitFor("wdd_client_in_miss" + indexer + " 1\n");
    // Gone, no longer in a miss, still named as one that missed lately.
    ASSERT_EQ(WatchdogUnregister(&recovers, 0), WATCHDOG_SUCCESS);
    waitFor("wdd_client_in_miss" + indexer + " 0\n");
    EXPECT_NE(text.find("wdd_client_in_miss" + billing + " 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("wdd_client_in_miss" + indexer + " 0\n"), std::string::npos) << text;
    // When each missed, to the millisecond: no float noise.
    const size_t at = text.find("wdd_last_miss_timestamp_seconds" + billing + " ");
    // Must stop the test on failure, as the position is used to cut out the value below.
    ASSERT_NE(at, std::string::npos) << text;
    const std::string value =
        text.substr(at + ("wdd_last_miss_timestamp_seconds" + billing).size() + 1);
    // The string still holds the rest of the file after the number; stod stops at the newline.
    const double missedAt = std::stod(value);
    // Being close to time() shows that the value is in Unix seconds, not in milliseconds or on a
    // monotonic clock.
    EXPECT_NEAR(missedAt, static_cast<double>(time(nullptr)), 10.0);
    // Exactly three digits must follow the point, trailing zeros included. In 1700000000.123 the
    // point is at index 10 and the newline at 14, and 14 - 4 = 10.
    EXPECT_EQ(value.find('.'), value.find('\n') - 4) << value;
    EXPECT_EQ(text.find("description=\"steady\""), std::string::npos) << "only who missed";
    EXPECT_NE(text.find("wdd_recent_misses_dropped_total{reason=\"full\"} 0\n"), std::string::npos);
    if (have(kPromtool)) {
        const RunResult check = runProgram(
            {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < /tmp/textfile/wdd.prom"});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }
    struct stat st {};
    ASSERT_EQ(stat("/tmp/textfile/wdd.prom", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "descriptions of every user's clients are in it";
    for (WatchdogHandle *h : {&stuck, &recovers, &steady})
        WatchdogUnregister(h, 0);
}

// An exporter that runs as a user of its own (Debian's node exporter runs
// as prometheus) reads a file that names clients through the group it is
// given: mode 0640 and that group, with clients named or not.
TEST(Metrics, AGroupGivenTheFileMayReadItWhileItNamesClients) {
    if (!haveRealRoot()) GTEST_SKIP() << "needs real root to give the file another group";
    mkdir("/tmp/textfile", 0755);
    // Any group the daemon's user is not in.
    const struct group *nogroup = getgrnam("nogroup");
    if (nogroup == nullptr) GTEST_SKIP() << "needs the group nogroup";
    // Copied at once, because getgrnam returns a pointer to storage that a later lookup may
    // overwrite.
    const gid_t group = nogroup->gr_gid;
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--metrics-file=/tmp/textfile/wdd.prom", "--metrics-interval=1",
                           "--metrics-group=nogroup"}))
        << wdd.log();
    // Mode and group must both match in the same stat. A file that does not exist yet is simply
    // tried again until the 5 s are over.
    auto fileIs = [](mode_t mode, gid_t gid) {
        const int64_t end = monotonicMs() + 5000;
        struct stat st {};
        while (monotonicMs() < end) {
            if (stat("/tmp/textfile/wdd.prom", &st) == 0 && (st.st_mode & 07777) == mode &&
                st.st_gid == gid)
                return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(fileIs(0640, group)) << "a file that names nobody yet";
    WatchdogHandle stuck;
    ASSERT_EQ(WatchdogRegister(&stuck, getpid(), 1, "stuck", 100, 0, 0), WATCHDOG_SUCCESS);
    // Waits until the client is in the file first; otherwise the next check could pass on an older
    // file that names nobody.
    const int64_t end = monotonicMs() + 5000;
    while (readFile("/tmp/textfile/wdd.prom").find("description=\"stuck\"") == std::string::npos &&
           monotonicMs() < end)
        std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(fileIs(0640, group)) << "a file that names a client";
    WatchdogUnregister(&stuck, 0);
}

// Brings up the loopback interface of this (new) network namespace.
bool loopbackUp() {
    // The socket carries no traffic; interface ioctls just need a descriptor to work on.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // Reads the current flags and adds IFF_UP to them, so the other flags are kept. A failed
    // socket or read ends the chain before anything is set.
    const bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    return ok;
}

// GET `path` from 127.0.0.1:`port`; the whole response, or "".
std::string httpGet(int port, const std::string &path) {
    // The result includes the status line and headers. A refused connection gives "", which lets a
    // caller keep asking while the server is still starting.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE
        // that would end the test process. A request sent only in part counts as failed.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[65536];
            ssize_t n;
            // The request asks the server to close the connection, so end of file marks the end of
            // the response and no length has to be parsed.
            while ((n = read(fd, buf, sizeof buf)) > 0)
                out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

TEST(Metrics, NodeExportersTextfileCollectorServesTheDaemonsCounters) {
    if (!have(kNodeExporter)) GTEST_SKIP() << "needs prometheus-node-exporter";
    // A network namespace of this test's own: the exporter listens on its
    // loopback only, seen by nobody else.
    if (unshare(CLONE_NEWNET) != 0 || !loopbackUp())
        GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    mkdir("/tmp/textfile", 0755);
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--metrics-file=/tmp/textfile/wdd.prom", "--metrics-interval=1"}))
        << wdd.log();
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 4, "exported", 100, 2, 0), WATCHDOG_SUCCESS);
    ASSERT_TRUE(wdd.waitForLog("miss: pid=", 3000)) << wdd.log();
    // The polling below stops as soon as the name wdd_misses_total appears, whatever its value, so
    // the file has to hold the miss beforehand. At one write a second, 1500 ms leaves time for
    // that.
    std::this_thread::sleep_for(milliseconds(1500));  // a write after the miss

    // Must stay the same as the port in the exporter's listen address below.
    constexpr int kPort = 19100;
    const pid_t exporter = fork();
    if (exporter == 0) {
        // Has the kernel kill the exporter if the test dies before it reaches the kill below.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(kNodeExporter, kNodeExporter, "--web.listen-address=127.0.0.1:19100",
              "--collector.disable-defaults", "--collector.textfile",
              "--collector.textfile.directory=/tmp/textfile", static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
        // child copied from the test process.
        _exit(127);
    }
    std::string served;
    // Up to 100 tries, 100 ms apart, give the exporter about 10 s to start listening and serve the
    // file.
    for (int i = 0; i < 100 && served.find("wdd_misses_total") == std::string::npos; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        served = httpGet(kPort, "/metrics");
    }
    kill(exporter, SIGTERM);
    // Reaps the exporter so that no zombie is left behind.
    waitpid(exporter, nullptr, 0);
    EXPECT_NE(served.find("wdd_misses_total{level=\"2\"} 1\n"), std::string::npos) << served;
    EXPECT_NE(served.find("wdd_registrations{level=\"2\"} 1\n"), std::string::npos);
    EXPECT_NE(served.find("node_textfile_mtime_seconds{file=\"/tmp/textfile/wdd.prom\"}"),
              std::string::npos)
        << "what the staleness alert reads";
    // Zero means that the collector read the directory's files without an error.
    EXPECT_NE(served.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << served;
    WatchdogUnregister(&h, 0);
}

TEST(Metrics, TheAlertingRulesPassPromtoolsCheckAndTheirUnitTests) {
    if (!have(kPromtool)) GTEST_SKIP() << "needs promtool";
    const std::string dir = std::string(RIZ_SOURCE_DIR) + "/packaging/prometheus";
    const RunResult check = runProgram({kPromtool, "check", "rules", dir + "/wdd-alerts.yml"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // Pins the number of rules, so adding or removing one means changing this line too.
    EXPECT_NE(check.out.find("SUCCESS: 8 rules found"), std::string::npos) << check.out;
    const RunResult unit = runProgram({kPromtool, "test", "rules", dir + "/wdd-alerts.test.yml"});
    EXPECT_EQ(unit.exitCode, 0) << unit.out << unit.err;
}

TEST(Metrics, TheAlertmanagerExamplePassesAmtoolsCheck) {
    if (!have(kAmtool)) GTEST_SKIP() << "needs amtool (prometheus-alertmanager)";
    const RunResult check = runProgram(
        {kAmtool, "check-config",
         std::string(RIZ_SOURCE_DIR) + "/packaging/prometheus/alertmanager.example.yml"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The count shows that the inhibit rules were really read; it has to follow the example file
    // when they change.
    EXPECT_NE(check.out.find("2 inhibit rules"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace riz::test
