// What the daemon reads about processes from /proc, and their pidfds.
#ifndef RIZ_WDD_PROC_H
#define RIZ_WDD_PROC_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

// The start time of a process (clock ticks after boot, field 22 of
// /proc/PID/stat). False when there is no such process.
bool readStartTime(pid_t pid, uint64_t *startTime);

// The real and effective uid of a process (/proc/PID/status).
bool readUids(pid_t pid, uint32_t *realUid, uint32_t *effectiveUid);

// The uids of a process: the first three are those by which the kernel
// judges who may signal it.
struct ProcessUids {
    uint32_t real = 0;
    uint32_t effective = 0;
    uint32_t saved = 0;
    uint32_t filesystem = 0;
};

// Reads them from the "Uid:" line of /proc/PID/status (real, effective,
// saved, filesystem).
bool readProcessUids(pid_t pid, ProcessUids *uids);

// kill(2)'s rule for a sender whose real and effective uid are both
// `senderUid`: root may signal anyone, anybody else a process whose real
// or saved uid is its own. (A target's effective uid does not count: a
// root process that set its effective uid to a user's stays out of that
// user's reach.)
bool uidMaySignal(uint32_t senderUid, const ProcessUids &target) noexcept;

enum class SignalOutcome {
    Sent,
    Refused,  // the client could not have sent it itself
    Gone,     // the process has exited
    Failed,   // the kernel refused the daemon (errno tells why)
};

// Sends `sig` to the process behind `pidfd` (process `pid`) on behalf of a
// client of uid `senderUid`, only when that client could send it itself
// now: the target's uids are read afresh from /proc just before the send,
// and the pidfd is checked to be live after the read, so that the uids
// read are those of the pidfd's process, not of one that reused its pid.
SignalOutcome signalOnBehalf(uint32_t senderUid, int pidfd, pid_t pid, int sig);

// The uid with which a process makes files (the fourth uid of the "Uid:"
// line of /proc/PID/status; its effective uid unless it changed it alone).
bool readFileSystemUid(pid_t pid, uint32_t *fsUid);

// A pidfd for `pid` (close-on-exec), or -1 with errno.
int openPidfd(pid_t pid);

// Sends `sig` through a pidfd: never to a process that merely reused the pid.
int sendSignal(int pidfd, int sig);

// True when the process behind `pidfd` has exited.
bool hasExited(int pidfd);

// Fills `info` for a live process and opens its pidfd (the caller owns it).
// The start time is read after the pidfd is open, so a pid that is reused in
// between shows up as an exited pidfd, never as the wrong process.
bool openProcess(pid_t pid, ProcessInfo *info);

// The processes that hold one of the sockets with these inode numbers
// (their links in /proc/PID/fd read "socket:[INODE]"). Only what /proc shows
// the caller is found: every process for root.
std::vector<pid_t> socketHolders(const std::vector<uint64_t> &inodes);

// One process of each network namespace that /proc shows.
std::vector<pid_t> processesOfEveryNetNamespace();

// The command name of a process (/proc/PID/comm), empty when unknown.
std::string commandName(pid_t pid);

}  // namespace riz::wdd

#endif  // RIZ_WDD_PROC_H
