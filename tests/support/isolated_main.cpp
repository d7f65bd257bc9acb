// main() of every test program: isolate first, then run GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/isolate.h"

// Isolation comes before InitGoogleTest() and any test, because enterPrivateTmp() has to run
// before threads exist. If it fails, the exit status is 2 and no test runs, so the failure cannot
// pass for success.
int main(int argc, char **argv) {
    std::string why;
    if (!riz::test::enterPrivateTmp(&why)) {
        std::fprintf(stderr,
                     "refusing to run: cannot give this test program a private /tmp (%s).\n"
                     "The tests need a mount namespace (root, or unprivileged user namespaces)\n"
                     "so that they never touch the machine's real /tmp/.watchdog.\n",
                     why.c_str());
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
