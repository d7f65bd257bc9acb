// Counts heap allocations. A program that links this file (the object
// library riz_alloc_counter) replaces malloc and its relatives and the
// global operator new, so an allocation anywhere (the library, libc on its
// behalf, the C++ runtime) is seen. Compare a count before and after the
// calls being measured. Not for sanitizer builds, which bring allocators of
// their own.
#ifndef RIZ_TESTS_SUPPORT_ALLOC_COUNTER_H
#define RIZ_TESTS_SUPPORT_ALLOC_COUNTER_H

#include <cstdint>

namespace riz::test {

// Allocations made by the whole process so far.
uint64_t allocationCount() noexcept;

// Allocations made by the calling thread so far.
uint64_t threadAllocationCount() noexcept;

// True when the counter sees allocations made inside shared libraries
// (libc's strdup) and through operator new: without that, a count of 0
// would prove nothing.
bool allocationCounterWorks() noexcept;

}  // namespace riz::test

#endif  // RIZ_TESTS_SUPPORT_ALLOC_COUNTER_H
