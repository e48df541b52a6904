// A value that can only be reached while its mutex is held. The launcher's one shared state lives
// in a Guarded, so forgetting the lock is impossible and the accept loop's try-lock reads plainly.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace quarrydon {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Locked {  // the value, for as long as this object lives
    public:
        T* operator->() { return &owner_->value_; }
        T& operator*() { return owner_->value_; }

    private:
        friend Guarded;
        Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock() { return Locked{this, std::unique_lock(mutex_)}; }

    std::optional<Locked> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return std::nullopt;
        return Locked{this, std::move(lock)};
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace quarrydon
