// What wdd and wddctl agree on: where the daemon keeps its state and its
// control socket, and the version both report. Header-only, so that wddctl
// links none of the daemon.
#ifndef RIZ_WDD_CONTROL_PROTOCOL_H
#define RIZ_WDD_CONTROL_PROTOCOL_H

#include <cstddef>
#include <string>

namespace riz::wdd {

inline constexpr char kDefaultStateDir[] = "/run/wdd";

// The control socket's name inside the state directory: a stream socket,
// one command line in, "OK" or "ERR <message>" and the text out.
inline constexpr char kControlName[] = "control";

// Where the control socket listens when the state directory cannot take it
// (a read-only file system): the abstract name "wdd-control:DIR" in the
// daemon's network namespace. Anybody may bind an abstract name, so wddctl
// believes a peer there only when it owns the state directory, as the
// daemon must.
inline std::string abstractControlName(const std::string &stateDir) {
    return "wdd-control:" + stateDir;
}

// A maintenance pause: "pause SECONDS REASON" and "resume". While paused,
// misses are reported and counted but no action runs.
inline constexpr long kDefaultPauseS = 3600;
inline constexpr long kMaxPauseS = 24 * 3600;
// The longest reason kept (longer ones are cut).
inline constexpr size_t kMaxPauseReason = 160;

// Seconds of a duration such as "90s", "10m", "2h" or "300" (seconds);
// -1 when it is none of these or not above zero.
inline long parsePauseDuration(const std::string &text) {
    if (text.empty() || text.size() > 12) return -1;
    long unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 's':
        unit = 1;
        digits.pop_back();
        break;
    case 'm':
        unit = 60;
        digits.pop_back();
        break;
    case 'h':
        unit = 3600;
        digits.pop_back();
        break;
    default:
        break;
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long n = std::stol(digits);
    return n > 0 && n <= kMaxPauseS / unit + 1 ? n * unit : -1;
}

}  // namespace riz::wdd

#endif  // RIZ_WDD_CONTROL_PROTOCOL_H
