// How far the update of "/play" has come: a phase and, while downloading, the bytes received out
// of the archive's size. Front ends turn it into the line the player sees with progress_text; tests
// and the update bench read the phase and the numbers. UpdateProgress holds it behind a lock of its
// own so that front ends can read it while "/play" holds the state lock for the whole update. Lock
// order: state first, then this; nothing waits for the state while holding this one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace quarrydon {

enum class UpdatePhase {
    none,         // no update has written anything yet, or a Play in the window has just begun
    checking,     // fetching and checking the release manifest
    up_to_date,   // the release is installed already
    downloading,  // done of total bytes of the archive have arrived
    installing,   // the verified archive is being extracted and moved into place
    ready,        // the release is in place
};

struct UpdateProgressValue {
    UpdatePhase phase = UpdatePhase::none;
    std::uint64_t done = 0;   // bytes received; only while downloading
    std::uint64_t total = 0;  // the archive's advertised size; only while downloading

    friend bool operator==(const UpdateProgressValue&, const UpdateProgressValue&) = default;
};

// The line the player sees: "" for none, "Downloading update… 42%" (done out of total, rounded
// down) while downloading, and one fixed line for each other phase.
std::string progress_text(const UpdateProgressValue& value);

class UpdateProgress {
public:
    void set(const UpdateProgressValue& value) {
        std::lock_guard lock(mutex_);
        value_ = value;
    }
    UpdateProgressValue value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The line of the value just read; made outside the lock.
    std::string text() const { return progress_text(value()); }

private:
    mutable std::mutex mutex_;
    UpdateProgressValue value_;
};

}  // namespace quarrydon
