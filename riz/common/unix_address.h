// UnixAddress: the one builder of a Unix-domain socket address from a path,
// for every bind, connect and send by path in library, daemon, tools, tests
// and benchmarks. A path that does not fit is refused, never cut: a cut path
// would name another file. Header-only and allocation-free.
#ifndef RIZ_COMMON_UNIX_ADDRESS_H
#define RIZ_COMMON_UNIX_ADDRESS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace riz {

struct UnixAddress {
    sockaddr_un addr{};
    // What to hand to bind(), connect() or sendto(): the family and the
    // path, its NUL not counted. 0 when the path was refused.
    socklen_t len = 0;

    explicit operator bool() const noexcept { return len != 0; }
    const sockaddr *get() const noexcept { return reinterpret_cast<const sockaddr *>(&addr); }
};

// The address of the first `pathLen` bytes of `path`. Refused (len 0): an
// empty path, a path with a NUL in it, or one that leaves no room in
// sun_path for the NUL after it.
inline UnixAddress unixAddress(const char *path, size_t pathLen) noexcept {
    UnixAddress a;
    if (pathLen == 0 || pathLen >= sizeof a.addr.sun_path || std::memchr(path, '\0', pathLen))
        return a;
    a.addr.sun_family = AF_UNIX;
    std::memcpy(a.addr.sun_path, path, pathLen);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLen);
    return a;
}

// The address of the NUL-terminated `path`.
inline UnixAddress unixAddress(const char *path) noexcept {
    return unixAddress(path, strnlen(path, sizeof(sockaddr_un::sun_path)));
}

// The address of the abstract name `name` (its first `nameLen` bytes, the
// leading NUL not counted): a socket of the caller's network namespace with
// no file, which needs no directory that can be written. Refused (len 0):
// an empty name, or one too long for sun_path.
inline UnixAddress abstractUnixAddress(const char *name, size_t nameLen) noexcept {
    UnixAddress a;
    if (nameLen == 0 || nameLen >= sizeof a.addr.sun_path) return a;
    a.addr.sun_family = AF_UNIX;
    std::memcpy(a.addr.sun_path + 1, name, nameLen);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nameLen);
    return a;
}

}  // namespace riz

#endif  // RIZ_COMMON_UNIX_ADDRESS_H
