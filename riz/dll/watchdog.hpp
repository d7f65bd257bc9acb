// watchdog.hpp - the C++ face of the watchdog client library (zuduzudov.so).
//
// Header-only, C++17, built on the C calls of riz/dll/vorude.h and the
// clock of riz/common/clock.h (installed with it) and nothing else: linking
// against zuduzudov.so is all it needs, and it adds nothing to the
// library's exports.
//
//   std::error_code ec;
//   riz::Watchdog wd("worker", std::chrono::milliseconds(2000), ec);
//   if (ec) { report(ec.message()); return; }
//   while (working) {
//       step();
//       if (auto e = wd.kick()) report(e.message());  // pings every 500 ms at most
//   }
//   // ~Watchdog unregisters
//
// Conventions
//   - Failures are std::error_code values in watchdogCategory(), whose
//     values are the library's WatchdogAPIStatus (and any other status the
//     daemon sends back, which passes through unchanged). A status compares
//     directly: `ec == WATCHDOG_NODE_DOWN`. Nothing throws, except the one
//     constructor documented as throwing (present when exceptions are on).
//   - One Watchdog watches the thread that made it (getpid(), pthread_self()
//     at construction). Its client socket is named after process and
//     thread, so a thread has at most one live Watchdog at a time: a second
//     registration of the same thread takes the socket's path over from
//     the first.
//   - Thread rules, as for a handle: one Watchdog is used by one thread at
//     a time; different Watchdogs may be used from different threads at
//     once. Moving one to another thread is allowed, but it still speaks
//     for the thread that made it.
//   - Blocking: construction, unregister() and the destructor wait up to
//     15 s for the daemon's acknowledgement; ping(), abortAll() and a
//     kick() that pings wait at most 5 s for room in the daemon's queue; a
//     kick() that does not ping never enters the kernel.
//   - Move-only. A default-constructed or moved-from Watchdog holds no
//     registration: registered() is false, ping() and kick() return
//     WATCHDOG_INVALID, the destructor does nothing.
#ifndef RIZ_DLL_WATCHDOG_HPP
#define RIZ_DLL_WATCHDOG_HPP

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

#include "riz/common/clock.h"
#include "riz/dll/vorude.h"

namespace riz {

// The error category of the library's statuses: name "zuduzudov", one
// message per WatchdogAPIStatus, and "status N from the daemon" for any
// other value.
const std::error_category &watchdogCategory() noexcept;

namespace detail {

class WatchdogCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "zuduzudov"; }

    std::string message(int status) const override {
        switch (status) {
        case WATCHDOG_SUCCESS:
            return "success";
        case WATCHDOG_INVALID:
            return "invalid argument, or the watchdog holds no registration";
        case WATCHDOG_BAD_MAGIC:
            return "the daemon refused the request: bad magic number";
        case WATCHDOG_WRONG_SIZE:
            return "the daemon refused the request: wrong size";
        case WATCHDOG_BAD_MARGIN:
            return "the daemon refused the margin";
        case WATCHDOG_BAD_LEVEL:
            return "the daemon refused the level";
        case WATCHDOG_BAD_CLIENT:
            return "the daemon refused the client (process, thread or socket do not match)";
        case WATCHDOG_BAD_OPTION:
            return "the daemon refused the option";
        case WATCHDOG_BAD_ACK:
            return "the daemon's reply is not the expected acknowledgement";
        case WATCHDOG_SOCK_ERROR:
            return "socket error: the client socket could not be set up or the daemon could "
                   "not be reached (is wdd running?)";
        case WATCHDOG_DAEMON_DOWN:
            return "the daemon did not reply within 15 s";
        case WATCHDOG_INTERNAL_ERROR:
            return "the wait for the daemon's reply failed (a signal included)";
        case WATCHDOG_NODE_DOWN:
            return "the node is down (the node-down marker exists)";
        default:
            return "status " + std::to_string(status) + " from the daemon";
        }
    }
};

}  // namespace detail

inline const std::error_category &watchdogCategory() noexcept {
    static const detail::WatchdogCategory category;
    return category;
}

// Any status a call returned, as an error code; 0 is no error.
inline std::error_code watchdogError(int status) noexcept {
    return {status, watchdogCategory()};
}

}  // namespace riz

// WatchdogAPIStatus values convert to std::error_code and compare with one.
// (For a C enumeration of the global namespace, the function that the
// conversion looks for must live there too.)
inline std::error_code make_error_code(WatchdogAPIStatus status) noexcept {
    return riz::watchdogError(status);
}

namespace std {
template <>
struct is_error_code_enum<WatchdogAPIStatus> : true_type {};
}  // namespace std

namespace riz {

class Watchdog {
public:
    using Margin = std::chrono::milliseconds;

    // Holds no registration.
    Watchdog() noexcept { std::memset(&handle_, 0, sizeof handle_); }

    // Registers the calling thread: `desc` (NULL is sent as "", at most 16
    // characters travel), `margin` 0 (registered, never timed) or 100 ms to
    // 180 s, `level` 0..2. `ec` is cleared on success and set to the
    // status otherwise, exactly as WatchdogRegister returns it; a margin
    // beyond the range of int is WATCHDOG_INVALID without a call. A failed
    // registration releases its client socket at once, so a Watchdog that
    // failed holds nothing. Blocks up to 15 s for the acknowledgement.
    Watchdog(const char *desc, Margin margin, WatchdogLevel level, std::error_code &ec) noexcept
        : Watchdog() {
        ec = start(desc, margin, level);
    }
    Watchdog(const char *desc, Margin margin, std::error_code &ec) noexcept
        : Watchdog(desc, margin, WATCHDOG_LEVEL0, ec) {}

#if defined(__cpp_exceptions)
    // The same, throwing std::system_error (code in watchdogCategory())
    // when the registration fails.
    Watchdog(const char *desc, Margin margin, WatchdogLevel level = WATCHDOG_LEVEL0) : Watchdog() {
        if (const std::error_code ec = start(desc, margin, level))
            throw std::system_error(ec, "watchdog registration");
    }
#endif

    // Unregisters, as unregister() does (up to 15 s); the status is lost:
    // call unregister() first to see it.
    ~Watchdog() {
        (void)unregister();
    }

    Watchdog(Watchdog &&other) noexcept {
        take(other);
    }
    Watchdog &operator=(Watchdog &&other) noexcept {
        if (this != &other) {
            (void)unregister();
            take(other);
        }
        return *this;
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // True from a successful registration until unregister(), abortAll(),
    // a move away or the destructor.
    bool registered() const noexcept {
        return handle_.isAttached == 1;
    }
    explicit operator bool() const noexcept {
        return registered();
    }

    // The margin given at registration (0 for no registration).
    Margin margin() const noexcept {
        return margin_;
    }

    // Sends one ping (WatchdogPing): success once it is handed to the
    // system; WATCHDOG_INVALID without a registration; WATCHDOG_NODE_DOWN
    // or WATCHDOG_SOCK_ERROR when it could not be sent. Waits for no
    // reply, at most 5 s for room in the daemon's queue. Starts a new
    // quarter margin for kick() whatever the outcome.
    [[nodiscard]] std::error_code ping() noexcept {
        return pingAt(monotonicNs());
    }

    // Pings when a quarter of the margin has passed since the last ping
    // (or the registration), else returns success at the cost of one
    // monotonic clock read and a compare: made to sit in a hot loop that
    // comes round at least every three quarters of the margin. A failed
    // ping is retried at the next quarter, not at the next kick(), so a
    // missing daemon does not turn the loop into a system call loop.
    // With margin 0 (never timed) kick() never pings. Without a
    // registration, WATCHDOG_INVALID.
    [[nodiscard]] std::error_code kick() noexcept {
        const int64_t now = monotonicNs();
        if (now - lastPingNs_ < kickEveryNs_) return {};
        return pingAt(now);
    }

    // Ends the registration (WatchdogUnregister): sends the request, waits
    // up to 15 s for the acknowledgement, then releases the client socket
    // whatever the reply. Returns the status as the C call does;
    // WATCHDOG_INVALID, touching nothing, without a registration.
    std::error_code unregister() noexcept {
        if (!registered()) return WATCHDOG_INVALID;
        const int status = WatchdogUnregister(&handle_, 0);
        forget();
        return watchdogError(status);
    }

    // Asks the daemon to abort all (WatchdogAbortAll), then releases the
    // client socket: afterwards the Watchdog holds no registration.
    // Success once the request is handed to the system; waits for no
    // reply. WATCHDOG_INVALID without a registration.
    std::error_code abortAll() noexcept {
        if (!registered()) return WATCHDOG_INVALID;
        const int status = WatchdogAbortAll(&handle_, 0);
        forget();
        return watchdogError(status);
    }

    // The C handle, for the inner calls of vorude.h; still owned by this
    // object.
    const WatchdogHandle &nativeHandle() const noexcept {
        return handle_;
    }

private:
    std::error_code start(const char *desc, Margin margin, WatchdogLevel level) noexcept {
        if (margin.count() < 0 || margin.count() > INT_MAX) return WATCHDOG_INVALID;
        const int marginMs = static_cast<int>(margin.count());
        // The daemon times the margin from the registration on; reading
        // the clock before the request leaves kick() on the early side.
        lastPingNs_ = monotonicNs();
        const int status =
            WatchdogRegister(&handle_, getpid(), pthread_self(), desc, marginMs, level, 0);
        if (status != WATCHDOG_SUCCESS) {
            // The handle may hold its bound socket; a failed Watchdog
            // holds nothing.
            cleanupClient(&handle_);
            forget();
            return watchdogError(status);
        }
        margin_ = margin;
        kickEveryNs_ = marginMs == 0 ? INT64_MAX : int64_t{marginMs} * 1000000 / 4;
        return {};
    }

    std::error_code pingAt(int64_t now) noexcept {
        lastPingNs_ = now;
        return watchdogError(WatchdogPing(&handle_, 0));
    }

    // Back to holding nothing. The handle's bytes are cleared, so that no
    // C call on it can reach the released socket's number again.
    void forget() noexcept {
        std::memset(&handle_, 0, sizeof handle_);
        margin_ = Margin(0);
        kickEveryNs_ = 0;
        lastPingNs_ = 0;
    }

    // The library keeps no pointer to a handle, so its bytes may move.
    void take(Watchdog &other) noexcept {
        std::memcpy(&handle_, &other.handle_, sizeof handle_);
        margin_ = other.margin_;
        kickEveryNs_ = other.kickEveryNs_;
        lastPingNs_ = other.lastPingNs_;
        other.forget();
    }

    WatchdogHandle handle_;
    Margin margin_{0};
    // kick() pings once this long has passed since lastPingNs_; 0 without
    // a registration, so that kick() reaches WatchdogPing and its
    // WATCHDOG_INVALID.
    int64_t kickEveryNs_ = 0;
    int64_t lastPingNs_ = 0;
};

// "This block must finish within the margin": pings when made, so the
// daemon's deadline is now + margin, and pings again when the block ends,
// so what follows starts a fresh margin. If the block overruns, the daemon
// reports the miss as for any thread that stopped pinging.
//
//   {
//       riz::WatchdogScope within(wd);
//       parse(input);
//   }
//
// The Watchdog must outlive the scope. The pings' failures are kept: the
// first one is error(); end() finishes early and returns it. Blocking as
// for Watchdog::ping().
class WatchdogScope {
public:
    explicit WatchdogScope(Watchdog &watchdog) noexcept
        : watchdog_(&watchdog), error_(watchdog.ping()) {}
    ~WatchdogScope() { (void)end(); }
    WatchdogScope(const WatchdogScope &) = delete;
    WatchdogScope &operator=(const WatchdogScope &) = delete;

    // The first failure of either ping; none while the scope is open and
    // its first ping went out.
    std::error_code error() const noexcept { return error_; }

    // Sends the closing ping now (once; later calls only return) and
    // returns error().
    std::error_code end() noexcept {
        if (watchdog_ != nullptr) {
            const std::error_code closing = watchdog_->ping();
            if (!error_) error_ = closing;
            watchdog_ = nullptr;
        }
        return error_;
    }

private:
    Watchdog *watchdog_;
    std::error_code error_;
};

}  // namespace riz

#endif  // RIZ_DLL_WATCHDOG_HPP
