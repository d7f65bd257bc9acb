// The state file: what a start pays to read a full file record by record
// (each checked alone, in bounded pieces), and what a registration pays to
// append and sync its record, each against the raw calls in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/figures.h"
#include "riz/wdd/persist/state_file.h"

namespace {

using riz::wdd::StateFile;
using riz::wdd::StoredClient;

constexpr char kDir[] = "/tmp/state-bench";

StoredClient client(uint32_t tid) {
    StoredClient c;
    c.pid = 4242;
    c.tid = tid;
    c.uid = 1000;
    c.startTime = 987654321;
    c.marginMs = 1000;
    std::strcpy(c.desc, "bench");
    return c;
}

// A state file of `count` live registrations; returns the directory.
int stateDirWith(uint32_t count) {
    mkdir(kDir, 0700);
    const int dir = open(kDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unlinkat(dir, "registrations", 0);
    StateFile file;
    std::vector<StoredClient> live;
    riz::wdd::LoadReport report;
    std::string error;
    file.open(dir, "registrations", StateFile::maxBytesFor(count), &live, &report, &error);
    for (uint32_t t = 0; t < count; ++t)
        file.recordAdd(client(t));
    file.flush(&error);
    return dir;
}

// Baseline: the whole file read in one pread, as a start did before the
// records were checked one by one.
void OpenOfAFullStateFile(benchmark::State &state) {
    const uint32_t count = riz::bench::shortRun() ? 4096 : 65536;
    const int dir = stateDirWith(count);
    const uint64_t bound = StateFile::maxBytesFor(count);
    const size_t bytes = StateFile::kHeaderSize + count * StateFile::kRecordSize;
    std::vector<unsigned char> whole(bytes);
    const auto c = riz::bench::compareInterleaved(
        state, 1,
        [&] {
            const int fd = openat(dir, "registrations", O_RDONLY | O_CLOEXEC);
            const bool ok = pread(fd, whole.data(), bytes, 0) == static_cast<ssize_t>(bytes);
            close(fd);
            return ok;
        },
        [&] {
            StateFile file;
            std::vector<StoredClient> live;
            riz::wdd::LoadReport report;
            std::string error;
            return file.open(dir, "registrations", bound, &live, &report, &error) &&
                   live.size() == count && !report.damaged();
        });
    close(dir);
    if (c.failures != 0) {
        state.SkipWithError("an open or a read failed");
        return;
    }
    state.counters["ns_per_record"] = c.valueNs / count;
    // Reported only: a start happens once, and the figure says what it
    // costs per registration restored.
    riz::bench::reportFigure(state, c.valueNs, c.baselineNs, "ns/open", "pread of the whole file",
                             {}, c.ratios);
}
BENCHMARK(OpenOfAFullStateFile)->Unit(benchmark::kMillisecond);

// Baseline: a raw pwrite of 64 bytes and an fdatasync, at the end of a
// file of its own.
void AppendAndSyncOneRecord(benchmark::State &state) {
    const int dir = stateDirWith(0);
    StateFile file;
    std::vector<StoredClient> live;
    riz::wdd::LoadReport report;
    std::string error;
    file.open(dir, "registrations", StateFile::maxBytesFor(1u << 20), &live, &report, &error);
    const int raw = openat(dir, "raw", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unsigned char record[StateFile::kRecordSize] = {};
    off_t rawSize = 0;
    uint32_t tid = 0;
    const auto c = riz::bench::compareInterleaved(
        state, 256,
        [&] {
            const bool ok =
                pwrite(raw, record, sizeof record, rawSize) == sizeof record && fdatasync(raw) == 0;
            rawSize += sizeof record;
            return ok;
        },
        [&] {
            file.recordAdd(client(tid++));
            return file.flush(&error);
        });
    close(raw);
    close(dir);
    if (c.failures != 0) {
        state.SkipWithError("a write failed");
        return;
    }
    // The record's CRC and the seam cost next to nothing beside the calls.
    riz::bench::reportFigure(state, c.valueNs, c.baselineNs, "ns/record",
                             "pwrite and fdatasync of 64 bytes", {riz::bench::atMost("ratio", 1.5)},
                             c.ratios);
}
BENCHMARK(AppendAndSyncOneRecord);

}  // namespace
