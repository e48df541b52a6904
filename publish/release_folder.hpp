// The game folder a release is made from: every file and empty folder below it, in the order the
// archive lists them (names compared byte by byte), each already checked against the rules the
// launcher applies when it installs a release, so that nothing published is refused by players.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon::publish {

struct FolderEntry {
    std::string name;  // relative, "/"-separated; a folder's ends in "/"
    bool folder = false;
    bool executable = false;  // any execute bit
    std::uint64_t size = 0;
    // The file the walk saw: what is read for the archive must still be this one, of this size.
    dev_t device = 0;
    ino_t inode = 0;
};

struct ReleaseFolder {
    std::filesystem::path root;
    // The folder at root as the walk opened it: every entry is reached from here, by name and
    // never through a link, so a link put in place of a folder later cannot lead elsewhere.
    UniqueFd root_fd;
    std::vector<FolderEntry> entries;
    std::uint64_t total_bytes = 0;
};

// Reads the folder and checks it: no symbolic links or other special files, every name one the
// launcher accepts, at most 10,000 entries and 2,000,000,000 bytes, and the executable present as
// an executable regular file. Each refusal is one line that names the file and says what a
// player's launcher would show. Root itself may be a symbolic link (the studio names it); below
// it nothing is followed, and the walk holds two descriptors however deep the tree.
Result<ReleaseFolder> read_release_folder(const std::filesystem::path& root,
                                          const std::string& executable);

}  // namespace quarrydon::publish
