// One update, as "/play" runs it, for the update benchmark: Updater::run against the manifest URL
// given on the command line, with the user data folder taken from XDG_STATE_HOME (the benchmark
// script points it at a fresh folder). Prints one line that the script reads:
//
//   UPDATE ok=1 seconds=2.913 manifest_s=0.004 download_s=0.801 install_s=2.050 cleanup_s=0.058
//          maxrss_kb=9816 vmhwm_kb=9816 sync_calls=3 sync_s=0.41 download_sync_s=0.12
//          install_sync_s=0.29 sync_mode=timed
//
// The phases are read off the progress text, which a watcher thread samples every millisecond:
// manifest until "Downloading update… 0%", download (with its fsync and the digest check) until
// "Installing update…", install (extraction, the syncs that make the release crash-safe, the
// rename) until "Update ready. Starting game…", cleanup (removing the staging folder) until
// Updater::run returns. The sync figures come from sync_shim.so when it is preloaded (LD_PRELOAD);
// without it they read "sync_mode=none".
//
// Usage: update_driver MANIFEST_URL
// Exit status: 0 after a successful update; 1 when the update failed (the line says ok=0, the
// message goes to stderr); 2 on wrong usage.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/update/sync_shim.hpp"
#include "core/update_progress.hpp"
#include "update/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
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

// Time stamps of the first sighting of each progress stage.
struct Stages {
    std::atomic<Clock::rep> downloading{0};
    std::atomic<Clock::rep> installing{0};
    std::atomic<Clock::rep> ready{0};
};

void mark(std::atomic<Clock::rep>& stamp) {
    Clock::rep expected = 0;
    stamp.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
}

void watch(const quarrydon::UpdateProgress& progress, Stages& stages, const std::atomic<bool>& done) {
    while (!done.load()) {
        const std::string text = progress.text();
        if (text.rfind("Downloading update", 0) == 0) mark(stages.downloading);
        if (text.rfind("Installing update", 0) == 0) mark(stages.installing);
        if (text.rfind("Update ready", 0) == 0) mark(stages.ready);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: update_driver MANIFEST_URL (XDG_STATE_HOME names the data folder)\n");
        return 2;
    }
    const std::string manifest_url = argv[1];
    auto progress = std::make_shared<quarrydon::UpdateProgress>();
    Stages stages;
    std::atomic<bool> done{false};

    const Clock::time_point start = Clock::now();
    std::thread watcher(watch, std::cref(*progress), std::ref(stages), std::cref(done));
    auto installed = quarrydon::Updater::run(manifest_url, progress);
    const Clock::time_point end = Clock::now();
    done = true;
    watcher.join();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long vmhwm = proc_status_kb("VmHWM");

    // A stage the watcher missed (shorter than its 1 ms nap) counts as starting where the next did.
    const auto at = [](const std::atomic<Clock::rep>& stamp, Clock::time_point fallback) {
        const Clock::rep value = stamp.load();
        return value == 0 ? fallback : Clock::time_point(Clock::duration(value));
    };
    const Clock::time_point ready = at(stages.ready, end);
    const Clock::time_point installing = at(stages.installing, ready);
    const Clock::time_point downloading = at(stages.downloading, installing);

    std::printf("UPDATE ok=%d seconds=%.3f manifest_s=%.3f download_s=%.3f install_s=%.3f cleanup_s=%.3f "
                "maxrss_kb=%ld vmhwm_kb=%ld",
                installed ? 1 : 0, seconds_between(start, end), seconds_between(start, downloading),
                seconds_between(downloading, installing), seconds_between(installing, ready),
                seconds_between(ready, end), usage.ru_maxrss, vmhwm);

    // Present only when sync_shim.so was preloaded.
    using Report = const quarrydon_bench::SyncReport* (*)();
    const auto report_fn = reinterpret_cast<Report>(::dlsym(RTLD_DEFAULT, "quarrydon_bench_sync_report"));
    if (report_fn == nullptr) {
        std::printf(" sync_mode=none\n");
    } else {
        const quarrydon_bench::SyncReport* report = report_fn();
        std::printf(" sync_calls=%llu sync_s=%.3f download_sync_s=%.3f install_sync_s=%.3f sync_mode=%s\n",
                    static_cast<unsigned long long>(report->calls), report->seconds(),
                    report->download_seconds(), report->seconds() - report->download_seconds(),
                    report->skipped ? "skipped" : "timed");
    }
    if (!installed) {
        std::fprintf(stderr, "update failed: %s\n", installed.error().message.c_str());
        return 1;
    }
    std::printf("installed %s\n", installed->executable_path.c_str());
    return 0;
}
