// riz_isolated_exec PROGRAM [ARGS...]: runs PROGRAM in a private mount
// namespace with its own tmpfs on /tmp, as every test program's main()
// does for itself. For test programs that cannot link riz_test_main (the
// plain-C test, the installed consumer).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/isolate.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!riz::test::enterPrivateTmp(&why)) {
        std::fprintf(stderr, "refusing to run %s: cannot give it a private /tmp (%s).\n", argv[1],
                     why.c_str());
        return 2;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
