// No call allocates heap memory on its way to the daemon and back. The test
// program replaces malloc and friends with counting wrappers around the C
// library's own allocator; only allocations made by the calling thread
// while a call runs are counted. (Not built under the sanitizers, which
// bring allocators of their own.)
#include <gtest/gtest.h>

#include <cstddef>

#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;

void count() {
    if (counting) ++allocations;
}
}  // namespace

extern "C" {
void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *ptr, size_t size) {
    count();
    return __libc_realloc(ptr, size);
}
void *memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void free(void *ptr) {
    __libc_free(ptr);
}
}

namespace {

// Allocations made by `call` on this thread.
template <typename Call>
int allocationsDuring(Call call) {
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations;
}

using HeapUse = riz::test::WithPeer;

TEST_F(HeapUse, NoneOnAnyRequestPath) {
    WatchdogHandle h;
    int status = -1;
    EXPECT_EQ(allocationsDuring([&] { status = WatchdogRegister(&h, 80, 1, "heap", 0, 0, 0); }), 0);
    EXPECT_EQ(status, WATCHDOG_SUCCESS);
    EXPECT_EQ(allocationsDuring([&] { status = WatchdogPing(&h, 0); }), 0);
    EXPECT_EQ(status, WATCHDOG_SUCCESS);
    EXPECT_EQ(allocationsDuring([&] { status = WatchdogUnregister(&h, 0); }), 0);
    EXPECT_EQ(status, WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&h, 80, 1, "heap", 0, 0, 0), WATCHDOG_SUCCESS);
    EXPECT_EQ(allocationsDuring([&] { status = WatchdogAbortAll(&h, 0); }), 0);
    EXPECT_EQ(status, WATCHDOG_SUCCESS);

    // The counter itself works.
    EXPECT_EQ(allocationsDuring([] {
                  void *volatile p = malloc(16);
                  free(p);
              }),
              1);
}

}  // namespace
