// Small helpers shared by the library's tests: the rendezvous directory,
// files, descriptors, standard output and clocks. Nothing here links the
// library, so tests of the shared object and of the static build can both
// use it.
#ifndef RIZ_TESTS_SUPPORT_TEST_UTIL_H
#define RIZ_TESTS_SUPPORT_TEST_UTIL_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "riz/common/clock.h"

namespace riz::test {

inline constexpr const char *kDir = "/tmp/.watchdog";
inline constexpr const char *kMarker = "/tmp/.watchdog/nodedown";

// Removes /tmp/.watchdog and everything in it (unmounting anything mounted
// there), then creates it afresh with mode 1777 unless `recreate` is false.
void resetRendezvous(bool recreate = true);

// The client socket path of process `pid`, thread `tid` (low 32 bits,
// signed), spelled out here independently of riz/daemon/client_path.h, so
// that tests check the formatter and the parser against it.
std::string expectedClientPath(pid_t pid, uint64_t tid);

bool pathExists(const std::string &path);
bool isSocketFile(const std::string &path);
// Creates (or truncates) a regular file; true on success.
bool writeFile(const std::string &path, const std::string &text = "", mode_t mode = 0644);

// Number of entries in /proc/self/fd (the directory's own descriptor not
// counted).
int openDescriptorCount();
// True when `fd` is an open descriptor.
bool isOpen(int fd);
// Lets the process hold at least `needed` descriptors, raising the soft
// limit to the hard one where the soft one is lower (as it is, at 1024, for
// most logins). False when even the hard limit is too low.
bool allowDescriptors(long needed);

// Occupies every free descriptor number below `limit` with a copy of
// /dev/null, so that the next descriptor the process opens is numbered
// `limit` or higher. Releases them on destruction.
class LowDescriptorFiller {
public:
    explicit LowDescriptorFiller(int limit);
    ~LowDescriptorFiller();
    LowDescriptorFiller(const LowDescriptorFiller &) = delete;
    LowDescriptorFiller &operator=(const LowDescriptorFiller &) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<int> fds_;
    bool ok_ = false;
};

// Sends whatever the process prints on standard output (descriptor 1 and
// stdio's stdout) into a buffer until text() is called or the object dies.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Ends the capture (if still active) and returns what was printed.
    std::string text();

private:
    void finish();
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

using riz::monotonicMs;

// The lines of `text` (JSON Lines, log output), without their newlines.
std::vector<std::string> linesOf(const std::string &text);

// Delivers SIGALRM to the process `firstUs` microseconds from now and then
// every `intervalUs` (0: only once), for the object's lifetime. The handler
// does nothing and is installed without SA_RESTART, so each signal
// interrupts whatever blocking call it lands in.
class AlarmSignals {
public:
    AlarmSignals(long firstUs, long intervalUs);
    ~AlarmSignals();
    AlarmSignals(const AlarmSignals &) = delete;
    AlarmSignals &operator=(const AlarmSignals &) = delete;

    // Signals handled since the object was made.
    long delivered() const;

private:
    struct sigaction old_ {};
    long before_ = 0;
};

}  // namespace riz::test

#endif  // RIZ_TESTS_SUPPORT_TEST_UTIL_H
