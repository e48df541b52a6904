// What sync_shim.so measured, for the update driver (which finds the report through dlsym, so it
// also runs without the shim).
#pragma once

#include <cstdint>

namespace quarrydon_bench {

struct SyncReport {
    std::uint64_t calls = 0;                 // fsync, fdatasync, syncfs, sync, sync_file_range
    std::uint64_t nanoseconds = 0;           // wall time inside them, summed over threads
    std::uint64_t download_nanoseconds = 0;  // the part spent on files named "download.zip"
    bool skipped = false;                    // QUARRYDON_BENCH_SYNC=skip: the calls did nothing

    double seconds() const { return static_cast<double>(nanoseconds) / 1e9; }
    double download_seconds() const { return static_cast<double>(download_nanoseconds) / 1e9; }
};

}  // namespace quarrydon_bench

extern "C" const quarrydon_bench::SyncReport* quarrydon_bench_sync_report();
