// The configuration file of wdd: one `key = value` setting per line, blank
// lines and comments ignored, no sections. A comment starts a line with #
// or ;, or follows a setting after a blank (`warn-at = 30  # early`), so
// that a value holds neither " #" nor " ;". The parsing itself is libinih's; this file adds what
// wdd promises on top: a line number on every error, indentation that never turns a line into the
// continuation of the previous one, and a clear message for a line too long for the parser.
#ifndef RIZ_WDD_CONFIG_FILE_H
#define RIZ_WDD_CONFIG_FILE_H

#include <cstddef>
#include <functional>
#include <string>

namespace riz::wdd {

// The longest line the parser takes, without its newline.
inline constexpr size_t kMaxConfigLine = 199;
// The largest file taken.
inline constexpr long kMaxConfigBytes = 1 << 20;

// Called once per setting, in file order, with the number of its line.
// Returns "" to accept it, or why the key or value is refused (without file
// or line: those are added).
using SettingHandler =
    std::function<std::string(const std::string &key, const std::string &value, size_t line)>;

enum class ConfigRead {
    Done,     // every line parsed and accepted
    Missing,  // the file does not exist (nothing was called)
    Failed,   // *error holds "PATH:LINE: why" or "PATH: why"
};

// Reads the regular file at `path` and hands each setting to `onSetting`. Stops at
// the first refused line. A file that a user other than root and the
// daemon's own could have shaped (riz/wdd/core/owned_path.h) is refused
// whole: "PATH: refused: ...".
ConfigRead readConfigFile(const std::string &path, const SettingHandler &onSetting,
                          std::string *error);

// The same for text already in memory; `name` stands for the file in
// messages.
ConfigRead parseConfigText(const std::string &name, const std::string &text,
                           const SettingHandler &onSetting, std::string *error);

}  // namespace riz::wdd

#endif  // RIZ_WDD_CONFIG_FILE_H
