#include "riz/wdd/core/table_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace riz::wdd {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t bytes) {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

}  // namespace

void *allocateTable(size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes);
    const size_t size = roundUp(bytes);
    // Mapped one huge page larger, then trimmed to a 2 MiB boundary: only
    // whole aligned huge pages can back the table.
    void *mapped =
        mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = start + size + kHugePage;
    if (end > aligned + size)
        munmap(reinterpret_cast<void *>(aligned + size), end - aligned - size);
    // Only advice: where the kernel has none to give, small pages serve.
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void releaseTable(void *p, size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kHugePage) {
        ::operator delete(p);
        return;
    }
    munmap(p, roundUp(bytes));
}

}  // namespace riz::wdd
