// No call allocates heap memory on its way to the daemon and back. The test
// program replaces malloc and friends with counting wrappers around the C
// library's own allocator (riz_alloc_counter); only allocations made by the
// calling thread while a call runs are counted. (Not built under the sanitizers, which
// bring allocators of their own.)
#include <gtest/gtest.h>

#include <cstddef>

#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"
#include "tests/support/alloc_counter.h"

namespace {

// Allocations made by `call` on this thread.
template <typename Call>
int allocationsDuring(Call call) {
    const uint64_t before = riz::test::threadAllocationCount();
    call();
    return static_cast<int>(riz::test::threadAllocationCount() - before);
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
