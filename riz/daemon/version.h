/*
 * Defines the version text once as an inline constant shared by includers.
 */
#ifndef RIZ_DAEMON_VERSION_H
#define RIZ_DAEMON_VERSION_H

namespace riz::wdd {
inline constexpr char kVersionText[] = "1.0.0";
}

#endif  // RIZ_DAEMON_VERSION_H
