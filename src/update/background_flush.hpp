// Puts a downloaded file on storage on a thread of its own, so that the installation can start
// reading and extracting it meanwhile: flushing a large archive takes a good part of a second of
// the disk's time that the extraction would otherwise wait out doing nothing.
// The flush still decides the update as if it had come first: whoever waits for it gets its
// failure (the system's text) before any other outcome, and the "ready" step only runs once the
// flush has succeeded.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

class BackgroundFlush {
public:
    // Starts flushing file (fsync, repeated when a signal interrupts it), then closes it. Without
    // a thread it does both at once, on the caller's thread. on_ready runs once: when the flush
    // has succeeded and release() has been called, on whichever thread comes second.
    BackgroundFlush(UniqueFd file, std::function<void()> on_ready);
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;
    ~BackgroundFlush();  // waits for the thread

    // What comes after the flush may now be shown: on_ready runs at once if the flush is done.
    void release();

    // Waits for the flush and closes the file: nothing, or the system's text for the flush's (or
    // the close's) failure. May be called again; it then returns the same.
    Result<void> wait();

private:
    void flush();

    UniqueFd file_;
    std::function<void()> on_ready_;
    std::mutex mutex_;
    std::optional<Result<void>> outcome_;  // guarded by mutex_; set once the flush is done
    bool released_ = false;                // guarded by mutex_
    bool ready_ran_ = false;               // guarded by mutex_
    std::thread thread_;
};

}  // namespace quarrydon
