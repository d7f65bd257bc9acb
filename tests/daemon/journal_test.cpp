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

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"
#include "tests/daemon/wdd_fixture.h"

namespace riz::test {
namespace {

using std::chrono::milliseconds;
using Entry = std::map<std::string, std::string>;

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// One datagram of the native protocol; false when it is not well formed.
bool decodeEntry(const std::string &d, Entry *entry) {
    size_t at = 0;
    while (at < d.size()) {
        const size_t nl = d.find('\n', at);
        if (nl == std::string::npos) return false;
        const std::string line = d.substr(at, nl - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            (*entry)[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl + 1;
            continue;
        }
        uint64_t len = 0;
        if (nl + 1 + 8 > d.size()) return false;
        std::memcpy(&len, d.data() + nl + 1, 8);  // little-endian, as on this machine
        const size_t value = nl + 1 + 8;
        if (value + len + 1 > d.size() || d[value + len] != '\n') return false;
        (*entry)[line] = d.substr(value, len);
        at = value + len + 1;
    }
    return true;
}

class JournalStandIn {
public:
    bool open() {
        // The private /run: this test's mount namespace only.
        if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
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
        const int64_t end = monotonicMs() + timeoutMs;
        for (;;) {
            for (const Entry &e : seen_) {
                bool all = true;
                for (const auto &kv : want) {
                    auto it = e.find(kv.first);
                    all = all && it != e.end() && it->second == kv.second;
                }
                if (all) return e;
            }
            const int64_t left = end - monotonicMs();
            pollfd pfd{fd_, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return {};
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            Entry e;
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

    const pid_t daemon = fork();
    if (daemon == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int err =
            open("/tmp/wdd-journal.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(err, STDERR_FILENO);
        execl(WDD_PATH, WDD_PATH, "--state-dir=/tmp/wdd-journal", "--log=journal", "--keep-qlen",
              "--warn-at=50", static_cast<char *>(nullptr));
        _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        up = runProgram({WDDCTL_PATH, "--state-dir=/tmp/wdd-journal", "status"}).exitCode == 0;
    }
    ASSERT_TRUE(up);
    const Entry ready = journal.waitFor({{"SYSLOG_IDENTIFIER", "wdd"}}, 3000);
    EXPECT_EQ(ready.count("WDD_EVENT"), 0u) << "a plain line has no event";
    EXPECT_EQ(ready.at("PRIORITY"), "6");

    // A description with a newline takes the binary form of a field.
    WatchdogHandle h;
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
    EXPECT_EQ(miss.at("MESSAGE").rfind("miss: pid=", 0), 0u) << miss.at("MESSAGE");
    const Entry late = journal.waitFor({{"WDD_EVENT", "late"}}, 1000);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.at("PRIORITY"), "5");
    EXPECT_EQ(late.at("MESSAGE_ID"), "a8c5397f4afc43e1b6de5c103e55cc7d");
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    const Entry recovery = journal.waitFor({{"WDD_EVENT", "recovery"}}, 3000);
    ASSERT_FALSE(recovery.empty());
    EXPECT_EQ(recovery.at("MESSAGE_ID"), "03491dff77df40b5bb1dbd60d8d9ebf7");
    EXPECT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);

    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(journal.waitFor({{"MESSAGE", "stopping on SIGTERM"}}, 2000).empty());
    EXPECT_EQ(journal.malformed(), 0);
    EXPECT_EQ(readFile("/tmp/wdd-journal.err"), "") << "every line went to the journal";
}

}  // namespace
}  // namespace riz::test
