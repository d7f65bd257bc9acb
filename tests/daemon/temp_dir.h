// A fresh directory under the test's own /tmp for the files a unit test
// makes, and the text of a file in it.
#ifndef RIZ_TESTS_DAEMON_TEMP_DIR_H
#define RIZ_TESTS_DAEMON_TEMP_DIR_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {

// The whole text of <dirFd>/<name>; "" when it cannot be read.
inline std::string fileText(int dirFd, const std::string &name) {
    std::string text;
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

inline bool fileExists(int dirFd, const std::string &name) {
    return faccessat(dirFd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        path = tmpl;
        dir.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
    }

    std::string path;
    UniqueFd dir;
};

}  // namespace riz::wdd

#endif  // RIZ_TESTS_DAEMON_TEMP_DIR_H
