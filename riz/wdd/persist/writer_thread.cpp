/*
 * The parts of WriterThread that do not depend on its job and result types: making, signalling and
 * draining the eventfd, and starting the thread.
 */
#include "riz/wdd/persist/writer_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "riz/wdd/core/log.h"

namespace riz::wdd::writer_thread {

UniqueFd makeDoneFd(const char *what, std::string *error) {
    UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) *error = withErrno(std::string("cannot make the eventfd of ") + what);
    return fd;
}

bool startQuiet(std::thread *thread, std::function<void()> body, const char *what,
                std::string *error) {
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before it exists and the
    // old mask is put back after, also when the start fails.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        *thread = std::thread(std::move(body));
    } catch (const std::system_error &e) {
        *error = std::string("cannot start the thread of ") + what + ": " + e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread->joinable();
}

void signalDone(int fd) {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drainDone(int fd) {
    uint64_t count = 0;
    // The read resets the count to zero; with nothing signalled it fails at once, as the eventfd
    // is nonblocking.
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace riz::wdd::writer_thread
