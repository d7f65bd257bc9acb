// The configuration module on its own: a reload hands the new options to
// every module before they are in force (so each can compare them with
// what it keeps), records one event naming what changed, keeps a setting
// that needs a restart as it was, and a file that no longer parses changes
// nothing and reaches no module.
#include "riz/wdd/config/configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

// Remembers what each reload brought and what was in force then.
class StandIn final : public Module {
public:
    explicit StandIn(const Options &inForce) : inForce_(inForce) {}
    const char *name() const noexcept override { return "stand-in"; }
    void reload(const Options &next, std::vector<std::string> *) override {
        seen.push_back({next.warnAtPercent, inForce_.warnAtPercent});
    }
    struct Seen {
        int next, inForce;
    };
    std::vector<Seen> seen;

private:
    const Options &inForce_;
};

struct Recorded final : EventSink {
    uint64_t record(Event event) override {
        events.push_back(event);
        return events.size();
    }
    void addResult(uint64_t, const ActionResult &) override {}
    uint64_t note(Event event, int, const std::string &line) override {
        events.push_back(event);
        lines.push_back(line);
        return events.size();
    }
    void flush() override {}
    std::vector<Event> events;
    std::vector<std::string> lines;
};

class ConfigurationTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        file = path + "/wdd.conf";
        write("warn-at = 10\nstate-dir = " + path + "/state\n");
        std::string config = "--config=" + file;
        char *argv[] = {const_cast<char *>("wdd"), config.data(), nullptr};
        ASSERT_EQ(parseOptions(2, argv, &options), -1);
        ASSERT_EQ(options.warnAtPercent, 10);
    }
    void write(const std::string &text) const { std::ofstream(file) << text; }

    std::string file;
    Options options;
    StandIn first{options}, second{options};
    std::vector<Module *> modules{&first, &second};
    Recorded recorded;
    Configuration configuration{options, modules, recorded, {}};
};

TEST_F(ConfigurationTest, AReloadReachesEveryModuleBeforeItIsInForceAndLeavesWhatNeedsARestart) {
    const std::string stateDir = options.stateDir;
    write("warn-at = 50\nstate-dir = " + path + "/elsewhere\n");
    configuration.reloadFile();
    for (const StandIn *m : {&first, &second}) {
        ASSERT_EQ(m->seen.size(), 1u);
        EXPECT_EQ(m->seen[0].next, 50);
        EXPECT_EQ(m->seen[0].inForce, 10) << "the module sees the new options before they rule";
    }
    EXPECT_EQ(options.warnAtPercent, 50);
    EXPECT_EQ(options.stateDir, stateDir) << "a restart's setting is left as it was";
    ASSERT_EQ(recorded.events.size(), 1u);
    EXPECT_EQ(recorded.events[0].kind, EventKind::Reload);
    EXPECT_EQ(recorded.events[0].count, 1u);
    EXPECT_NE(recorded.events[0].detail.find("warn-at"), std::string::npos)
        << recorded.events[0].detail;
}

TEST_F(ConfigurationTest, AFileThatNoLongerParsesChangesNothingAndReachesNoModule) {
    write("warn-at = lots\n");
    configuration.reloadFile();
    EXPECT_TRUE(first.seen.empty());
    EXPECT_EQ(options.warnAtPercent, 10);
    EXPECT_TRUE(recorded.events.empty());
}

}  // namespace
}  // namespace riz::wdd
