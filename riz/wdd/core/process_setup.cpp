#include "riz/wdd/core/process_setup.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "riz/wdd/core/log.h"

namespace riz::wdd {

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif
}  // namespace

// What the daemon has mapped now is locked in whole (its program and
// libraries, so that the rarely run paths of a miss need no page-in);
// what it maps later only as it is touched, so that reserved but unused
// room (thread stacks, allocator arenas) costs nothing. A failure is
// logged and the daemon serves unlocked.
void lockMemory() {
    if (kSanitized) {
        // The sanitizers map terabytes of shadow memory, which a lock of
        // everything mapped would try to bring in.
        logLine("warning: memory not locked: a sanitizer build");
        return;
    }
    if (mlockall(MCL_CURRENT) != 0 || mlockall(MCL_FUTURE | MCL_ONFAULT) != 0) {
        logLine(
            "warning: cannot lock the daemon's memory (mlockall): %s; serving unlocked "
            "(raise LimitMEMLOCK=, or run as root)",
            errnoText().c_str());
        munlockall();
        return;
    }
    logLine("memory locked (mlockall)");
}

// The lowest realtime priority is enough to run ahead of every ordinary
// thread: a host with every core busy, and thousands of client threads
// waking to ping, then never keep the loop from its socket. Programs it
// starts and threads it makes run under the ordinary policy
// (SCHED_RESET_ON_FORK). A failure is logged and the daemon serves at the
// priority it has.
void enterRealtime() {
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
        logLine("warning: cannot run under SCHED_RR: %s; serving at the ordinary priority",
                errnoText().c_str());
        return;
    }
    logLine("running under SCHED_RR, priority 1");
}

void raiseFileLimit(uint32_t maxClients) {
    // One pidfd per watched process, at most one process per client, and
    // room for the daemon's own descriptors and passing control clients.
    const rlim_t wanted = rlim_t{maxClients} + 256;
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
    struct rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (raised.rlim_max < wanted) raised.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised.rlim_max = lim.rlim_max;
        raised.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
        logLine(
            "warning: open-file limit is %llu; at most about %llu processes can be watched "
            "(raise the hard limit, e.g. LimitNOFILE= of wdd.service)",
            static_cast<unsigned long long>(raised.rlim_cur),
            static_cast<unsigned long long>(raised.rlim_cur > 256 ? raised.rlim_cur - 256 : 0));
    }
}

}  // namespace riz::wdd
