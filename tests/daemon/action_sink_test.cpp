// The watching policy's real sink at its seams: an exited process's
// clients forgotten through the interface that reaches the state file and
// the rendezvous directory, and where an action's result goes.
#include "riz/wdd/watch/action_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/daemon/registry_clients.h"

namespace riz::wdd {
namespace {

struct NoHistory final : EventSink {
    uint64_t record(Event) override { return 0; }
    uint64_t note(Event, int, const std::string &) override { return 0; }
    void addResult(uint64_t seq, const ActionResult &) override { results.push_back(seq); }
    void flush() override {}
    std::vector<uint64_t> results;
};

class ActionSinkTest : public ::testing::Test {
protected:
    uint32_t add(int32_t pid, uint32_t tid, uint32_t uid) {
        ClientFields f;
        f.key = clientKey(pid, tid);
        f.uid = f.charged = uid;
        f.marginMs = 1000;
        return addTestClient(registry, f, 0);
    }
    ActionSink &sink() {
        if (!sink_) {
            ActionParts parts{registry, counters, history, {}, {}, {}, {}, {}, {}};
            parts.testResult = [this](uint64_t seq, const ActionResult &) {
                testResults.push_back(seq);
            };
            parts.exited.recordRemove = [this](int32_t pid, uint32_t tid) {
                log.push_back("remove " + std::to_string(pid) + "/" + std::to_string(tid));
            };
            parts.exited.removeLeftSockets = [this](const std::vector<LeftSocket> &left) {
                std::string line = "sockets";
                for (const LeftSocket &s : left)
                    line += " " + std::to_string(s.uid) + ":" + std::to_string(s.pid) + "/" +
                            std::to_string(s.tid);
                log.push_back(line);
                return left.size() - 1;
            };
            parts.exited.drop = [this](uint32_t slot) {
                log.push_back("drop " + std::to_string(keyTid(registry.client(slot).key)));
            };
            sink_ = std::make_unique<ActionSink>(defaultOptions(), dirFd, std::move(parts));
        }
        return *sink_;
    }

    Registry registry;
    Counters counters;
    NoHistory history;
    UniqueFd dirFd;
    std::vector<std::string> log;
    std::vector<uint64_t> testResults;

private:
    std::unique_ptr<ActionSink> sink_;
};

// Each client's removal is recorded and its socket file named while its
// slot still holds it; the sockets are looked at once, for all of them, and
// the slots dropped only after.
TEST_F(ActionSinkTest, ForgetsAnExitedProcessesClientsRecordsFirstSocketsInOneLookDropsLast) {
    const uint32_t a = add(40, 40, 1000);
    const uint32_t b = add(40, 41, 1000);
    EXPECT_EQ(sink().forgetClients({a, b}), 1u);
    EXPECT_EQ(log,
              (std::vector<std::string>{"remove 40/40", "remove 40/41",
                                        "sockets 1000:40/40 1000:40/41", "drop 40", "drop 41"}));
}

// A stand-in event's results go to its test, never into the history.
TEST_F(ActionSinkTest, ResultsOfAStandInEventGoToItsTestNotTheHistory) {
    const uint64_t standIn = uint64_t{1} << 63 | 5;
    ASSERT_TRUE(isTestSeq(standIn));
    sink().addResult(standIn, ActionResult{"report", "done", true, 0});
    sink().addResult(7, ActionResult{"report", "done", true, 0});
    EXPECT_EQ(testResults, std::vector<uint64_t>{standIn});
    EXPECT_EQ(history.results, std::vector<uint64_t>{7});
}

// The watching policy goes on with a list only after a step that waits has
// ended, and its tests on simulated time take a row's word for whether it
// waits: each row's run must say so exactly when its row does, when what it
// starts does start.
TEST(ActionTable, AStepWaitsExactlyWhenItsRowSaysAListWaitsForIt) {
    StepServices started;
    started.signal = [](const Action &a, const EventFacts &, int) {
        return ActionResult{a.text, "sent", true, 0};
    };
    started.nodeDown = started.reset = [](const EventFacts &, std::string *) { return true; };
    started.runProgram = [](const std::string &, const EventFacts &) {
        return ProgramRunner::Outcome::Started;
    };
    started.startCapture = [](const EventFacts &, int, std::string *) { return true; };
    size_t n = 0;
    const ActionKindInfo *rows = actionKinds(&n);
    for (size_t i = 0; i < n; ++i) {
        Action action;
        action.kind = rows[i].kind;
        action.text = rows[i].name;
        const StepOutcome step = rows[i].run(started, action, EventFacts{}, 3);
        EXPECT_EQ(step.end == StepOutcome::End::Waits, rows[i].waits) << rows[i].name;
    }
}

}  // namespace
}  // namespace riz::wdd
