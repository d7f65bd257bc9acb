// Which descriptors and files are this library's own client sockets.
//
// A WatchdogHandle is a caller-owned record with no initialiser: it may be
// zero-filled, garbage, a copy of another handle, or a handle whose socket
// was released long ago while its descriptor number went on to a file or a
// newer client. The library must never send on, wait on, close or remove
// anything that is not the socket (and file) that this handle bound.
//
// Proof of ownership has two halves:
//  - a stamp in the unused tail of handle->name (after the path's NUL): the
//    descriptor it was made for, the socket's kernel cookie (unique for the
//    life of the boot) and the identity of the bound file;
//  - a process-wide table, indexed by descriptor, of the cookies of the live
//    client sockets. A ping checks the two against each other without a
//    system call; every other call also asks the kernel for the cookie of
//    the socket at that number, and so does any call for descriptors beyond
//    the table.
// A release clears the table entry before closing, and removes the file
// only while the path still names the very file that was bound.
#ifndef RIZ_DLL_CLIENT_SOCKET_H
#define RIZ_DLL_CLIENT_SOCKET_H

#include "riz/common/bound_socket_file.h"
#include "riz/dll/vorude.h"

namespace riz::client {

// Makes `socket`, just bound at handle.name (its file recorded), the
// handle's client socket: moves its descriptor into handle.socket and
// stamps the handle. False if the socket's identity cannot be read; the
// caller still owns `socket` then.
bool adoptClientSocket(WatchdogHandle &handle, BoundSocketFile &socket) noexcept;

// What proves that a descriptor is still the handle's own socket.
enum class Proof {
    // The in-process table alone: no system call, for the ping path. It
    // knows every socket the library itself released, but not one the
    // caller closed behind the library's back.
    table,
    // The table and the kernel's cookie of the socket at that number: for
    // every call that may wait on, close or remove what the handle names.
    kernel,
};

// True when handle.socket is the live client socket this handle bound.
bool holdsOwnSocket(const WatchdogHandle &handle, Proof proof = Proof::kernel) noexcept;

// Releases a socket for which holdsOwnSocket() is true: isAttached = 0,
// close, remove the file if it is still the one bound. socket and the path
// in name keep their contents; the stamp is cleared.
void releaseClientSocket(WatchdogHandle &handle) noexcept;

// Erases any stamp; the path at the start of name is left alone.
void clearStamp(WatchdogHandle &handle) noexcept;

// Descriptors below this are checked against the in-process table.
inline constexpr int kOwnedTableSize = 1 << 16;

}  // namespace riz::client

#endif  // RIZ_DLL_CLIENT_SOCKET_H
