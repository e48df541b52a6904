#include "config/user_data_dir.hpp"

#include <cstdlib>

#include "platform/files.hpp"

namespace quarrydon {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

Result<std::filesystem::path> user_data_dir_for(const std::optional<std::string>& xdg_state_home,
                                                const std::optional<std::string>& home) {
    std::filesystem::path state_home;
    if (xdg_state_home)
        state_home = *xdg_state_home;
    else if (home)
        state_home = std::filesystem::path(*home) / ".local/state";
    else
        return fail("Cannot locate your user data directory");
    return state_home / "quarrydon";
}

Result<std::filesystem::path> resolve_user_data_dir() {
    auto relative = user_data_dir_for(environment("XDG_STATE_HOME"), environment("HOME"));
    if (!relative) return relative;
    // A relative setting is taken from the working folder now, once: the local service runs in
    // the install folder and must be handed the same database.
    std::error_code error;
    auto dir = std::filesystem::absolute(*relative, error);
    if (error) return fail(error.message());
    if (auto made = make_directories(dir); !made) return std::unexpected(made.error());
    return dir;
}

std::optional<std::string> state_home_for_children() {
    auto dir = user_data_dir_for(environment("XDG_STATE_HOME"), environment("HOME"));
    if (!dir || dir->is_absolute()) return std::nullopt;
    std::error_code error;
    const auto absolute = std::filesystem::absolute(*dir, error);
    if (error) return std::nullopt;
    return absolute.parent_path().string();
}

}  // namespace quarrydon
