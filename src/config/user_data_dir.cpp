#include "config/user_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"

namespace quarrydon {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Whether the folder's group gives write access to nobody but this user. A group the databases
// cannot tell about is taken as shared.
bool private_group_of(uid_t user, gid_t group) {
    auto facts = group_facts(user, group);
    return facts && is_private_group(*facts);
}

}  // namespace

bool is_private_group(const GroupFacts& facts) {
    if (facts.group != facts.primary_group || facts.group_name != facts.user_name ||
        facts.primary_of_another_user)
        return false;
    for (const auto& member : facts.members)
        if (member != facts.user_name) return false;
    return true;
}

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

Result<void> check_user_data_dir(const std::filesystem::path& dir) {
    const auto unsafe = [&](std::string_view what) {
        return fail("Unsafe user data folder " + dir.string() + ": " + std::string(what));
    };
    const uid_t me = ::geteuid();
    // Each link on the way is the player's own: whoever owns a link decides where it leads.
    std::filesystem::path at = dir;
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (::lstat(at.c_str(), &link) != 0) return fail(system_error_text(errno));
        if (!S_ISLNK(link.st_mode)) break;
        if (link.st_uid != me) return unsafe("a link that belongs to another user leads there");
        if (hops == 40) return fail(system_error_text(ELOOP));
        std::error_code error;
        const auto target = std::filesystem::read_symlink(at, error);
        if (error) return fail(error.message());
        at = at.parent_path() / target;  // an absolute target replaces the whole path
    }
    struct stat status {};
    if (::stat(at.c_str(), &status) != 0) return fail(system_error_text(errno));
    if (!S_ISDIR(status.st_mode)) return unsafe("it is not a folder");
    if (status.st_uid != me) return unsafe("it belongs to another user");
    if ((status.st_mode & S_IWOTH) != 0 ||
        ((status.st_mode & S_IWGRP) != 0 && !private_group_of(me, status.st_gid)))
        return unsafe("other users may write to it (remove their write permission)");
    return {};
}

Result<std::filesystem::path> resolve_user_data_dir() {
    auto relative = user_data_dir_for(environment("XDG_STATE_HOME"), environment("HOME"));
    if (!relative) return relative;
    // A relative setting is taken from the working folder now, once: the local service runs in
    // the install folder and must be handed the same database.
    std::error_code error;
    auto dir = std::filesystem::absolute(*relative, error);
    if (error) return fail(error.message());
    // The parents are the player's business; the launcher's own folder is private: releases,
    // the database and the game's log live there, and the launcher runs what it finds in it.
    if (auto made = make_directories(dir.parent_path()); !made)
        return std::unexpected(made.error());
    if (auto made = make_new_folder(dir, 0700); !made && !exists_at(dir))
        return std::unexpected(made.error());
    if (auto safe = check_user_data_dir(dir); !safe) return std::unexpected(safe.error());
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
