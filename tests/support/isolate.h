// Test isolation: every test program runs in mount and network namespaces
// of its own with a fresh tmpfs on /tmp, so /tmp/.watchdog of the machine
// (and any real daemon using it) is never seen, no host setting of the
// network stack (net.unix.max_dgram_qlen) is changed or read, and test
// programs can run in parallel without meeting each other.
//
// The fresh /tmp would hide a source or build tree that lies under /tmp
// (a clone in /tmp/x): those two trees are mounted back at their own paths,
// so the programs and files the tests name by absolute path stay where
// they are.
#ifndef RIZ_TESTS_SUPPORT_ISOLATE_H
#define RIZ_TESTS_SUPPORT_ISOLATE_H

#include <string>

namespace riz::test {

// Enters private mount and network namespaces (inside a new user namespace
// that maps the caller to root when not root), mounts an empty tmpfs on
// /tmp and mounts the source and build trees back when it hid them. Must
// run before the process starts any thread. Returns false, with the reason
// in *why, when that is impossible.
bool enterPrivateTmp(std::string *why);

// True when the process runs with real root rights (uid 0 outside any user
// namespace of ours), so that it can act as a second user.
bool haveRealRoot();

// A path at which every user can run the program at `path`: the trees may
// lie below a directory that only their owner may enter (a home of mode
// 0700), so the program is mounted onto a file in a world-readable
// directory of the private /tmp. Returns `path` itself when that fails; the
// caller's exec then reports why.
std::string programAnyUserCanRun(const std::string &path);

}  // namespace riz::test

#endif  // RIZ_TESTS_SUPPORT_ISOLATE_H
