// A descriptor on one folder of the game folder that moves from folder to folder: down by name,
// never through a symbolic link, and back up through "..", checked against the folder it came
// down from. However deep the tree, it holds one descriptor (two for a moment while it steps), so
// the walk and each compressing thread stay within a low descriptor limit; and no name is ever
// looked up again from the top, where a folder swapped for a link would lead out of the tree.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon::publish {

// Which file a descriptor or a name stands for, whatever it is called.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Every failure names subject, the entry being read or written, in one line; a folder that
// became a link, went or moved reads "<subject>: changed while it was being published (...)".
class FolderCursor {
public:
    // Starts on the folder open as top, which must stay open while the cursor is used; the
    // cursor opens a descriptor of its own on it at its first move.
    explicit FolderCursor(int top) : top_(top) {}

    // The folder it is on, "" for the top and "a/b/" below it, and a descriptor on that folder.
    const std::string& folder() const { return folder_; }
    int fd() const { return fd_.get(); }
    FileIdentity identity() const { return levels_.empty() ? FileIdentity{} : levels_.back().identity; }

    // Moves to folder ("" or "a/b/"): up as far as the two share, then down one name at a time.
    Result<void> go_to(std::string_view folder, std::string_view subject);
    // Into the subfolder name; when expected is given, it must be that folder still.
    Result<void> down(std::string_view name, std::string_view subject,
                      const FileIdentity* expected = nullptr);
    // Back to the folder above, which must be the one it came down from.
    Result<void> up(std::string_view subject);

private:
    struct Level {
        std::size_t name_length;  // of folder_ in the level above
        FileIdentity identity;
    };

    int top_;
    UniqueFd fd_;
    std::string folder_;
    std::vector<Level> levels_;  // from the top to the folder it is on; empty before it moved
};

// "<subject>: changed while it was being published (<what>)", where what happened to subject
// itself, or to the folder named when that is another one.
std::unexpected<LauncherError> changed_while_publishing(std::string_view subject,
                                                        std::string_view folder,
                                                        std::string_view what);

}  // namespace quarrydon::publish
