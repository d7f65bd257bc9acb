// The registrations as request handling reports them: their records for
// the state file, their log lines once those records are on disk, and the
// lines of the datagrams refused.
#include "riz/wdd/intake/registrations.h"

#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "riz/common/clock.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/owned_path.h"
#include "riz/wdd/core/proc.h"
#include "riz/wdd/core/share.h"

namespace riz::wdd {

StoredClient storedClient(const Registry &registry_, uint32_t slot) {
    const Client &c = registry_.client(slot);
    StoredClient s;
    s.pid = keyPid(c.key);
    s.tid = keyTid(c.key);
    s.uid = c.uid;
    s.gid = c.gid;
    s.gidKnown = true;
    s.startTime = registry_.process(c.process).info.startTime;
    s.marginMs = c.marginMs;
    s.level = c.level;
    std::memcpy(s.desc, c.desc, sizeof s.desc);
    return s;
}

// Logged once its record is on disk (logRegistrations): a registration
// refused for want of it was never made. Until its answer leaves, its client
// cannot ping, so it is not judged (timeFromAnswer times it).
void Registrations::registered(uint32_t slot, bool replaced) {
    state_.writer().recordAdd(storedClient(registry_, slot));
    registry_.hold(slot);
    if (!options_.quiet)
        justRegistered_.push_back(
            {registry_.client(slot).key, replaced, state_.writer().ticketOfRecorded()});
}

void Registrations::settled(uint64_t ticket, bool kept) {
    size_t settled = 0;
    for (; settled < justRegistered_.size() && justRegistered_[settled].ticket <= ticket;
         ++settled) {
        const JustRegistered &r = justRegistered_[settled];
        const uint32_t slot = kept ? registry_.find(r.key) : kNone;
        if (slot == kNone) continue;
        const Client &c = registry_.client(slot);
        logLine("%s: pid=%d tid=%d desc=\"%s\" margin=%dms level=%d uid=%u",
                r.replaced ? "re-registered" : "registered", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str(),
                c.marginMs, c.level, c.uid);
    }
    justRegistered_.erase(justRegistered_.begin(),
                          justRegistered_.begin() + static_cast<std::ptrdiff_t>(settled));
}

// Applied in memory at once, in the order the requests came: a ping or a
// registration that follows finds it gone. Its record follows the records
// before it to the disk, and its answer theirs.
void Registrations::unregistered(uint32_t slot) {
    const Client &c = registry_.client(slot);
    state_.writer().recordRemove(keyPid(c.key), keyTid(c.key));
    if (!options_.quiet)
        logLine("unregistered: pid=%d tid=%d desc=\"%s\"", keyPid(c.key),
                static_cast<int32_t>(keyTid(c.key)), printable(c.desc, sizeof c.desc).c_str());
}

void Registrations::recovered(uint32_t slot, int64_t silentUs) {
    const Client &c = registry_.client(slot);
    Event e = clientEvent(c, EventKind::Recovery);
    e.silentMs = silentUs / 1000;
    events_.note(
        std::move(e), LOG_INFO,
        formatText("recovered: pid=%d tid=%d desc=\"%s\" level=%d margin=%dms silent=%lldms",
                   keyPid(c.key), static_cast<int32_t>(keyTid(c.key)),
                   printable(c.desc, sizeof c.desc).c_str(), c.level, c.marginMs,
                   static_cast<long long>(silentUs / 1000)));
}

void Registrations::rejected(Reject reason, const Sender &sender, int type) {
    uint64_t suppressed = 0;
    if (reason == Reject::TooManyForUser) {
        if (userLimitLog_.allow(monotonicUs() / 1000, &suppressed)) {
            UniqueFd pidfd(openPidfd(sender.pid));
            const uint32_t charged =
                chargedUid(sender.uid, namespaceOwner(pidfd.get(), sender.pid));
            const std::string owner = charged == sender.uid ? std::string("it")
                                                            : "the owner of its user namespace, " +
                                                                  userName(charged) + ",";
            logLine(
                "refused a registration of %s: %s holds %u, the most --max-clients-per-user "
                "allows%s",
                userName(sender.uid).c_str(), owner.c_str(), registry_.clientsOfUser(charged),
                suppressedText(suppressed).c_str());
        }
        return;
    }
    if (!options_.verbose && !rejectLog_.allow(monotonicUs() / 1000, &suppressed)) return;
    std::string from =
        sender.pathLen ? printable(sender.path, sender.pathLen) : "an unbound socket";
    std::string creds = sender.hasCredentials ? " (pid " + std::to_string(sender.pid) + ", uid " +
                                                    std::to_string(sender.uid) + ")"
                                              : "";
    logLine("refused: datagram of type %d from %s%s: %s%s", type, from.c_str(), creds.c_str(),
            rejectName(reason), suppressedText(suppressed).c_str());
}

void Registrations::abortAll(uint32_t slot) {
    watcher_.onAbortAll(slot, monotonicUs());
}

}  // namespace riz::wdd
