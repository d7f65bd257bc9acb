// The intake: the daemon socket read in recvmmsg batches, each datagram
// decided by handleRequest() (request.h), the batch's records handed to the
// state file's writer, and its acknowledgements sent once they are on disk.
// What it needs of the other parts comes in through the narrow interfaces
// below; it owns the socket, the arrival times, the read cadence and the
// acknowledgements.
#ifndef RIZ_WDD_INTAKE_INTAKE_H
#define RIZ_WDD_INTAKE_INTAKE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "riz/common/bound_socket_file.h"
#include "riz/wdd/core/counters.h"
#include "riz/wdd/core/event_loop.h"
#include "riz/wdd/core/log.h"
#include "riz/wdd/core/module.h"
#include "riz/wdd/intake/acks.h"
#include "riz/wdd/intake/arrivals.h"
#include "riz/wdd/intake/read_cadence.h"
#include "riz/wdd/intake/request.h"
#include "riz/wdd/watch/registry.h"

namespace riz::wdd {

// The watching policy's entry points that reading the socket drives, set
// by the daemon.
struct IntakeWatching {
    // A full queue found: a stall of the host, for `why`.
    std::function<void(const std::string &why, int64_t nowUs)> enterHostStall;
    std::function<bool()> inHostStall;
    // The deadlines judged up to `upToUs`, and the checks of a client that
    // pinged since moved on (`onRearm`).
    std::function<void(int64_t upToUs)> expire;
    std::function<void(uint32_t slot, int64_t upToUs)> onRearm;
    // The end of a turn in a stall of the host that began at `turnUs`,
    // what it left due judged by `nowUs`.
    std::function<void(int64_t turnUs, int64_t nowUs, bool queueFull)> endHostStallTurn;
    // The queue found full was read empty at `nowUs`; its waiters try again
    // within `graceUs`.
    std::function<void(int64_t nowUs, int64_t graceUs)> queueReadEmpty;
};

// The state file's writer as the intake sees it: the job numbers an
// acknowledgement waits for, a removal to record, and the hand-over of
// what was recorded (unless a job is out).
struct StateHandOver {
    // The job that will carry what is recorded now.
    std::function<uint64_t()> ticketOfRecorded;
    // The last job settled.
    std::function<uint64_t()> settled;
    std::function<void(int32_t pid, uint32_t tid)> recordRemove;
    std::function<void()> write;
};

// The settings that request handling goes by, as they are now (a reload
// may change them): asked once per drain.
struct IntakeSettings {
    uint32_t maxClients = 0;
    uint32_t maxClientsPerUser = 0;
    bool verbose = false;
};

class Intake final : public Module {
public:
    struct Parts {
        Registry &registry;
        ProcessProbe &probe;
        RequestEvents &events;
        Counters &counters;
        IntakeWatching &watching;
        StateHandOver &state;
    };
    // `open` brings the socket up at the start (the registrations restored
    // first, then the socket bound: the rendezvous is the start-up's).
    Intake(EventLoop &loop, Parts parts, std::function<IntakeSettings()> settings,
           std::function<bool()> open);

    const char *name() const noexcept override { return "intake"; }
    bool start(EventLoop &loop) override;

    // The daemon socket, for the start-up to open, bind and remove.
    BoundSocketFile &socket() noexcept { return socket_; }
    // The socket was made with a queue of `queueLength` datagrams; above
    // `cadenceAbove` clients it is read on a cadence.
    void opened(size_t queueLength, uint32_t cadenceAbove);

    // Reads what is queued, within a turn's budget, and judges the
    // deadlines the datagrams read allow.
    void drain();
    // The acknowledgements whose records are settled, in the order they came.
    void sendAcks();
    // Refuses the acceptances up to the writer's job `ticket`, which could
    // not be made durable, and undoes their registrations.
    void refuseUndurable(uint64_t ticket);

    // How long the loop may wait: -1 while the socket is watched, else 1 ms
    // when it ran dry, 0 when more is queued.
    int waitMs() const noexcept { return socketWatched_ ? -1 : socketDry_ ? 1 : 0; }
    // The queue was found full and has not been read empty since.
    bool queueFull() const noexcept { return queueFull_; }
    size_t queueLength() const noexcept { return arrivals_.queueLength(); }
    size_t deafReceivers() const noexcept { return acks_.deafReceivers(); }

private:
    // The end of the loop's turn: the socket read while it is backed up,
    // and the turn of a stall of the host ended.
    void endTurn();
    void beginRead();
    // After a drain: a full queue found is a stall of the daemon, and holds
    // every verdict until the queue runs dry; then the deadlines that the
    // datagrams read allow are judged.
    void endDrain(bool ranDry);
    void ranDryUntilNextRead(int64_t nowUs);
    void watchSocket(bool watch);
    void timeFromAnswer();
    void undoUndelivered();

    EventLoop &loop_;
    Parts parts_;
    std::function<IntakeSettings()> settings_;
    std::function<bool()> open_;
    BoundSocketFile socket_;
    bool socketWatched_ = true;  // the daemon socket is in the epoll set
    bool socketDry_ = false;     // its last read found nothing
    ReadCadence readCadence_{0, 512};
    Arrivals arrivals_{512};
    // The queue was found full: senders may be waiting, so no verdict until
    // it runs dry.
    bool queueFull_ = false;
    AckSender acks_;
    std::vector<Undelivered> undelivered_;
    std::vector<ClientKey> answered_;  // registrations just answered with success
    std::vector<ClientKey> refused_;
    RateLimit undoLog_{20, 10000};
    RateLimit watchLog_{1, 60000};
};

}  // namespace riz::wdd

#endif  // RIZ_WDD_INTAKE_INTAKE_H
