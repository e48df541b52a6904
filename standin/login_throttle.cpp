#include "login_throttle.hpp"

#include <algorithm>
#include <utility>

namespace tarnovexilium {
namespace {

std::string key_of(std::string_view name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace

LoginThrottle::LoginThrottle(std::chrono::milliseconds first_delay,
                             std::chrono::milliseconds longest_delay)
    : first_delay_(first_delay), longest_delay_(std::max(first_delay, longest_delay)) {}

std::chrono::milliseconds LoginThrottle::delay_after(unsigned failures) const {
    auto delay = first_delay_;
    for (unsigned i = 1; i < failures && delay < longest_delay_; ++i) delay *= 2;
    return std::min(delay, longest_delay_);
}

LoginThrottle::Turn LoginThrottle::wait_turn(std::string_view name, Lane lane) {
    std::string key = key_of(name);
    std::unique_lock lock(mutex_);
    auto found = records_.find(key);
    if (found == records_.end()) {
        make_room();
        found = records_.emplace(key, Record{}).first;
    }
    // The map's elements stay where they are while others come and go, and this one is not
    // forgotten while it has an attempt waiting or holding the turn.
    Record& record = found->second;
    const auto ticket = record.line.join(lane);
    turn_ended_.wait(lock, [&] { return !record.held && record.line.is_next(lane, ticket); });
    record.line.grant(lane);
    record.held = true;
    return Turn(*this, std::move(key));
}

std::size_t LoginThrottle::in_line(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key_of(name));
    if (found == records_.end()) return 0;
    return static_cast<std::size_t>(found->second.line.waiting()) + (found->second.held ? 1 : 0);
}

void LoginThrottle::end_turn(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        const auto found = records_.find(key);
        if (found == records_.end()) return;  // cannot happen: a name in line is kept
        Record& record = found->second;
        record.held = false;
        if (record.line.waiting() == 0 && record.failures == 0) records_.erase(found);
    }
    // Waiters for every name share the one condition; there are never more of them than the
    // service has connection threads.
    turn_ended_.notify_all();
}

void LoginThrottle::make_room() {
    if (records_.size() < k_max_names) return;
    auto oldest = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it)
        if (!it->second.held && it->second.line.waiting() == 0 &&
            (oldest == records_.end() || it->second.last_failure < oldest->second.last_failure))
            oldest = it;
    if (oldest != records_.end()) records_.erase(oldest);
}

LoginThrottle::Turn::Turn(Turn&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)), key_(std::move(other.key_)) {}

LoginThrottle::Turn::~Turn() {
    if (throttle_ != nullptr) throttle_->end_turn(key_);
}

std::chrono::milliseconds LoginThrottle::Turn::failed(Clock::time_point now) {
    std::lock_guard lock(throttle_->mutex_);
    Record& record = throttle_->records_.at(key_);
    if (record.failures > 0 && now - record.last_failure >= k_quiet_period) record.failures = 0;
    if (record.failures < 1000) ++record.failures;  // far past the longest delay already
    record.last_failure = now;
    return throttle_->delay_after(record.failures);
}

void LoginThrottle::Turn::succeeded() {
    std::lock_guard lock(throttle_->mutex_);
    throttle_->records_.at(key_).failures = 0;
}

}  // namespace tarnovexilium
