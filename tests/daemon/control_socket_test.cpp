// The control module on its own, with stand-in modules behind it: a
// request reaches the module of its row and its answer the peer, a row no
// module answers is unknown, and a connection an answer keeps open gets
// what its module sends later, until the module finishes it, while a peer
// that does not read is refused more rather than buffered without end.
#include "riz/wdd/control/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "tests/daemon/temp_dir.h"

namespace riz::wdd {
namespace {

// Answers `status` at once and keeps `events` open, remembering where.
class StandIn final : public Module {
public:
    const char *name() const noexcept override { return "stand-in"; }
    std::span<const Command> commands() const noexcept override { return rows_; }
    Answer answer(const CommandCall &call) override {
        calls.push_back(call);
        if (call.id == Command::Status) return "OK\nstatus " + call.arguments + "\n";
        Answer kept("OK\nfollowing\n");
        kept.staysOpen = true;
        kept.openUntilUs = Answer::kForever;
        kept.then = [this] { thenRan = true; };
        return kept;
    }
    std::vector<CommandCall> calls;
    bool thenRan = false;

private:
    static constexpr Command rows_[] = {Command::Status, Command::Events};
};

class ControlSocketTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(loop.open());
        ASSERT_TRUE(control.start(loop));
    }
    void TearDown() override { control.stop(); }

    // A peer that has sent `request`.
    UniqueFd ask(const std::string &request) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = path + "/control";
        std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(write(fd.get(), request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        return fd;
    }
    // Turns the loop until `fd` has something to read (or gives up).
    void turnUntilReadable(int fd) {
        for (int i = 0; i < 200; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) return;
            turn();
        }
        ADD_FAILURE() << "nothing to read";
    }
    void turn() {
        EventLoop::Turn once;
        once.waitMs = [] { return 20; };
        once.ended = [this](int) {
            loop.runDue(0);
            loop.stop();
        };
        loop.run(once);
    }
    // What the daemon sent, up to its close or what is there now.
    static std::string readAll(int fd, bool untilClosed) {
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, untilClosed ? 5000 : 0) != 1) return got;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }

    EventLoop loop;
    StandIn standIn;
    ControlSocket control{path, dir, [this](Command c) -> Module * {
                              for (Command mine : standIn.commands())
                                  if (mine == c) return &standIn;
                              return nullptr;
                          }};
};

TEST_F(ControlSocketTest, ARequestReachesTheModuleOfItsRowAndARowOfNoModuleIsUnknown) {
    const UniqueFd asked = ask("status json\n");
    turnUntilReadable(asked.get());
    // Answered, then closed.
    for (int i = 0; i < 3; ++i)
        turn();
    EXPECT_EQ(readAll(asked.get(), true), "OK\nstatus json\n");
    ASSERT_EQ(standIn.calls.size(), 1u);
    EXPECT_EQ(standIn.calls[0].id, Command::Status);
    EXPECT_EQ(standIn.calls[0].peer, geteuid());
    EXPECT_NE(standIn.calls[0].connection, 0u);

    const UniqueFd unowned = ask("nodedown status\n");
    turnUntilReadable(unowned.get());
    EXPECT_EQ(readAll(unowned.get(), true), "ERR unknown command 'nodedown status'\n");
    EXPECT_EQ(standIn.calls.size(), 1u);
}

TEST_F(ControlSocketTest, AKeptConnectionGetsWhatItsModuleSendsLaterUntilItIsFinished) {
    const UniqueFd follower = ask("events follow\n");
    turnUntilReadable(follower.get());
    EXPECT_EQ(readAll(follower.get(), false), "OK\nfollowing\n");
    ASSERT_EQ(standIn.calls.size(), 1u);
    EXPECT_TRUE(standIn.thenRan) << "the answer's next step runs once its text is out";
    const uint64_t id = standIn.calls[0].connection;
    for (int i = 0; i < 3; ++i)
        turn();
    ASSERT_TRUE(control.open(id)) << "kept open after its answer";

    EXPECT_TRUE(control.send(id, "one\n", 1 << 20));
    EXPECT_EQ(readAll(follower.get(), false), "one\n");

    // A peer that does not read: what is queued stays, more is refused.
    const std::string big(8 << 20, 'x');
    EXPECT_TRUE(control.send(id, big, 1 << 20));
    EXPECT_FALSE(control.send(id, "two\n", 1 << 20));
    EXPECT_TRUE(control.open(id));

    // Finished: the rest goes out, then the connection closes.
    control.finish(id);
    std::string rest;
    for (int i = 0; i < 2000 && control.open(id); ++i) {
        rest += readAll(follower.get(), false);
        turn();
    }
    rest += readAll(follower.get(), true);
    EXPECT_FALSE(control.open(id));
    EXPECT_EQ(rest, big);
    EXPECT_FALSE(control.send(id, "late\n", 1 << 20)) << "a closed connection takes nothing";
}

TEST_F(ControlSocketTest, ADroppedOrDepartedConnectionIsClosedAndTakesNothing) {
    const UniqueFd dropped = ask("events follow\n");
    turnUntilReadable(dropped.get());
    const uint64_t first = standIn.calls.at(0).connection;
    control.drop(first);
    EXPECT_FALSE(control.open(first));
    EXPECT_EQ(readAll(dropped.get(), true), "OK\nfollowing\n");

    UniqueFd departs = ask("events\n");
    turnUntilReadable(departs.get());
    const uint64_t second = standIn.calls.at(1).connection;
    EXPECT_NE(second, first);
    departs.reset();
    for (int i = 0; i < 20 && control.open(second); ++i)
        turn();
    EXPECT_FALSE(control.open(second)) << "a peer that hangs up is closed";
}

}  // namespace
}  // namespace riz::wdd
