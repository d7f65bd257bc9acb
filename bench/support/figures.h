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

#include <algorithm>
#include <chrono>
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

// Writes the counters and label described above. With `pairedRatios` (the
// value over the baseline in each round, both measured side by side), the
// ratio is their median, so that a round spoilt for one side alone does not
// move it, and their spread is reported beside it: ratio_p25 and ratio_p75
// (the middle half of the rounds), ratio_min and ratio_max.
inline void reportFigure(benchmark::State &state, double value, double baseline,
                         const std::string &unit, const std::string &baselineName,
                         const std::vector<Goal> &goals,
                         const std::vector<double> &pairedRatios = {}) {
    state.counters["value"] = value;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = baseline > 0 ? value / baseline : 0;
    if (!pairedRatios.empty()) {
        state.counters["ratio"] = median(pairedRatios);
        state.counters["ratio_p25"] = quantile(pairedRatios, 0.25);
        state.counters["ratio_p75"] = quantile(pairedRatios, 0.75);
        state.counters["ratio_min"] = quantile(pairedRatios, 0);
        state.counters["ratio_max"] = quantile(pairedRatios, 1);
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

// Each benchmark iteration times one block of `callsPerBlock` baseline
// calls and one block of measured calls, in alternating order, after one
// untimed block of each (first calls fault in pages and wake the peer).
// Both callables return true on success. Allocations are counted over the
// timed measured blocks only. The medians of the per-block averages are
// returned, so a block hit by preemption does not move the figure.
template <typename Baseline, typename Measured>
Comparison compareInterleaved(benchmark::State &state, int callsPerBlock, Baseline baseline,
                              Measured measured) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> baselineNs, measuredNs;
    baselineNs.reserve(static_cast<size_t>(state.max_iterations));
    measuredNs.reserve(static_cast<size_t>(state.max_iterations));
    uint64_t allocs = 0;
    uint64_t failures = 0;

    auto timeBaseline = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < callsPerBlock; ++i)
            if (!baseline()) ++failures;
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        baselineNs.push_back(took.count() / callsPerBlock);
    };
    auto timeMeasured = [&] {
        const uint64_t allocsBefore = riz::test::allocationCount();
        const auto start = Clock::now();
        for (int i = 0; i < callsPerBlock; ++i)
            if (!measured()) ++failures;
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        allocs += riz::test::allocationCount() - allocsBefore;
        measuredNs.push_back(took.count() / callsPerBlock);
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
