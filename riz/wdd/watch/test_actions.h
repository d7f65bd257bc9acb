// The test-action module: `wddctl test-action LEVEL` (root only) runs the
// level's actions against a stand-in event through the watching policy;
// the connection gets each result as it comes and then closes.
#ifndef RIZ_WDD_TEST_ACTIONS_H
#define RIZ_WDD_TEST_ACTIONS_H

#include <cstdint>
#include <map>

#include "riz/wdd/actions/actions.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/watch/watcher.h"

namespace riz::wdd {

class TestActions final : public Module {
public:
    // `onMiss` and `actionTimeoutS` are the options in force, read when a
    // test starts; `replies` serves the connections kept open.
    TestActions(Watcher &watcher, Replies &replies, const ActionList (&onMiss)[3],
                const int &actionTimeoutS)
        : watcher_(watcher), replies_(replies), onMiss_(onMiss), actionTimeoutS_(actionTimeoutS) {}

    // A result of the test whose stand-in event is `seq` (isTestSeq), and
    // the end of its list: to its connection, if it is still there.
    void result(uint64_t seq, const ActionResult &result);
    void done(uint64_t seq);

    const char *name() const noexcept override { return "test-action"; }
    std::span<const Command> commands() const noexcept override;
    Answer answer(const CommandCall &call) override;

private:
    // A test under way: where its results go.
    struct Run {
        uint64_t connection;
        int failures;
    };
    void runLevel(uint64_t seq, int level);

    Watcher &watcher_;
    Replies &replies_;
    const ActionList (&onMiss_)[3];
    const int &actionTimeoutS_;
    std::map<uint64_t, Run> runs_;  // by the stand-in event's number
    uint64_t nextSeq_ = 1;
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_TEST_ACTIONS_H
