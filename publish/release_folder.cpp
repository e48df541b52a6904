#include "release_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "display_name.hpp"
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

// Adds what is below folder (name: its name in the archive, "" for the root) to entries.
Result<void> walk(const fs::path& folder, const std::string& name,
                  std::vector<FolderEntry>& entries) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail_at(name.empty() ? folder.string() : name, error.message());
    bool empty = true;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        empty = false;
        const std::string child = name + it->path().filename().string();
        // Never followed: a link is refused whatever it points at.
        struct stat status;
        if (::lstat(it->path().c_str(), &status) != 0)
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
        const std::string_view own = std::string_view(child).substr(name.size());
        if (has_control_character(own))
            return fail_at(child, "a name with a control character, which players' launchers "
                                  "would install under another name");
        if (!zip_reads_name_unchanged(own))
            return fail_at(child, "a name that is not UTF-8 text" +
                                      players_would_see(k_invalid_update_archive));
        if (auto named = check_entry_name(child); !named)
            return fail_at(child, "a name the installation keeps for its own marker" +
                                      players_would_see(named.error().message));
        if (S_ISDIR(status.st_mode)) {
            if (auto walked = walk(it->path(), child + "/", entries); !walked) return walked;
            if (entries.size() > k_max_release_entries) return {};  // refused by the caller
            continue;
        }
        if (!S_ISREG(status.st_mode))
            return fail_at(child, "not a regular file or folder");
        entries.push_back(FolderEntry{child, false, has_execute_bit(status.st_mode),
                                      static_cast<std::uint64_t>(status.st_size)});
        if (entries.size() > k_max_release_entries) return {};
    }
    if (error) return fail_at(name.empty() ? folder.string() : name, error.message());
    // An empty folder is kept as an entry of its own; others come into being with their files.
    if (empty && !name.empty()) entries.push_back(FolderEntry{name, true, false, 0});
    return {};
}

}  // namespace

Result<ReleaseFolder> read_release_folder(const fs::path& root, const std::string& executable) {
    struct stat status;
    if (::stat(root.c_str(), &status) != 0) return fail_at(root.string(), system_error_text(errno));
    if (!S_ISDIR(status.st_mode)) return fail_at(root.string(), "not a folder");

    ReleaseFolder release;
    release.root = root;
    if (auto walked = walk(root, "", release.entries); !walked)
        return std::unexpected(walked.error());
    if (auto counted = check_entry_count(release.entries.size()); !counted)
        return fail("the folder holds more than the " + grouped_digits(k_max_release_entries) +
                    " files and empty folders a release may hold" +
                    players_would_see(counted.error().message));
    std::sort(release.entries.begin(), release.entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& entry : release.entries) {
        if (auto counted = add_declared_size(release.total_bytes, entry.size); !counted)
            return fail("the files add up to more than the " + grouped_digits(k_max_release_bytes) +
                        " bytes a release may expand to" +
                        players_would_see(counted.error().message));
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
