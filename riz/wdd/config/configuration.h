// Configuration: the options in force, and SIGHUP, on which the
// configuration file is read again. What may change while running (the
// rows of the option table marked reloadable) goes to every module's
// reload, each taking what it keeps; a setting that needs a restart is
// logged and left as it was; a file that no longer parses changes nothing.
#ifndef RIZ_WDD_CONFIGURATION_H
#define RIZ_WDD_CONFIGURATION_H

#include <functional>
#include <string>
#include <vector>

#include "riz/wdd/config/options.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/persist/event_sink.h"

namespace riz::wdd {

class Configuration final : public Module {
public:
    struct Hooks {
        // Around a reload, for the service manager (RELOADING=1, READY=1).
        std::function<void()> reloading;
        std::function<void()> reloaded;
    };
    // `options` are the options in force, which every module reads;
    // `modules` the daemon's, each of which a reload reaches. Both outlive it.
    Configuration(Options &options, const std::vector<Module *> &modules, EventSink &events,
                  Hooks hooks);

    const char *name() const noexcept override { return "configuration"; }
    // Answers SIGHUP.
    bool start(EventLoop &loop) override;

    // Reads the configuration file again and applies what may change.
    void reloadFile();
    // Hands `next` to every module's reload, then takes it as the options
    // in force.
    void apply(Options next);

private:
    Options &options_;
    const std::vector<Module *> &modules_;
    EventSink &events_;
    Hooks hooks_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_CONFIGURATION_H
