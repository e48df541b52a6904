#include "login_throttle.hpp"

#include <algorithm>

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

bool LoginThrottle::may_check(std::string_view name, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(key_of(name));
    if (found == records_.end()) return true;  // never failed: no limit
    Record& record = found->second;
    if (record.checking || now < record.blocked_until) return false;
    record.checking = true;
    return true;
}

LoginThrottle::Clock::time_point LoginThrottle::failed(std::string_view name,
                                                       Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::string key = key_of(name);
    auto found = records_.find(key);
    if (found == records_.end()) {
        make_room();
        found = records_.emplace(std::move(key), Record{}).first;
    }
    Record& record = found->second;
    if (record.failures < 1000) ++record.failures;  // far past the longest delay already
    record.checking = false;
    record.blocked_until = now + delay_after(record.failures);
    return record.blocked_until;
}

void LoginThrottle::succeeded(std::string_view name) {
    std::lock_guard lock(mutex_);
    records_.erase(key_of(name));
}

void LoginThrottle::abandoned(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto found = records_.find(key_of(name)); found != records_.end())
        found->second.checking = false;
}

void LoginThrottle::make_room() {
    if (records_.size() < k_max_names) return;
    auto oldest = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it)
        if (!it->second.checking &&
            (oldest == records_.end() || it->second.blocked_until < oldest->second.blocked_until))
            oldest = it;
    if (oldest != records_.end()) records_.erase(oldest);
}

}  // namespace tarnovexilium
