#include "riz/wdd/observe/journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// Every line would otherwise carry this file's name and line as its origin.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cstring>
#include <string>

#include "riz/common/unique_fd.h"

namespace riz::wdd {
namespace {

struct MessageId {
    const char *event;
    const char *id;
};
// Fixed for good: a search by MESSAGE_ID finds the same kind of event in
// every version.
constexpr MessageId kMessageIds[] = {
    {"late", "a8c5397f4afc43e1b6de5c103e55cc7d"},
    {"miss", "8c0738f6d77c49f5bed273dcf2310fa0"},
    {"recovery", "03491dff77df40b5bb1dbd60d8d9ebf7"},
    {"stall", "7b33c5b022e44d0d9d9c6e69a8b6fdd5"},
    {"abort-all", "a996e0f8cd9644efa69602713f6aface"},
    {"exit", "bf50679e3181447bb654d81bc4a34fd0"},
    {"nodedown", "5299e2b1e9a240d397fc985017741a53"},
    {"pause", "ad8d54a8154a479bad2d2256911b16df"},
    {"resume", "974c14e304d44d52a66858108aff6b03"},
    {"reset", "e4611c9c76944d2f9361d2b7da0bc25c"},
    {"reload", "427b13167d9947e990a4370e827a31b9"},
    {"start", "fd85581d20b741a4825b0dcc212a1b15"},
    {"stop", "96342378fb05426dbb352d1e0121890f"},
};

}  // namespace

bool journalIsReachable() {
    static constexpr char kPath[] = "/run/systemd/journal/socket";
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kPath, sizeof kPath);
    return fd && connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
}

const char *journalMessageId(const char *event) {
    for (const MessageId &m : kMessageIds)
        if (std::strcmp(m.event, event) == 0) return m.id;
    return nullptr;
}

void JournalSink::write(const char *text, size_t len, int priority, const LogFields &f) {
    constexpr size_t kMaxFields = 13;
    std::string fields[kMaxFields];
    size_t n = 0;
    fields[n++] = "MESSAGE=" + std::string(text, len);
    fields[n++] = "PRIORITY=" + std::to_string(priority);
    fields[n++] = "SYSLOG_IDENTIFIER=wdd";
    if (f.event != nullptr) {
        if (const char *id = journalMessageId(f.event))
            fields[n++] = std::string("MESSAGE_ID=") + id;
        fields[n++] = std::string("WDD_EVENT=") + f.event;
        if (f.seq != 0) fields[n++] = "WDD_SEQ=" + std::to_string(f.seq);
        if (f.count >= 0) fields[n++] = "WDD_COUNT=" + std::to_string(f.count);
    }
    if (f.pid != 0) fields[n++] = "WDD_PID=" + std::to_string(f.pid);
    if (f.uid >= 0) fields[n++] = "WDD_UID=" + std::to_string(f.uid);
    if (f.client) {
        fields[n++] = "WDD_TID=" + std::to_string(static_cast<int32_t>(f.tid));
        // The description as the client gave it: the journal keeps any
        // bytes, and a search for it then matches exactly.
        fields[n++] = std::string("WDD_DESC=") + (f.desc ? f.desc : "");
        if (f.level >= 0) fields[n++] = "WDD_LEVEL=" + std::to_string(f.level);
    }
    iovec iov[kMaxFields];
    for (size_t i = 0; i < n; ++i)
        iov[i] = iovec{fields[i].data(), fields[i].size()};
    if (sd_journal_sendv(iov, static_cast<int>(n)) < 0) {
        // No journal to take it: the line still goes somewhere.
        const std::string line = "wdd: " + std::string(text, len) + "\n";
        if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        }
    }
}

}  // namespace riz::wdd
