#include "riz/wdd/intake/read_cadence.h"

namespace riz::wdd {

// What one cadence brings must fill at most a quarter of the queue: a rate
// that doubles within a window still leaves it half empty.
bool ReadCadence::roomFor(double perS) const noexcept {
    return perS * static_cast<double>(kCadenceUs) / 1e6 * 4 <= static_cast<double>(queueLength_);
}

void ReadCadence::read(int64_t nowUs, uint64_t datagrams) noexcept {
    if (onPerS_ <= 0) return;
    if (windowUs_ < 0 || nowUs < windowUs_) {
        windowUs_ = nowUs;
        windowDatagrams_ = datagrams;
        return;
    }
    const int64_t elapsedUs = nowUs - windowUs_;
    if (elapsedUs < kWindowUs) return;
    const double perS =
        static_cast<double>(datagrams - windowDatagrams_) * 1e6 / static_cast<double>(elapsedUs);
    windowUs_ = nowUs;
    windowDatagrams_ = datagrams;
    const bool busy = on_ ? perS >= onPerS_ / 2 : perS >= onPerS_;
    on_ = busy && roomFor(perS);
}

}  // namespace riz::wdd
