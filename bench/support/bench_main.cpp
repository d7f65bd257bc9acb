// main() of every benchmark program: a private /tmp first (the machine's
// /tmp/.watchdog, and any daemon using it, are never touched), a check that
// allocations are really counted, then Google Benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "tests/support/alloc_counter.h"
#include "tests/support/isolate.h"

int main(int argc, char **argv) {
    std::string why;
    if (!riz::test::enterPrivateTmp(&why)) {
        std::fprintf(stderr, "refusing to run: cannot give this benchmark a private /tmp (%s).\n",
                     why.c_str());
        return 2;
    }
    if (!riz::test::allocationCounterWorks()) {
        std::fprintf(stderr, "refusing to run: the counting allocator is not in effect.\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
