// The update's one-line progress text. It has a lock of its own so that front ends can read it
// while "/play" holds the state lock for the whole update. Lock order: state first, then this.
#pragma once

#include <mutex>
#include <string>

namespace quarrydon {

class UpdateProgress {
public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace quarrydon
