# Runs at install time (from the install rules in CMakeLists.txt beside this file), when the
# prefix is known: both files depend on where the launcher is installed.
#
# - launcher.json goes to the prefix, unless one is there already: it is the place where a player
#   or an administrator chooses the service, and installing again must not undo that.
# - The desktop entry starts the launcher by its absolute path below the prefix.
# - A relative link in the games folder (/usr/games) lets a player start the launcher by its
#   name; the launcher finds its prefix from its own real path, so started that way it still
#   reads <prefix>/launcher.json.
#
# Set by the caller: quarrydon_settings_file, quarrydon_desktop_template, quarrydon_bindir,
# quarrydon_datadir, quarrydon_gamesdir.

set(quarrydon_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

set(quarrydon_installed_settings "${quarrydon_root}/launcher.json")
if(EXISTS "${quarrydon_installed_settings}" OR IS_SYMLINK "${quarrydon_installed_settings}")
  message(STATUS "Keeping: ${quarrydon_installed_settings}")
else()
  # file(INSTALL) adds DESTDIR itself.
  file(INSTALL "${quarrydon_settings_file}" DESTINATION "${CMAKE_INSTALL_PREFIX}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

if(IS_ABSOLUTE "${quarrydon_datadir}")
  set(quarrydon_applications "$ENV{DESTDIR}${quarrydon_datadir}/applications")
else()
  set(quarrydon_applications "${quarrydon_root}/${quarrydon_datadir}/applications")
endif()
set(quarrydon_launcher_path "${CMAKE_INSTALL_PREFIX}/${quarrydon_bindir}/quarrydon-launcher")
set(quarrydon_entry "${quarrydon_applications}/quarrydon-launcher.desktop")
message(STATUS "Installing: ${quarrydon_entry}")
configure_file("${quarrydon_desktop_template}" "${quarrydon_entry}" @ONLY)
file(CHMOD "${quarrydon_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${quarrydon_entry}")

if(IS_ABSOLUTE "${quarrydon_gamesdir}")
  set(quarrydon_games "${quarrydon_gamesdir}")
else()
  set(quarrydon_games "${CMAKE_INSTALL_PREFIX}/${quarrydon_gamesdir}")
endif()
# Relative, from where the link is on the installed system, so it also works in an unpacked tree.
file(RELATIVE_PATH quarrydon_link_target "${quarrydon_games}" "${quarrydon_launcher_path}")
set(quarrydon_link "$ENV{DESTDIR}${quarrydon_games}/quarrydon-launcher")
message(STATUS "Installing: ${quarrydon_link} -> ${quarrydon_link_target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${quarrydon_games}")
file(CREATE_LINK "${quarrydon_link_target}" "${quarrydon_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${quarrydon_link}")
