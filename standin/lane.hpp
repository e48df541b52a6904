// Whose request a sign-in or password hash is, and the two-lane line both the per-name line and
// the hash places use. The service's own user (the player, the launcher, the game) may do anything
// to the player's files anyway; another local user has no account business on the player's
// service. So the own lane always goes first: an attempt in it waits behind other own attempts
// that came earlier, never behind another user's waiting attempts. Within each lane, first come,
// first served.
#pragma once

#include <cstdint>

namespace tarnovexilium {

enum class Lane { own, other };

// Tickets of a line with two lanes. Not thread-safe by itself: its owner guards it with a lock of
// its own and wakes the waiters whenever a grant may have become possible.
class TwoLaneLine {
public:
    // A place in the lane's line.
    std::uint64_t join(Lane lane) { return lane == Lane::own ? own_.issued++ : other_.issued++; }
    // Whether the ticket is the next to go once something is free: the first own ticket, or the
    // first other ticket when no own one waits.
    bool is_next(Lane lane, std::uint64_t ticket) const {
        if (lane == Lane::own) return ticket == own_.granted;
        return ticket == other_.granted && own_.granted == own_.issued;
    }
    // The next ticket of the lane has gone.
    void grant(Lane lane) { ++(lane == Lane::own ? own_ : other_).granted; }
    // Tickets handed out and not yet granted, in both lanes.
    std::uint64_t waiting() const {
        return own_.issued - own_.granted + other_.issued - other_.granted;
    }

private:
    struct Counts {
        std::uint64_t issued = 0;
        std::uint64_t granted = 0;
    };
    Counts own_;
    Counts other_;
};

}  // namespace tarnovexilium
