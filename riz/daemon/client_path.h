// The client socket path, "/tmp/.watchdog/cl_sock_<pid>_<tid>": both numbers
// as signed 32-bit decimals, the thread id's low 32 bits. The one formatter
// and parser of it, for the library (which binds it), the daemon (which reads
// senders' addresses back into clients), tests and benchmarks. Neither
// allocates nor takes a lock, so both serve the library's request paths.
#ifndef RIZ_DAEMON_CLIENT_PATH_H
#define RIZ_DAEMON_CLIENT_PATH_H

#include <cstddef>
#include <cstdint>

namespace riz {

// Room for the longest client path and its NUL.
inline constexpr size_t kClientPathRoom = 48;

// Writes the path of (pid, tid) and a NUL into `buf`; returns the path's
// length. With less than kClientPathRoom bytes of room nothing is written
// and 0 returned.
size_t formatClientPath(int32_t pid, uint32_t tid, char *buf, size_t bufSize) noexcept;

// Reads `len` bytes of a path (no NUL needed) back into (pid, tid). Only the
// exact text that formatClientPath() writes is accepted (no leading zeros,
// no "+", no "-0"), so one client has exactly one address.
bool parseClientPath(const char *path, size_t len, int32_t *pid, uint32_t *tid) noexcept;

}  // namespace riz

#endif  // RIZ_DAEMON_CLIENT_PATH_H
