#include "slots.hpp"

namespace tarnovexilium {

void Slots::take(Lane lane) {
    std::unique_lock lock(mutex_);
    const auto ticket = line_.join(lane);
    freed_.wait(lock, [&] { return free_ > 0 && line_.is_next(lane, ticket); });
    line_.grant(lane);
    --free_;
    lock.unlock();
    // The next ticket may be able to go too. Waiters are never more than the service's
    // connection threads.
    freed_.notify_all();
}

bool Slots::try_take() {
    std::lock_guard lock(mutex_);
    if (free_ == 0 || line_.waiting() != 0) return false;
    --free_;
    return true;
}

void Slots::give_back() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_all();
}

std::size_t Slots::waiting() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(line_.waiting());
}

}  // namespace tarnovexilium
