#include "riz/dll/client_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "riz/common/sys.h"

namespace riz::client {
namespace {

struct HandleStamp {
    uint32_t magic;
    int32_t socket;
    uint64_t cookie;
    uint64_t fileDev;
    uint64_t fileIno;
};
static_assert(sizeof(HandleStamp) == 32, "stamp layout");

constexpr uint32_t kStampMagic = 0x5A495243u;  // "CRIZ"
constexpr size_t kStampOffset = sizeof(WatchdogHandle::name) - sizeof(HandleStamp);
static_assert(kStampOffset > 64, "the stamp never overlaps a client path (at most 45 chars)");
static_assert(sizeof(WatchdogHandle) == 264, "handle layout");

// Cookie of the live client socket at each descriptor number, 0 for none.
// 512 KiB of zero pages; only the pages of descriptors in use are touched.
std::atomic<uint64_t> ownedCookies[kOwnedTableSize];

HandleStamp readStamp(const WatchdogHandle &handle) {
    HandleStamp stamp;
    std::memcpy(&stamp, handle.name + kStampOffset, sizeof stamp);
    return stamp;
}

void writeStamp(WatchdogHandle &handle, const HandleStamp &stamp) {
    std::memcpy(handle.name + kStampOffset, &stamp, sizeof stamp);
}

// A number that names this socket and no other for the life of the boot.
// SO_COOKIE where the kernel has it; otherwise the socket inode, which is
// unique while the socket lives. Never 0 for a socket; 0 for anything else.
uint64_t socketIdentity(int fd) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (sys::ops().getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 &&
        len == sizeof cookie && cookie != 0)
        return cookie;
    if (errno == ENOTSOCK || errno == EBADF) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return (uint64_t{1} << 63) | st.st_ino;
}

bool inTable(int fd) {
    return fd >= 0 && fd < kOwnedTableSize;
}

}  // namespace

bool adoptClientSocket(WatchdogHandle &handle, BoundSocketFile &socket) noexcept {
    HandleStamp stamp{};
    stamp.magic = kStampMagic;
    stamp.socket = socket.get();
    stamp.cookie = socketIdentity(socket.get());
    if (stamp.cookie == 0) return false;
    stamp.fileDev = socket.dev();
    stamp.fileIno = socket.ino();
    const int fd = socket.release();
    handle.socket = fd;
    writeStamp(handle, stamp);
    if (inTable(fd)) ownedCookies[fd].store(stamp.cookie, std::memory_order_release);
    return true;
}

bool holdsOwnSocket(const WatchdogHandle &handle, Proof proof) noexcept {
    const HandleStamp stamp = readStamp(handle);
    if (stamp.magic != kStampMagic || stamp.socket != handle.socket || handle.socket < 0 ||
        stamp.cookie == 0)
        return false;
    if (inTable(handle.socket)) {
        if (ownedCookies[handle.socket].load(std::memory_order_acquire) != stamp.cookie)
            return false;
        if (proof == Proof::table) return true;
    }
    return socketIdentity(handle.socket) == stamp.cookie;
}

void releaseClientSocket(WatchdogHandle &handle) noexcept {
    const HandleStamp stamp = readStamp(handle);
    handle.isAttached = 0;
    // Forget the descriptor before closing it: from the close on, another
    // thread may be handed the same number for a new client socket.
    if (inTable(handle.socket)) {
        uint64_t expected = stamp.cookie;
        ownedCookies[handle.socket].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    BoundSocketFile socket(UniqueFd(handle.socket), stamp.fileDev, stamp.fileIno);
    socket.close();
    socket.unlinkIfOurs(AT_FDCWD, handle.name);
    clearStamp(handle);
}

void clearStamp(WatchdogHandle &handle) noexcept {
    std::memset(handle.name + kStampOffset, 0, sizeof(HandleStamp));
}

}  // namespace riz::client
