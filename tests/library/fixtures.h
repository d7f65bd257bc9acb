// Fixtures shared by the library's tests: every test starts with an empty
// /tmp/.watchdog (the test program has a private /tmp of its own).
#ifndef RIZ_TESTS_LIBRARY_FIXTURES_H
#define RIZ_TESTS_LIBRARY_FIXTURES_H

#include <gtest/gtest.h>

#include <cstring>

#include "riz/dll/vorude.h"
#include "tests/support/test_peer.h"
#include "tests/support/test_util.h"

namespace riz::test {

// An empty rendezvous directory and no daemon.
class NoDaemon : public ::testing::Test {
protected:
    void SetUp() override { resetRendezvous(); }
};

// An empty rendezvous directory with the test peer serving the daemon
// socket; `peer` is the daemon.
class WithPeer : public ::testing::Test {
protected:
    void SetUp() override {
        resetRendezvous();
        peer.start();
    }

    TestPeer peer{false};
};

// True when the two handles hold the same 264 bytes: a call that must
// touch nothing leaves its handle so.
inline bool sameBytes(const WatchdogHandle &a, const WatchdogHandle &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace riz::test

#endif  // RIZ_TESTS_LIBRARY_FIXTURES_H
