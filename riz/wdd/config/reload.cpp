// SIGHUP: the configuration file read again. What may change while running
// (the rows of the option table marked reloadable) is applied at once; a setting that needs a
// restart is logged and left as it was; a file that no longer parses
// changes nothing.
#include <syslog.h>

#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"

namespace riz::wdd {

void Daemon::reload() {
    Reload reload;
    std::string error;
    if (!reloadOptions(options_, &reload, &error)) {
        logLineAt(LOG_ERR, "reload: nothing changed: %s", error.c_str());
        return;
    }
    for (const std::string &key : reload.needRestart)
        logLineAt(LOG_WARNING, "reload: %s changed in %s but needs a restart; left as it was",
                  key.c_str(), options_.configPath.c_str());
    applyOptions(std::move(reload.next));
    for (const std::string &setting : reload.applied)
        logLine("reload: %s", setting.c_str());
    Event e;
    e.kind = EventKind::Reload;
    e.count = static_cast<uint32_t>(reload.applied.size());
    for (const std::string &setting : reload.applied)
        e.detail += (e.detail.empty() ? "" : "; ") + setting;
    noteEvent(std::move(e), LOG_INFO, "reloaded %s: %zu setting%s changed",
              options_.configPath.c_str(), reload.applied.size(),
              reload.applied.size() == 1 ? "" : "s");
}

void Daemon::applyOptions(Options next) {
    const bool moreClients = next.maxClients > options_.maxClients;
    options_ = std::move(next);
    // The parts that keep a copy of a reloadable setting take the new one
    // here; every other reader reads options_ when it acts.
    if (moreClients) raiseFileLimit();
    registry_.setWarnPercent(options_.warnAtPercent);
    gate_.allowHostWide(options_.hostActionsAllowed);
    watcher_.reload(watchSettings(options_));
    std::vector<std::string> left;
    for (Module *m : modules_)
        m->reload(options_, &left);
    for (const std::string &why : left)
        logLineAt(LOG_WARNING, "reload: %s; left as it was", why.c_str());
}

}  // namespace riz::wdd
