// The raw client side of the baselines: requests built and answers read
// with bare system calls, as a client without the library would, so that
// a figure compares the library against the wire work alone.
#ifndef RIZ_BENCH_SUPPORT_RAW_CLIENT_H
#define RIZ_BENCH_SUPPORT_RAW_CLIENT_H

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"

namespace riz::bench {

// A request of `type` with a zero payload, for the caller to fill in.
template <typename Payload>
Datagram<Payload> request(WatchdogPacketTypes type) {
    Datagram<Payload> d;
    startDatagram(d, type);
    return d;
}

// Sends `size` bytes on the connected `fd` and waits up to 5 s for an
// acknowledgement of `ackType` with status 0. The reply is read into room
// for the longest datagram, so an over-long answer is a failure, not an
// overrun.
inline bool rawExchange(int fd, const void *req, size_t size, int16_t ackType) {
    if (send(fd, req, size, 0) != static_cast<ssize_t>(size)) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    unsigned char reply[WATCHDOG_MAX_PACKET_SIZE];
    Datagram<WatchdogRegisterAckPacket> ack;
    if (recv(fd, reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof ack)) return false;
    std::memcpy(&ack, reply, sizeof ack);
    return ack.header.WatchdogMagic == WATCHDOG_MAGIC && ack.header.WatchdogPacketType == ackType &&
           ack.header.WatchdogPacketLength == sizeof ack.payload && ack.payload.status == 0;
}

}  // namespace riz::bench

#endif  // RIZ_BENCH_SUPPORT_RAW_CLIENT_H
