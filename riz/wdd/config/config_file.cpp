#include "riz/wdd/config/config_file.h"

#include <ini.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/owned_path.h"

namespace riz::wdd {
namespace {

struct ParseState {
    const SettingHandler *onSetting;
    std::string why;                 // the first refusal
    std::vector<std::string> lines;  // the text as the parser got it
    size_t next = 0;                 // the line after the last setting's
};

// The number of the line that holds the setting of `name`: the parser
// hands settings over in order, without their line, so the next line from
// the last one found whose key it is.
size_t lineOf(ParseState *state, const char *name) {
    for (size_t i = state->next; i < state->lines.size(); ++i) {
        const std::string &line = state->lines[i];
        const size_t end = line.find_first_of("=:");
        if (end == std::string::npos) continue;
        const size_t last = line.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
        if (end > 0 && last != std::string::npos && line.compare(0, last + 1, name) == 0) {
            state->next = i + 1;
            return i + 1;
        }
    }
    return 0;
}

int onIniSetting(void *user, const char *section, const char *name, const char *value) {
    auto *state = static_cast<ParseState *>(user);
    if (!state->why.empty()) return 0;
    if (section != nullptr && section[0] != '\0') {
        state->why = "sections are not used ('[" + std::string(section) + "]')";
        return 0;
    }
    state->why = (*state->onSetting)(name, value, lineOf(state, name));
    return state->why.empty() ? 1 : 0;
}

// A comment after a setting: '#' or ';' after a blank, to the end of the
// line. Cut here so that both forms mean the same (the parser knows ';'
// alone).
void cutInlineComment(std::string *line) {
    if (line->empty() || (*line)[0] == '#' || (*line)[0] == ';') return;
    for (size_t i = 1; i < line->size(); ++i) {
        const char c = (*line)[i], before = (*line)[i - 1];
        if ((c == '#' || c == ';') && (before == ' ' || before == '\t')) {
            line->resize(line->find_last_not_of(" \t", i - 1) + 1);
            return;
        }
    }
}

// Leading blanks are dropped from every line, since the parser would take
// an indented line for the continuation of the previous value. A line too
// long for the parser is reported, never split.
bool normalise(const std::string &text, std::string *out, size_t *badLine) {
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t start = line.find_first_not_of(" \t");
        line = start == std::string::npos ? "" : line.substr(start);
        cutInlineComment(&line);
        if (line.size() > kMaxConfigLine) {
            *badLine = number;
            return false;
        }
        *out += line;
        *out += '\n';
    }
    return true;
}

}  // namespace

ConfigRead parseConfigText(const std::string &name, const std::string &text,
                           const SettingHandler &onSetting, std::string *error) {
    std::string clean;
    size_t badLine = 0;
    if (text.find('\0') != std::string::npos) {
        *error = name + ": not a text file (holds a NUL byte)";
        return ConfigRead::Failed;
    }
    if (!normalise(text, &clean, &badLine)) {
        *error = name + ":" + std::to_string(badLine) + ": line longer than " +
                 std::to_string(kMaxConfigLine) + " characters";
        return ConfigRead::Failed;
    }
    ParseState state{&onSetting, {}, {}, 0};
    std::istringstream lines(clean);
    for (std::string l; std::getline(lines, l);)
        state.lines.push_back(l);
    const int line = ini_parse_string(clean.c_str(), onIniSetting, &state);
    if (line == 0) return ConfigRead::Done;
    if (line < 0) {
        *error = name + ": cannot be parsed (out of memory)";
        return ConfigRead::Failed;
    }
    *error = name + ":" + std::to_string(line) + ": " +
             (state.why.empty() ? "expected 'key = value'" : state.why);
    return ConfigRead::Failed;
}

ConfigRead readConfigFile(const std::string &path, const SettingHandler &onSetting,
                          std::string *error) {
    // Non-blocking, so that a FIFO put in the file's place cannot hang the
    // daemon; only a regular file is read.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return ConfigRead::Missing;
        *error = path + ": cannot be opened: " + errnoText();
        return ConfigRead::Failed;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return ConfigRead::Failed;
    }
    // Its settings run programs as root: only root and the daemon's user
    // may have shaped it.
    const std::string untrusted = othersCouldShape(path, fd.get());
    if (!untrusted.empty()) {
        *error = path + ": " + untrusted;
        return ConfigRead::Failed;
    }
    if (st.st_size > kMaxConfigBytes) {
        *error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return ConfigRead::Failed;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = sys::retryOnEintr([&] { return read(fd.get(), buf, sizeof buf); });
        if (n < 0) {
            *error = path + ": cannot be read: " + errnoText();
            return ConfigRead::Failed;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaxConfigBytes)) {
            *error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes";
            return ConfigRead::Failed;
        }
    }
    return parseConfigText(path, text, onSetting, error);
}

}  // namespace riz::wdd
