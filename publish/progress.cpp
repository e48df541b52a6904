/*
 * Turns a running count into a percentage and prints only when the step to show changes, however
 * often update is called.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace quarrydon::publish {

Progress::Progress(std::string what, std::uint64_t total)
    : what_(std::move(what)), total_(total), terminal_(::isatty(STDERR_FILENO) == 1) {}

void Progress::update(std::uint64_t done) {
    // A total of 0 counts as 1, which avoids dividing by zero.
    const std::uint64_t whole = total_ == 0 ? 1 : total_;
    const int percent = static_cast<int>(std::min<std::uint64_t>(done, whole) * 100 / whole);
    if (terminal_) {
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int k_width = 30;
        // At 50 percent this gives 15 marks, followed by 15 spaces.
        const int filled = percent * k_width / 100;
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", what_.c_str(), filled,
                     "##############################", k_width - filled, "", percent);
        std::fflush(stderr);
        return;
    }
    const int tenth = percent / 10;
    if (tenth == shown_) return;
    shown_ = tenth;
    std::fprintf(stderr, "%s: %d%%\n", what_.c_str(), tenth * 10);
}

void Progress::finish() {
    // shown_ is still -1 when no bar was drawn, so there is no line to end.
    if (terminal_ && shown_ >= 0) std::fputs("\n", stderr);
}

}  // namespace quarrydon::publish
