// The version that wdd and wddctl report: the project's, set by the build.
#ifndef RIZ_WDD_VERSION_H
#define RIZ_WDD_VERSION_H

#ifndef RIZ_VERSION_TEXT
#define RIZ_VERSION_TEXT "unknown"
#endif

namespace riz::wdd {
inline constexpr char kVersionText[] = RIZ_VERSION_TEXT;
}

#endif  // RIZ_WDD_VERSION_H
