// Counting replacements of the allocation functions. Each one bumps the
// counter and forwards to glibc's own allocator (the __libc_ entry points),
// so the process keeps one heap and nothing else changes.
#include "tests/support/alloc_counter.h"

#include <string.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include <atomic>

extern "C" {
// Declared by hand, as glibc's public headers do not offer them. The replacements must call these
// and not malloc() or free(), which would lead straight back into the replacements.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

// Shared by all threads. Relaxed order is enough, since the number is only a count and publishes
// no other data.
std::atomic<uint64_t> allocations{0};
// Zero-initialised, so reading it never allocates (no dynamic TLS set-up).
thread_local uint64_t threadAllocations = 0;

// Called before the allocation is tried, so a failed request counts as well.
void countOne() noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
}

// A size of 0 becomes 1, because operator new must return a non-null pointer even then. Going to
// __libc_malloc directly keeps one `new` from being counted twice, here and in malloc().
void *allocateOrThrow(size_t size) {
    countOne();
    void *p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void *allocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
    countOne();
    void *p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace riz::test {

uint64_t allocationCount() noexcept {
    return allocations.load(std::memory_order_relaxed);
}

// Other threads do not move this number, so a difference between two readings covers the calling
// thread's own allocations alone.
uint64_t threadAllocationCount() noexcept {
    return threadAllocations;
}

bool allocationCounterWorks() noexcept {
    const uint64_t before = allocationCount();
    // strdup() allocates inside libc, so the count rises only if libc's own calls reach the
    // malloc() defined below.
    char *copy = strdup("counted");
    free(copy);
    const uint64_t afterLibc = allocationCount();
    int *number = new (std::nothrow) int(1);
    delete number;
    // Each stage must raise the count by itself: first the C functions, then operator new.
    return afterLibc > before && allocationCount() > afterLibc;
}

}  // namespace riz::test

extern "C" {

void *malloc(size_t size) {
    countOne();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    countOne();
    return __libc_calloc(count, size);
}

// Counts one per call, whether the block is new, grows, shrinks or stays in place.
void *realloc(void *ptr, size_t size) {
    countOne();
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) {
    countOne();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    countOne();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    countOne();
    void *p = __libc_memalign(alignment, size);
    // The error is the return value, and `*out` keeps its old value on failure.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

// Releases are not counted. Aligned and plain blocks come from the same heap, so this one function
// serves them all.
void free(void *ptr) {
    __libc_free(ptr);
}

}  // extern "C"

void *operator new(size_t size) {
    return allocateOrThrow(size);
}
void *operator new[](size_t size) {
    return allocateOrThrow(size);
}
// Reports failure by returning null, as noexcept demands, and so does not go through
// allocateOrThrow().
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    countOne();
    return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    countOne();
    return __libc_malloc(size == 0 ? 1 : size);
}
void *operator new(size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void operator delete(void *ptr) noexcept {
    __libc_free(ptr);
}
void operator delete[](void *ptr) noexcept {
    __libc_free(ptr);
}
// The size is not needed, since the heap finds it from the pointer; the same holds for the
// alignment in the overloads below.
void operator delete(void *ptr, size_t) noexcept {
    __libc_free(ptr);
}
void operator delete[](void *ptr, size_t) noexcept {
    __libc_free(ptr);
}
void operator delete(void *ptr, std::align_val_t) noexcept {
    __libc_free(ptr);
}
void operator delete[](void *ptr, std::align_val_t) noexcept {
    __libc_free(ptr);
}
void operator delete(void *ptr, size_t, std::align_val_t) noexcept {
    __libc_free(ptr);
}
void operator delete[](void *ptr, size_t, std::align_val_t) noexcept {
    __libc_free(ptr);
}
