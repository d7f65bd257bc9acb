// Datagram<Payload>: one whole datagram of the protocol, a header followed
// directly by its payload, for C++ code on either side (the library, the
// daemon, tests and benchmarks). The records themselves are defined once,
// in riz/daemon/derurodaz.h.
#ifndef RIZ_DAEMON_DATAGRAM_H
#define RIZ_DAEMON_DATAGRAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "riz/daemon/derurodaz.h"

namespace riz {

template <typename Payload>
struct Datagram {
    WatchdogPacketHeader header;
    Payload payload;
};

static_assert(sizeof(Datagram<WatchdogRegisterPacket>) == 48, "register request is 48 bytes");
static_assert(sizeof(Datagram<WatchdogPingPacket>) == 12, "ping request is 12 bytes");
static_assert(sizeof(Datagram<WatchdogUnregisterPacket>) == 12, "unregister request is 12 bytes");
static_assert(sizeof(Datagram<WatchdogAbortAllPacket>) == 12, "abort-all request is 12 bytes");
static_assert(sizeof(Datagram<WatchdogRegisterAckPacket>) == 12, "register ack is 12 bytes");
static_assert(sizeof(Datagram<WatchdogUnregisterAckPacket>) == 12, "unregister ack is 12 bytes");
static_assert(offsetof(Datagram<WatchdogRegisterPacket>, payload) == 8, "payload at 8");
static_assert(offsetof(Datagram<WatchdogPingPacket>, payload) == 8, "payload at 8");

// Clears every byte of `d` (so padding and unused text carry nothing) and
// writes the header of a datagram of `type`; the payload is left zero.
template <typename Payload>
void startDatagram(Datagram<Payload> &d, WatchdogPacketTypes type) noexcept {
    std::memset(&d, 0, sizeof d);
    d.header.WatchdogMagic = WATCHDOG_MAGIC;
    d.header.WatchdogPacketLength = static_cast<int16_t>(sizeof(Payload));
    d.header.WatchdogPacketType = static_cast<int16_t>(type);
}

}  // namespace riz

#endif  // RIZ_DAEMON_DATAGRAM_H
