// What sync_shim.so measured, for the update driver (which finds the report through dlsym, so it
// also runs without the shim).
#pragma once

#include <cstdint>

namespace quarrydon_bench {

struct SyncReport {
    std::uint64_t calls = 0;                 // fsync, fdatasync, syncfs, sync, sync_file_range
                                             // that waits
    std::uint64_t nanoseconds = 0;           // wall time inside them, summed over threads
    std::uint64_t download_nanoseconds = 0;  // the part spent on files named "download.zip"
    std::uint64_t syncfs_calls = 0;             // of the calls above
    std::uint64_t last_syncfs_nanoseconds = 0;  // the last syncfs to end
    // sync_file_range(SYNC_FILE_RANGE_WRITE) alone: starting write-back early, which waits for
    // nothing; counted apart from the syncs above.
    std::uint64_t write_back_calls = 0;
    std::uint64_t write_back_nanoseconds = 0;
    bool skipped = false;                    // QUARRYDON_BENCH_SYNC=skip: the calls did nothing

    double seconds() const { return static_cast<double>(nanoseconds) / 1e9; }
    double download_seconds() const { return static_cast<double>(download_nanoseconds) / 1e9; }
    double last_syncfs_seconds() const {
        return static_cast<double>(last_syncfs_nanoseconds) / 1e9;
    }
    double write_back_seconds() const {
        return static_cast<double>(write_back_nanoseconds) / 1e9;
    }
};

}  // namespace quarrydon_bench

extern "C" const quarrydon_bench::SyncReport* quarrydon_bench_sync_report();
