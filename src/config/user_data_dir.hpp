// The per-user folder for installed releases, the local database and the game's own log:
// $XDG_STATE_HOME/quarrydon (the variable's value used as it is, even empty or relative), else
// $HOME/.local/state/quarrydon. It is created every time it is resolved, private to the player.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/user_groups.hpp"

namespace quarrydon {

// The folder for the given variables, not created. Fails with "Cannot locate your user data
// directory" when neither is set.
Result<std::filesystem::path> user_data_dir_for(const std::optional<std::string>& xdg_state_home,
                                                const std::optional<std::string>& home);

// Whether a group is the player's own private group, so that its write permission gives nobody
// else a way in: the player's primary group, named after the player, with no other listed member
// and no other user who has it as primary group. Distributions that give every user such a group
// set the umask to 002, so the player's folders are group-writable by default.
bool is_private_group(const GroupFacts& facts);

// Whether dir may be trusted as the user data folder: a folder (a symbolic link is followed)
// that belongs to this process's effective user, that others may not write to, nor its group
// unless that is the user's private group (above), reached through links of that user only. Fails
// with "Unsafe user data folder DIR: WHY" or the system's text.
Result<void> check_user_data_dir(const std::filesystem::path& dir);

// The folder for this process's environment, made absolute against the working folder, created
// (mode 0700, whatever the umask) with every missing parent, and checked as above.
Result<std::filesystem::path> resolve_user_data_dir();

// What a child that runs in another working folder (the game) must be given as XDG_STATE_HOME to
// find the same folder: the state home made absolute, when this process's is relative (an empty
// or relative XDG_STATE_HOME, or a relative HOME). Nothing when it needs no change.
std::optional<std::string> state_home_for_children();

}  // namespace quarrydon
