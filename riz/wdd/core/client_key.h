// What names a client everywhere in the daemon: the (pid, tid) of the
// watched thread packed into one 64-bit key, as the registry indexes it and
// the state file replays it.
#ifndef RIZ_WDD_CLIENT_KEY_H
#define RIZ_WDD_CLIENT_KEY_H

#include <cstdint>

namespace riz::wdd {

using ClientKey = uint64_t;

constexpr ClientKey clientKey(int32_t pid, uint32_t tid) noexcept {
    return (uint64_t{static_cast<uint32_t>(pid)} << 32) | tid;
}
constexpr int32_t keyPid(ClientKey key) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
}
constexpr uint32_t keyTid(ClientKey key) noexcept {
    return static_cast<uint32_t>(key);
}

}  // namespace riz::wdd

#endif  // RIZ_WDD_CLIENT_KEY_H
