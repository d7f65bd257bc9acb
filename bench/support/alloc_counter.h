// Counts every heap allocation the benchmark process makes. The benchmark
// binary replaces malloc and its relatives and the global operator new, so
// an allocation anywhere (the library, libc on its behalf, the C++
// runtime) is seen. Compare allocationCount() before and after the calls
// being measured; the counter is process-wide.
#ifndef RIZ_BENCH_SUPPORT_ALLOC_COUNTER_H
#define RIZ_BENCH_SUPPORT_ALLOC_COUNTER_H

#include <cstdint>

namespace riz::bench {

uint64_t allocationCount() noexcept;

// True when the counter sees allocations made inside shared libraries
// (libc's strdup) and through operator new: without that, a count of 0
// would prove nothing.
bool allocationCounterWorks() noexcept;

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_ALLOC_COUNTER_H
