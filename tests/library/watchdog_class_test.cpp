// riz::Watchdog (riz/dll/watchdog.hpp) against the test peer: what it
// registers, how statuses become error codes, when kick() pings, moves,
// abort-all and the scope guard.
#include "riz/dll/watchdog.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "tests/library/fixtures.h"

namespace {

using namespace std::chrono_literals;
using riz::Watchdog;
using riz::WatchdogScope;
using riz::test::expectedClientPath;
using riz::test::kMarker;
using riz::test::openDescriptorCount;
using riz::test::pathExists;
using riz::test::Reply;
using riz::test::writeFile;

using WatchdogClass = riz::test::WithPeer;

// The types of the datagrams the peer has received, in order.
std::string typesSeen(const riz::test::TestPeer &peer) {
    std::string types;
    // One character per datagram, which works for types below ten: 1 is a register, 3 a ping, 4 an
    // unregister and 6 an abort-all, so "14" reads as a registration followed by its end.
    for (const auto &d : peer.datagrams())
        types += static_cast<char>('0' + d.type());
    return types;
}

// The same once `count` have come and a little longer, so that one sent in
// excess shows too.
std::string typesAfter(riz::test::TestPeer &peer, size_t count) {
    // The result can be dropped: if too few datagrams come, the string is short and the caller's
    // comparison fails.
    peer.waitForDatagrams(count);
    std::this_thread::sleep_for(20ms);
    return typesSeen(peer);
}

std::string ownClientPath() {
    // The path is built from the calling thread's id, so this must run on the thread that
    // registered.
    return expectedClientPath(getpid(), static_cast<uint64_t>(pthread_self()));
}

TEST_F(WatchdogClass, RegistersTheCallingThreadAndUnregistersWhenDestroyed) {
    {
        // The inner block ends the object's life before the last two checks, which look at what
        // the destructor sent and removed.
        std::error_code ec;
        Watchdog wd("class", 2500ms, WATCHDOG_LEVEL2, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(wd.registered());
        EXPECT_EQ(wd.margin(), 2500ms);
        EXPECT_STREQ(wd.nativeHandle().name, ownClientPath().c_str());
        EXPECT_TRUE(pathExists(ownClientPath()));

        ASSERT_TRUE(peer.waitForDatagrams(1));
        riz::Datagram<WatchdogRegisterPacket> sent;
        const auto bytes = peer.datagrams()[0].bytes;
        // The size is checked first, so the copy below fills the whole struct and reads nothing
        // beyond the received bytes.
        ASSERT_EQ(bytes.size(), sizeof sent);
        std::memcpy(&sent, bytes.data(), sizeof sent);
        EXPECT_EQ(sent.header.WatchdogPacketType, WATCHDOG_REGISTER_PACKET);
        EXPECT_EQ(sent.payload.processID, getpid());
        EXPECT_EQ(sent.payload.threadID, static_cast<uint32_t>(pthread_self()));
        EXPECT_STREQ(sent.payload.description, "class");
        EXPECT_EQ(sent.payload.margin, 2500);
        EXPECT_EQ(sent.payload.level, 2);
    }
    // There is no wait here: the check relies on the peer having recorded the unregister by the
    // time the destructor returns.
    EXPECT_EQ(typesSeen(peer), "14");
    EXPECT_FALSE(pathExists(ownClientPath()));
}

// Every way a registration fails comes back as the status, and the failed
// object holds no socket, no file and no registration.
TEST_F(WatchdogClass, AFailedRegistrationIsItsStatusAndHoldsNothing) {
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture and get the peer as
        // an argument.
        void (*arrange)(riz::test::TestPeer &);
        Watchdog::Margin margin;
        int expected;
        // How many datagrams reach the peer: 1 where its reply decides the outcome, 0 where the
        // attempt ends before anything arrives.
        size_t datagrams;
    };
    // The margin beyond int is 2^40 ms, whose low 32 bits are all zero. Cut down to an int it
    // would become 0, a margin that registers successfully, so the range has to be checked before
    // any narrowing.
    const Case cases[] = {
        {"the daemon refuses the margin",
         [](riz::test::TestPeer &p) { p.script({Reply::ack(WATCHDOG_BAD_MARGIN)}); }, 500ms,
         WATCHDOG_BAD_MARGIN, 1},
        {"a status of the daemon's own", [](riz::test::TestPeer &p) { p.script({Reply::ack(77)}); },
         500ms, 77, 1},
        {"a reply that is no acknowledgement",
         [](riz::test::TestPeer &p) { p.script({Reply::badMagic()}); }, 500ms, WATCHDOG_BAD_ACK, 1},
        {"no daemon", [](riz::test::TestPeer &p) { p.stop(); }, 500ms, WATCHDOG_SOCK_ERROR, 0},
        {"node down", [](riz::test::TestPeer &) { ASSERT_TRUE(writeFile(kMarker)); }, 500ms,
         WATCHDOG_NODE_DOWN, 0},
        {"a margin the C call refuses", [](riz::test::TestPeer &) {}, 99ms, WATCHDOG_INVALID, 0},
        {"a margin beyond int", [](riz::test::TestPeer &) {}, Watchdog::Margin(1LL << 40),
         WATCHDOG_INVALID, 0},
        {"a negative margin", [](riz::test::TestPeer &) {}, -1ms, WATCHDOG_INVALID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The "no daemon" row stops the peer, so each round starts it before arranging its own
        // failure.
        peer.start();
        c.arrange(peer);
        // Both baselines are taken after the arranging, so that sockets opened or closed by
        // starting and stopping the peer are not blamed on the constructor.
        const size_t before = peer.datagramCount();
        const int descriptors = openDescriptorCount();
        {
            std::error_code ec;
            Watchdog wd("fails", c.margin, ec);
            EXPECT_EQ(ec, riz::watchdogError(c.expected)) << ec.message();
            EXPECT_EQ(&ec.category(), &riz::watchdogCategory());
            EXPECT_FALSE(wd.registered());
            EXPECT_FALSE(pathExists(ownClientPath()));
            EXPECT_EQ(openDescriptorCount(), descriptors);
            EXPECT_EQ(wd.ping(), WATCHDOG_INVALID);
            EXPECT_EQ(wd.kick(), WATCHDOG_INVALID);
            EXPECT_EQ(wd.unregister(), WATCHDOG_INVALID);
        }
        // Counted after the block, so this covers the three refused calls and the destructor as
        // well as the constructor.
        EXPECT_EQ(peer.datagramCount() - before, c.datagrams) << "nothing sent after the attempt";
        // Without this the rows after "node down" would still find the marker. In the other rows
        // there is nothing to remove and the failure is ignored.
        remove(kMarker);
    }
}

TEST(WatchdogCategory, NamesEveryStatusAndComparesWithTheEnumeration) {
    const std::error_category &cat = riz::watchdogCategory();
    EXPECT_STREQ(cat.name(), "zuduzudov");
    std::set<std::string> messages;
    // The loop relies on the statuses being consecutive, from success up to node down.
    for (int s = WATCHDOG_SUCCESS; s <= WATCHDOG_NODE_DOWN; ++s) {
        const std::string m = cat.message(s);
        EXPECT_FALSE(m.empty());
        // These words belong to the fallback text for unknown numbers, as the -3 below shows.
        EXPECT_EQ(m.find("from the daemon"), std::string::npos) << s << " is a known status";
        messages.insert(m);
    }
    // The set drops duplicates, so 13 entries also prove that no two statuses share a message.
    EXPECT_EQ(messages.size(), 13u) << "one message per status";
    EXPECT_EQ(cat.message(-3), "status -3 from the daemon");
    EXPECT_FALSE(riz::watchdogError(WATCHDOG_SUCCESS));
    const std::error_code down = WATCHDOG_NODE_DOWN;
    EXPECT_TRUE(down == WATCHDOG_NODE_DOWN);
    EXPECT_FALSE(down == WATCHDOG_SOCK_ERROR);
    // The same number in another category is a different error, so equality has to take the
    // category into account.
    EXPECT_FALSE(down == std::error_code(WATCHDOG_NODE_DOWN, std::generic_category()));
}

TEST_F(WatchdogClass, ThrowingConstructorCarriesTheStatus) {
    ASSERT_TRUE(writeFile(kMarker));
    try {
        Watchdog wd("throws", 500ms);
        FAIL() << "no exception";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), WATCHDOG_NODE_DOWN);
        EXPECT_NE(std::string(e.what()).find("node is down"), std::string::npos) << e.what();
    }
    // The marker must be gone before the second construction, which shows that the same arguments
    // succeed once the node is up.
    ASSERT_EQ(remove(kMarker), 0);
    Watchdog wd("throws", 500ms);
    EXPECT_TRUE(wd.registered());
}

// Margin 2 s: kick() pings once 500 ms have passed since the last ping
// (or the registration), and not again until another 500 ms have.
TEST_F(WatchdogClass, KickPingsOnlyOnceAQuarterOfTheMarginHasPassed) {
    std::error_code ec;
    Watchdog wd("kick", 2s, ec);
    ASSERT_FALSE(ec);
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(wd.kick());
    EXPECT_EQ(typesAfter(peer, 1), "1") << "no ping within the first quarter";

    // Just over the 500 ms quarter, so the first kick of the next loop is due and the other 999
    // fall into the new quarter.
    std::this_thread::sleep_for(510ms);
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(wd.kick());
    EXPECT_EQ(typesAfter(peer, 2), "13") << "one ping for the quarter";

    // An explicit ping starts the quarter afresh.
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(wd.ping());
    // By now over 600 ms have passed since the ping that kick() sent, but only about 300 since the
    // explicit one. Were the explicit ping not counted, this kick would send too and the types
    // would read "1333".
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(wd.kick());
    EXPECT_EQ(typesAfter(peer, 3), "133");
}

TEST_F(WatchdogClass, AFailedKickIsRetriedAtTheNextQuarterNotAtTheNextKick) {
    std::error_code ec;
    Watchdog wd("retry", 400ms, ec);
    ASSERT_FALSE(ec);
    peer.stop();
    // A quarter of 400 ms is 100 ms, so each 110 ms sleep makes exactly one kick due.
    std::this_thread::sleep_for(110ms);
    EXPECT_EQ(wd.kick(), WATCHDOG_SOCK_ERROR);
    // The failed attempt has already moved the due time on, so this kick returns success without
    // trying to send.
    EXPECT_FALSE(wd.kick()) << "not due again yet";
    EXPECT_TRUE(wd.registered()) << "a failed ping ends nothing";
    std::this_thread::sleep_for(110ms);
    EXPECT_EQ(wd.kick(), WATCHDOG_SOCK_ERROR);
    peer.start();
    std::this_thread::sleep_for(110ms);
    EXPECT_FALSE(wd.kick());
    ASSERT_TRUE(peer.waitForDatagrams(2));
    // Index 0 is the registration. The two failed pings never arrived, so index 1 is the first
    // ping after the restart, sent under the same registration.
    EXPECT_EQ(peer.datagrams()[1].type(), WATCHDOG_PING_PACKET);
}

TEST_F(WatchdogClass, MarginZeroIsNeverKickedButMayBePinged) {
    std::error_code ec;
    Watchdog wd("untimed", 0ms, ec);
    ASSERT_FALSE(ec);
    std::this_thread::sleep_for(30ms);
    // A quarter of zero is zero, which would make every kick due, so a zero margin needs a case of
    // its own. The only ping seen below is the explicit one.
    for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(wd.kick());
    ASSERT_FALSE(wd.ping());
    EXPECT_EQ(typesAfter(peer, 2), "13");
}

TEST_F(WatchdogClass, AMoveHandsOverTheRegistrationWhichIsUnregisteredOnce) {
    std::error_code ec;
    Watchdog first("moved", 500ms, ec);
    ASSERT_FALSE(ec);
    Watchdog second(std::move(first));
    // Looking at the moved-from object is intended: it must be left unregistered, so that its
    // destructor has nothing to end.
    EXPECT_FALSE(first.registered());
    EXPECT_EQ(first.ping(), WATCHDOG_INVALID);
    ASSERT_TRUE(second.registered());
    EXPECT_FALSE(second.ping());

    // Moving onto a live registration unregisters that one first. The
    // other registration is made on a thread of its own, as each thread has
    // one client socket.
    Watchdog other;
    // The temporary is destroyed on that thread after being moved from and must send nothing. The
    // join comes before `ec` and `other` are read here.
    std::thread([&] { other = Watchdog("other", 500ms, ec); }).join();
    ASSERT_FALSE(ec);
    ASSERT_TRUE(other.registered());
    // Copied into a string, because the assignment below replaces the handle that holds the name.
    const std::string otherPath = other.nativeHandle().name;
    other = std::move(second);
    EXPECT_FALSE(pathExists(otherPath));
    EXPECT_TRUE(pathExists(ownClientPath()));
    EXPECT_FALSE(other.ping());
    ASSERT_FALSE(other.unregister());
    EXPECT_FALSE(other.registered());
    EXPECT_FALSE(pathExists(ownClientPath()));
    ASSERT_TRUE(peer.waitForDatagrams(6));
    // In order: first registers, second pings, other registers, the move assignment unregisters
    // other's old registration, other pings with the one it took over, and unregister() ends that.
    EXPECT_EQ(typesSeen(peer), "131434");
}

TEST_F(WatchdogClass, AbortAllEndsTheRegistrationWithoutAnUnregister) {
    {
        std::error_code ec;
        Watchdog wd("abort", 500ms, ec);
        ASSERT_FALSE(ec);
        EXPECT_FALSE(wd.abortAll());
        EXPECT_FALSE(wd.registered());
        EXPECT_FALSE(pathExists(ownClientPath()));
        EXPECT_EQ(wd.abortAll(), WATCHDOG_INVALID);
    }
    // No 4 follows the 6, so neither the second abortAll() nor the destructor sent anything.
    EXPECT_EQ(typesAfter(peer, 2), "16");
}

TEST_F(WatchdogClass, AScopePingsAtEntryAndExitAndKeepsTheFirstFailure) {
    std::error_code ec;
    Watchdog wd("scope", 500ms, ec);
    ASSERT_FALSE(ec);
    {
        WatchdogScope within(wd);
        EXPECT_FALSE(within.error());
        ASSERT_TRUE(peer.waitForDatagrams(2));
    }
    EXPECT_EQ(typesAfter(peer, 3), "133");

    // The entry ping goes out while the peer still runs, so the failure that end() reports comes
    // from the closing ping.
    WatchdogScope within(wd);
    peer.stop();
    EXPECT_EQ(within.end(), WATCHDOG_SOCK_ERROR);
    EXPECT_EQ(within.end(), WATCHDOG_SOCK_ERROR) << "the closing ping goes once";
    Watchdog none;
    // The entry ping on an unregistered object is refused, and that status is what error()
    // returns.
    EXPECT_EQ(WatchdogScope(none).error(), WATCHDOG_INVALID);
}

}  // namespace
