#include "riz/wdd/core/owned_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace riz::wdd {
namespace {

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// The uid a file of a user whom the daemon's user namespace does not map
// shows, when the daemon runs in a namespace of its own; (uid_t)-1 when it
// runs in the initial one, where every owner shows as it is.
uid_t unmappedOwner() {
    static const uid_t owner = [] {
        char map[128] = {};
        FILE *f = std::fopen("/proc/self/uid_map", "re");
        const bool initial = f == nullptr || std::fgets(map, sizeof map, f) == nullptr ||
                             std::strcmp(map, "         0          0 4294967295\n") == 0;
        if (f != nullptr) std::fclose(f);
        if (initial) return static_cast<uid_t>(-1);
        unsigned long overflow = 65534;
        if (FILE *o = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
            if (std::fscanf(o, "%lu", &overflow) != 1) overflow = 65534;
            std::fclose(o);
        }
        return static_cast<uid_t>(overflow);
    }();
    return owner;
}

// A directory on the way: root's or the daemon's, or, for a daemon in a
// user namespace of its own, one whose owner it cannot see (root's, as a
// rule: such a daemon holds no more rights than the user who made it).
bool trustedDirectoryOwner(uid_t uid) {
    return trustedOwner(uid) || uid == unmappedOwner();
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why `st` (of `what`) lets someone else shape it; "".
std::string whyUntrusted(const std::string &what, const struct stat &st) {
    if (S_ISDIR(st.st_mode) ? !trustedDirectoryOwner(st.st_uid) : !trustedOwner(st.st_uid))
        return what + " is owned by " + userName(st.st_uid) + ", not by root or " +
               userName(geteuid());
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
        return what + " has mode " + modeText(st.st_mode) + ", which lets others write to it";
    return "";
}

// The directories from / down to the one holding `path` (absolute, or
// taken from the working directory), each checked.
std::string untrustedDirectoryOf(const std::string &path) {
    // Built in one expression: assigning "/" afterwards trips a false
    // -Wrestrict of the optimiser in Release builds.
    const size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string prefix;
    size_t at = 0;
    for (;;) {
        const size_t next = dir.find('/', at);
        prefix = next == 0 ? "/" : dir.substr(0, next);
        struct stat st {};
        if (stat(prefix.c_str(), &st) != 0) return "its directory " + prefix + " cannot be read";
        const std::string why = whyUntrusted("its directory " + prefix, st);
        if (!why.empty()) return why;
        if (next == std::string::npos) return "";
        at = next + 1;
    }
}

}  // namespace

std::string userName(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    std::string text = "uid " + std::to_string(uid);
    if (pw != nullptr) text += " (" + std::string(pw->pw_name) + ")";
    return text;
}

OwnDir openOwnDirectory(const std::string &path, UniqueFd *fd, std::string *why) {
    fd->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!*fd || fstat(fd->get(), &st) != 0) {
        const int error = errno;
        *why = error == ENOTDIR || error == ELOOP ? "not a directory" : std::strerror(error);
        fd->reset();
        errno = error;
        return OwnDir::CannotOpen;
    }
    if (st.st_uid != geteuid()) {
        *why = "it is owned by " + userName(st.st_uid) + ", not by " + userName(geteuid());
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "mode " + modeText(st.st_mode) + " lets others write to it (use 0700)";
    } else {
        return OwnDir::Opened;
    }
    fd->reset();
    return OwnDir::Refused;
}

std::string othersCouldShape(const std::string &path, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::string("cannot be looked at: ") + std::strerror(errno);
    std::string why = whyUntrusted("it", st);
    if (why.empty()) why = untrustedDirectoryOf(path);
    // Where it really is, when a symbolic link on the way led elsewhere.
    char real[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), real, sizeof real - 1);
    if (why.empty() && n > 0 && std::string(real, static_cast<size_t>(n)) != path)
        why = untrustedDirectoryOf(std::string(real, static_cast<size_t>(n)));
    return why.empty() ? why
                       : "refused: " + why + " (only root and " + userName(geteuid()) +
                             " may shape the configuration)";
}

const char *fileKind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISFIFO(mode)) return "a named pipe";
    return "a device file";
}

}  // namespace riz::wdd
