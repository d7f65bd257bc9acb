#include "riz/wdd/core/counters.h"

namespace riz::wdd {

const char *typeSlotName(size_t slot) noexcept {
    static constexpr const char *kNames[kTypeSlots] = {
        "other", "register", "register-ack", "ping", "unregister", "unregister-ack", "abort-all"};
    return slot < kTypeSlots ? kNames[slot] : kNames[0];
}

const char *rejectName(Reject reason) noexcept {
    switch (reason) {
    case Reject::NoCredentials:
        return "no-credentials";
    case Reject::Truncated:
        return "truncated";
    case Reject::Descriptors:
        return "descriptors";
    case Reject::TooShort:
        return "too-short";
    case Reject::BadMagic:
        return "bad-magic";
    case Reject::UnknownType:
        return "unknown-type";
    case Reject::WrongSize:
        return "wrong-size";
    case Reject::BadOption:
        return "bad-option";
    case Reject::BadMargin:
        return "bad-margin";
    case Reject::BadLevel:
        return "bad-level";
    case Reject::NoAddress:
        return "no-address";
    case Reject::BadAddress:
        return "bad-address";
    case Reject::NoProcess:
        return "no-process";
    case Reject::NotOwner:
        return "not-owner";
    case Reject::UnknownClient:
        return "unknown-client";
    case Reject::TooManyClients:
        return "too-many-clients";
    case Reject::TooManyForUser:
        return "too-many-for-user";
    case Reject::ForeignSocket:
        return "foreign-socket";
    }
    return "other";
}

}  // namespace riz::wdd
