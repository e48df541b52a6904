/*
 * Syncs and closes a file on a worker thread; flush() and release() meet under one mutex, and
 * wait() hands out the stored outcome.
 */
#include "update/background_flush.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "platform/files.hpp"

namespace quarrydon {

BackgroundFlush::BackgroundFlush(UniqueFd file, std::function<void()> on_ready)
    : file_(std::move(file)), on_ready_(std::move(on_ready)) {
    try {
        // thread_ is declared last, so every member flush() uses is already constructed here.
        thread_ = std::thread([this] { flush(); });
    } catch (const std::exception&) {  // no thread: the same flush, only not beside anything
        flush();
    }
}

BackgroundFlush::~BackgroundFlush() {
    if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::flush() {
    Result<void> outcome = sync_descriptor(file_.get());
    // A close that a signal interrupted has closed the file all the same.
    if (outcome && ::close(file_.release()) != 0 && errno != EINTR)
        outcome = fail(system_error_text(errno));
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    if (*outcome_ && released_ && !ready_ran_) {
        ready_ran_ = true;
        // Runs with mutex_ held, so the callback must not call release(), which would lock it
        // again.
        on_ready_();
    }
}

void BackgroundFlush::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    if (outcome_ && *outcome_ && !ready_ran_) {
        ready_ran_ = true;
        on_ready_();
    }
}

Result<void> BackgroundFlush::wait() {
    // Joining comes before locking: flush() needs the mutex to store outcome_, which is therefore
    // set when it is read below.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return *outcome_;
}

}  // namespace quarrydon
