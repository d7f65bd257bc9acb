/*
 * Helpers with which tests prepare and inspect process-wide state: the rendezvous directory,
 * files, descriptors, stdout and SIGALRM. The classes change such state in their constructors and
 * undo it in their destructors, so an object's scope bounds its effect.
 */
#include "tests/support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace riz::test {

void resetRendezvous(bool recreate) {
    // Mounts can be stacked on the directory, so they are detached one by one until umount2()
    // fails because none is left.
    while (umount2(kDir, MNT_DETACH) == 0) {
    }
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links. Returning 0 continues past entries that could not be
    // removed.
    nftw(
        kDir,
        [](const char *path, const struct stat *, int, FTW *) {
            chmod(path, 0700);  // a directory left without rights must still go
            remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    if (recreate) {
        mkdir(kDir, 01777);
        // mkdir() is subject to the umask; chmod() is not.
        chmod(kDir, 01777);
    }
}

std::string expectedClientPath(pid_t pid, uint64_t tid) {
    // The thread id is cut to 32 bits and printed as signed: 4294967295 becomes -1.
    return std::string(kDir) + "/cl_sock_" + std::to_string(static_cast<int32_t>(pid)) + "_" +
           std::to_string(static_cast<int32_t>(static_cast<uint32_t>(tid)));
}

bool pathExists(const std::string &path) {
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool isSocketFile(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool writeFile(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // open() applies the umask and ignores `mode` for a file that already exists.
    fchmod(fd, mode);
    close(fd);
    return ok;
}

bool allowDescriptors(long needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = static_cast<rlim_t>(needed);
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    // Raises the soft limit all the way to the hard one: with 1024 and 4096, a need of 2000 sets
    // 4096, while 5000 returns false above.
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int openDescriptorCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    // Leaves out the descriptor that opendir() itself holds.
    return count - 1;
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

LowDescriptorFiller::LowDescriptorFiller(int limit) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return;
    fds_.push_back(devnull);
    for (;;) {
        // Returns the lowest free descriptor, so reaching limit - 1 or beyond means that
        // everything below the limit is taken. With 0 to 2 open and a limit of 10, the copies end
        // at 9.
        int fd = fcntl(devnull, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return;
        fds_.push_back(fd);
        if (fd >= limit - 1) break;
    }
    // The last copy may already be at or past the limit: give it back.
    if (fds_.back() >= limit) {
        close(fds_.back());
        fds_.pop_back();
    }
    ok_ = true;
}

LowDescriptorFiller::~LowDescriptorFiller() {
    for (int fd : fds_)
        close(fd);
}

StdoutCapture::StdoutCapture() {
    // Text buffered earlier belongs to the real stdout and would otherwise land in the capture.
    std::fflush(stdout);
    file_ = memfd_create("captured-stdout", MFD_CLOEXEC);
    saved_ = fcntl(1, F_DUPFD_CLOEXEC, 0);
    if (file_ < 0 || saved_ < 0 || dup2(file_, 1) < 0) {
        std::perror("capturing stdout");
        std::abort();
    }
}

StdoutCapture::~StdoutCapture() {
    finish();
}

void StdoutCapture::finish() {
    // saved_ doubles as the "still capturing" mark, so text() and the destructor can both call
    // this.
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    char buf[4096];
    ssize_t got;
    off_t at = 0;
    // Reads at its own offset, because the one shared with descriptor 1 stands where the last
    // write ended.
    while ((got = pread(file_, buf, sizeof buf, at)) > 0) {
        text_.append(buf, static_cast<size_t>(got));
        at += got;
    }
    close(file_);
    file_ = -1;
}

std::string StdoutCapture::text() {
    finish();
    return text_;
}

namespace {
std::atomic<long> alarmsHandled{0};

void ignoreAlarm(int) {
    alarmsHandled.fetch_add(1, std::memory_order_relaxed);
}

timeval microseconds(long us) {
    return timeval{us / 1000000, us % 1000000};
}
}  // namespace

// The handler goes in before the timer starts, since an unhandled SIGALRM ends the process.
// Without SA_RESTART, blocking calls can fail with EINTR. The counter is never reset, hence the
// starting value in before_.
AlarmSignals::AlarmSignals(long firstUs, long intervalUs) : before_(alarmsHandled.load()) {
    struct sigaction sa {};
    sa.sa_handler = ignoreAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_);
    itimerval timer{};
    timer.it_value = microseconds(firstUs);
    timer.it_interval = microseconds(intervalUs);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

long AlarmSignals::delivered() const {
    return alarmsHandled.load() - before_;
}

AlarmSignals::~AlarmSignals() {
    itimerval off{};
    // Timer first, for the same reason: the old handler may be the default one.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline still counts, and a final newline adds no empty line:
        // "a\n\nb\n" gives "a", "" and "b".
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace riz::test
