// CRC-32 (the IEEE polynomial, as zlib computes it): what closes every
// fixed-size record the daemon keeps on disk, so that a torn or damaged
// record is recognised and skipped.
#ifndef RIZ_WDD_CRC32_H
#define RIZ_WDD_CRC32_H

#include <cstddef>
#include <cstdint>

namespace riz::wdd {

// The CRC-32 of `size` bytes at `data`.
uint32_t crc32(const void *data, size_t size) noexcept;

}  // namespace riz::wdd

#endif  // RIZ_WDD_CRC32_H
