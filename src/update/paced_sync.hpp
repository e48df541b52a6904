// Runs a sync in passes while files are still being written, on a thread of its own, so that the
// sync that must follow the last file waits only for what the last pass did not reach: the disk
// then writes while the files are made instead of after. The writers only count their bytes; a
// pass starts once a step of them has been written since the last one was asked for (passes
// asked for while one runs are served by the next one).
// A pass that fails fails the whole: the sync that follows might not report that failure again
// (the kernel reports a write-back error to each descriptor once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.hpp"

namespace quarrydon {

class PacedSync {
public:
    // pass: one sync, e.g. of a file system. Without a thread, no pass runs and finish() returns
    // nothing: the final sync then does all of it.
    PacedSync(std::function<Result<void>()> pass, std::uint64_t step);
    PacedSync(const PacedSync&) = delete;
    PacedSync& operator=(const PacedSync&) = delete;
    ~PacedSync();  // as finish(), the outcome dropped

    // bytes more were written; from any thread.
    void written(std::uint64_t bytes);

    // No pass starts any more; waits for the one under way. The failure of the first pass that
    // failed, or nothing. May be called again; it then returns the same.
    Result<void> finish();

private:
    void run();

    const std::function<Result<void>()> pass_;
    const std::uint64_t step_;
    std::atomic<std::uint64_t> bytes_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t wanted_ = 0;              // guarded by mutex_: passes asked for
    bool stopping_ = false;                 // guarded by mutex_
    std::optional<LauncherError> failure_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace quarrydon
