// SIGHUP: the configuration file read again. What may change while running
// (actions, limits, verbosity) is applied at once; a setting that needs a
// restart is logged and left as it was; a file that no longer parses
// changes nothing.
#include "riz/wdd/daemon.h"
#include "riz/wdd/daemon_internal.h"

namespace riz::wdd {

void Daemon::reload() {
    Reload reload;
    std::string error;
    if (!reloadOptions(options_, &reload, &error)) {
        logLine("reload: nothing changed: %s", error.c_str());
        return;
    }
    for (const std::string &key : reload.needRestart)
        logLine("reload: %s changed in %s but needs a restart; left as it was", key.c_str(),
                options_.configPath.c_str());
    const bool moreClients = reload.next.maxClients > options_.maxClients;
    options_ = std::move(reload.next);
    if (moreClients) raiseFileLimit();
    registry_.setWarnPercent(options_.warnAtPercent);
    gate_.setHostWideAllowed(options_.hostActionsAllowed);
    for (const std::string &setting : reload.applied)
        logLine("reload: %s", setting.c_str());
    logLine("reloaded %s: %zu setting%s changed", options_.configPath.c_str(),
            reload.applied.size(), reload.applied.size() == 1 ? "" : "s");
    Event e;
    e.kind = EventKind::Reload;
    e.count = static_cast<uint32_t>(reload.applied.size());
    for (const std::string &setting : reload.applied)
        e.detail += (e.detail.empty() ? "" : "; ") + setting;
    recordEvent(std::move(e));
}

}  // namespace riz::wdd
