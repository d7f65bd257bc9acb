// The requests exactly as the daemon receives them, byte for byte, with the
// client path they come from; and the exported constants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"
#include "tests/library/fixtures.h"

namespace {

using riz::test::Datagram;
using Bytes = std::vector<unsigned char>;

// Little-endian byte strings spelled out field by field.
struct Wire {
    Bytes out;
    Wire &text(const char *s, size_t width) {
        size_t n = std::strlen(s);
        for (size_t i = 0; i < width; ++i)
            out.push_back(i < n ? static_cast<unsigned char>(s[i]) : 0);
        return *this;
    }
    Wire &le16(uint16_t v) {
        out.push_back(v & 0xFF);
        out.push_back(v >> 8);
        return *this;
    }
    Wire &le32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back((v >> (8 * i)) & 0xFF);
        return *this;
    }
};

// Leaves a recognisable pattern where the next calls will put their stack
// frames, so that any byte a request fails to set shows up as 0xA5.
__attribute__((noinline)) void dirtyStack() {
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 0xA5;
}

class RequestBytes : public riz::test::WithPeer {
protected:
    // The datagrams the peer has received, waiting for `count` of them.
    std::vector<Datagram> received(size_t count) {
        EXPECT_TRUE(peer.waitForDatagrams(count));
        return peer.datagrams();
    }
};

TEST_F(RequestBytes, RegisterOfProcess300Thread5) {
    const Bytes expected = Wire()
                               .text("Z+WD", 4)
                               .le16(40)
                               .le16(1)  // header
                               .le32(300)
                               .le32(5)
                               .text("unit test", 17)
                               .text("", 3)  // padding
                               .le32(5000)
                               .le32(2)
                               .le32(0)
                               .out;
    WatchdogHandle h;
    dirtyStack();
    ASSERT_EQ(WatchdogRegister(&h, 300, 5, "unit test", 5000, WATCHDOG_LEVEL2, 0),
              WATCHDOG_SUCCESS);
    EXPECT_STREQ(h.name, "/tmp/.watchdog/cl_sock_300_5");
    std::vector<Datagram> got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, expected);
    EXPECT_EQ(got[0].sender, "/tmp/.watchdog/cl_sock_300_5");
    WatchdogUnregister(&h, 0);
}

// Every thread id registers (none is refused as bad) and is carried as its
// low 32 bits, written as a signed decimal in the path; the description is
// cut to 16 characters, a null one is empty, and whatever follows its NUL
// is zero.
TEST_F(RequestBytes, RegisterIdsAndDescriptions) {
    struct Case {
        pid_t pid;
        pthread_t tid;
        const char *desc;
        const char *path;  // null: as expectedClientPath() spells it
        uint32_t threadWord;
        const char *sentDesc;
        int margin;
        int level;
    };
    const Case cases[] = {
        {0, 0, "", "/tmp/.watchdog/cl_sock_0_0", 0, "", 0, 0},
        {7, 0x80000005u, "x", "/tmp/.watchdog/cl_sock_7_-2147483643", 0x80000005u, "x", 100, 1},
        {8, static_cast<pthread_t>(0xDEADBEEF00000009ull), "hi", "/tmp/.watchdog/cl_sock_8_9", 9,
         "hi", 180000, 0},
        {9, 0xFFFFFFFFu, nullptr, "/tmp/.watchdog/cl_sock_9_-1", 0xFFFFFFFFu, "", 0, 2},
        {10, ~pthread_t{0}, "all ones", "/tmp/.watchdog/cl_sock_10_-1", 0xFFFFFFFFu, "all ones", 0,
         0},
        {12, pthread_self(), "self", nullptr, static_cast<uint32_t>(pthread_self()), "self", 0, 0},
        {2147483647, 12, "exactly16chars!!", "/tmp/.watchdog/cl_sock_2147483647_12", 12,
         "exactly16chars!!", 0, 0},
        {11, 13, "seventeen chars!!and more", "/tmp/.watchdog/cl_sock_11_13", 13,
         "seventeen chars!", 0, 0},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        const std::string path =
            c.path != nullptr ? c.path : riz::test::expectedClientPath(c.pid, c.tid);
        SCOPED_TRACE(path);
        const Bytes expected = Wire()
                                   .text("Z+WD", 4)
                                   .le16(40)
                                   .le16(1)
                                   .le32(static_cast<uint32_t>(c.pid))
                                   .le32(c.threadWord)
                                   .text(c.sentDesc, 17)
                                   .text("", 3)
                                   .le32(static_cast<uint32_t>(c.margin))
                                   .le32(static_cast<uint32_t>(c.level))
                                   .le32(0)
                                   .out;
        WatchdogHandle h;
        dirtyStack();
        ASSERT_EQ(WatchdogRegister(&h, c.pid, c.tid, c.desc, c.margin, c.level, 0),
                  WATCHDOG_SUCCESS);
        EXPECT_EQ(h.name, path);
        EXPECT_TRUE(riz::test::isSocketFile(path));
        std::vector<Datagram> got = received(++seen);
        ASSERT_EQ(got.size(), seen);
        EXPECT_EQ(got.back().bytes, expected);
        EXPECT_EQ(got.back().sender, path);
        ASSERT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
        ++seen;  // the unregister request
    }
}

TEST_F(RequestBytes, PingUnregisterAndAbortAllAreTwelveBytes) {
    auto twelve = [](uint16_t type) {
        return Wire().text("Z+WD", 4).le16(4).le16(type).le32(0).out;
    };
    WatchdogHandle h;
    ASSERT_EQ(WatchdogRegister(&h, 300, 5, "pinger", 0, 0, 0), WATCHDOG_SUCCESS);
    dirtyStack();
    ASSERT_EQ(WatchdogPing(&h, 0), WATCHDOG_SUCCESS);
    dirtyStack();
    ASSERT_EQ(WatchdogUnregister(&h, 0), WATCHDOG_SUCCESS);
    ASSERT_EQ(WatchdogRegister(&h, 300, 5, "aborter", 0, 0, 0), WATCHDOG_SUCCESS);
    dirtyStack();
    ASSERT_EQ(WatchdogAbortAll(&h, 0), WATCHDOG_SUCCESS);

    std::vector<Datagram> got = received(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].bytes, twelve(3));
    EXPECT_EQ(got[2].bytes, twelve(4));
    EXPECT_EQ(got[4].bytes, twelve(6));
    for (const Datagram &d : got)
        EXPECT_EQ(d.sender, "/tmp/.watchdog/cl_sock_300_5");
}

TEST(ExportedData, HeaderSizeAndWritableModuleName) {
    EXPECT_EQ(WATCHDOG_PACKET_HEADER_SIZE, 8);
    ASSERT_NE(MODULE_NAME, nullptr);
    EXPECT_STREQ(MODULE_NAME, "Dedivira ZAV");
    // The text itself is writable storage, not a literal in read-only memory.
    char first = MODULE_NAME[0];
    MODULE_NAME[0] = 'd';
    EXPECT_EQ(MODULE_NAME[0], 'd');
    MODULE_NAME[0] = first;
    EXPECT_STREQ(MODULE_NAME, "Dedivira ZAV");
}

}  // namespace
