/*
 * Turns byte counts from writing threads into sync passes on one worker thread; the request count,
 * stop flag and first failure pass between them under one mutex.
 */
#include "update/paced_sync.hpp"

#include <exception>
#include <utility>

namespace quarrydon {

PacedSync::PacedSync(std::function<Result<void>()> pass, std::uint64_t step)
    : pass_(std::move(pass)), step_(step == 0 ? 1 : step) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {  // no thread: no passes
    }
}

PacedSync::~PacedSync() { (void)finish(); }

void PacedSync::written(std::uint64_t bytes) {
    const std::uint64_t before = bytes_.fetch_add(bytes, std::memory_order_relaxed);
    // A pass is asked for only when the total crosses a multiple of step_: with a step of 16,
    // going from 15 to 17 does, from 17 to 30 does not.
    if ((before + bytes) / step_ == before / step_) return;
    {
        std::lock_guard lock(mutex_);
        ++wanted_;
    }
    wake_.notify_one();
}

void PacedSync::run() {
    std::uint64_t done = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || wanted_ > done; });
        if (stopping_) return;
        done = wanted_;
        // Unlocked, so that written() is not held up while a pass runs.
        lock.unlock();
        auto passed = pass_();
        lock.lock();
        if (!passed && !failure_) failure_ = passed.error();
    }
}

Result<void> PacedSync::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return {};
}

}  // namespace quarrydon
