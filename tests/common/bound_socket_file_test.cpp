// A bound socket's file goes only while its path still names that file.
#include "riz/common/bound_socket_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "riz/common/unix_address.h"
#include "tests/support/test_util.h"

namespace {

// Binds real datagram sockets in one directory and checks when unlinkIfOurs deletes the recorded
// file and when it must refuse. The fixture's bound() binds by full path but records the name
// relative to the open directory, so a file is reached both ways. Each test then changes the file
// or the object holding the record, and looks at the return value and at what is left on disk.
const std::string kDir = "/tmp/bound-socket-file";

class BoundSocketFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The result is ignored since the directory may already exist; the open that follows is
        // the real check.
        mkdir(kDir.c_str(), 0700);
        dir_.reset(open(kDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_);
    }
    // A socket bound at kDir/name, its file recorded relative to the directory.
    riz::BoundSocketFile bound(const char *name) {
        riz::BoundSocketFile s(riz::UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
        const std::string path = kDir + "/" + name;
        const riz::UnixAddress addr = riz::unixAddress(path.c_str());
        EXPECT_EQ(bind(s.get(), addr.get(), addr.len), 0);
        EXPECT_TRUE(s.recordFile(dir_.get(), name));
        return s;
    }
    riz::UniqueFd dir_;
};

TEST_F(BoundSocketFileTest, RemovesItsOwnFileOnceEvenAfterClosing) {
    riz::BoundSocketFile s = bound("own");
    // Closing first shows that the record of the file outlives the descriptor.
    s.close();
    EXPECT_TRUE(s.unlinkIfOurs(dir_.get(), "own"));
    EXPECT_FALSE(riz::test::pathExists(kDir + "/own"));
    EXPECT_FALSE(s.unlinkIfOurs(dir_.get(), "own"));
    const std::string absolute = kDir + "/absolute";
    riz::BoundSocketFile a = bound("absolute");
    EXPECT_TRUE(a.unlinkIfOurs(AT_FDCWD, absolute.c_str())) << "the same file by its full path";
}

TEST_F(BoundSocketFileTest, LeavesWhatReplacedItsFile) {
    riz::BoundSocketFile first = bound("taken");
    // The name must be freed first: bind fails with EADDRINUSE on a path that exists, even one
    // left by a closed socket.
    ASSERT_EQ(unlinkat(dir_.get(), "taken", 0), 0);
    riz::BoundSocketFile second = bound("taken");  // somebody else's socket now
    EXPECT_FALSE(first.unlinkIfOurs(dir_.get(), "taken"));
    EXPECT_TRUE(riz::test::isSocketFile(kDir + "/taken"));

    ASSERT_EQ(unlinkat(dir_.get(), "taken", 0), 0);
    ASSERT_TRUE(riz::test::writeFile(kDir + "/taken"));
    EXPECT_FALSE(second.unlinkIfOurs(dir_.get(), "taken")) << "a regular file in its place";
    EXPECT_TRUE(riz::test::pathExists(kDir + "/taken"));
}

TEST_F(BoundSocketFileTest, RecordsNothingButASocketFileAndForgetsOnRelease) {
    ASSERT_TRUE(riz::test::writeFile(kDir + "/plain"));
    riz::BoundSocketFile s(riz::UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    EXPECT_FALSE(s.recordFile(dir_.get(), "plain"));
    EXPECT_FALSE(s.recordFile(dir_.get(), "missing"));
    EXPECT_FALSE(s.unlinkIfOurs(dir_.get(), "plain"));
    EXPECT_TRUE(riz::test::pathExists(kDir + "/plain"));

    riz::BoundSocketFile b = bound("released");
    // The descriptor now belongs to the test, which has to close it itself; closing does not
    // remove the socket's file.
    const int fd = b.release();
    EXPECT_FALSE(b.unlinkIfOurs(dir_.get(), "released")) << "released: no file of its own";
    close(fd);
    EXPECT_TRUE(riz::test::isSocketFile(kDir + "/released"));
}

}  // namespace
