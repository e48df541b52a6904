// Failed sign-ins per name. After a failure, the name's next password check waits for a delay that
// doubles with each failure in a row, from the first delay up to the longest; a success starts the
// name over. Once a name has failed, its checks also run one at a time. An attempt that comes too
// early is answered as a wrong password without its password being checked, so guessing in
// parallel gains nothing. Names are keyed the way the store compares them (ASCII letters without
// regard to case), whether or not an account has the name, so the delays tell nothing about which
// names exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnovexilium {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // At most this many names are remembered; past it the one whose delay ended longest ago is
    // forgotten.
    static constexpr std::size_t k_max_names = 10000;

    LoginThrottle(std::chrono::milliseconds first_delay, std::chrono::milliseconds longest_delay);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Whether a password for name may be checked now. When true, the check must end in exactly one
    // of failed, succeeded or abandoned.
    bool may_check(std::string_view name, Clock::time_point now);
    // The check failed: returns when the delay it earned ends; the answer waits until then.
    Clock::time_point failed(std::string_view name, Clock::time_point now);
    void succeeded(std::string_view name);
    // The check could not be made (the service failed); nothing is counted.
    void abandoned(std::string_view name);

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point blocked_until;
        bool checking = false;
    };
    std::chrono::milliseconds delay_after(unsigned failures) const;
    void make_room();

    std::chrono::milliseconds first_delay_;
    std::chrono::milliseconds longest_delay_;
    std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace tarnovexilium
