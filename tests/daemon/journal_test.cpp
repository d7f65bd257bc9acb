// Log lines to the journal. No machine here runs a journal a test could
// use, so a datagram socket stands in for it at its path, in this test's
// private mount namespace (a tmpfs over /run), and decodes the journal's
// native protocol: KEY=value lines, and for a value holding a newline the
// key, a newline, a 64-bit little-endian length and the bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"
#include "riz/wdd/observe/journal.h"
#include "riz/wdd/persist/events.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using riz::wdd::journalMessageId;
using std::chrono::milliseconds;
using Entry = std::map<std::string, std::string>;

// Runs the real daemon with its log pointed at a socket bound to this path, provokes events
// through the client library, wddctl and signals, and checks the fields of the entries that
// arrive. JournalStandIn has to be open before the daemon is forked, so that the first lines find
// a listener. It keeps what it has read, so a test may ask for entries in another order than they
// came. Two tests look at standard error instead, for a daemon without a journal and for one told
// that standard error is the journal's stream. The last one starts no daemon and holds the message
// ids against the shipped catalog.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// One datagram of the native protocol; false when it is not well formed.
bool decodeEntry(const std::string &d, Entry *entry) {
    // Start of the next undecoded field. Both branches move it past that field's closing newline,
    // so a well-formed datagram ends the loop with it equal to the size: "A=b\n" has its newline
    // at 3 and leaves it at 4.
    size_t at = 0;
    while (at < d.size()) {
        const size_t nl = d.find('\n', at);
        if (nl == std::string::npos) return false;
        const std::string line = d.substr(at, nl - at);
        // The first '=' splits key from value, so a value may hold more of them. A line without
        // one is the key of a binary field.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            (*entry)[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl + 1;
            continue;
        }
        uint64_t len = 0;
        // The 8 length bytes must be there whole before they are copied out.
        if (nl + 1 + 8 > d.size()) return false;
        // Copied rather than read through a pointer, since the length may start at an unaligned
        // address.
        std::memcpy(&len, d.data() + nl + 1, 8);  // little-endian, as on this machine
        const size_t value = nl + 1 + 8;
        // For "WDD_DESC" holding "two\nlines" at the start of a datagram, the key's newline is at
        // 8, the length at 9 to 16, the 9 value bytes start at 17 and the closing newline is at
        // 26. The newline inside the value is never searched for; only the length says where the
        // value ends.
        if (value + len + 1 > d.size() || d[value + len] != '\n') return false;
        (*entry)[line] = d.substr(value, len);
        at = value + len + 1;
    }
    // Fields decoded before a fault stay in *entry even when the result is false.
    return true;
}

// Owns the bound socket and the entries read from it. Nothing reads the socket in the background:
// datagrams wait in its queue until one of the wait methods is called.
class JournalStandIn {
public:
    // On failure errno still holds the reason, which the tests print as they skip.
    bool open() {
        // The private /run: this test's mount namespace only.
        if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
        // The new tmpfs is empty, so both parent directories must exist before bind can create the
        // socket file. Their results are not looked at here, since a missing directory makes bind
        // fail.
        mkdir("/run/systemd", 0755);
        mkdir("/run/systemd/journal", 0755);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, kJournalSocket);
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~JournalStandIn() {
        if (fd_ >= 0) close(fd_);
    }
    // Reads entries until one has every field of `want`; that entry.
    Entry waitFor(const Entry &want, int timeoutMs) {
        // Compares only the fields named in `want`; others in the entry are ignored.
        return waitUntil(
            [&](const Entry &e) {
                bool all = true;
                for (const auto &kv : want) {
                    auto it = e.find(kv.first);
                    // The end check comes first, so a missing field counts as no match and is not
                    // dereferenced.
                    all = all && it != e.end() && it->second == kv.second;
                }
                return all;
            },
            timeoutMs);
    }
    // The same for the first entry whose MESSAGE holds `part`.
    Entry waitForText(const std::string &part, int timeoutMs) {
        // Used where the wording is known but the other fields are what the test wants to learn.
        return waitUntil(
            [&](const Entry &e) {
                auto it = e.find("MESSAGE");
                return it != e.end() && it->second.find(part) != std::string::npos;
            },
            timeoutMs);
    }
    template <typename Match>
    Entry waitUntil(Match match, int timeoutMs) {
        // One deadline for the whole wait, so unrelated entries arriving meanwhile do not prolong
        // it.
        const int64_t end = monotonicMs() + timeoutMs;
        for (;;) {
            // Searches from the oldest entry on each round and removes nothing, so the same entry
            // can be found again. To get a second event of a kind, the caller must name a field
            // that tells it from the first.
            for (const Entry &e : seen_)
                if (match(e)) return e;
            const int64_t left = end - monotonicMs();
            pollfd pfd{fd_, POLLIN, 0};
            // A timeout of 0 gives up here, after searching what was already read and without
            // touching the socket. An empty Entry stands for "not found", so callers check empty()
            // before at(), which throws on a missing key.
            if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return {};
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            Entry e;
            // A malformed datagram is counted and still kept with the fields it gave, so a wait
            // goes on and the test can check the count at its end.
            if (!decodeEntry(std::string(buf, static_cast<size_t>(n)), &e)) ++malformed_;
            seen_.push_back(e);
        }
    }
    int malformed() const { return malformed_; }

private:
    int fd_ = -1;
    std::vector<Entry> seen_;
    int malformed_ = 0;
};

TEST(Journal, EventLinesCarryPriorityMessageIdAndTheClientsFields) {
    // Its own network namespace too, since this daemon is started by hand.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    JournalStandIn journal;
    if (!journal.open())
        GTEST_SKIP() << "cannot stand in for the journal: " << std::strerror(errno);

    // From here on the daemon is the test's own child, to be signalled and reaped by hand.
    const pid_t daemon = fork();
    if (daemon == 0) {
        // A failed ASSERT returns before the SIGTERM at the end; this setting outlives the exec
        // and takes the daemon down with its parent.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int err =
            open("/tmp/wdd-journal.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The copy made by dup2 is not close-on-exec, so standard error stays open in the daemon
        // while `err` itself closes.
        dup2(err, STDERR_FILENO);
        execl(WDD_PATH, WDD_PATH, "--state-dir=/tmp/wdd-journal", "--log=journal", "--keep-qlen",
              "--warn-at=50", static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit keeps the child from running the test program's exit
        // handlers and flushing its copied buffers.
        _exit(127);
    }
    bool up = false;
    // At most 100 tries with 50 ms before each, so 5 s of sleep plus the time the status calls
    // take.
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        up = runProgram({WDDCTL_PATH, "--state-dir=/tmp/wdd-journal", "status"}).exitCode == 0;
    }
    ASSERT_TRUE(up);
    const Entry ready = journal.waitForText("ready: serving", 3000);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.at("SYSLOG_IDENTIFIER"), "wdd");
    EXPECT_EQ(ready.at("WDD_EVENT"), "start");
    // Priorities are syslog's: 3 is error, 4 warning, 5 notice and 6 informational.
    EXPECT_EQ(ready.at("PRIORITY"), "6");

    // A description with a newline takes the binary form of a field.
    WatchdogHandle h;
    // A margin of 200 ms and no ping after it, so the miss falls due well within the 3 s wait
    // below.
    ASSERT_EQ(WatchdogRegister(&h, getpid(), 31, "two\nlines", 200, WATCHDOG_LEVEL2, 0),
              WATCHDOG_SUCCESS);
    const Entry miss = journal.waitFor({{"WDD_EVENT", "miss"}}, 3000);
    ASSERT_FALSE(miss.empty());
    EXPECT_EQ(miss.at("PRIORITY"), "3") << "a level-2 miss is an error";
    EXPECT_EQ(miss.at("MESSAGE_ID"), "8c0738f6d77c49f5bed273dcf2310fa0");
    EXPECT_EQ(miss.at("WDD_PID"), std::to_string(getpid()));
    EXPECT_EQ(miss.at("WDD_TID"), "31");
    EXPECT_EQ(miss.at("WDD_DESC"), "two\nlines");
    EXPECT_EQ(miss.at("WDD_LEVEL"), "2");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(miss.at("MESSAGE").rfind("miss: pid=", 0), 0u) << miss.at("MESSAGE");
    // Level 0 is a level, not the want of one.
    WatchdogHandle zero;
    ASSERT_EQ(WatchdogRegister(&zero, getpid(), 32, "zero", 200, WATCHDOG_LEVEL0, 0),
              WATCHDOG_SUCCESS);
    // WDD_TID is needed here: the miss of tid 31 is still kept and would be found first.
    const Entry missAtZero = journal.waitFor({{"WDD_EVENT", "miss"}, {"WDD_TID", "32"}}, 3000);
    ASSERT_FALSE(missAtZero.empty());
    // A missing field gives "none" and a plain failure, where at() would throw.
    EXPECT_EQ(missAtZero.count("WDD_LEVEL") ? missAtZero.at("WDD_LEVEL") : "none", "0");
    EXPECT_EQ(WatchdogUnregister(&zero, 0), WATCHDOG_SUCCESS);
    const Entry late = journal.waitFor({{"WDD_EVENT", "late"}}, 1000);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.at("PRIORITY"), "5");
    EXPECT_EQ(late.at("MESSAGE_ID"), "a8c5397f4afc43e1b6de5c103e55cc7d");
    // The handle has already missed its deadline, so this ping is what brings the recovery event.
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    const Entry recovery = journal.waitFor({{"WDD_EVENT", "recovery"}}, 3000);
    ASSERT_FALSE(recovery.empty());
    EXPECT_EQ(recovery.at("MESSAGE_ID"), "03491dff77df40b5bb1dbd60d8d9ebf7");
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);

    // The other kinds, each by the means an operator has.
    const std::vector<std::string> ctl = {WDDCTL_PATH, "--state-dir=/tmp/wdd-journal"};
    // Takes the words by value, since it puts the program and state directory in front of them.
    auto wddctl = [&](std::vector<std::string> words) {
        words.insert(words.begin(), ctl.begin(), ctl.end());
        return runProgram(words).exitCode;
    };
    EXPECT_EQ(wddctl({"pause", "60", "maintenance"}), 0);
    EXPECT_EQ(wddctl({"resume"}), 0);
    EXPECT_EQ(wddctl({"nodedown", "on"}), 0);
    EXPECT_EQ(wddctl({"nodedown", "off"}), 0);
    // Registers and ends without unregistering, which gives the exit event. Its exit status
    // carries the result of the registration back.
    const pid_t exiting = fork();
    if (exiting == 0) {
        WatchdogHandle child;
        _exit(WatchdogRegister(&child, getpid(), 5, "exits", 0, WATCHDOG_LEVEL0, 0));
    }
    int status = 0;
    waitpid(exiting, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == WATCHDOG_SUCCESS);
    kill(daemon, SIGHUP);  // no file, nothing changes: still a reload
    struct Expected {
        const char *event;
        const char *priority;
    };
    const Expected kinds[] = {{"start", "6"},    {"late", "5"},  {"miss", "3"},
                              {"recovery", "6"}, {"pause", "5"}, {"resume", "5"},
                              {"nodedown", "4"}, {"exit", "6"},  {"reload", "6"}};
    // Kinds provoked earlier are found among the entries already read; the long wait is for those
    // still on their way, such as the reload just asked for.
    for (const Expected &k : kinds) {
        const Entry e = journal.waitFor({{"WDD_EVENT", k.event}}, 10000);
        ASSERT_FALSE(e.empty()) << k.event;
        EXPECT_EQ(e.at("MESSAGE_ID"), journalMessageId(k.event)) << k.event;
        EXPECT_EQ(e.at("PRIORITY"), k.priority) << k.event;
        EXPECT_NE(e.count("WDD_SEQ"), 0u) << k.event << ": its number in wddctl events";
        EXPECT_EQ(e.count("CODE_FILE") + e.count("CODE_LINE") + e.count("CODE_FUNC"), 0u)
            << k.event << ": one place in the daemon for every line tells nothing";
    }
    // The loop above has seen each of these kinds, so a timeout of 0 is enough from here on.
    EXPECT_EQ(journal.waitFor({{"WDD_EVENT", "start"}}, 0).at("WDD_COUNT"), "0");
    EXPECT_EQ(journal.waitFor({{"WDD_EVENT", "pause"}}, 0).at("WDD_UID"), std::to_string(getuid()));
    const Entry exited = journal.waitFor({{"WDD_EVENT", "exit"}}, 0);
    EXPECT_EQ(exited.at("WDD_PID"), std::to_string(exiting));
    EXPECT_EQ(exited.at("WDD_COUNT"), "1");

    kill(daemon, SIGTERM);
    waitpid(daemon, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Entry stop = journal.waitFor({{"MESSAGE", "stopping on SIGTERM"}}, 2000);
    ASSERT_FALSE(stop.empty());
    EXPECT_EQ(stop.at("WDD_EVENT"), "stop");
    EXPECT_EQ(stop.at("MESSAGE_ID"), journalMessageId("stop"));
    // Checked after the last wait, so it covers all datagrams this test has read.
    EXPECT_EQ(journal.malformed(), 0);
    EXPECT_EQ(readFile("/tmp/wdd-journal.err"), "") << "every line went to the journal";
}

// Reload errors, lines that need a restart and warnings by their priority,
// not all at 6.
TEST(Journal, ReloadErrorsAndWarningsCarryTheirPriority) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    JournalStandIn journal;
    if (!journal.open())
        GTEST_SKIP() << "cannot stand in for the journal: " << std::strerror(errno);
    const char *conf = "/tmp/wdd-journal.conf";
    // Must exist before the daemon starts, which reads it through --config.
    writeFile(conf, "warn-at = 50\n");
    const pid_t daemon = fork();
    if (daemon == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(WDD_PATH, WDD_PATH, "--state-dir=/tmp/wdd-journal2", "--log=journal", "--keep-qlen",
              "--config=/tmp/wdd-journal.conf", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The start event also shows that the daemon is up. A SIGHUP sent too early would meet the
    // signal's default action, which ends the process.
    ASSERT_FALSE(journal.waitFor({{"WDD_EVENT", "start"}}, 10000).empty());
    writeFile(conf, "warn-at = 50\nbogus = 1\n");
    kill(daemon, SIGHUP);
    // The ":2:" is the line of the bad key in the file just written.
    const Entry bad = journal.waitForText(":2: unknown key 'bogus'", 10000);
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad.at("PRIORITY"), "3");
    // The bogus line is gone again, so this reload can complain only of the group.
    writeFile(conf, "warn-at = 50\ngroup = root\n");
    kill(daemon, SIGHUP);
    const Entry restart = journal.waitForText("needs a restart; left as it was", 10000);
    ASSERT_FALSE(restart.empty());
    EXPECT_EQ(restart.at("PRIORITY"), "4");
    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// With no journal to take them, the lines go to standard error, after one
// warning, rather than nowhere.
TEST(Journal, WithNoJournalRunningLinesGoToStandardErrorAfterOneWarning) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    // An empty /run has no socket at the journal's path, even where the host runs a journal.
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        GTEST_SKIP() << "cannot hide the journal: " << std::strerror(errno);
    Wdd wdd;
    ASSERT_TRUE(wdd.start({"--log=journal"})) << wdd.log();
    EXPECT_EQ(wdd.stop(), 0);
    // Exactly one, although both the ready line and the stopping line had to go the same way.
    EXPECT_EQ(wdd.countInLog("warning: no journal is running"), 1) << wdd.log();
    EXPECT_NE(wdd.log().find("ready: serving"), std::string::npos) << wdd.log();
    EXPECT_NE(wdd.log().find("stopping on SIGTERM"), std::string::npos) << wdd.log();
}

// Under a service manager standard error is the journal's stream: a line
// there starts with its priority, so a configuration error at start is an
// error there too, not an information.
TEST(Journal, LinesToTheJournalsStreamStartWithTheirPriority) {
    const char *conf = "/tmp/wdd-journal-bad.conf";
    const char *err = "/tmp/wdd-journal-stream.err";
    writeFile(conf, "bogus = 1\n");
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct stat st {};
        fstat(fd, &st);
        dup2(fd, STDERR_FILENO);
        // JOURNAL_STREAM holds the device and inode numbers of the journal's stream as
        // "device:inode". Giving those of this plain file makes the daemon's standard error look
        // like that stream.
        const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        execl(WDD_PATH, WDD_PATH, "--config=/tmp/wdd-journal-bad.conf", "--check-config",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // The "<3>" must be the very first bytes, as the journal reads the priority from the start of
    // a line.
    EXPECT_EQ(readFile(err).rfind("<3>wdd: /tmp/wdd-journal-bad.conf:1: unknown key 'bogus'", 0),
              0u)
        << readFile(err);
}

// Every kind of event has its MESSAGE_ID, and the shipped catalog explains
// each of them, as journalctl reads it.
TEST(Journal, EveryEventKindHasAMessageIdThatTheShippedCatalogExplains) {
    mkdir("/tmp/catalog-root", 0755);
    // Listed parents first, since mkdir makes one level at a time. Directories left by an earlier
    // run do no harm.
    for (const char *dir :
         {"/tmp/catalog-root/usr", "/tmp/catalog-root/usr/lib", "/tmp/catalog-root/usr/lib/systemd",
          "/tmp/catalog-root/usr/lib/systemd/catalog", "/tmp/catalog-root/var",
          "/tmp/catalog-root/var/lib", "/tmp/catalog-root/var/lib/systemd",
          "/tmp/catalog-root/var/lib/systemd/catalog"})
        mkdir(dir, 0755);
    writeFile("/tmp/catalog-root/usr/lib/systemd/catalog/wdd.catalog",
              readFile(RIZ_SOURCE_DIR "/packaging/wdd.catalog"));
    const RunResult update =
        runProgram({"/usr/bin/journalctl", "--root=/tmp/catalog-root", "--update-catalog"});
    // An exit code of 127 is taken to mean that journalctl could not be run.
    if (update.exitCode == 127) GTEST_SKIP() << "no journalctl here";
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const RunResult list =
        runProgram({"/usr/bin/journalctl", "--root=/tmp/catalog-root", "--list-catalog"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::set<std::string> ids;
    // Kinds are numbered from 1 up to and including kEventKinds.
    for (int k = 1; k <= riz::wdd::kEventKinds; ++k) {
        const char *name = riz::wdd::eventKindName(static_cast<riz::wdd::EventKind>(k));
        const char *id = journalMessageId(name);
        ASSERT_NE(id, nullptr) << name;
        // insert tells in `second` whether the id was new, so an id used for two kinds fails here.
        EXPECT_TRUE(ids.insert(id).second) << name << " shares its MESSAGE_ID";
        EXPECT_NE(list.out.find(std::string(id) + " "), std::string::npos)
            << name << " is not in the catalog:\n"
            << list.out;
    }
    // The loop shows that no kind is missing from the list; the equal count shows that the catalog
    // has no entry beyond them.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), riz::wdd::kEventKinds)
        << "one entry per MESSAGE_ID:\n"
        << list.out;
}

}  // namespace
}  // namespace riz::test
