// The process probe: a pidfd for each process that registers, watched on
// the loop for its exit.
#include "riz/wdd/intake/process_probe.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "riz/common/clock.h"
#include "riz/wdd/core/proc.h"

namespace riz::wdd {

bool PidfdProbe::open(int32_t pid, ProcessInfo *info) {
    if (!openProcess(pid, info)) {
        uint64_t suppressed = 0;
        if ((errno == EMFILE || errno == ENFILE) &&
            refusedLog_.allow(monotonicUs() / 1000, &suppressed))
            logLine(
                "cannot watch process %d: out of descriptors for pidfds (raise the "
                "open-file limit or lower --max-clients)",
                pid);
        return false;
    }
    info->namespaceOwner = namespaceOwner(info->pidfd, pid);
    // The start of the window a miss's snapshot measures its CPU time over.
    const CpuSample cpu = sampleCpu(pid, monotonicUs());
    info->cpuMs = cpu.cpuMs;
    info->cpuAtUs = cpu.atUs;
    Watcher &watcher = watcher_;
    if (!loop_.watch(info->pidfd, EPOLLIN,
                     [&watcher, pid](uint32_t) { watcher.onProcessEvent(pid); })) {
        logLine("cannot watch process %d: %s", pid, errnoText().c_str());
        release(*info);
        return false;
    }
    return true;
}

void PidfdProbe::release(ProcessInfo &info) {
    if (info.pidfd < 0) return;
    loop_.unwatch(info.pidfd);
    close(info.pidfd);
    info.pidfd = -1;
}

bool PidfdProbe::senderOwnsSocket(const Sender &sender) {
    return rendezvous_.senderOwnsSocket(sender);
}

}  // namespace riz::wdd
