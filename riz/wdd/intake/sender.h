// Who sent a datagram: its address and the control data the kernel
// attached (SO_PASSCRED credentials, descriptors, truncation).
#ifndef RIZ_WDD_SENDER_H
#define RIZ_WDD_SENDER_H

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cstddef>

#include "riz/wdd/intake/request.h"

namespace riz::wdd {

// Descriptors a sender may pass in one datagram that are still closed
// rather than leaked (any more are cut by the kernel, MSG_CTRUNC).
inline constexpr size_t kMaxPassedFds = 16;

// Room for the control data of one datagram: its arrival stamp,
// credentials and passed descriptors.
inline constexpr size_t kSenderControlRoom = CMSG_SPACE(sizeof(timespec)) +
                                             CMSG_SPACE(sizeof(ucred)) +
                                             CMSG_SPACE(sizeof(int) * kMaxPassedFds);

// Reads the sender of a received message: credentials from
// SCM_CREDENTIALS, the arrival stamp from SCM_TIMESTAMPNS, the socket path from `from` (empty when
// unbound or abstract), truncation from the flags. Every descriptor passed with SCM_RIGHTS is
// closed here, whatever becomes of the datagram. The result points into `from`, which must outlive
// it.
Sender senderOf(const msghdr &message, const sockaddr_un &from);

}  // namespace riz::wdd

#endif  // RIZ_WDD_SENDER_H
