// The text of a file of the source tree (a manual page, a shipped file), for
// the tests that hold it to a table of the code.
#ifndef RIZ_TESTS_DAEMON_SOURCE_FILE_H
#define RIZ_TESTS_DAEMON_SOURCE_FILE_H

#include <fstream>
#include <sstream>
#include <string>

namespace riz::wdd {

inline std::string sourceFile(const std::string &relative) {
    std::ifstream in(std::string(RIZ_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace riz::wdd

#endif  // RIZ_TESTS_DAEMON_SOURCE_FILE_H
