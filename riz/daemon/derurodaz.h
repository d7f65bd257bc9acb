/*
 * derurodaz.h - the datagrams that the watchdog client library and the
 * watchdog daemon exchange over their Unix-domain sockets.
 *
 * This is the single definition of the wire records: the library and the
 * daemon both compile against it, and the static assertions at the bottom
 * pin every size and offset, so neither side can drift.
 *
 * Conventions
 *   - Every datagram is one WatchdogPacketHeader followed directly by one
 *     payload record. Fields are in host byte order: both ends run on the
 *     same host.
 *   - WatchdogPacketLength counts the payload bytes only, never the header.
 *   - Bytes that carry nothing (the description after its NUL, padding) are
 *     sent as zero.
 *
 * The header compiles as C99 and as C++.
 */
#ifndef RIZ_DAEMON_DERURODAZ_H
#define RIZ_DAEMON_DERURODAZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The four ASCII bytes "Z+WD", in this order, read as one host-order word. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define WATCHDOG_MAGIC ((uint32_t)0x5A2B5744u)
#else
#define WATCHDOG_MAGIC ((uint32_t)0x44572B5Au)
#endif

/* The rendezvous directory and the paths in it. The library never creates
 * the directory; the daemon binds WATCHDOG_DAEMON_SOCKET; each registered
 * client binds WATCHDOG_CLIENT_SOCKET_FORMAT applied to
 * WATCHDOG_CLIENT_SOCKET_PREFIX, its process id and its thread id (both as
 * signed 32-bit decimals); whoever declares the node down creates
 * WATCHDOG_NODEDOWN_FILE. */
#define WATCHDOG_DIR "/tmp/.watchdog"
#define WATCHDOG_DAEMON_SOCKET WATCHDOG_DIR "/sock"
#define WATCHDOG_CLIENT_SOCKET_PREFIX WATCHDOG_DIR "/cl_sock"
#define WATCHDOG_CLIENT_SOCKET_FORMAT "%s_%d_%d"
#define WATCHDOG_NODEDOWN_FILE WATCHDOG_DIR "/nodedown"

/* Room for a description: 16 characters and the terminating NUL. */
#define WATCHDOG_DESC_SIZE 17

/* The largest datagram of the protocol (a register request), in bytes. */
#define WATCHDOG_MAX_PACKET_SIZE 48

typedef enum WatchdogPacketTypes {
    WATCHDOG_REGISTER_PACKET = 1,       /* library -> daemon, answered by 2 */
    WATCHDOG_REGISTER_ACK_PACKET = 2,   /* daemon -> library */
    WATCHDOG_PING_PACKET = 3,           /* library -> daemon, never answered */
    WATCHDOG_UNREGISTER_PACKET = 4,     /* library -> daemon, answered by 5 */
    WATCHDOG_UNREGISTER_ACK_PACKET = 5, /* daemon -> library */
    WATCHDOG_ABORT_ALL_PACKET = 6       /* library -> daemon, never answered */
} WatchdogPacketTypes;

typedef struct WatchdogPacketHeader {
    uint32_t WatchdogMagic;       /* WATCHDOG_MAGIC */
    int16_t WatchdogPacketLength; /* payload bytes after the header */
    int16_t WatchdogPacketType;   /* a WatchdogPacketTypes value */
} WatchdogPacketHeader;

/* Size of WatchdogPacketHeader; the payload starts at this offset. */
extern const int WATCHDOG_PACKET_HEADER_SIZE;

typedef struct WatchdogRegisterPacket {
    int32_t processID;                    /* pid_t of the watched process */
    uint32_t threadID;                    /* low 32 bits of the watched thread's pthread_t */
    char description[WATCHDOG_DESC_SIZE]; /* NUL-terminated, zero-filled */
    /* 3 bytes of padding, zero on the wire */
    int32_t margin;
    int32_t level;
    int32_t option;
} WatchdogRegisterPacket;

typedef struct WatchdogPingPacket {
    int32_t option;
} WatchdogPingPacket;

typedef struct WatchdogUnregisterPacket {
    int32_t option;
} WatchdogUnregisterPacket;

typedef struct WatchdogAbortAllPacket {
    int32_t option;
} WatchdogAbortAllPacket;

typedef struct WatchdogRegisterAckPacket {
    int32_t status; /* the daemon's verdict, a WatchdogAPIStatus or any int */
} WatchdogRegisterAckPacket;

typedef struct WatchdogUnregisterAckPacket {
    int32_t status;
} WatchdogUnregisterAckPacket;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout pins: a change here is a protocol change. */
#ifdef __cplusplus
#include <cstddef>
#define RIZ_WIRE_ASSERT(cond, msg) static_assert(cond, msg)
#else
#include <stddef.h>
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define RIZ_WIRE_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: a negative array size stops the build. */
#define RIZ_WIRE_ASSERT_JOIN2(a, b) a##b
#define RIZ_WIRE_ASSERT_JOIN(a, b) RIZ_WIRE_ASSERT_JOIN2(a, b)
#define RIZ_WIRE_ASSERT(cond, msg) \
    typedef char RIZ_WIRE_ASSERT_JOIN(riz_wire_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
#endif

RIZ_WIRE_ASSERT(sizeof(WatchdogPacketHeader) == 8, "header is 8 bytes");
RIZ_WIRE_ASSERT(offsetof(WatchdogPacketHeader, WatchdogMagic) == 0, "magic at 0");
RIZ_WIRE_ASSERT(offsetof(WatchdogPacketHeader, WatchdogPacketLength) == 4, "length at 4");
RIZ_WIRE_ASSERT(offsetof(WatchdogPacketHeader, WatchdogPacketType) == 6, "type at 6");

RIZ_WIRE_ASSERT(sizeof(WatchdogRegisterPacket) == 40, "register payload is 40 bytes");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterPacket, processID) == 0, "processID at 0");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterPacket, threadID) == 4, "threadID at 4");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterPacket, description) == 8, "description at 8");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterPacket, margin) == 28, "margin at 28");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterPacket, level) == 32, "level at 32");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterPacket, option) == 36, "option at 36");

RIZ_WIRE_ASSERT(sizeof(WatchdogPingPacket) == 4, "ping payload is 4 bytes");
RIZ_WIRE_ASSERT(sizeof(WatchdogUnregisterPacket) == 4, "unregister payload is 4 bytes");
RIZ_WIRE_ASSERT(sizeof(WatchdogAbortAllPacket) == 4, "abort-all payload is 4 bytes");
RIZ_WIRE_ASSERT(sizeof(WatchdogRegisterAckPacket) == 4, "register ack payload is 4 bytes");
RIZ_WIRE_ASSERT(sizeof(WatchdogUnregisterAckPacket) == 4, "unregister ack payload is 4 bytes");
RIZ_WIRE_ASSERT(offsetof(WatchdogPingPacket, option) == 0, "option at 0");
RIZ_WIRE_ASSERT(offsetof(WatchdogUnregisterPacket, option) == 0, "option at 0");
RIZ_WIRE_ASSERT(offsetof(WatchdogAbortAllPacket, option) == 0, "option at 0");
RIZ_WIRE_ASSERT(offsetof(WatchdogRegisterAckPacket, status) == 0, "status at 0");
RIZ_WIRE_ASSERT(offsetof(WatchdogUnregisterAckPacket, status) == 0, "status at 0");

#endif /* RIZ_DAEMON_DERURODAZ_H */
