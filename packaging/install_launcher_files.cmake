# Runs at install time (from the install rules in CMakeLists.txt beside this file), when the
# prefix is known: both files depend on where the launcher is installed.
#
# - launcher.json goes to the prefix, unless one is there already: it is the place where a player
#   or an administrator chooses the service, and installing again must not undo that.
# - The desktop entry starts the launcher by its absolute path below the prefix.
#
# Set by the caller: quarrydon_settings_file, quarrydon_desktop_template, quarrydon_bindir,
# quarrydon_datadir.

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
