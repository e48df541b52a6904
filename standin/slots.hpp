// A count of free places (password hashes being computed, answers waiting out their delay),
// taken and given back by many threads. Places are handed out in the order they were asked for,
// the own lane ahead of the other: an own request waits for at most the own requests already
// waiting and the place that frees first, however many other requests wait or keep coming.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "lane.hpp"

namespace tarnovexilium {

class Slots {
public:
    explicit Slots(std::size_t count) : free_(count) {}
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // Waits for a place.
    void take(Lane lane);
    // Takes a place only when one is free and nobody waits for one.
    bool try_take();
    void give_back();

    // Requests waiting for a place.
    std::size_t waiting();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
    TwoLaneLine line_;
};

// Holds one place for as long as it lives.
class HeldSlot {
public:
    HeldSlot(Slots& slots, Lane lane) : slots_(&slots) { slots.take(lane); }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;
    ~HeldSlot() { slots_->give_back(); }

private:
    Slots* slots_;
};

}  // namespace tarnovexilium
