// The counters declared once as figures reach the status JSON and the
// metrics under the names they always had, each family once with all its
// samples together.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "riz/wdd/control/control_socket.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/observe/metrics.h"
#include "riz/wdd/observe/status.h"
#include "riz/wdd/supervise/supervision.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {
namespace {

// Every figure a value of its own, so that a sample bound to the wrong
// counter shows.
Counters distinctCounters() {
    Counters k;
    size_t count = 0;
    const Figure *rows = figures(&count);
    // Row i gets 1000 + i, so the first row reads 1000 and the fifth 1004. The table test below
    // spells such numbers out, so adding, removing or moving a row shifts what it has to expect.
    for (size_t i = 0; i < count; ++i)
        k.*rows[i].value = 1000 + i;
    return k;
}

uint64_t valueOf(const Counters &k, uint64_t Counters::*member) {
    return k.*member;
}

// The figures the modules own, the first `first`, each after it `step` more.
std::vector<FigureValue> moduleFigures(uint64_t first, uint64_t step) {
    // These are static because the modules below are built on references to them and every call
    // can share one set. The modules themselves are temporaries, gone at the end of their
    // statement, while callers go on reading the `row` pointers they left behind.
    static const Options options;
    static Counters counters;
    struct NoEvents : EventSink {
        uint64_t record(Event) override { return 0; }
        uint64_t note(Event, int, const std::string &) override { return 0; }
        void addResult(uint64_t, const ActionResult &) override {}
        void flush() override {}
    };
    static NoEvents events;
    static const std::string dir;
    static const UniqueFd dirFd;
    std::vector<FigureValue> all;
    // A figure's place in the vector decides its value, so the order of these two calls matters:
    // the tests expect resets to come first and read 2000.
    Supervision(options, dirFd, counters, events, {}).figures(&all);
    ControlSocket(dir, dirFd, [](Command) { return nullptr; }).figures(&all);
    // Whatever the modules reported is overwritten. With (2000, 1) the values run 2000, 2001,
    // 2002; with (1, 0) every figure is 1, which the singular wording needs.
    for (size_t i = 0; i < all.size(); ++i)
        all[i].value = first + i * step;
    return all;
}

// Each a value of its own, apart from the counters'.
std::vector<FigureValue> distinctModuleFigures() {
    // The counters start at 1000, so the two ranges stay apart as long as the counter table has no
    // more than 1000 rows.
    return moduleFigures(2000, 1);
}

// A multiset keeps repeated lines, so a count of 1 shows both that a line is there and that it is
// not printed twice. Lines are compared whole, without their newline.
std::multiset<std::string> linesOf(const std::string &text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

TEST(Figures, MetricsKeepTheirNamesAndLabelsAndEachFamilyComesOnce) {
    const Counters k = distinctCounters();
    Registry registry;
    MetricsFacts facts;
    facts.moduleFigures = distinctModuleFigures();
    const std::string text = metricsText(registry, k, facts, MetricsFormat::Prometheus);
    const std::multiset<std::string> lines = linesOf(text);
    // The names are written out here and not taken from the table of figures, so that renaming a
    // metric there fails this test. The value comes through the member pointer, which ties each
    // name to its counter.
    const struct {
        const char *line;
        uint64_t Counters::*value;
    } expected[] = {
        {"wdd_datagrams_total", &Counters::datagrams},
        {"wdd_acks_sent_total", &Counters::acksSent},
        {"wdd_acks_failed_total", &Counters::ackFailures},
        {"wdd_acks_skipped_total", &Counters::acksSkipped},
        {"wdd_clients_dropped_total{cause=\"exited\"}", &Counters::droppedExited},
        {"wdd_clients_dropped_total{cause=\"gone-at-restart\"}", &Counters::droppedAtRestart},
        {"wdd_clients_dropped_total{cause=\"ack-undelivered\"}", &Counters::registrationsUndone},
        {"wdd_clients_dropped_total{cause=\"answer-too-late\"}", &Counters::registrationsTooLate},
        {"wdd_recoveries_total", &Counters::recoveries},
        {"wdd_stalls_total", &Counters::stalls},
        {"wdd_stalls_not_believed_total", &Counters::stallsNotBelieved},
        {"wdd_queue_full_stalls_total", &Counters::queueFullStalls},
        {"wdd_socket_queue_deepest", &Counters::deepestQueue},
        {"wdd_late_warnings_total", &Counters::lateWarnings},
        {"wdd_state_write_failures_total", &Counters::stateWriteFailures},
        {"wdd_requests_refused_not_durable_total", &Counters::refusedNotDurable},
    };
    for (const auto &e : expected) {
        // The first entry gives "wdd_datagrams_total 1000", since datagrams is the first row of
        // the table.
        const std::string line = std::string(e.line) + " " + std::to_string(valueOf(k, e.value));
        EXPECT_EQ(lines.count(line), 1u) << line << "\n" << text;
    }
    for (const FigureValue &f : facts.moduleFigures) {
        // A row without a metric name has no sample to look for. A row with one must have `labels`
        // set, if only to an empty string, because its first character is read next to decide on
        // the braces.
        if (f.row->metric == nullptr) continue;
        const std::string labels = *f.row->labels ? "{" + std::string(f.row->labels) + "}" : "";
        const std::string line = f.row->metric + labels + " " + std::to_string(f.value);
        EXPECT_EQ(lines.count(line), 1u) << line << "\n" << text;
    }
    // The loop above takes its names from the rows themselves and would follow a renaming; this
    // literal line does not.
    EXPECT_EQ(lines.count("wdd_resets_total 2000"), 1u) << text;
    for (const char *family :
         {"wdd_clients_dropped", "wdd_socket_queue_deepest", "wdd_acks_sent", "wdd_resets"}) {
        // The prefix matches with or without a "_total" ending. Searching from the front and from
        // the back gives the same position only if there is no second declaration.
        const std::string type = std::string("# TYPE ") + family;
        EXPECT_EQ(text.find(type), text.rfind(type)) << family << " declared once";
    }
    // The samples of a family follow its declaration, none elsewhere.
    const size_t declared = text.find("# TYPE wdd_clients_dropped_total");
    // The next family opens with its HELP line, so this position marks the end of the samples of
    // wdd_clients_dropped_total.
    const size_t next = text.find("# HELP", declared);
    // The last sample up to the next family must be the last in the whole text, so none strays
    // behind it. The check after this one does the same for the front: the first sample comes
    // after the declaration.
    EXPECT_EQ(text.rfind("wdd_clients_dropped_total{", next),
              text.rfind("wdd_clients_dropped_total{"));
    EXPECT_GT(text.find("wdd_clients_dropped_total{"), declared);
}

TEST(Figures, TheStatusJsonCountsEveryFigureThatHasAKey) {
    const Counters k = distinctCounters();
    Registry registry;
    DaemonFacts facts;
    facts.moduleFigures = distinctModuleFigures();
    const std::string json = statusJson(registry, k, facts, 0);
    for (const FigureValue &f : facts.moduleFigures) {
        if (f.row->json == nullptr) continue;
        // The pair is looked for as text, such as a key followed by :2000, so it may stand at any
        // depth of the JSON.
        EXPECT_NE(json.find("\"" + std::string(f.row->json) + "\":" + std::to_string(f.value)),
                  std::string::npos)
            << f.row->json << "\n"
            << json;
    }
    size_t count = 0;
    const Figure *rows = figures(&count);
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].json == nullptr) continue;
        const std::string pair =
            "\"" + std::string(rows[i].json) + "\":" + std::to_string(valueOf(k, rows[i].value));
        EXPECT_NE(json.find(pair), std::string::npos) << pair << "\n" << json;
    }
    // These keys are spelled out because the loops above read theirs from the rows and would
    // accept a renamed one. Only their presence is checked here.
    for (const char *key : {"misses", "actions_run", "programs_dropped", "control_pauses",
                            "state_loss_unacknowledged", "namespaces_unseen"})
        EXPECT_NE(json.find(std::string("\"") + key + "\":"), std::string::npos) << key;
}

// The table says every figure, each with its own value, in the words its
// row gives it; a value of 1 takes no plural ending.
TEST(Figures, TheStatusTableSaysEveryFigure) {
    const Counters k = distinctCounters();
    Registry registry;
    DaemonFacts facts;
    facts.moduleFigures = distinctModuleFigures();
    const std::string table = statusTable(registry, k, facts, 0);
    for (const FigureValue &f : facts.moduleFigures) {
        ASSERT_NE(f.row->line, nullptr);
        // Only the number is looked for, as the wording around it differs from row to row.
        // Distinct values make the number enough to tell the figure.
        EXPECT_NE(table.find(std::to_string(f.value)), std::string::npos) << table;
    }
    EXPECT_EQ(linesOf(table).count("  resets           2000 asked for"), 1u) << table;
    size_t count = 0;
    const Figure *rows = figures(&count);
    for (size_t i = 0; i < count; ++i) {
        // A row without a JSON key is named by its metric in a failure message.
        SCOPED_TRACE(rows[i].json != nullptr ? rows[i].json : rows[i].metric);
        ASSERT_NE(rows[i].line, nullptr);
        EXPECT_NE(table.find(std::to_string(valueOf(k, rows[i].value))), std::string::npos)
            << table;
        // Only rows with `said` set are expected to open a table line with their `line` text,
        // after two spaces of indent.
        if (rows[i].said != nullptr) {
            EXPECT_NE(table.find("\n  " + std::string(rows[i].line)), std::string::npos) << table;
        }
    }
    const std::multiset<std::string> lines = linesOf(table);
    // The numbers are 1000 plus the row's index: undone shows rows 4 and 5, dropped rows 8 and 9,
    // programs rows 23 to 25.
    for (const char *line : {
             "  datagrams        1000",
             "  undone           1004 registrations (acknowledgement not delivered), 1005 "
             "refused (answer too late for its library)",
             "  dropped          exited 1008, gone at restart 1009",
             "  programs         merged 1023, dropped 1024 (queue full), timed out 1025",
         })
        EXPECT_EQ(lines.count(line), 1u) << line << "\n" << table;
    // One refused signal beside counters left alone puts both forms into one line: "1 signal", but
    // "0 captures". The module figures are all 1, hence "1 time".
    Counters one;
    one.signalsRefused = 1;
    DaemonFacts ones;
    ones.moduleFigures = moduleFigures(1, 0);
    const std::multiset<std::string> single = linesOf(statusTable(registry, one, ones, 0));
    EXPECT_EQ(single.count("  control          paused 1 time (out of descriptors)"), 1u);
    EXPECT_EQ(single.count("  refused          1 signal, 0 host-wide actions, 0 captures (not the "
                           "client's to fire)"),
              1u);
}

}  // namespace
}  // namespace riz::wdd
