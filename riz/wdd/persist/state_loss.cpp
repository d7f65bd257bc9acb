/*
 * Keeps the list of losses in memory and the marker file on disk in step. load() comes first: it
 * sets the directory and name that the other calls use, and refills the list from the marker.
 * Whatever it cannot read or parse becomes a loss itself, so only an absent marker leaves the list
 * empty. add() writes the whole marker anew from the list, while acknowledge() removes the marker
 * before it clears the list. The module's answer to its command goes through acknowledge() and
 * then zeroes the shared gauge.
 */
#include "riz/wdd/persist/state_loss.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "riz/common/sys.h"
#include "riz/common/unique_fd.h"
#include "riz/wdd/core/durable_file.h"
#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

// Far more than kMaxKept lines need; a bigger marker is read this far.
constexpr size_t kMaxMarkerBytes = 64 * 1024;

// A field never holds the separators of the line.
std::string field(const std::string &text) {
    std::string out = text;
    // A tab left in `what` would give the line a sixth part, and parseLine() takes exactly five.
    for (char &c : out)
        if (c == '\t' || c == '\n') c = ' ';
    return out;
}

std::vector<std::string> splitTabs(const std::string &line) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        parts.push_back(line.substr(start, tab - start));
    // The rest after the last tab is a part too, even when empty: "5\t\t0" gives "5", "" and "0".
    parts.push_back(line.substr(start));
    return parts;
}

bool parseLine(const std::string &line, StateLoss *loss) {
    const std::vector<std::string> parts = splitTabs(line);
    // The numbers may not be empty, as strtoll would read "" as 0 and pass the end check. The
    // texts may: unreadable() leaves keptAs empty.
    if (parts.size() != 5 || parts[0].empty() || parts[2].empty()) return false;
    char *end = nullptr;
    loss->when = static_cast<time_t>(std::strtoll(parts[0].c_str(), &end, 10));
    // "12x" stops at the x and is refused. *loss may be half filled by then, so the caller
    // replaces it whole.
    if (*end != '\0') return false;
    loss->keptAs = parts[1];
    loss->recordsFailed = std::strtoull(parts[2].c_str(), &end, 10);
    if (*end != '\0' || (parts[3] != "0" && parts[3] != "1")) return false;
    loss->wholeFile = parts[3] == "1";
    loss->what = parts[4];
    return true;
}

StateLoss unreadable(const std::string &what) {
    StateLoss loss;
    loss.when = time(nullptr);
    loss.what = what;
    return loss;
}

}  // namespace

void StateLossNotice::load(int dirFd, const std::string &name) {
    dirFd_ = dirFd;
    name_ = name;
    losses_.clear();
    // O_NONBLOCK keeps a FIFO of that name from blocking the start; a symbolic link fails to open
    // and so counts as a loss.
    UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT)
            losses_.push_back(unreadable(withErrno("the marker " + name + " cannot be read")));
        return;
    }
    std::string text(kMaxMarkerBytes, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = sys::retryOnEintr(
            [&] { return sys::ops().pread(fd.get(), &text[got], text.size() - got, got); });
        if (n < 0) {
            losses_.push_back(unreadable(withErrno("the marker " + name + " cannot be read")));
            return;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Without the cut, the unread zero bytes would be parsed as one more line.
    text.resize(got);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without its newline still counts; start then passes the end and the loop
        // stops.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        if (line.empty()) continue;
        StateLoss loss;
        if (!parseLine(line, &loss))
            loss = unreadable("a line of the marker " + name + " does not parse");
        losses_.push_back(loss);
    }
    if (losses_.empty())
        losses_.push_back(unreadable("the marker " + name + " is there but says nothing"));
    // The newest are last, so the front goes: of 20 lines the first 4 are dropped.
    if (losses_.size() > kMaxKept) losses_.erase(losses_.begin(), losses_.end() - kMaxKept);
}

bool StateLossNotice::add(const StateLoss &loss, std::string *error) {
    losses_.push_back(loss);
    if (losses_.size() > kMaxKept) losses_.erase(losses_.begin());
    return save(error);
}

bool StateLossNotice::acknowledge(std::string *error) {
    // A marker already gone counts as removed: a loss whose save failed may be in memory only.
    if (unlinkat(dirFd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
        *error = withErrno("cannot remove " + name_);
        return false;
    }
    sys::ops().fsync(dirFd_);
    losses_.clear();
    return true;
}

bool StateLossNotice::save(std::string *error) {
    std::string text;
    for (const StateLoss &l : losses_)
        text += std::to_string(static_cast<long long>(l.when)) + "\t" + field(l.keptAs) + "\t" +
                std::to_string(l.recordsFailed) + "\t" + (l.wholeFile ? "1" : "0") + "\t" +
                field(l.what) + "\n";
    return static_cast<bool>(replaceFile(dirFd_, name_, text.data(), text.size(), error));
}

namespace {
constexpr Command kStateLossCommands[] = {Command::StateLoss};
}  // namespace

std::span<const Command> StateLossModule::commands() const noexcept {
    return kStateLossCommands;
}

Answer StateLossModule::answer(const CommandCall &) {
    return acknowledge();
}

std::string StateLossModule::acknowledge() {
    // Counted first, since acknowledging empties the list.
    const size_t count = notice_.losses().size();
    if (count == 0) return "OK\nno lost registrations to acknowledge\n";
    std::string error;
    if (!notice_.acknowledge(&error)) return "ERR " + error + "\n";
    unacknowledged_ = 0;
    logLine("registrations lost at start acknowledged through wddctl (%zu time%s)", count,
            count == 1 ? "" : "s");
    return "OK\nacknowledged: registrations lost at start (" + std::to_string(count) + " time" +
           (count == 1 ? "" : "s") + ")\n";
}

}  // namespace riz::wdd
