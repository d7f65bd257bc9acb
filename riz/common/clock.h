// The monotonic clock, the one time base of every deadline, margin and
// measurement: it never moves with the wall clock. Header-only and
// allocation-free, so the library, the daemon, tests and benchmarks share it;
// installed with the public headers, as riz/dll/watchdog.hpp reads it.
#ifndef RIZ_COMMON_CLOCK_H
#define RIZ_COMMON_CLOCK_H

#include <time.h>

#include <cstdint>

namespace riz {

inline int64_t monotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline int64_t monotonicUs() noexcept {
    return monotonicNs() / 1000;
}

inline int64_t monotonicMs() noexcept {
    return monotonicNs() / 1'000'000;
}

}  // namespace riz

#endif  // RIZ_COMMON_CLOCK_H
