// The registrations restored at start from the state file: each one whose
// process still runs with the recorded start time (and whose client socket
// is still there, for a timed one) comes back; what the file's open found
// wrong is logged and kept as a loss.
#include "riz/wdd/intake/restore.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "riz/common/clock.h"
#include "riz/daemon/wddparms.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/share.h"

namespace riz::wdd {

namespace {

std::string offsetsText(const LoadReport &r) {
    std::string text;
    for (uint64_t offset : r.failedOffsets)
        text += (text.empty() ? "" : ", ") + std::to_string(offset);
    if (r.recordsFailed > r.failedOffsets.size()) text += ", ...";
    return text;
}

// Brings back one stored registration; nullptr, or why it is not restored.
const char *restoreOne(const RestoreParts &p, const StoredClient &s, int64_t nowUs) {
    if (rizIsBadMargin(s.marginMs) || rizIsBadLevel(s.level) || s.pid <= 0) return "bad record";
    const ClientKey key = clientKey(s.pid, s.tid);
    if (p.registry.find(key) == kNone && p.registry.size() >= p.options.maxClients)
        return "more registrations than --max-clients";
    if (s.marginMs > 0 && !p.rendezvous.clientSocketLeft(s.pid, s.tid))
        return "its client socket is gone (it unregistered, or let the socket go)";
    uint32_t process = p.registry.findProcess(s.pid);
    if (process == kNone) {
        ProcessInfo info;
        if (!p.probe.open(s.pid, &info)) return "the process is gone";
        if (info.startTime != s.startTime) {
            // Same pid, another process: the registered one is gone.
            p.probe.release(info);
            return "the process is gone (its pid is used by another)";
        }
        process = p.registry.addProcess(info);
    } else if (p.registry.process(process).info.startTime != s.startTime) {
        return "the process is gone (its pid is used by another)";
    }
    const ProcessInfo &info = p.registry.process(process).info;
    ClientFields fields;
    fields.key = key;
    fields.uid = s.uid;
    // A record without a gid: the process's own, as at most registrations.
    fields.gid = s.gidKnown ? s.gid : info.realGid;
    fields.charged = chargedUid(s.uid, info.namespaceOwner);
    fields.marginMs = s.marginMs;
    fields.level = static_cast<int8_t>(s.level);
    std::memcpy(fields.desc, s.desc, sizeof fields.desc);
    const uint32_t slot = p.registry.find(key);
    if (slot != kNone)
        p.registry.replace(slot, fields, nowUs);
    else
        p.registry.add(fields, process, nowUs);
    return nullptr;
}

// Logs what the state file's open found, and remembers a loss.
void reportStateLoad(const RestoreParts &p, const LoadReport &r) {
    const std::string path = p.stateDir + "/" + kStateName;
    if (r.tornBytes > 0)
        logLine(
            "state file %s: ignored its last %llu bytes (from offset %llu), less than a record: "
            "most likely a write cut short by a crash, which was never acknowledged",
            path.c_str(), static_cast<unsigned long long>(r.tornBytes),
            static_cast<unsigned long long>(r.tornOffset));
    if (!r.damaged()) return;
    StateLoss loss;
    loss.when = r.keptAt;
    loss.keptAs = r.keptAs;
    loss.recordsFailed = r.recordsFailed;
    loss.wholeFile = r.unusable;
    if (r.unusable) {
        loss.what = "the state file could not be used: " + r.why;
        logLine(
            "WARNING: state file %s cannot be used: %s; it is kept as %s/%s. Starting with no "
            "registrations: the clients registered before are not watched and cannot tell "
            "('wddctl state-loss ack' once handled)",
            path.c_str(), r.why.c_str(), p.stateDir.c_str(), r.keptAs.c_str());
    } else {
        const unsigned long long total = r.recordsFailed + r.recordsRead;
        loss.what = std::to_string(r.recordsFailed) + " of " + std::to_string(total) +
                    " records failed their check and were skipped (at byte offset " +
                    offsetsText(r) + ")";
        logLine(
            "WARNING: state file %s: %llu of %llu record%s failed %s check and %s skipped (at "
            "byte offset %s); the %llu other%s %s read. A skipped record may have held a "
            "registration, now lost. The damaged file is kept as %s/%s ('wddctl state-loss ack' "
            "once handled)",
            path.c_str(), static_cast<unsigned long long>(r.recordsFailed), total,
            total == 1 ? "" : "s", r.recordsFailed == 1 ? "its" : "their",
            r.recordsFailed == 1 ? "was" : "were", offsetsText(r).c_str(),
            static_cast<unsigned long long>(r.recordsRead), r.recordsRead == 1 ? "" : "s",
            r.recordsRead == 1 ? "was" : "were", p.stateDir.c_str(), r.keptAs.c_str());
    }
    p.counters.stateRecordsSkipped += r.recordsFailed;
    ++p.counters.stateFilesSetAside;
    std::string error;
    if (!p.losses.add(loss, &error))
        logLine("warning: cannot keep the loss in %s/%s across restarts: %s", p.stateDir.c_str(),
                kStateLossName, error.c_str());
}

}  // namespace

bool restoreRegistrations(const RestoreParts &p) {
    p.losses.load(p.stateDirFd.get(), kStateLossName);
    if (!p.losses.losses().empty())
        logLine(
            "WARNING: registrations were lost at an earlier start, not yet acknowledged (%zu "
            "time%s; 'wddctl status' says which, 'wddctl state-loss ack' once handled)",
            p.losses.losses().size(), p.losses.losses().size() == 1 ? "" : "s");
    std::vector<StoredClient> saved;
    LoadReport report;
    std::string error;
    // A smaller --max-clients than the last run's must not make its sound
    // file look oversized: the bound never falls below the default's.
    const uint64_t maxBytes =
        StateFile::maxBytesFor(std::max(p.options.maxClients, defaultOptions().maxClients));
    if (!p.state.open(p.stateDirFd.get(), maxBytes, &saved, &report)) return false;
    reportStateLoad(p, report);
    p.counters.stateLossUnacknowledged = p.losses.losses().size();
    if (!report.unwritable.empty()) p.state.failed(report.unwritable);
    const int64_t nowUs = monotonicUs();
    std::vector<LeftSocket> gone;
    for (const StoredClient &s : saved) {
        const char *whyNot = restoreOne(p, s, nowUs);
        if (whyNot != nullptr) {
            ++p.counters.droppedAtRestart;
            p.state.writer().recordRemove(s.pid, s.tid);
            if (std::strncmp(whyNot, "the process is gone", 19) == 0)
                gone.push_back({s.uid, s.pid, s.tid});
            if (!p.options.quiet)
                logLine("not restored: pid=%d tid=%d desc=\"%s\": %s", s.pid,
                        static_cast<int32_t>(s.tid), printable(s.desc, sizeof s.desc).c_str(),
                        whyNot);
        }
    }
    // One look at the kernel's sockets for all of them.
    const size_t removed = p.rendezvous.removeLeftSockets(gone);
    if (removed > 0)
        logLine("removed %zu client socket%s left by processes gone since", removed,
                removed == 1 ? "" : "s");
    // The file is not rewritten to start: a full or read-only disk must not
    // keep the daemon from serving what it read. The dropped registrations'
    // removals are appended as any others, and the rewrite comes when the
    // file wants one (and is retried while it fails).
    p.state.waitForWrites();
    return true;
}

}  // namespace riz::wdd
