// The control module: the stream socket of wddctl in the state directory
// (or the abstract one, when the directory is read-only), its peer checked
// with SO_PEERCRED (root or the daemon's own user), one command line in and
// one answer out per connection, handed to the module that answers the
// command's row. A connection that an answer keeps open (`events ...
// follow`, `test-action`) gets what its module sends later (Replies).
#ifndef RIZ_WDD_CONTROL_SOCKET_H
#define RIZ_WDD_CONTROL_SOCKET_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "riz/common/bound_socket_file.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"

namespace riz::wdd {

class ControlSocket final : public Module, public Replies {
public:
    // The module that answers a command row, or nullptr.
    using Owner = std::function<Module *(Command)>;
    // `stateDir` is opened as `stateDirFd` before the module starts; both
    // outlive it.
    ControlSocket(const std::string &stateDir, const UniqueFd &stateDirFd, Owner owner);

    const char *name() const noexcept override { return "control socket"; }
    // Binds the socket and watches it. False only when the socket file
    // cannot be made in a writable state directory; should the abstract
    // name be taken, the daemon serves without a control socket.
    bool start(EventLoop &loop) override;
    // Removes the socket file and closes every connection.
    void stop() override;
    void figures(std::vector<FigureValue> *out) const override;

    bool send(uint64_t connection, const std::string &text, size_t maxBacklog) override;
    void finish(uint64_t connection) override;
    void drop(uint64_t connection) override;
    bool open(uint64_t connection) const override;

    // The state directory can be written again: a control socket that is
    // the abstract stand-in moves back to its path, where wddctl looks
    // first.
    void backAtPath();

private:
    struct Connection {
        UniqueFd fd;
        uint64_t id = 0;
        std::string in;
        std::string out;
        size_t sent = 0;
        TimerQueue::Id deadline = TimerQueue::kNoTimer;  // closes it when it comes
        bool replying = false;
        bool denied = false;  // the peer is neither root nor the daemon's user
        uid_t peer = 0;
        bool keptOpen = false;       // the answer keeps it open for what comes later
        std::function<void()> then;  // the answer's, once its text is queued
    };

    bool bindPath();
    int bindFile(BoundSocketFile &sock, std::string *why);
    bool bindAbstract(const std::string &path);
    bool watchListening();
    void accept();
    void pause(int error);
    void resume();
    void onReady(int fd, uint32_t events);
    // The answer to one request line of a peer allowed on the socket.
    void reply(Connection &conn, const std::string &request);
    // Sends what is pending; closes the connection once all is sent, unless
    // it is kept open.
    void flush(int fd, Connection &conn);
    void close(int fd);
    void closeAt(Connection &conn, int64_t dueUs);
    Connection *byId(uint64_t id);

    const std::string &stateDir_;
    const UniqueFd &stateDirFd_;
    Owner owner_;
    EventLoop *loop_ = nullptr;
    BoundSocketFile listening_;  // in stateDirFd_, kControlName
    bool abstract_ = false;      // listening_ is the abstract stand-in (or none)
    std::map<int, Connection> connections_;
    std::map<uint64_t, int> byId_;
    uint64_t lastId_ = 0;
    TimerQueue::Id resume_ = TimerQueue::kNoTimer;  // while unwatched: watching it again
    uint64_t pauses_ = 0;
    RateLimit pauseLog_{1, 60000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_CONTROL_SOCKET_H
