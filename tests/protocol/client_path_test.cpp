// The client socket path: formatted as the tests spell it independently,
// and read back only in that exact form.
#include "riz/daemon/client_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/test_util.h"

namespace {

std::string formatted(int32_t pid, uint32_t tid) {
    char buf[riz::kClientPathRoom];
    const size_t len = riz::formatClientPath(pid, tid, buf, sizeof buf);
    // The returned length leaves out the terminating NUL.
    EXPECT_EQ(len, std::strlen(buf));
    return std::string(buf, len);
}

TEST(ClientPath, FormatsPidAndTidAsSigned32BitDecimals) {
    // Thread ids above INT32_MAX come out negative, 0xFFFFFFFF as -1 and 0x80000000 as
    // -2147483648, and parsing must turn them back into the same unsigned value.
    const struct {
        int32_t pid;
        uint32_t tid;
    } cases[] = {
        {300, 5}, {0, 0},         {1, 0xFFFFFFFFu}, {INT32_MAX, 0x80000000u},
        {-1, 7},  {INT32_MIN, 1}, {10, 100},        {7, 0x7FFFFFFFu},
    };
    for (const auto &c : cases) {
        const std::string path = formatted(c.pid, c.tid);
        EXPECT_EQ(path, riz::test::expectedClientPath(c.pid, c.tid));
        int32_t pid = 0;
        uint32_t tid = 0;
        ASSERT_TRUE(riz::parseClientPath(path.data(), path.size(), &pid, &tid)) << path;
        EXPECT_EQ(pid, c.pid) << path;
        EXPECT_EQ(tid, c.tid) << path;
    }
}

TEST(ClientPath, TooSmallABufferGetsNothingWritten) {
    // One byte less than the stated room. Both numbers are 11 characters long, the longest
    // possible, so the path takes 23 + 11 + 1 + 11 = 46 characters and a NUL.
    char buf[riz::kClientPathRoom - 1];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(riz::formatClientPath(INT32_MIN, 0x80000000u, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 'x');
}

TEST(ClientPath, OnlyTheFormattersExactTextIsParsed) {
    // Among these are numbers with a leading zero, a plus sign or a minus zero, which a lenient
    // number parser would take, and values one beyond either end of the 32-bit range.
    const char *refused[] = {
        "/tmp/.watchdog/cl_sock_0300_5",
        "/tmp/.watchdog/cl_sock_300_05",
        "/tmp/.watchdog/cl_sock_300_-0",
        "/tmp/.watchdog/cl_sock_+300_5",
        "/tmp/.watchdog/cl_sock_300_5_",
        "/tmp/.watchdog/cl_sock_300_",
        "/tmp/.watchdog/cl_sock_300",
        "/tmp/.watchdog/cl_sock_2147483648_1",
        "/tmp/.watchdog/cl_sock_1_-2147483649",
        "/tmp/.watchdog/cl_sock_300_5 ",
        "/tmp/.watchdog/cl_sockX300_5",
        "/tmp/.watchdog/cl_sock__5",
        "/tmp/.watchdog/sock",
        "/tmp/.watchdog/cl_sock_",
        "",
    };
    for (const char *path : refused) {
        // Start values that no path here contains, so a write before the refusal would show.
        int32_t pid = 11;
        uint32_t tid = 12;
        EXPECT_FALSE(riz::parseClientPath(path, std::strlen(path), &pid, &tid)) << path;
        EXPECT_EQ(pid, 11) << "nothing written for " << path;
        EXPECT_EQ(tid, 12u) << "nothing written for " << path;
    }
}

TEST(ClientPath, OnlyTheGivenLengthIsRead) {
    const char path[] = "/tmp/.watchdog/cl_sock_300_51";
    int32_t pid = 0;
    uint32_t tid = 0;
    // sizeof counts the NUL, so taking off 2 also drops the final 1 and leaves a path ending in
    // "300_5". Reading on past the length would give 51.
    ASSERT_TRUE(riz::parseClientPath(path, sizeof path - 2, &pid, &tid));
    EXPECT_EQ(tid, 5u);
}

}  // namespace
