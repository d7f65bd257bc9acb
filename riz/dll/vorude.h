/*
 * vorude.h - client library of the host watchdog (zuduzudov.so).
 *
 * A thread registers with the watchdog daemon, pings it to show that it is
 * alive, and unregisters at the end; any client can ask the daemon to abort
 * all. Library and daemon meet over Unix-domain datagram sockets in
 * /tmp/.watchdog (see riz/daemon/derurodaz.h for the paths and datagrams).
 *
 * Conventions
 *   - Every call returns an int that holds a WatchdogAPIStatus;
 *     WATCHDOG_SUCCESS (0) is success. WatchdogRegister and
 *     WatchdogUnregister pass the daemon's acknowledgement status through
 *     unchanged, so they can return any integer the daemon sends.
 *   - The caller owns the WatchdogHandle; the library fills it in at
 *     registration and keeps no pointer to it between calls. Allocate one
 *     handle per watched thread. The record needs no initialiser: the
 *     library recognises the handles whose client socket it holds, so a
 *     zero-filled or stale handle gets WATCHDOG_INVALID, never an action
 *     on somebody else's descriptor or file. The descriptor in
 *     handle->socket belongs to the library: do not close it yourself.
 *     Every call but WatchdogPing asks the kernel whether the number still
 *     holds the socket the handle bound; a ping, one send and nothing
 *     more, trusts the library's own record of the sockets it released.
 *   - Thread rules: calls on different handles may run at the same time
 *     from any threads. One handle is used by one thread at a time.
 *   - Blocking: WatchdogRegister and WatchdogUnregister wait up to 15 s
 *     for the daemon's acknowledgement (three waits of 5 s); every send
 *     waits at most 5 s for room in the daemon's queue. WatchdogPing and
 *     WatchdogAbortAll wait for nothing else. A full queue is waited out
 *     by pausing (1 ms, growing to 128 ms) and trying again, one waiting
 *     thread of a process at a time while it stays full; the last second
 *     is waited in the kernel.
 *   - Output: the only output is a one-line diagnostic on standard output
 *     when a socket cannot be opened or bound, or the reply wait fails.
 *   - No call allocates memory, starts a thread or raises a signal; no
 *     call throws.
 *   - Trust: requests go only to a daemon socket owned by root, by the
 *     caller's effective user, or by the owner of /tmp/.watchdog while that
 *     directory is not writable by others (mode 1770 of a daemon run with a
 *     group); any other socket at the path counts as no daemon
 *     (WATCHDOG_SOCK_ERROR). Replies are taken only from the daemon
 *     socket's address.
 *
 * The header compiles as C99 and as C++.
 */
#ifndef RIZ_DLL_VORUDE_H
#define RIZ_DLL_VORUDE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket descriptor. */
typedef int32_t WATCHDOG_Sock_t;

/* Levels travel to the daemon unchanged; the library only checks the range. */
typedef enum WatchdogLevel {
    WATCHDOG_LEVEL0 = 0,
    WATCHDOG_LEVEL1 = 1,
    WATCHDOG_LEVEL2 = 2
} WatchdogLevel;

typedef enum WatchdogAPIStatus {
    WATCHDOG_SUCCESS = 0,   /* done; for register/unregister the daemon acked 0 */
    WATCHDOG_INVALID = 1,   /* an argument failed its check, or the handle
                               holds no client socket of the library's */
    WATCHDOG_BAD_MAGIC = 2, /* 2..7: only ever the daemon's verdict */
    WATCHDOG_WRONG_SIZE = 3,
    WATCHDOG_BAD_MARGIN = 4,
    WATCHDOG_BAD_LEVEL = 5,
    WATCHDOG_BAD_CLIENT = 6,
    WATCHDOG_BAD_OPTION = 7,
    WATCHDOG_BAD_ACK = 8,         /* a reply came but is not the expected ack */
    WATCHDOG_SOCK_ERROR = 9,      /* socket not opened/bound, request not sent
                                     whole, or reply not read */
    WATCHDOG_DAEMON_DOWN = 10,    /* no reply within the 15 s reply wait */
    WATCHDOG_INTERNAL_ERROR = 11, /* the reply wait itself failed */
    WATCHDOG_NODE_DOWN = 12       /* the node-down marker is present */
} WatchdogAPIStatus;

/* One registered client thread; 264 bytes. */
typedef struct WatchdogHandle {
    WATCHDOG_Sock_t socket; /* the client socket, once bound */
    char name[256];         /* its path, NUL-terminated (at most 45 chars);
                               the bytes after the path are the library's */
    int32_t isAttached;     /* 1 after a registration the daemon accepted;
                               written by the library, never read by it */
} WatchdogHandle;

/* "Dedivira ZAV": the first words of every diagnostic line. Writable. */
extern char *MODULE_NAME;

/*
 * WatchdogRegister - register the thread `tid` of process `pid`.
 *
 *   handle  caller-owned record, filled in by the call.
 *   pid     process to watch, >= 0.
 *   tid     thread to watch; its low 32 bits name the client socket.
 *   desc    NUL-terminated description; NULL is sent as "", a longer text
 *           is cut to its first 16 characters.
 *   margin  0, or 100..180000 (the daemon reads it as milliseconds).
 *   level   0..2 (WatchdogLevel).
 *   option  reserved, must be 0.
 *
 * Returns WATCHDOG_INVALID for a bad argument (handle untouched);
 * WATCHDOG_NODE_DOWN while the node-down marker exists (handle untouched,
 * no file created); WATCHDOG_SOCK_ERROR when the client socket cannot be
 * opened or bound (a line on stdout, no socket held), or when the request
 * cannot be sent or the reply read (socket held); WATCHDOG_DAEMON_DOWN
 * when no reply comes within 15 s; WATCHDOG_INTERNAL_ERROR when the reply
 * wait fails, a signal included (a line on stdout); WATCHDOG_BAD_ACK for a
 * reply that is not a register acknowledgement; otherwise the daemon's
 * status, 0 on acceptance. handle->isAttached is 1 exactly when the result
 * is 0.
 *
 * Once the client socket is bound the handle holds it whatever the result;
 * release it with WatchdogUnregister, WatchdogAbortAll or cleanupClient.
 * Registering again through a handle that holds its socket releases that
 * socket first.
 *
 * A failed registration may still have been kept by the daemon (its
 * acknowledgement came too late, or the wait was interrupted), and a late
 * acknowledgement pairs with the handle's next request. So after any
 * failure call WatchdogUnregister on the handle (it returns
 * WATCHDOG_INVALID and sends nothing when no socket is held) before
 * registering again or giving up; otherwise the thread may later be
 * reported as missed.
 *
 * Blocks up to 15 s for the acknowledgement (plus at most 5 s to send).
 */
int WatchdogRegister(WatchdogHandle *handle, pid_t pid, pthread_t tid, const char *desc, int margin,
                     int level, int option);

/*
 * WatchdogPing - tell the daemon that the registered thread is alive.
 *
 * Returns WATCHDOG_SUCCESS once the 12-byte ping is handed to the system;
 * WATCHDOG_INVALID for a null handle, a non-zero option or a handle that
 * holds no client socket (nothing sent); WATCHDOG_NODE_DOWN when the ping
 * could not be sent and the node-down marker exists; otherwise
 * WATCHDOG_SOCK_ERROR when it could not be sent (daemon socket missing, or
 * its queue stayed full for 5 s). Waits for no reply.
 */
int WatchdogPing(WatchdogHandle *handle, int option);

/*
 * WatchdogUnregister - end the registration and release the client socket.
 *
 * Returns WATCHDOG_INVALID for a null handle, a non-zero option or a handle
 * that holds no client socket (nothing sent, nothing released). Otherwise
 * it sends the request, waits for the acknowledgement and then releases the
 * socket (close, remove its file) whatever happened, returning
 * WATCHDOG_SOCK_ERROR, WATCHDOG_DAEMON_DOWN, WATCHDOG_INTERNAL_ERROR,
 * WATCHDOG_BAD_ACK or the daemon's status as WatchdogRegister does.
 * Blocks up to 15 s.
 */
int WatchdogUnregister(WatchdogHandle *handle, int option);

/*
 * WatchdogAbortAll - ask the daemon to abort all, then release the client
 * socket as WatchdogUnregister does.
 *
 * Returns WATCHDOG_INVALID as WatchdogUnregister does; WATCHDOG_SUCCESS
 * once the request is handed to the system; WATCHDOG_SOCK_ERROR when it
 * cannot be sent whole (the node-down marker is not consulted). Waits for
 * no reply.
 */
int WatchdogAbortAll(WatchdogHandle *handle, int option);

/* ---------------------------------------------------------------------
 * The inner layer: the protocol steps the four calls are built from.
 * Exported for tools and tests; a watched program needs only the calls
 * above. Each function that takes a handle returns WATCHDOG_INVALID, and
 * does nothing, when the handle is null or holds no client socket of the
 * library's. Thread rules as above.
 * --------------------------------------------------------------------- */

/* Fill in the process-wide daemon address (/tmp/.watchdog/sock). Always
 * WATCHDOG_SUCCESS; safe to call from several threads at once. */
int initAPILayer(void);

/* Send `reqSize` bytes at `request` as one datagram to the daemon.
 * WATCHDOG_SUCCESS when all went out, WATCHDOG_SOCK_ERROR otherwise
 * (daemon socket missing, or its queue full for 5 s), WATCHDOG_INVALID for
 * a bad handle, a null `request` with a non-zero size, or a negative size.
 * Retries on signals; never blocks for more than 5 s. */
int sendRequest(WatchdogHandle *hdl, const void *request, int reqSize);

/* Wait for one reply from the daemon (at most three waits of 5 s) and read
 * its first min(48, bufSize) bytes into `buf`, which is cleared first.
 * Datagrams from any other sender are read and discarded. Returns
 * WATCHDOG_SUCCESS, WATCHDOG_DAEMON_DOWN (nothing came), WATCHDOG_SOCK_ERROR
 * (the receive failed), WATCHDOG_INTERNAL_ERROR (the wait failed, a signal
 * included; a line on stdout), or WATCHDOG_INVALID (bad handle, null `buf`
 * with a non-zero size, negative size). */
int recvReply(WatchdogHandle *hdl, void *buf, int bufSize);

/* Build and send a register request; on success wait for its
 * acknowledgement (recvRegisterAck). Arguments as WatchdogRegister, not
 * checked again here. */
int sendRegisterPacket(WatchdogHandle *hdl, pid_t pid, pthread_t tid, const char *desc, int margin,
                       int level, int option);

/* Read a register acknowledgement: the recvReply failures unchanged,
 * WATCHDOG_BAD_ACK for a wrong magic, type or length, else the daemon's
 * status. */
int recvRegisterAck(WatchdogHandle *hdl);

/* Build and send a ping; the send's status. */
int sendPingPacket(WatchdogHandle *hdl, int option);

/* Build and send an unregister request; on success, recvUnregisterAck. */
int sendUnregisterPacket(WatchdogHandle *hdl, int option);

/* Read an unregister acknowledgement, as recvRegisterAck. */
int recvUnregisterAck(WatchdogHandle *hdl);

/* Build and send an abort-all request; the send's status. */
int sendAbortAllPacket(WatchdogHandle *hdl, int option);

/* Release the handle's client socket: isAttached = 0, close the socket,
 * remove its file if it is still the file this handle bound. socket and
 * name keep their old contents. Does nothing for a null handle or one that
 * holds no client socket. */
void cleanupClient(WatchdogHandle *hdl);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RIZ_DLL_VORUDE_H */
