// The state file: what one run records, the next run reads back, whatever
// way the first one ended.
#include "riz/wdd/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace riz::wdd {
namespace {

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/state-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dirPath = tmpl;
        dir.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
    }
    std::vector<StoredClient> reopen(StateFile &file) {
        std::vector<StoredClient> live;
        std::string error;
        EXPECT_TRUE(file.open(dir.get(), "registrations", &live, &error)) << error;
        return live;
    }
    static StoredClient client(int32_t pid, uint32_t tid, const char *desc = "d") {
        StoredClient c;
        c.pid = pid;
        c.tid = tid;
        c.uid = 1000;
        c.startTime = 123456789;
        c.marginMs = 500;
        c.level = 2;
        std::strncpy(c.desc, desc, sizeof c.desc - 1);
        return c;
    }
    off_t fileSize() {
        struct stat st {};
        fstatat(dir.get(), "registrations", &st, 0);
        return st.st_size;
    }
    std::string dirPath;
    UniqueFd dir;
};

TEST_F(StateFileTest, AddsAndRemovesSurviveAReopen) {
    std::string error;
    {
        StateFile file;
        EXPECT_TRUE(reopen(file).empty());
        file.recordAdd(client(1, 1, "one"));
        file.recordAdd(client(2, 2, "two"));
        file.recordAdd(client(3, 3, "three"));
        file.recordRemove(2, 2);
        file.recordAdd(client(1, 1, "one again"));
        ASSERT_TRUE(file.flush(&error)) << error;
    }
    StateFile file;
    const std::vector<StoredClient> live = reopen(file);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].pid, 1);
    EXPECT_STREQ(live[0].desc, "one again");
    EXPECT_EQ(live[0].startTime, 123456789u);
    EXPECT_EQ(live[0].uid, 1000u);
    EXPECT_EQ(live[0].marginMs, 500);
    EXPECT_EQ(live[0].level, 2);
    EXPECT_EQ(live[1].pid, 3);
}

TEST_F(StateFileTest, ATornLastRecordIsIgnoredAndCutOff) {
    std::string error;
    {
        StateFile file;
        reopen(file);
        file.recordAdd(client(1, 1));
        file.recordAdd(client(2, 2));
        ASSERT_TRUE(file.flush(&error));
    }
    // A crash in the middle of the last write.
    ASSERT_EQ(truncate((dirPath + "/registrations").c_str(),
                       fileSize() - static_cast<off_t>(StateFile::kRecordSize / 2)),
              0);
    StateFile file;
    const std::vector<StoredClient> live = reopen(file);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].pid, 1);
    EXPECT_EQ(file.ignoredAtLoad(), 1u);
    file.recordAdd(client(3, 3));
    ASSERT_TRUE(file.flush(&error));
    StateFile again;
    EXPECT_EQ(reopen(again).size(), 2u) << "what follows the cut is read again";
}

TEST_F(StateFileTest, ACorruptRecordEndsTheReplay) {
    std::string error;
    {
        StateFile file;
        reopen(file);
        for (uint32_t t = 0; t < 3; ++t)
            file.recordAdd(client(1, t));
        ASSERT_TRUE(file.flush(&error));
    }
    const int fd = openat(dir.get(), "registrations", O_WRONLY);
    const char junk = 0x5a;
    ASSERT_EQ(pwrite(fd, &junk, 1, StateFile::kHeaderSize + StateFile::kRecordSize + 10), 1);
    close(fd);
    StateFile file;
    EXPECT_EQ(reopen(file).size(), 1u);
}

TEST_F(StateFileTest, RewriteKeepsOnlyTheLiveRegistrations) {
    std::string error;
    StateFile file;
    reopen(file);
    for (uint32_t t = 0; t < 100; ++t)
        file.recordAdd(client(1, t));
    for (uint32_t t = 0; t < 99; ++t)
        file.recordRemove(1, t);
    ASSERT_TRUE(file.flush(&error));
    ASSERT_TRUE(file.rewrite({client(1, 99)}, &error)) << error;
    EXPECT_EQ(fileSize(), static_cast<off_t>(StateFile::kHeaderSize + StateFile::kRecordSize));
    file.recordAdd(client(5, 5));
    ASSERT_TRUE(file.flush(&error)) << "appends go on into the new file";
    StateFile again;
    EXPECT_EQ(reopen(again).size(), 2u);
    EXPECT_NE(access((dirPath + "/registrations.tmp").c_str(), F_OK), 0);
}

TEST_F(StateFileTest, AFileOfAnotherKindIsRefusedAndLeftAlone) {
    const int fd = openat(dir.get(), "registrations", O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(fd, "hello, world\n", 13), 13);
    close(fd);
    StateFile file;
    std::vector<StoredClient> live;
    std::string error;
    EXPECT_FALSE(file.open(dir.get(), "registrations", &live, &error));
    EXPECT_NE(error.find("not a wdd state file"), std::string::npos) << error;
    EXPECT_EQ(fileSize(), 13);
}

}  // namespace
}  // namespace riz::wdd
