// A part of the daemon that owns one concern whole: its state, the
// descriptors and timers it arms on the loop, the control commands it
// answers and the figures it shows. The composition root (riz/wdd/daemon.h)
// builds the modules in start-up order, starts them in that order, stops
// them in the reverse one and hands each a reload's options; it knows
// what a module does only through this interface.
#ifndef RIZ_WDD_MODULE_H
#define RIZ_WDD_MODULE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "riz/wdd/core/control_protocol.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/event_loop.h"

namespace riz::wdd {

struct Options;  // riz/wdd/config/options.h

// One command from the control socket, as its module gets it: the row's
// access and fixed words are checked before.
struct CommandCall {
    Command id;
    std::string arguments;    // the words after the command's name
    uid_t peer = 0;           // the peer's uid (root or the daemon's own user)
    uint64_t connection = 0;  // for what goes to it later (Replies), never 0
};

// What a module answers: "OK..." or "ERR ...", one line, then its text.
struct Answer {
    Answer() = default;
    // A plain answer: the text, then the connection closes.
    Answer(std::string plain) : text(std::move(plain)) {}  // NOLINT: implicit by design
    Answer(const char *plain) : text(plain) {}             // NOLINT: implicit by design

    std::string text;
    // Once the text is sent the connection closes, unless it stays open
    // for what the module sends later: until `openUntilUs` (kForever:
    // until the peer hangs up).
    bool staysOpen = false;
    int64_t openUntilUs = 0;
    // Run once the text is queued, for a module that goes on (test-action
    // starts its programs once its head is out).
    std::function<void()> then;
    static constexpr int64_t kForever = EventLoop::kNever;
};

// The connections kept open after their answer, as the module that keeps
// them sees them (the control socket's module serves them).
class Replies {
public:
    // Queues `text` on `connection`; false when it is gone, or when it
    // leaves more than `maxBacklog` bytes unread (then the text is not
    // queued: the loop never buffers for a peer that does not read).
    virtual bool send(uint64_t connection, const std::string &text, size_t maxBacklog) = 0;
    // Closes `connection` once what is queued is sent.
    virtual void finish(uint64_t connection) = 0;
    // Closes it now, dropping what is queued.
    virtual void drop(uint64_t connection) = 0;
    virtual bool open(uint64_t connection) const = 0;

protected:
    ~Replies() = default;
};

class Module {
public:
    virtual ~Module() = default;

    // For the log lines that speak of the module ("control socket").
    virtual const char *name() const noexcept = 0;

    // Arms the module's descriptors, signals and timers on the loop, before
    // the loop turns for the first time. False stops the start; the module
    // logged why.
    virtual bool start(EventLoop &loop) {
        (void)loop;
        return true;
    }
    // The loop turns no more: the module ends what it started (its last
    // words written, its files removed), the modules started after it
    // already stopped.
    virtual void stop() {}

    // Every module started, the loop is about to turn for the first time
    // (the service manager's READY=1).
    virtual void ready() {}
    // A signal asked the loop to stop, before its last turn ends.
    virtual void stopping() {}

    // Takes from `next` what it may change live (the option rows marked
    // reloadable, which a reload has applied); a setting it cannot take
    // now goes into *left, saying why, and stays as it was.
    virtual void reload(const Options &next, std::vector<std::string> *left) {
        (void)next;
        (void)left;
    }

    // The command rows it answers (each row has one module) and its answer.
    virtual std::span<const Command> commands() const noexcept { return {}; }
    virtual Answer answer(const CommandCall &call) {
        (void)call;
        return Answer("ERR no such command\n");
    }

    // Its figures with their values now, appended in the order of its rows,
    // for the status (table and JSON) and the metrics to render.
    virtual void figures(std::vector<FigureValue> *out) const { (void)out; }
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_MODULE_H
