// One update, as "/play" runs it, for the update benchmark: Updater::run against the manifest URL
// and into the user data folder given on the command line (the benchmark script makes a fresh
// one for each round). Prints one line that the script reads, e.g.
//
//   UPDATE ok=1 seconds=2.913 manifest_s=0.004 download_s=0.801 install_s=2.050 cleanup_s=0.058
//          user_s=2.104 sys_s=1.320 download_cpu_s=0.912 install_cpu_s=2.301 maxrss_kb=9816
//          vmhwm_kb=9816 sync_calls=3 sync_s=0.410 download_sync_s=0.120 install_sync_s=0.290
//          syncfs_calls=4 last_syncfs_s=0.120 write_back_calls=640 write_back_s=0.050
//          sync_mode=timed
//
// (on one line). The phases are read off the progress, which a watcher thread samples every 5 ms:
// manifest until the download begins ("Downloading update… 0%"), download (with its fsync and the
// digest check) until installing begins ("Installing update…"), install (extraction, the syncs
// that make the release crash-safe, the rename) until the release is ready ("Update ready.
// Starting game…"), cleanup (removing the staging folder) until Updater::run returns. user_s and
// sys_s are the process's CPU time; the *_cpu_s figures are its CPU time (user and system, all
// threads) within a phase. The sync figures come from sync_shim.so when it is preloaded
// (LD_PRELOAD); without it the line ends in "sync_mode=none".
//
// With --floor ARCHIVE it updates nothing: it hashes the archive with SHA-256 and then inflates
// every entry (through the launcher's own reader, into memory), on one thread, and prints the CPU
// time of each, e.g. "FLOOR hash_cpu_s=0.280 inflate_cpu_s=0.810": the work no update can skip.
//
// Usage: update_driver MANIFEST_URL DATA_DIR
//        update_driver --floor ARCHIVE
// Exit status: 0 after a successful update; 1 when the update failed (the line says ok=0, the
// message goes to stderr); 2 on wrong usage.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/update/sync_shim.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"
#include "update/zip_archive.hpp"
#include "update/update_progress.hpp"
#include "update/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double cpu_seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// A "Key:   1234 kB" line of /proc/self/status, in kB; -1 when absent.
long proc_status_kb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage.ru_utime) + cpu_seconds(usage.ru_stime);
}

// When a progress stage was first seen, and the process's CPU time (all threads) at that moment.
struct Sighting {
    std::optional<Clock::time_point> at;
    double cpu = 0;
};

// Written only by the watcher thread, read after it has been joined.
struct Stages {
    Sighting downloading;
    Sighting installing;
    Sighting ready;
};

void see(Sighting& sighting) {
    if (sighting.at) return;
    sighting.at = Clock::now();
    sighting.cpu = process_cpu_seconds();
}

void watch(const quarrydon::UpdateProgress& progress, Stages& stages,
           const std::atomic<bool>& done) {
    while (!done.load()) {
        switch (progress.value().phase) {
        case quarrydon::UpdatePhase::downloading:
            see(stages.downloading);
            break;
        case quarrydon::UpdatePhase::installing:
            see(stages.installing);
            break;
        case quarrydon::UpdatePhase::ready:
            see(stages.ready);
            break;
        default:
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The CPU time of hashing the archive and of inflating its entries; 1 when it cannot read them.
int measure_floor(const char* path) {
    quarrydon::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        std::perror(path);
        return 1;
    }
    const auto buffer = std::make_unique<char[]>(256 * 1024);
    const double hash_start = process_cpu_seconds();
    auto digest = quarrydon::Sha256::create();
    if (!digest) return 1;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), 256 * 1024);
        if (got < 0) return 1;
        if (got == 0) break;
        digest->update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    (void)digest->finish_hex();
    const double inflate_start = process_cpu_seconds();
    auto archive = quarrydon::ZipArchive::open(file);
    if (!archive) return 1;
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) return 1;
        auto reader = quarrydon::ZipEntryReader::open(
            *archive, static_cast<std::uint64_t>(i), quarrydon::EntryData{stat.comp_method, stat.crc});
        if (!reader) return 1;
        for (;;) {
            auto got = reader->read(buffer.get(), 256 * 1024);
            if (!got) {
                std::fprintf(stderr, "%s: %s\n", stat.name, got.error().message.c_str());
                return 1;
            }
            if (*got == 0) break;
        }
    }
    const double end = process_cpu_seconds();
    std::printf("FLOOR hash_cpu_s=%.3f inflate_cpu_s=%.3f\n", inflate_start - hash_start,
                end - inflate_start);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--floor") return measure_floor(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: update_driver MANIFEST_URL DATA_DIR\n");
        return 2;
    }
    const std::string manifest_url = argv[1];
    const std::filesystem::path data_dir = argv[2];
    auto progress = std::make_shared<quarrydon::UpdateProgress>();
    Stages stages;
    std::atomic<bool> done{false};

    const Clock::time_point start = Clock::now();
    std::thread watcher(watch, std::cref(*progress), std::ref(stages), std::cref(done));
    auto installed = quarrydon::Updater::run(
        manifest_url, quarrydon::given_user_data_folder(data_dir), progress);
    const Clock::time_point end = Clock::now();
    done = true;
    watcher.join();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long vmhwm = proc_status_kb("VmHWM");
    const Sighting finished{end, cpu_seconds(usage.ru_utime) + cpu_seconds(usage.ru_stime)};

    // A stage the watcher missed (shorter than its 5 ms nap) counts as starting where the next did.
    const Sighting ready = stages.ready.at ? stages.ready : finished;
    const Sighting installing = stages.installing.at ? stages.installing : ready;
    const Sighting downloading = stages.downloading.at ? stages.downloading : installing;
    const auto wall = [](const Sighting& from, const Sighting& to) {
        return seconds_between(*from.at, *to.at);
    };
    const auto cpu = [](const Sighting& from, const Sighting& to) { return to.cpu - from.cpu; };

    std::printf(
        "UPDATE ok=%d seconds=%.3f manifest_s=%.3f download_s=%.3f install_s=%.3f cleanup_s=%.3f "
        "user_s=%.3f sys_s=%.3f download_cpu_s=%.3f install_cpu_s=%.3f maxrss_kb=%ld vmhwm_kb=%ld",
        installed ? 1 : 0, seconds_between(start, end), seconds_between(start, *downloading.at),
        wall(downloading, installing), wall(installing, ready), wall(ready, finished),
        cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime), cpu(downloading, installing),
        cpu(installing, ready), usage.ru_maxrss, vmhwm);

    // Present only when sync_shim.so was preloaded.
    using Report = const quarrydon_bench::SyncReport* (*)();
    const auto report_fn =
        reinterpret_cast<Report>(::dlsym(RTLD_DEFAULT, "quarrydon_bench_sync_report"));
    if (report_fn == nullptr) {
        std::printf(" sync_mode=none\n");
    } else {
        const quarrydon_bench::SyncReport* report = report_fn();
        std::printf(
            " sync_calls=%llu sync_s=%.3f download_sync_s=%.3f install_sync_s=%.3f"
            " syncfs_calls=%llu last_syncfs_s=%.3f write_back_calls=%llu write_back_s=%.3f"
            " sync_mode=%s\n",
            static_cast<unsigned long long>(report->calls), report->seconds(),
            report->download_seconds(), report->seconds() - report->download_seconds(),
            static_cast<unsigned long long>(report->syncfs_calls), report->last_syncfs_seconds(),
            static_cast<unsigned long long>(report->write_back_calls),
            report->write_back_seconds(), report->skipped ? "skipped" : "timed");
    }
    if (!installed) {
        std::fprintf(stderr, "update failed: %s\n", installed.error().message.c_str());
        return 1;
    }
    std::printf("installed %s\n", installed->executable_path.c_str());
    return 0;
}
