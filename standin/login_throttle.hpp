// Sign-in attempts per name. Every attempt has its password checked; none is ever refused for
// coming too soon, so nobody can lock a player out by guessing at the player's name. Guessing is
// slowed down instead, in two ways:
// - A name's checks run one at a time, in the order the attempts came (a line per name). Guessing
//   in parallel at one name therefore gains nothing over the cost of one password check, and an
//   attempt waits behind at most the attempts already in its name's line. The service's own
//   user's attempts have a lane of their own in that line: they go ahead of every waiting attempt
//   of other users, so another user's guessing can hold the player's attempt back by at most the
//   one check under way.
// - A failed attempt's answer comes late: after the name's first failure in a row the delay is the
//   first delay, doubling with each further failure up to the longest. The caller waits out the
//   delay after leaving the line, so the wait holds up nobody else's attempt. A success, or a
//   quiet period without failures, starts the name over.
// Names are keyed the way the store compares them (ASCII letters without regard to case), whether
// or not an account has the name, so neither the answers nor their timing tell which names exist.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lane.hpp"

namespace tarnovexilium {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // At most this many names are remembered (beyond the few with attempts in line); past it the
    // one whose latest failure is oldest is forgotten.
    static constexpr std::size_t k_max_names = 10000;
    // A name's failures count until it has gone this long without another.
    static constexpr std::chrono::minutes k_quiet_period{15};

    LoginThrottle(std::chrono::milliseconds first_delay, std::chrono::milliseconds longest_delay);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // An attempt's turn at its name: while it lives, no other attempt for the name is checked.
    // Ending it without failed() or succeeded() (the service could not check) counts nothing.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();  // hands the name on to the next attempt in its line

        // The password was wrong or the name unknown: returns how long the answer waits.
        std::chrono::milliseconds failed(Clock::time_point now);
        void succeeded();

    private:
        friend class LoginThrottle;
        Turn(LoginThrottle& throttle, std::string key)
            : throttle_(&throttle), key_(std::move(key)) {}
        LoginThrottle* throttle_;
        std::string key_;
    };

    // Waits until the name is free and no attempt that goes before this one waits for it: an own
    // attempt waits for the own attempts that came earlier, another's for every own attempt and
    // the other attempts that came earlier.
    Turn wait_turn(std::string_view name, Lane lane);

    // Attempts for the name waiting or holding its turn.
    std::size_t in_line(std::string_view name);

private:
    struct Record {
        TwoLaneLine line;   // attempts waiting for the name
        bool held = false;  // an attempt holds the name's turn
        unsigned failures = 0;
        Clock::time_point last_failure;
    };
    std::chrono::milliseconds delay_after(unsigned failures) const;
    void make_room();
    void end_turn(const std::string& key);

    std::chrono::milliseconds first_delay_;
    std::chrono::milliseconds longest_delay_;
    std::mutex mutex_;
    std::condition_variable turn_ended_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace tarnovexilium
