// The watching policy (watcher.h) as a module: its settings (and the
// registry's late warning) taken from the options at the start and at a
// reload, and its place on the loop: the
// registry's next deadline and the policy's chores as the loop's due
// times, the look at how late the loop woke, and the chores due run at the
// end of each turn, once the turn's reads are judged.
#ifndef RIZ_WDD_WATCHING_H
#define RIZ_WDD_WATCHING_H

#include <string>
#include <vector>

#include "riz/wdd/config/options.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/watch/registry.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

class Watching final : public Module {
public:
    Watching(const Options &options, Watcher &watcher, Registry &registry)
        : options_(options), watcher_(watcher), registry_(registry) {}

    // The options the watching policy goes by.
    static WatchSettings settingsFrom(const Options &options);

    const char *name() const noexcept override { return "watching"; }
    bool start(EventLoop &loop) override;
    // Everything changes, for what is judged next (Watcher::reload).
    void reload(const Options &next, std::vector<std::string> *left) override;

private:
    const Options &options_;
    Watcher &watcher_;
    Registry &registry_;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_WATCHING_H
