/*
 * Runs one level's actions on request and sends their outcomes to the connection that asked. A
 * valid request gets a number and an entry in runs_, and its list starts later, from the answer's
 * callback. Results and the end of the list find their connection by that number, so the entry
 * must exist before the first step runs.
 */
#include "riz/wdd/watch/test_actions.h"

#include <climits>
#include <string>

#include "riz/common/clock.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {
constexpr Command kTestCommands[] = {Command::TestAction};
}  // namespace

std::span<const Command> TestActions::commands() const noexcept {
    return kTestCommands;
}

Answer TestActions::answer(const CommandCall &call) {
    const std::string &level = call.arguments;
    // Exactly one digit passes, so n stays within the three lists: "2" gives 2, "02" is refused.
    if (level.size() != 1 || level[0] < '0' || level[0] > '2')
        return "ERR test-action needs a level: 0, 1 or 2\n";
    const int n = level[0] - '0';
    // The marked number keeps the test's steps out of the action counters in Watcher::stepDone.
    const uint64_t seq = kTestSeqBit | nextSeq_++;
    runs_[seq] = Run{call.connection, 0};
    logLine("test-action: the level %d actions (%s) run by wddctl for a stand-in event", n,
            onMiss_[n].text.c_str());
    Answer answer("OK\nthe level " + level + " actions (" + onMiss_[n].text +
                  ") for a stand-in event (WDD_EVENT=test, WDD_PID=0); only programs run:\n");
    // Open until the last result.
    answer.staysOpen = true;
    // A timeout of 30 s gives 40 s from now; an int product would overflow once the sum reached
    // 2148 s.
    answer.openUntilUs = monotonicUs() + (int64_t{actionTimeoutS_} + 10) * 1'000'000;
    answer.then = [this, seq, n] { runLevel(seq, n); };
    return answer;
}

void TestActions::runLevel(uint64_t seq, int level) {
    EventFacts facts;
    facts.event = "test";
    facts.uid = 0;
    facts.desc = "test";
    facts.level = level;
    facts.seq = seq;
    const ActionList &list = onMiss_[level];
    // Watcher::runActions returns at once for such a list and signals no end, so the run is
    // finished here.
    if (list.onlyReports()) {
        for (const Action &a : list.steps)
            result(facts.seq, ActionResult{a.text, "a miss would be logged and recorded", true, 0});
        return done(facts.seq);
    }
    watcher_.runActions(list, facts, -1);
}

void TestActions::result(uint64_t seq, const ActionResult &result) {
    auto it = runs_.find(seq);
    if (it == runs_.end()) return;  // the operator is gone
    it->second.failures += !result.ok;
    replies_.send(it->second.connection,
                  "  " + result.action + ": " + result.outcome +
                      (result.ms > 0 ? " (" + std::to_string(result.ms) + " ms)" : "") + "\n",
                  SIZE_MAX);
}

void TestActions::done(uint64_t seq) {
    auto it = runs_.find(seq);
    if (it == runs_.end()) return;
    // Copied, since erasing destroys the entry; a later result for this number is dropped.
    const Run run = it->second;
    runs_.erase(it);
    replies_.send(run.connection,
                  run.failures == 0 ? "done: every action ok\n"
                                    : "done: " + std::to_string(run.failures) + " failed\n",
                  SIZE_MAX);
    replies_.finish(run.connection);
}

}  // namespace riz::wdd
