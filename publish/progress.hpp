// Progress on standard error: on a terminal a bar redrawn in place, otherwise a plain line at
// every tenth of the work, so a log stays readable.
#pragma once

#include <cstdint>
#include <string>

namespace quarrydon::publish {

class Progress {
public:
    Progress(std::string what, std::uint64_t total);
    void update(std::uint64_t done);
    void finish();  // the bar's line is ended; nothing on a log

private:
    std::string what_;
    std::uint64_t total_;
    bool terminal_;
    int shown_ = -1;  // the last tenth (log) or hundredth (terminal) shown
};

}  // namespace quarrydon::publish
