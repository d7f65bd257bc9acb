#include "riz/wdd/intake/request.h"

#include <algorithm>
#include <cstring>

#include "riz/daemon/client_path.h"
#include "riz/daemon/datagram.h"
#include "riz/daemon/derurodaz.h"
#include "riz/daemon/wddparms.h"
#include "riz/dll/vorude.h"  // the status codes the daemon answers with
#include "riz/wdd/core/share.h"

namespace riz::wdd {
namespace {

constexpr size_t kHeaderSize = sizeof(WatchdogPacketHeader);

// The payload size of each request type the daemon serves; 0 for others.
size_t payloadSize(int type) {
    switch (type) {
    case WATCHDOG_REGISTER_PACKET:
        return sizeof(WatchdogRegisterPacket);
    case WATCHDOG_PING_PACKET:
        return sizeof(WatchdogPingPacket);
    case WATCHDOG_UNREGISTER_PACKET:
        return sizeof(WatchdogUnregisterPacket);
    case WATCHDOG_ABORT_ALL_PACKET:
        return sizeof(WatchdogAbortAllPacket);
    default:
        return 0;
    }
}

// The acknowledgement type of an answered request; 0 for unanswered ones.
int16_t ackTypeOf(int type) {
    if (type == WATCHDOG_REGISTER_PACKET) return WATCHDOG_REGISTER_ACK_PACKET;
    if (type == WATCHDOG_UNREGISTER_PACKET) return WATCHDOG_UNREGISTER_ACK_PACKET;
    return 0;
}

size_t typeSlot(int type) {
    return (type > 0 && static_cast<size_t>(type) < kTypeSlots) ? static_cast<size_t>(type) : 0;
}

class Handler {
public:
    Handler(RequestContext &ctx, const Sender &sender) : ctx_(ctx), sender_(sender) {}

    Outcome handle(const unsigned char *data, size_t len) {
        ++ctx_.counters.datagrams;
        if (!sender_.hasCredentials) return drop(Reject::NoCredentials);
        if (sender_.truncated) return drop(Reject::Truncated);
        if (sender_.carriedDescriptors) return drop(Reject::Descriptors);
        if (len < kHeaderSize) return drop(Reject::TooShort);

        WatchdogPacketHeader header;
        std::memcpy(&header, data, sizeof header);
        type_ = header.WatchdogPacketType;
        ++ctx_.counters.received[typeSlot(type_)];
        if (header.WatchdogMagic != WATCHDOG_MAGIC)
            return refuse(Reject::BadMagic, WATCHDOG_BAD_MAGIC);
        const size_t payload = payloadSize(type_);
        if (payload == 0) return drop(Reject::UnknownType);
        if (header.WatchdogPacketLength != static_cast<int16_t>(payload) ||
            len != kHeaderSize + payload)
            return refuse(Reject::WrongSize, WATCHDOG_WRONG_SIZE);

        const unsigned char *body = data + kHeaderSize;
        switch (type_) {
        case WATCHDOG_REGISTER_PACKET: {
            WatchdogRegisterPacket p;
            std::memcpy(&p, body, sizeof p);
            return registerClient(p);
        }
        case WATCHDOG_PING_PACKET:
            return ping(optionOf(body));
        case WATCHDOG_UNREGISTER_PACKET:
            return unregisterClient(optionOf(body));
        default:
            return abortAll(optionOf(body));
        }
    }

private:
    static int32_t optionOf(const unsigned char *body) {
        int32_t option;
        std::memcpy(&option, body, sizeof option);
        return option;
    }

    Outcome drop(Reject reason) {
        ctx_.counters.reject(reason);
        ctx_.events.rejected(reason, sender_, type_);
        Outcome out;
        out.kind = Outcome::Kind::Dropped;
        out.reason = reason;
        return out;
    }

    // A refusal: answered requests get an acknowledgement with `status`,
    // the others are only dropped.
    Outcome refuse(Reject reason, int32_t status) {
        const int16_t ackType = ackTypeOf(type_);
        if (ackType == 0) return drop(reason);
        if (sender_.pathLen == 0) return drop(Reject::NoAddress);
        if (!mayAnswer()) return drop(Reject::ForeignSocket);
        ctx_.counters.reject(reason);
        ctx_.events.rejected(reason, sender_, type_);
        return answer(ackType, status, reason);
    }

    Outcome answer(int16_t ackType, int32_t status, Reject reason = Reject::TooShort) {
        Outcome out;
        out.kind = Outcome::Kind::Answer;
        out.ackType = ackType;
        out.status = status;
        out.reason = reason;
        return out;
    }

    Outcome accept() {
        ++ctx_.counters.accepted[typeSlot(type_)];
        Outcome out;
        out.kind = Outcome::Kind::Accepted;
        return out;
    }

    Outcome acceptWithAck(ClientKey client) {
        ++ctx_.counters.accepted[typeSlot(type_)];
        Outcome out = answer(ackTypeOf(type_), WATCHDOG_SUCCESS);
        out.client = client;
        return out;
    }

    // Whether an answer may go to the sender's address, and a register or
    // unregister from it be done: only when that address is the sender's
    // own socket as the daemon sees it, so that nobody can aim the daemon's
    // answers (or undone registrations) at another user's socket from a
    // mount namespace of its own. Root may address any socket anyway. The
    // file is looked at once per datagram, and never for a ping.
    bool mayAnswer() {
        if (sender_.uid == 0) return true;
        if (socketLook_ == Look::NotYet)
            socketLook_ = ctx_.probe.senderOwnsSocket(sender_) ? Look::Own : Look::Foreign;
        return socketLook_ == Look::Own;
    }

    // The registered client that sent this datagram, or kNone with the reason.
    uint32_t registeredSender(Reject *why) const {
        const uint32_t slot = sender_.namesClient ? ctx_.registry.find(sender_.client) : kNone;
        if (slot == kNone) {
            *why = Reject::UnknownClient;
            return kNone;
        }
        if (ctx_.registry.client(slot).uid != sender_.uid) {
            *why = Reject::NotOwner;
            return kNone;
        }
        return slot;
    }

    bool senderIsClientPath(const WatchdogRegisterPacket &p) const {
        char expected[kClientPathRoom];
        const size_t len = formatClientPath(p.processID, p.threadID, expected, sizeof expected);
        return sender_.pathLen == len && std::memcmp(sender_.path, expected, len) == 0;
    }

    // Whether the registration would give a user other than root one
    // client more than it may hold. Replacing a client of another uid
    // moves that client to the sender, so it counts as a new one.
    bool overUserLimit(uint32_t existing, uint32_t charged) const {
        if (charged == 0) return false;
        if (existing != kNone && ctx_.registry.client(existing).charged == charged) return false;
        return ctx_.registry.clientsOfUser(charged) >= ctx_.maxClientsPerUser;
    }

    bool ownsProcess(const ProcessInfo &info) const {
        return sender_.uid == 0 || sender_.uid == info.realUid || sender_.uid == info.effectiveUid;
    }

    Outcome registerClient(const WatchdogRegisterPacket &p) {
        if (sender_.pathLen == 0) return drop(Reject::NoAddress);
        if (rizIsBadMargin(p.margin)) return refuse(Reject::BadMargin, WATCHDOG_BAD_MARGIN);
        if (rizIsBadLevel(p.level)) return refuse(Reject::BadLevel, WATCHDOG_BAD_LEVEL);
        if (p.option != 0) return refuse(Reject::BadOption, WATCHDOG_BAD_OPTION);
        if (rizIsBadPID(p.processID)) return refuse(Reject::NoProcess, WATCHDOG_BAD_CLIENT);
        if (!senderIsClientPath(p)) return refuse(Reject::BadAddress, WATCHDOG_BAD_CLIENT);
        if (!mayAnswer()) return drop(Reject::ForeignSocket);

        Registry &reg = ctx_.registry;
        const ClientKey key = clientKey(p.processID, p.threadID);
        const uint32_t existing = reg.find(key);
        if (existing == kNone && reg.size() >= ctx_.maxClients)
            return refuse(Reject::TooManyClients, WATCHDOG_BAD_CLIENT);

        // The share is charged to the owner of the process's user
        // namespace, so that the subordinate ids of one user count as one.
        uint32_t process = reg.findProcess(p.processID);
        ProcessInfo info;
        if (process == kNone) {
            if (!ctx_.probe.open(p.processID, &info))
                return refuse(Reject::NoProcess, WATCHDOG_BAD_CLIENT);
        } else {
            info = reg.process(process).info;
        }
        const uint32_t charged = chargedUid(sender_.uid, info.namespaceOwner);
        const bool owns = ownsProcess(info);
        if (!owns || overUserLimit(existing, charged)) {
            if (process == kNone) ctx_.probe.release(info);
            return refuse(owns ? Reject::TooManyForUser : Reject::NotOwner, WATCHDOG_BAD_CLIENT);
        }
        if (process == kNone) process = reg.addProcess(info);

        ClientFields fields;
        fields.key = key;
        fields.uid = sender_.uid;
        fields.gid = sender_.gid;
        fields.charged = charged;
        fields.marginMs = p.margin;
        fields.level = static_cast<int8_t>(p.level);
        std::memcpy(fields.desc, p.description, sizeof fields.desc);
        fields.desc[sizeof fields.desc - 1] = '\0';

        if (existing != kNone) {
            reg.replace(existing, fields, ctx_.nowUs);
            ctx_.events.registered(existing, true);
        } else {
            const uint32_t slot = reg.add(fields, process, ctx_.nowUs);
            ctx_.events.registered(slot, false);
        }
        return acceptWithAck(key);
    }

    Outcome ping(int32_t option) {
        if (option != 0) return drop(Reject::BadOption);
        Reject why;
        const uint32_t slot = registeredSender(&why);
        if (slot == kNone) return drop(why);
        const int64_t lastUs = ctx_.registry.client(slot).lastPingUs;
        // Never before the client's clock was last set (its registration,
        // or its timing afresh after a stall).
        const int64_t atUs = std::max(ctx_.arrivedUs != 0 ? ctx_.arrivedUs : ctx_.nowUs, lastUs);
        const int64_t fromUs = ctx_.arrivedFromUs != 0 ? std::min(ctx_.arrivedFromUs, atUs) : atUs;
        const int64_t silentUs = atUs - lastUs;
        if (ctx_.registry.ping(slot, atUs, fromUs)) {
            ++ctx_.counters.recoveries;
            ctx_.events.recovered(slot, silentUs);
        }
        return accept();
    }

    Outcome unregisterClient(int32_t option) {
        if (option != 0) return refuse(Reject::BadOption, WATCHDOG_BAD_OPTION);
        if (sender_.pathLen == 0) return drop(Reject::NoAddress);
        Reject why;
        const uint32_t slot = registeredSender(&why);
        if (slot == kNone) return refuse(why, WATCHDOG_BAD_CLIENT);
        if (!mayAnswer()) return drop(Reject::ForeignSocket);
        const ClientKey key = ctx_.registry.client(slot).key;
        ctx_.events.unregistered(slot);
        dropClient(ctx_.registry, ctx_.probe, slot);
        return acceptWithAck(key);
    }

    // The requester's own registration ends with the request: the library
    // releases its client socket right after sending it, so no ping can
    // ever come from that address again.
    Outcome abortAll(int32_t option) {
        if (option != 0) return drop(Reject::BadOption);
        Reject why;
        const uint32_t slot = registeredSender(&why);
        if (slot == kNone) return drop(why);
        ctx_.events.abortAll(slot);
        ctx_.events.unregistered(slot);
        dropClient(ctx_.registry, ctx_.probe, slot);
        return accept();
    }

    enum class Look : uint8_t { NotYet, Own, Foreign };

    RequestContext &ctx_;
    const Sender &sender_;
    int type_ = 0;
    Look socketLook_ = Look::NotYet;
};

}  // namespace

void nameClient(Sender &sender) noexcept {
    int32_t pid;
    uint32_t tid;
    sender.namesClient =
        sender.pathLen > 0 && parseClientPath(sender.path, sender.pathLen, &pid, &tid);
    sender.client = sender.namesClient ? clientKey(pid, tid) : 0;
}

int datagramType(const void *data, size_t len) noexcept {
    if (len < kHeaderSize) return 0;
    WatchdogPacketHeader header;
    std::memcpy(&header, data, sizeof header);
    return header.WatchdogPacketType;
}

Outcome handleRequest(RequestContext &ctx, const void *data, size_t len, const Sender &sender) {
    return Handler(ctx, sender).handle(static_cast<const unsigned char *>(data), len);
}

void encodeAck(const Outcome &answer, unsigned char (&bytes)[kAckSize]) noexcept {
    riz::Datagram<WatchdogRegisterAckPacket> ack;
    static_assert(sizeof ack == kAckSize, "an acknowledgement is one header and a status");
    riz::startDatagram(ack, static_cast<WatchdogPacketTypes>(answer.ackType));
    ack.payload.status = answer.status;
    std::memcpy(bytes, &ack, sizeof ack);
}

void dropClient(Registry &registry, ProcessProbe &probe, uint32_t slot) {
    const uint32_t process = registry.client(slot).process;
    if (registry.remove(slot)) {
        probe.release(registry.process(process).info);
        registry.removeProcess(process);
    }
}

}  // namespace riz::wdd
