/*
 * Turns one received message into a Sender by walking its control messages, then reading its flags
 * and address, and last working out which client the path names.
 */
#include "riz/wdd/intake/sender.h"

#include <unistd.h>

#include <cstring>

namespace riz::wdd {

namespace {

void closePassedDescriptors(const cmsghdr *c) {
    // cmsg_len counts the header too, so that is taken off first: with a 16-byte header and 4-byte
    // ints, a length of 28 means 3 descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
        close(fd);
    }
}

}  // namespace

Sender senderOf(const msghdr &message, const sockaddr_un &from) {
    Sender sender;
    msghdr &m = const_cast<msghdr &>(message);  // CMSG_NXTHDR takes a non-const header
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            closePassedDescriptors(c);
            sender.carriedDescriptors = true;
        } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender.hasCredentials = true;
            sender.pid = cred.pid;
            sender.uid = cred.uid;
            sender.gid = cred.gid;
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // Widened before multiplying, so a 32-bit time_t cannot overflow; 2 s and 5 ns give
            // 2000000005.
            sender.stampNs = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    sender.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    // The length is tested first because an unbound sender's address ends before sun_path; an
    // abstract name starts with NUL and leaves pathLen 0.
    if (message.msg_namelen > pathOffset && from.sun_path[0] != '\0') {
        sender.path = from.sun_path;
        sender.pathLen = strnlen(from.sun_path, message.msg_namelen - pathOffset);
    }
    // Needs path and pathLen already set.
    nameClient(sender);
    return sender;
}

}  // namespace riz::wdd
