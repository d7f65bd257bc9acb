/*
 * On SIGHUP, builds the new options beside the running ones and, only if all of that succeeds,
 * shows them to the modules and assigns them over the old. The Options object is assigned to, not
 * replaced, so references to it stay good. The outcome goes to the log, and a successful reload
 * also into one event.
 */
#include "riz/wdd/config/configuration.h"

#include <signal.h>
#include <syslog.h>

#include "riz/wdd/core/log.h"

namespace riz::wdd {

Configuration::Configuration(Options &options, const std::vector<Module *> &modules,
                             EventSink &events, Hooks hooks)
    : options_(options), modules_(modules), events_(events), hooks_(std::move(hooks)) {}

bool Configuration::start(EventLoop &loop) {
    // reloaded() also runs after a refused file, so a reloading() is answered in both cases.
    if (loop.onSignal(SIGHUP, [this](const signalfd_siginfo &) {
            if (hooks_.reloading) hooks_.reloading();
            reloadFile();
            if (hooks_.reloaded) hooks_.reloaded();
        }))
        return true;
    logLine("cannot set up the event loop: %s", errnoText().c_str());
    return false;
}

void Configuration::reloadFile() {
    Reload reload;
    std::string error;
    if (!reloadOptions(options_, &reload, &error)) {
        logLineAt(LOG_ERR, "reload: nothing changed: %s", error.c_str());
        return;
    }
    for (const std::string &key : reload.needRestart)
        logLineAt(LOG_WARNING, "reload: %s changed in %s but needs a restart; left as it was",
                  key.c_str(), options_.configPath.c_str());
    // reload.next is moved from here on; the lines below read only reload.applied.
    apply(std::move(reload.next));
    for (const std::string &setting : reload.applied)
        logLine("reload: %s", setting.c_str());
    Event e;
    e.kind = EventKind::Reload;
    e.count = static_cast<uint32_t>(reload.applied.size());
    for (const std::string &setting : reload.applied)
        e.detail += (e.detail.empty() ? "" : "; ") + setting;
    events_.note(std::move(e), LOG_INFO,
                 formatText("reloaded %s: %zu setting%s changed", options_.configPath.c_str(),
                            reload.applied.size(), reload.applied.size() == 1 ? "" : "s"));
}

void Configuration::apply(Options next) {
    std::vector<std::string> left;
    // Modules go first, so that each can compare `next` with the options still in force.
    for (Module *m : modules_)
        m->reload(next, &left);
    options_ = std::move(next);
    for (const std::string &why : left)
        logLineAt(LOG_WARNING, "reload: %s; left as it was", why.c_str());
}

}  // namespace riz::wdd
