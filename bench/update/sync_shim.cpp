// Preloaded into the update driver (LD_PRELOAD) to measure what the crash-safety syncs cost
// without touching the updater: it wraps fsync, fdatasync, syncfs, sync and sync_file_range, adds
// up the wall time spent in them (a sync_file_range that only starts write-back apart), and tells the download file's fsync apart by the name behind
// the descriptor. With QUARRYDON_BENCH_SYNC=skip the calls return success at once and do nothing,
// which shows what the update costs without them (the data is then written back by the kernel
// later, outside the measured time).
#include "bench/update/sync_shim.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_nanoseconds{0};
std::atomic<std::uint64_t> g_download_nanoseconds{0};
std::atomic<std::uint64_t> g_syncfs_calls{0};
std::atomic<std::uint64_t> g_last_syncfs_nanoseconds{0};
std::atomic<std::uint64_t> g_write_back_calls{0};
std::atomic<std::uint64_t> g_write_back_nanoseconds{0};

bool skipping() {
    static const bool skip = [] {
        const char* mode = std::getenv("QUARRYDON_BENCH_SYNC");
        return mode != nullptr && std::strcmp(mode, "skip") == 0;
    }();
    return skip;
}

std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

bool is_download_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* base = std::strrchr(target, '/');
    return base != nullptr && std::strcmp(base + 1, "download.zip") == 0;
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Runs call() unless skipping, and books the time; fd < 0 when the call has no descriptor.
// Returns the time spent through *spent when given.
template <class Call>
int timed(int fd, Call call, std::uint64_t* spent_out = nullptr) {
    g_calls.fetch_add(1);
    if (skipping()) return 0;
    const std::uint64_t start = now_ns();
    const int result = call();
    const std::uint64_t spent = now_ns() - start;
    g_nanoseconds.fetch_add(spent);
    if (fd >= 0 && is_download_file(fd)) g_download_nanoseconds.fetch_add(spent);
    if (spent_out != nullptr) *spent_out = spent;
    return result;
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return timed(fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return timed(fd, [&] { return real(fd); });
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    // The passes during the extraction run beside it; the last syncfs to end is the one the
    // rename waits for.
    g_syncfs_calls.fetch_add(1);
    std::uint64_t spent = 0;
    const int result = timed(fd, [&] { return real(fd); }, &spent);
    g_last_syncfs_nanoseconds.store(spent);
    return result;
}

void sync() {
    static const auto real = next<void (*)()>("sync");
    (void)timed(-1, [&] {
        real();
        return 0;
    });
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (flags != SYNC_FILE_RANGE_WRITE) return timed(fd, [&] { return real(fd, offset, count, flags); });
    g_write_back_calls.fetch_add(1);
    if (skipping()) return 0;
    const std::uint64_t start = now_ns();
    const int result = real(fd, offset, count, flags);
    g_write_back_nanoseconds.fetch_add(now_ns() - start);
    return result;
}

const quarrydon_bench::SyncReport* quarrydon_bench_sync_report() {
    static quarrydon_bench::SyncReport report;
    report.calls = g_calls.load();
    report.nanoseconds = g_nanoseconds.load();
    report.download_nanoseconds = g_download_nanoseconds.load();
    report.syncfs_calls = g_syncfs_calls.load();
    report.last_syncfs_nanoseconds = g_last_syncfs_nanoseconds.load();
    report.write_back_calls = g_write_back_calls.load();
    report.write_back_nanoseconds = g_write_back_nanoseconds.load();
    report.skipped = skipping();
    return &report;
}

}  // extern "C"
