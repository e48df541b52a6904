#include "release_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "display_name.hpp"
#include "platform/files.hpp"
#include "update/install.hpp"
#include "update/release_layout.hpp"
#include "update/zip_archive.hpp"

namespace quarrydon::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_max_entries = 10000;
constexpr std::uint64_t k_max_bytes = 2'000'000'000;

std::string quoted(std::string_view launcher_text) {
    return " (players would see \"" + std::string(launcher_text) + "\")";
}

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
        if (S_ISLNK(status.st_mode))
            return fail_at(child, "a symbolic link, which a release cannot hold" +
                                      quoted("Update symlinks are not supported"));
        if (!check_release_path(child))
            return fail_at(child, "a name the launcher refuses" +
                                      quoted("Unsafe update archive path"));
        // Only names the ZIP reader hands back as they are: names with non-ASCII bytes are
        // marked UTF-8 in the archive, so one that is not refuses the whole archive, and one
        // with a control character would come back as another name.
        const std::string_view own = std::string_view(child).substr(name.size());
        if (has_control_character(own))
            return fail_at(child, "a name with a control character, which players' launchers "
                                  "would install under another name");
        if (!zip_reads_name_unchanged(own))
            return fail_at(child, "a name that is not UTF-8 text" +
                                      quoted("Invalid update archive"));
        if (is_reserved_release_path(child))
            return fail_at(child, "a name the installation keeps for its own marker" +
                                      quoted("Unsafe update archive path"));
        if (S_ISDIR(status.st_mode)) {
            if (auto walked = walk(it->path(), child + "/", entries); !walked) return walked;
            if (entries.size() > k_max_entries) return {};  // refused by the caller; read no more
            continue;
        }
        if (!S_ISREG(status.st_mode))
            return fail_at(child, "not a regular file or folder");
        entries.push_back(FolderEntry{child, false, (status.st_mode & 0111) != 0,
                                      static_cast<std::uint64_t>(status.st_size)});
        if (entries.size() > k_max_entries) return {};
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
    if (release.entries.size() > k_max_entries)
        return fail("the folder holds more than the 10,000 files and empty folders a release may "
                    "hold" + quoted("Too many update files"));
    std::sort(release.entries.begin(), release.entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& entry : release.entries) {
        release.total_bytes += entry.size;
        if (release.total_bytes > k_max_bytes)
            return fail("the files add up to more than the 2,000,000,000 bytes a release may "
                        "expand to" + quoted("Update expands beyond the size limit"));
    }

    if (!check_release_path(executable))
        return fail_at(executable, "the executable's name is one the launcher refuses" +
                                       quoted("Unsafe update archive path"));
    // "bin//game" names the same file as "bin/game", as it does for the launcher.
    const std::string wanted = fs::path(executable).lexically_normal().generic_string();
    const auto found = std::find_if(
        release.entries.begin(), release.entries.end(),
        [&](const FolderEntry& entry) { return !entry.folder && entry.name == wanted; });
    const std::string missing = quoted(k_missing_executable);
    if (found == release.entries.end())
        return fail_at(executable, "the executable is not a file in the folder" + missing);
    if (!found->executable)
        return fail_at(executable, "the executable has no execute permission" + missing);
    return release;
}

}  // namespace quarrydon::publish
