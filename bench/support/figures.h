// How a benchmark reports a figure, so that scripts/bench.sh can put it in
// the summary table (and bench/results.json) without knowing the benchmark.
//
// A figure is a benchmark whose Google Benchmark counters include:
//   value     the measured quantity (in `unit`)
//   baseline  the raw baseline, measured in the same run (same unit)
//   ratio     value / baseline
// and whose label is a list of key=value pairs separated by ';' (so no
// value may contain ';'):
//   unit=<unit of value and baseline>;baseline=<what the baseline is>
// Goals are counters too: for any counter X, X_goal_max or X_goal_min
// makes X a checked quantity (ratio_goal_max = 1.10 reads "ratio <= 1.10";
// allocs_per_call_goal_max = 0 reads "allocs_per_call <= 0"). A figure
// without goals is reported only.
//
// scripts/bench.sh --short sets RIZ_BENCH_SHORT=1 (see shortRun()): a
// benchmark whose size is fixed rather than timed (thousands of clients,
// say) should then shrink, so that the short run stays short.
//
// reportFigure() writes all of that (and the spread of paired rounds, see
// there); compareInterleaved() measures a call
// against its baseline in alternating blocks, so that both halves see the
// same machine (frequency, other load, cache state) and a noisy machine
// moves both alike.
#ifndef RIZ_BENCH_SUPPORT_FIGURES_H
#define RIZ_BENCH_SUPPORT_FIGURES_H

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace riz::bench {

struct Goal {
    std::string quantity;  // a counter name, e.g. "ratio"
    double limit;
    bool isMax;  // true: quantity <= limit; false: quantity >= limit
};

inline Goal atMost(std::string quantity, double limit) {
    return {std::move(quantity), limit, true};
}
inline Goal atLeast(std::string quantity, double limit) {
    return {std::move(quantity), limit, false};
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The value below which a share `p` (0-1) of `v` lies (nearest rank).
inline double quantile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double rank = std::ceil(p * static_cast<double>(v.size()));
    const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return v[std::min(at, v.size() - 1)];
}

// The value over the baseline, round by round (rounds measured side by
// side).
inline std::vector<double> pairedRatios(const std::vector<double> &value,
                                        const std::vector<double> &baseline) {
    std::vector<double> ratios;
    for (size_t i = 0; i < value.size() && i < baseline.size(); ++i)
        if (baseline[i] > 0) ratios.push_back(value[i] / baseline[i]);
    return ratios;
}

// The spread of a quantity over rounds, beside it: X_p25 and X_p75 (the
// middle half of the rounds), X_min and X_max.
inline void reportSpread(benchmark::State &state, const std::string &quantity,
                         const std::vector<double> &rounds) {
    if (rounds.empty()) return;
    state.counters[quantity + "_p25"] = quantile(rounds, 0.25);
    state.counters[quantity + "_p75"] = quantile(rounds, 0.75);
    state.counters[quantity + "_min"] = quantile(rounds, 0);
    state.counters[quantity + "_max"] = quantile(rounds, 1);
}

// Writes the counters and label described above. With `pairedRatios` (the
// value over the baseline in each round, both measured side by side), the
// ratio is their median, so that a round spoilt for one side alone does not
// move it, and their spread is reported beside it (reportSpread()).
inline void reportFigure(benchmark::State &state, double value, double baseline,
                         const std::string &unit, const std::string &baselineName,
                         const std::vector<Goal> &goals,
                         const std::vector<double> &pairedRatios = {}) {
    state.counters["value"] = value;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = baseline > 0 ? value / baseline : 0;
    if (!pairedRatios.empty()) {
        state.counters["ratio"] = median(pairedRatios);
        reportSpread(state, "ratio", pairedRatios);
        state.counters["rounds"] = static_cast<double>(pairedRatios.size());
    }
    for (const Goal &g : goals)
        state.counters[g.quantity + (g.isMax ? "_goal_max" : "_goal_min")] = g.limit;
    state.SetLabel("unit=" + unit + ";baseline=" + baselineName);
}

// True in the short run of scripts/bench.sh --short (for CI): figures need
// only be rough, the point is that everything builds and runs.
inline bool shortRun() {
    const char *v = std::getenv("RIZ_BENCH_SHORT");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// What compareInterleaved() measured.
struct Comparison {
    double valueNs = 0;     // median ns per call of the measured call
    double baselineNs = 0;  // median ns per call of the baseline
    double allocsPerCall = 0;
    uint64_t failures = 0;  // calls that returned false
    // Each iteration's measured block over its baseline block, for
    // reportFigure()'s paired ratio and spread.
    std::vector<double> ratios;
};

// What a block is timed on: the monotonic clock, or the calling thread's
// CPU clock, which leaves out the time other load on the machine keeps the
// thread off its core (and the time it sleeps).
enum class Timing { wall, threadCpu };

inline int64_t clockNs(Timing timing) {
    timespec ts;
    clock_gettime(timing == Timing::wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Each benchmark iteration (a round) times one block of `callsPerBlock`
// baseline calls and one block of measured calls, each round in the
// reverse order of the last, after one untimed block of each (first calls
// fault in pages and wake the peer). Both callables return true on
// success. Allocations are counted over the timed measured blocks only.
// The medians of the per-block averages are returned, and each round's
// ratio, so a block hit by preemption does not move the figure.
template <typename Baseline, typename Measured>
Comparison compareInterleaved(benchmark::State &state, int callsPerBlock, Baseline baseline,
                              Measured measured, Timing timing = Timing::wall) {
    std::vector<double> baselineNs, measuredNs;
    baselineNs.reserve(static_cast<size_t>(state.max_iterations));
    measuredNs.reserve(static_cast<size_t>(state.max_iterations));
    uint64_t allocs = 0;
    uint64_t failures = 0;

    auto timeBaseline = [&] {
        const int64_t start = clockNs(timing);
        for (int i = 0; i < callsPerBlock; ++i)
            if (!baseline()) ++failures;
        baselineNs.push_back(static_cast<double>(clockNs(timing) - start) / callsPerBlock);
    };
    auto timeMeasured = [&] {
        const uint64_t allocsBefore = riz::test::allocationCount();
        const int64_t start = clockNs(timing);
        for (int i = 0; i < callsPerBlock; ++i)
            if (!measured()) ++failures;
        const int64_t took = clockNs(timing) - start;
        allocs += riz::test::allocationCount() - allocsBefore;
        measuredNs.push_back(static_cast<double>(took) / callsPerBlock);
    };

    for (int i = 0; i < callsPerBlock; ++i) {
        if (!baseline()) ++failures;
        if (!measured()) ++failures;
    }

    bool measuredFirst = false;
    for (auto _ : state) {
        if (measuredFirst) {
            timeMeasured();
            timeBaseline();
        } else {
            timeBaseline();
            timeMeasured();
        }
        measuredFirst = !measuredFirst;
    }

    Comparison c;
    c.valueNs = median(measuredNs);
    c.baselineNs = median(baselineNs);
    const double calls = static_cast<double>(measuredNs.size()) * callsPerBlock;
    c.allocsPerCall = calls > 0 ? static_cast<double>(allocs) / calls : 0;
    c.failures = failures;
    for (size_t i = 0; i < measuredNs.size() && i < baselineNs.size(); ++i)
        if (baselineNs[i] > 0) c.ratios.push_back(measuredNs[i] / baselineNs[i]);
    return c;
}

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_FIGURES_H
