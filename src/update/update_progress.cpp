// The update's progress as the line the window and the page show.
#include "update/update_progress.hpp"

namespace quarrydon {
namespace {

// done out of total in whole percent, rounded down; 0 of nothing, never above 100.
std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    if (done >= total) return 100;
    // done * 100 in 128 bits: exact for any count, not only the sizes a manifest allows.
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint64_t>(Wide{done} * 100 / total);
}

}  // namespace

std::string progress_text(const UpdateProgressValue& value) {
    switch (value.phase) {
    case UpdatePhase::none:
        return "";
    case UpdatePhase::checking:
        return "Checking for updates\u2026";
    case UpdatePhase::up_to_date:
        return "Game is up to date.";
    case UpdatePhase::downloading:
        return "Downloading update\u2026 " + std::to_string(percent(value.done, value.total)) + "%";
    case UpdatePhase::installing:
        return "Installing update\u2026";
    case UpdatePhase::ready:
        return "Update ready. Starting game\u2026";
    }
    return "";
}

}  // namespace quarrydon
