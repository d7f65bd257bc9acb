// A queue of acknowledgements as it builds up while the state file is
// slow: they go out in order up to the job that is settled, a later
// request about a client settles what becomes of its earlier ones, a
// failed job refuses only its own, and a registration whose answer would
// come too late for its library is refused and handed back to be undone.
#include "riz/wdd/intake/acks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "riz/common/unique_fd.h"
#include "riz/common/unix_address.h"
#include "riz/daemon/derurodaz.h"
#include "riz/dll/vorude.h"

namespace riz::wdd {
namespace {

// A bound receiver of acknowledgements at a path of its own.
struct Receiver {
    explicit Receiver(const std::string &p) : path(p) {
        unlink(path.c_str());
        fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const UnixAddress addr = unixAddress(path.data(), path.size());
        EXPECT_EQ(bind(fd.get(), addr.get(), addr.len), 0);
    }
    ~Receiver() { unlink(path.c_str()); }
    // The statuses of the acknowledgements received so far, in order.
    std::vector<int32_t> statuses() const {
        std::vector<int32_t> got;
        unsigned char bytes[kAckSize];
        while (recv(fd.get(), bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
            int32_t status;
            std::memcpy(&status, bytes + sizeof(WatchdogPacketHeader), sizeof status);
            got.push_back(status);
        }
        return got;
    }
    std::string path;
    UniqueFd fd;
};

class AckQueue : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(daemon);
        acks.attach(daemon.get());
    }
    // Queues the answer to a request of client `key` at `to`.
    void add(const Receiver &to, ClientKey key, int16_t ackType, int32_t status, uint64_t ticket,
             int64_t arrivedUs = kNowUs) {
        Outcome out;
        out.kind = Outcome::Kind::Answer;
        out.ackType = ackType;
        out.status = status;
        out.client = key;
        Sender sender;
        sender.uid = getuid();
        sender.pid = getpid();
        const UnixAddress addr = unixAddress(to.path.data(), to.path.size());
        sockaddr_un un{};
        std::memcpy(&un, addr.get(), addr.len);
        acks.add(un, addr.len, out, sender, arrivedUs, ticket);
    }
    void addRegister(const Receiver &to, ClientKey key, uint64_t ticket,
                     int64_t arrivedUs = kNowUs) {
        add(to, key, WATCHDOG_REGISTER_ACK_PACKET, WATCHDOG_SUCCESS, ticket, arrivedUs);
    }
    void send(uint64_t ticket) {
        answered.clear();
        undelivered.clear();
        acks.send(kNowUs, ticket, &answered, &undelivered);
    }

    static constexpr int64_t kNowUs = 100'000'000;
    Counters counters;
    AckSender acks{counters};
    UniqueFd daemon;
    std::vector<ClientKey> answered;
    std::vector<Undelivered> undelivered;
};

TEST_F(AckQueue, GoesOutInOrderUpToTheSettledJobAndALaterRequestSettlesAnEarlierOne) {
    Receiver a("/tmp/ack-a"), b("/tmp/ack-b");
    const ClientKey ka = clientKey(getpid(), 1), kb = clientKey(getpid(), 2);
    addRegister(a, ka, 1);
    add(b, kb, WATCHDOG_REGISTER_ACK_PACKET, WATCHDOG_BAD_CLIENT, 1);  // waits behind it
    addRegister(a, ka, 2);                                             // replaces the first
    addRegister(b, kb, 2);
    send(0);
    EXPECT_TRUE(a.statuses().empty()) << "sent before its job was settled";
    send(1);
    EXPECT_EQ(a.statuses(), std::vector<int32_t>{WATCHDOG_SUCCESS});
    EXPECT_EQ(b.statuses(), std::vector<int32_t>{WATCHDOG_BAD_CLIENT});
    EXPECT_TRUE(answered.empty()) << "the replaced registration's answer times nobody";

    // The second job fails: its acceptances are refused, each undone only
    // where it is still the last word on its client.
    std::vector<ClientKey> refused;
    EXPECT_EQ(acks.refuseAccepted(2, WATCHDOG_INTERNAL_ERROR, &refused), 2u);
    EXPECT_EQ(refused, (std::vector<ClientKey>{ka, kb}));
    send(2);
    EXPECT_EQ(a.statuses(), std::vector<int32_t>{WATCHDOG_INTERNAL_ERROR});
    EXPECT_EQ(b.statuses(), std::vector<int32_t>{WATCHDOG_INTERNAL_ERROR});
    EXPECT_TRUE(answered.empty());
    EXPECT_TRUE(acks.empty());
}

TEST_F(AckQueue, OnlyTheLastWordOnAClientIsAnsweredOrUndone) {
    Receiver a("/tmp/ack-c");
    const ClientKey ka = clientKey(getpid(), 3), gone = clientKey(getpid(), 4);
    // Many clients queued at once, each registered and replaced twice.
    std::vector<std::unique_ptr<Receiver>> many;
    for (uint32_t tid = 10; tid < 20; ++tid) {
        many.push_back(std::make_unique<Receiver>("/tmp/ack-m" + std::to_string(tid)));
        for (int time = 0; time < 3; ++time)
            addRegister(*many.back(), clientKey(getpid(), tid), 1);
    }
    addRegister(a, ka, 1);
    add(a, ka, WATCHDOG_UNREGISTER_ACK_PACKET, WATCHDOG_SUCCESS, 1);
    // A receiver that is gone: its registration comes back to be undone.
    addRegister(Receiver("/tmp/ack-gone"), gone, 1);
    send(1);
    EXPECT_EQ(answered.size(), many.size()) << "one answer times each client, the last";
    for (const auto &r : many)
        EXPECT_EQ(r->statuses().size(), 3u);
    EXPECT_EQ(a.statuses().size(), 2u);
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].key, gone);
    EXPECT_NE(undelivered[0].error, 0);
}

TEST_F(AckQueue, ARegistrationAnsweredTooLateForItsLibraryIsRefusedAndHandedBack) {
    Receiver a("/tmp/ack-late"), b("/tmp/ack-in-time");
    const ClientKey late = clientKey(getpid(), 5), inTime = clientKey(getpid(), 6);
    addRegister(a, late, 1, kNowUs - AckSender::kAnswerWithinUs - 1);
    addRegister(b, inTime, 1, kNowUs - AckSender::kAnswerWithinUs);
    send(1);
    EXPECT_EQ(a.statuses(), std::vector<int32_t>{WATCHDOG_INTERNAL_ERROR});
    EXPECT_EQ(b.statuses(), std::vector<int32_t>{WATCHDOG_SUCCESS});
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].key, late);
    EXPECT_GT(undelivered[0].lateUs, AckSender::kAnswerWithinUs);
    EXPECT_EQ(answered, std::vector<ClientKey>{inTime});
}

}  // namespace
}  // namespace riz::wdd
