// RIZ_EXPORT marks a definition that zuduzudov.so exports under its plain C
// name. The library is built with -fvisibility=hidden and a version script,
// so nothing else leaves it.
#ifndef RIZ_COMMON_EXPORT_H
#define RIZ_COMMON_EXPORT_H

#define RIZ_EXPORT extern "C" __attribute__((visibility("default")))

// For exported data: the definition follows its extern "C" declaration in
// a public header, and so keeps C linkage without the `extern` keyword
// (which, with an initialiser, draws a warning).
#define RIZ_EXPORT_DATA __attribute__((visibility("default")))

#endif  // RIZ_COMMON_EXPORT_H
