// Linked into every libFuzzer program: before libFuzzer's main() starts,
// the process enters a private /tmp like the tests, so that no target
// ever meets the machine's /tmp/.watchdog.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/isolate.h"

namespace {

[[maybe_unused]] const bool isolated = [] {
    std::string why;
    if (!riz::test::enterPrivateTmp(&why)) {
        std::fprintf(stderr, "refusing to fuzz: cannot enter a private /tmp (%s)\n", why.c_str());
        std::exit(2);
    }
    return true;
}();

}  // namespace
