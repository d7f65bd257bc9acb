// The address builder: the path and its length, or a refusal, never a cut.
#include "riz/common/unix_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that a path that fits yields a filled address whose length leaves out the NUL, here 19
// characters past the offset of sun_path, and that other input yields a false address of length 0.
TEST(UnixAddress, HoldsThePathAndCountsItWithoutItsNul) {
    const riz::UnixAddress a = riz::unixAddress("/tmp/.watchdog/sock");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.addr.sun_family, AF_UNIX);
    EXPECT_STREQ(a.addr.sun_path, "/tmp/.watchdog/sock");
    EXPECT_EQ(a.len, offsetof(sockaddr_un, sun_path) + 19);
}

TEST(UnixAddress, RefusesWhatDoesNotFitOrIsNoPath) {
    const size_t room = sizeof(sockaddr_un::sun_path);
    const std::string longest(room - 1, 'a');
    EXPECT_TRUE(riz::unixAddress(longest.c_str())) << "107 characters and the NUL fit";
    const struct {
        const char *what;
        std::string path;
    } refused[] = {
        {"no room for the NUL", std::string(room, 'a')},
        {"far too long", std::string(4 * room, 'a')},
        {"empty", ""},
        {"a NUL inside", std::string("/a\0b", 4)},
    };
    for (const auto &r : refused) {
        // The size is passed along because a NUL-terminated reading of the last case would stop
        // after "/a" and see an ordinary short path.
        const riz::UnixAddress a = riz::unixAddress(r.path.data(), r.path.size());
        EXPECT_FALSE(a) << r.what;
        EXPECT_EQ(a.len, 0u) << r.what;
    }
    EXPECT_FALSE(riz::unixAddress(std::string(4 * room, 'a').c_str())) << "NUL-terminated form";
}

}  // namespace
