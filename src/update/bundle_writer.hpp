// Creates folders and new files inside one folder, by names relative to it, so that nothing
// outside that folder can be written through a name: every step is an openat or mkdirat relative
// to a folder descriptor, no symbolic link is followed, and files are only ever created new.
// Names are taken as they are ("a//b", "a/./b" and "a" name the same file); the caller has already
// refused absolute names and ".." (check_release_path). Not safe to share between threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

class BundleWriter {
public:
    // root: an existing folder. Fails with the system's text.
    static Result<BundleWriter> open(const std::filesystem::path& root);

    // Creates the folder name with every missing parent (0777 before the file-creation mask); an
    // existing folder is fine. Fails with the system's text (e.g. a file already holds a name).
    Result<void> make_folder(std::string_view name);

    // Creates the parent folders of name as make_folder does, then name as a new, empty file
    // (mode before the mask) open for writing. Fails with the system's text, "File exists" when
    // anything is there already.
    Result<UniqueFd> create_file(std::string_view name, mode_t mode = 0666);

private:
    explicit BundleWriter(UniqueFd root) : root_(std::move(root)) {}
    // The descriptor of the folder path (components joined by "/", no empty or "." ones), made
    // on the way. Owned by this writer: valid until the next call.
    Result<int> folder(std::string_view path);

    UniqueFd root_;
    // Archives list the files of a folder together, so the last folder reached is kept open.
    std::string last_path_;
    UniqueFd last_;
};

}  // namespace quarrydon
