// Starting and stopping the real wdd from a test (tests/support/wdd_process.h
// does the work), talking to it with wddctl, and sending it raw datagrams.
//
// Every test program runs in its own mount namespace with a private /tmp
// (riz_test_main), so the daemon a test starts serves that private
// /tmp/.watchdog and keeps its state under /tmp too.
#ifndef RIZ_TESTS_DAEMON_WDD_FIXTURE_H
#define RIZ_TESTS_DAEMON_WDD_FIXTURE_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/support/wdd_process.h"

namespace riz::test {

// The real wdd, started from a test. A sanitizer report of the daemon (which
// goes into its log) fails the test that started it.
class Wdd : public WddProcess {
public:
    explicit Wdd(std::string stateDir = "/tmp/wdd-state")
        : WddProcess(WDD_PATH, WDDCTL_PATH, std::move(stateDir)) {}
    ~Wdd();
};

// Waits until the daemon's counter `key` (inside `inner`, see jsonNumber)
// reaches `value`; false after 10 s.
bool waitForCounter(const Wdd &wdd, const std::string &key, int64_t value,
                    const std::string &inner = "");

// A bare datagram socket, bound at a path of the caller's choice (or not
// bound at all), for sending the daemon what the library never would.
class RawClient {
public:
    // Binds at `path` (removing a leftover file) unless it is empty.
    explicit RawClient(const std::string &path);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Connects the socket to the daemon socket, as the library does.
    bool connectToDaemon() const;
    bool send(const std::vector<uint8_t> &bytes) const;
    // Sends with `fds` attached as SCM_RIGHTS.
    bool sendWithDescriptors(const std::vector<uint8_t> &bytes, const std::vector<int> &fds) const;
    // The next datagram, if one arrives within `timeoutMs`.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs) const;

private:
    int fd_ = -1;
    std::string path_;
};

// Request datagrams, well formed unless the caller changes them.
std::vector<uint8_t> registerDatagram(int32_t pid, uint32_t tid, const char *desc, int32_t margin,
                                      int32_t level, int32_t option = 0);
std::vector<uint8_t> shortDatagram(int16_t type, int32_t option = 0);

// An acknowledgement as (type, status), or nothing when `bytes` is not one.
struct Ack {
    int16_t type;
    int32_t status;
};
std::optional<Ack> parseAck(const std::vector<uint8_t> &bytes);

// A user (`owner`) with a subordinate range of ids, as newuidmap maps it
// for the user namespace the user made: ids 0 to 9 there are kBase to
// kBase + 9 to the kernel, each a uid of its own, yet all one user's,
// charged to the namespace's owner. Three processes with ids 0, 1 and 2
// there register two threads each with margin `marginMs` (raw requests: the
// library trusts only a rendezvous directory of root's, which shows up
// unmapped in the namespace) and never ping. Needs real root; the processes
// end with the object.
class SubordinateClients {
public:
    static constexpr uid_t kBase = 200000;
    SubordinateClients(uid_t owner, int32_t marginMs);
    ~SubordinateClients();
    SubordinateClients(const SubordinateClients &) = delete;
    SubordinateClients &operator=(const SubordinateClients &) = delete;
    // Registrations acknowledged; -1 when the processes did not get so far.
    int accepted() const { return accepted_; }

private:
    pid_t owner_ = -1;
    int accepted_ = -1;
};

// Writes `text` to `path` and makes it executable.
void writeScript(const std::string &path, const std::string &text);
std::string readFile(const std::string &path);
bool waitForFile(const std::string &path, int timeoutMs);

}  // namespace riz::test

#endif  // RIZ_TESTS_DAEMON_WDD_FIXTURE_H
