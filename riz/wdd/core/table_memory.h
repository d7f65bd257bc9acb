// Memory for the daemon's big tables (the client records and the key
// index). Tables of 2 MiB and more are mapped on 2 MiB boundaries and
// offered to the kernel for huge pages: with tens of thousands of clients a
// ping's lookup touches one index bucket and one record in places no cache
// holds, and on 4 KiB pages each of them also costs a TLB miss. Smaller
// tables come from the heap as any other.
#ifndef RIZ_WDD_TABLE_MEMORY_H
#define RIZ_WDD_TABLE_MEMORY_H

#include <cstddef>
#include <new>

namespace riz::wdd {

// `bytes` of memory aligned for any table entry; throws std::bad_alloc.
void *allocateTable(size_t bytes);
// Returns what allocateTable(bytes) gave.
void releaseTable(void *p, size_t bytes) noexcept;

// The allocator of a std::vector that holds such a table.
template <typename T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() noexcept = default;
    template <typename U>
    TableAllocator(const TableAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return static_cast<T *>(allocateTable(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept { releaseTable(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const TableAllocator<U> &) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const TableAllocator<U> &) const noexcept {
        return false;
    }
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_TABLE_MEMORY_H
