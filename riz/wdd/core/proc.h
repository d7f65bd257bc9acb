// What the daemon reads about processes from /proc, and their pidfds.
#ifndef RIZ_WDD_PROC_H
#define RIZ_WDD_PROC_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace riz::wdd {

// What the daemon knows about a watched process.
struct ProcessInfo {
    int32_t pid = 0;
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    uint32_t realGid = 0;
    // The uid owning its user namespace (gate.h's namespaceOwner), or
    // UINT32_MAX when it is in the daemon's own.
    uint32_t namespaceOwner = UINT32_MAX;
    uint64_t startTime = 0;  // clock ticks after boot, from /proc/PID/stat
    int pidfd = -1;          // owned by whoever opened it; the registry only keeps it
    // The CPU time the process had used (ms) when last looked at, and when
    // (riz/wdd/core/snapshot.h); -1 when never read.
    int64_t cpuMs = -1;
    int64_t cpuAtUs = 0;
};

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

// Everything of a process's credentials that the kernel's ptrace rule
// looks at: its uids and gids (the "Uid:" and "Gid:" lines of
// /proc/PID/status, in the same order), and whether it is dumpable.
struct ProcessCreds {
    ProcessUids uids;
    ProcessUids gids;
    bool dumpable = false;
};

// Reads them. The files in /proc/PID of a process that is not dumpable
// are owned by root (or by the root of its user namespace) instead of by
// its effective uid and gid: that is how it shows.
bool readProcessCreds(pid_t pid, ProcessCreds *creds);

// The uid that owns the user namespace of the process behind `pidfd`
// (process `pid`), followed up to the daemon's own namespace: the owner of
// the outermost namespace below it (/proc/PID/ns/user, NS_GET_PARENT,
// NS_GET_OWNER_UID). kNoNamespaceOwner when the process is in the daemon's
// namespace, or when that cannot be told (a namespace outside the
// daemon's, a process gone: checked through its pidfd after the look).
uint32_t namespaceOwner(int pidfd, pid_t pid);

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
