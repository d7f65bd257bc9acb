// What wdd and wddctl agree on: where the daemon keeps its state and its
// control socket, and the version both report. Header-only, so that wddctl
// links none of the daemon.
#ifndef RIZ_WDD_CONTROL_PROTOCOL_H
#define RIZ_WDD_CONTROL_PROTOCOL_H

namespace riz::wdd {

inline constexpr char kDefaultStateDir[] = "/run/wdd";

// The control socket's name inside the state directory: a stream socket,
// one command line in, "OK" or "ERR <message>" and the text out.
inline constexpr char kControlName[] = "control";

}  // namespace riz::wdd

#endif  // RIZ_WDD_CONTROL_PROTOCOL_H
