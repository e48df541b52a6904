#include "release_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "display_name.hpp"
#include "folder_cursor.hpp"
#include "platform/files.hpp"
#include "update/entry_mode.hpp"
#include "update/install.hpp"
#include "update/release_layout.hpp"
#include "update/release_rules.hpp"
#include "update/zip_archive.hpp"

namespace quarrydon::publish {

namespace fs = std::filesystem;

namespace {

auto fail_at(const std::string& name, const std::string& why) {
    return fail(display_name(name) + ": " + why);
}

bool has_control_character(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    return false;
}

// A ZIP archive holds a name's length in 16 bits.
constexpr std::size_t k_max_name_bytes = 65535;

using FolderStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A folder seen in its parent's listing, entered once that listing is read.
struct Subfolder {
    std::string name;
    FileIdentity identity;
};

// Depth first, one folder at a time: a folder's listing is read whole and its stream closed
// before any subfolder is entered, so the walk holds the cursor's descriptor and one stream
// however deep the tree. Every entry is looked at relative to its folder's descriptor, never
// followed, and a subfolder is entered only as the folder its parent's listing showed.
class Walk {
public:
    Walk(const ReleaseFolder& release, std::vector<FolderEntry>& entries)
        : root_(release.root.string()), cursor_(release.root_fd.get()), entries_(entries) {}

    // How many entries the folder holds, or at least more than k_max_release_entries when it stopped
    // early to read no more.
    Result<std::size_t> run() {
        if (auto opened = cursor_.go_to("", root_); !opened) return std::unexpected(opened.error());
        if (auto listed = list(); !listed) return std::unexpected(listed.error());
        while (!levels_.empty() && entries_.size() + waiting_ <= k_max_release_entries) {
            std::vector<Subfolder>& below = levels_.back();
            if (below.empty()) {
                levels_.pop_back();
                if (levels_.empty()) break;
                const std::string left = cursor_.folder();
                if (auto up = cursor_.up(left.substr(0, left.size() - 1)); !up)
                    return std::unexpected(up.error());
                continue;
            }
            const Subfolder next = std::move(below.back());
            below.pop_back();
            --waiting_;
            const std::string child = cursor_.folder() + next.name;
            if (auto down = cursor_.down(next.name, child, &next.identity); !down)
                return std::unexpected(down.error());
            if (auto listed = list(); !listed) return std::unexpected(listed.error());
        }
        return entries_.size() + waiting_;
    }

private:
    // Reads the folder the cursor is on: its files become entries, its subfolders the next level.
    Result<void> list() {
        const std::string& name = cursor_.folder();
        const std::string shown = name.empty() ? root_ : name.substr(0, name.size() - 1);
        UniqueFd own(::openat(cursor_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!own) return fail_at(shown, system_error_text(errno));
        FolderStream stream(::fdopendir(own.get()), ::closedir);
        if (!stream) return fail_at(shown, system_error_text(errno));
        (void)own.release();  // the stream owns it now
        std::vector<Subfolder> below;
        bool empty = true;
        for (;;) {
            errno = 0;
            const dirent* found = ::readdir(stream.get());
            if (found == nullptr) {
                if (errno != 0) return fail_at(shown, system_error_text(errno));
                break;
            }
            const std::string_view own_name = found->d_name;
            if (own_name == "." || own_name == "..") continue;
            empty = false;
            const std::string child = name + std::string(own_name);
            // Never followed: a link is refused whatever it points at.
            struct stat status;
            if (::fstatat(::dirfd(stream.get()), found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return fail_at(child, system_error_text(errno));
            if (auto allowed = check_entry_mode(status.st_mode); !allowed)
                return fail_at(child, "a symbolic link, which a release cannot hold" +
                                          players_would_see(allowed.error().message));
            if (auto named = check_release_path(child); !named)
                return fail_at(child, "a name the launcher refuses" +
                                          players_would_see(named.error().message));
            // Only names the ZIP reader hands back as they are: names with non-ASCII bytes are
            // marked UTF-8 in the archive, so one that is not refuses the whole archive, and one
            // with a control character would come back as another name.
            if (has_control_character(own_name))
                return fail_at(child, "a name with a control character, which players' "
                                      "launchers would install under another name");
            if (!zip_reads_name_unchanged(own_name))
                return fail_at(child, "a name that is not UTF-8 text" +
                                          players_would_see(k_invalid_update_archive));
            if (auto named = check_entry_name(child); !named)
                return fail_at(child, "a name the installation keeps for its own marker" +
                                          players_would_see(named.error().message));
            if (child.size() + (S_ISDIR(status.st_mode) ? 1 : 0) > k_max_name_bytes)
                return fail_at(child, "a name longer than the 65,535 bytes a ZIP archive can hold");
            const FileIdentity identity{status.st_dev, status.st_ino};
            if (S_ISDIR(status.st_mode)) {
                below.push_back(Subfolder{std::string(own_name), identity});
                ++waiting_;  // each will add an entry at least: itself, or what it holds
            } else if (!S_ISREG(status.st_mode)) {
                return fail_at(child, "not a regular file or folder");
            } else {
                entries_.push_back(FolderEntry{child, false, has_execute_bit(status.st_mode),
                                               static_cast<std::uint64_t>(status.st_size),
                                               identity.device, identity.inode});
            }
            if (entries_.size() + waiting_ > k_max_release_entries) return {};  // refused by the caller
        }
        // An empty folder is kept as an entry of its own; others come into being with their files.
        if (empty && !name.empty()) entries_.push_back(FolderEntry{name, true, false, 0, 0, 0});
        levels_.push_back(std::move(below));
        return {};
    }

    const std::string root_;
    FolderCursor cursor_;
    std::vector<FolderEntry>& entries_;
    // From the top to the folder the cursor is on: the subfolders of each not entered yet.
    std::vector<std::vector<Subfolder>> levels_;
    std::size_t waiting_ = 0;  // subfolders listed and not entered yet, at every level
};

}  // namespace

Result<ReleaseFolder> read_release_folder(const fs::path& root, const std::string& executable) {
    ReleaseFolder release;
    release.root = root;
    // Followed if it is a link: the studio chose the name. O_DIRECTORY refuses a named pipe
    // without waiting for a writer.
    release.root_fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!release.root_fd)
        return fail_at(root.string(), errno == ENOTDIR ? "not a folder" : system_error_text(errno));

    auto counted = Walk(release, release.entries).run();
    if (!counted) return std::unexpected(counted.error());
    if (auto allowed = check_entry_count(*counted); !allowed)
        return fail("the folder holds more than the " + grouped_digits(k_max_release_entries) +
                    " files and empty folders a release may hold" +
                    players_would_see(allowed.error().message));
    std::sort(release.entries.begin(), release.entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& entry : release.entries) {
        if (auto added = add_declared_size(release.total_bytes, entry.size); !added)
            return fail("the files add up to more than the " + grouped_digits(k_max_release_bytes) +
                        " bytes a release may expand to" +
                        players_would_see(added.error().message));
    }

    if (auto named = check_release_path(executable); !named)
        return fail_at(executable, "the executable's name is one the launcher refuses" +
                                       players_would_see(named.error().message));
    // "bin//game" names the same file as "bin/game", as it does for the launcher.
    const std::string wanted = fs::path(executable).lexically_normal().generic_string();
    const auto found = std::find_if(
        release.entries.begin(), release.entries.end(),
        [&](const FolderEntry& entry) { return !entry.folder && entry.name == wanted; });
    const std::string missing = players_would_see(k_missing_executable);
    if (found == release.entries.end())
        return fail_at(executable, "the executable is not a file in the folder" + missing);
    if (!found->executable)
        return fail_at(executable, "the executable has no execute permission" + missing);
    return release;
}

}  // namespace quarrydon::publish
