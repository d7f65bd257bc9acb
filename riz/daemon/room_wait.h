// How the library waits for room in the daemon socket's full queue, as far
// as the daemon must allow for it.
#ifndef RIZ_DAEMON_ROOM_WAIT_H
#define RIZ_DAEMON_ROOM_WAIT_H

#include <cstdint>

namespace riz {

// The longest pause of a sender between two tries at a full queue: once the
// queue is read empty, a client's first ping may come this much later than
// had it been waiting in the kernel.
inline constexpr int64_t kLongestRoomPauseUs = 128'000;

}  // namespace riz

#endif  // RIZ_DAEMON_ROOM_WAIT_H
