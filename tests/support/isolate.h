// Test isolation: every test program runs in a mount namespace of its own
// with a fresh tmpfs on /tmp, so /tmp/.watchdog of the machine (and any
// real daemon using it) is never seen, and test programs can run in
// parallel without meeting each other.
#ifndef RIZ_TESTS_SUPPORT_ISOLATE_H
#define RIZ_TESTS_SUPPORT_ISOLATE_H

#include <string>

namespace riz::test {

// Enters a private mount namespace (adding a user namespace when not root)
// and mounts an empty tmpfs on /tmp. Must run before the process starts any
// thread. Returns false, with the reason in *why, when that is impossible.
bool enterPrivateTmp(std::string *why);

// True when the process runs with real root rights (uid 0 outside any user
// namespace of ours), so that it can act as a second user.
bool haveRealRoot();

}  // namespace riz::test

#endif  // RIZ_TESTS_SUPPORT_ISOLATE_H
