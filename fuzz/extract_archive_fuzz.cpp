// Fuzz target for extract_archive: each input is the archive file, unpacked into a fresh folder
// under the system's temporary folder that is removed afterwards. Besides crashes, it checks the
// promises the installation relies on, whatever the archive says:
//   - nothing appears beside the bundle folder, and inside it only folders and files: no links;
//   - every file has permissions 0644 or 0755;
//   - an archive of more than 10,000 entries, or whose central directory libzip cannot read, is
//     refused;
//   - after a success, every file entry gave exactly its declared size: the bytes on disk add up
//     to the declared sizes of the file entries.
// Any broken promise ends the run with __builtin_trap.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/remove_tree.hpp"
#include "platform/unique_fd.hpp"
#include "update/extract_archive.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

// Deflate expands up to about 1000 times; together with the cap on declared sizes below this
// keeps one input to a few megabytes on disk.
constexpr std::size_t k_max_input = 65536;
constexpr std::uint64_t k_max_declared = 16 << 20;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    __builtin_trap();
}

// What libzip's own reading of the central directory says, independently of the code under test.
struct Directory {
    std::int64_t entries = 0;
    std::uint64_t declared = 0;       // all entries
    std::uint64_t file_declared = 0;  // entries whose name does not end in "/"
};

std::optional<Directory> read_directory(const std::uint8_t* data, std::size_t size) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (zip == nullptr) {
        zip_source_free(source);
        return std::nullopt;
    }
    Directory directory;
    directory.entries = zip_get_num_entries(zip, 0);
    for (std::int64_t i = 0; i < directory.entries && i <= 10000; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
        const std::string name = stat.name;
        // Saturating: a huge declared size only has to stay huge.
        directory.declared = stat.size > UINT64_MAX - directory.declared
                                 ? UINT64_MAX
                                 : directory.declared + stat.size;
        if (!name.ends_with('/'))
            directory.file_declared = stat.size > UINT64_MAX - directory.file_declared
                                          ? UINT64_MAX
                                          : directory.file_declared + stat.size;
    }
    zip_discard(zip);
    return directory;
}

// The bytes of every file under root; traps on anything that is neither file nor folder, or on
// other permissions.
std::uint64_t check_tree(const fs::path& root) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        struct stat status;
        check(::lstat(it->path().c_str(), &status) == 0, "an extracted path cannot be read");
        if (S_ISDIR(status.st_mode)) continue;
        check(S_ISREG(status.st_mode), "something other than a file or folder was extracted");
        const mode_t permissions = status.st_mode & 07777;
        check(permissions == 0644 || permissions == 0755,
              "a file has permissions other than 0644 or 0755");
        bytes += static_cast<std::uint64_t>(status.st_size);
    }
    check(!error, "the bundle cannot be listed");
    return bytes;
}

void run(const std::uint8_t* data, std::size_t size) {
    const auto directory = read_directory(data, size);
    if (directory && directory->declared > k_max_declared && directory->entries <= 10000) return;

    UniqueFd archive(::memfd_create("archive", MFD_CLOEXEC));
    check(static_cast<bool>(archive), "memfd_create failed");
    check(size == 0 || ::write(archive.get(), data, size) == static_cast<ssize_t>(size),
          "cannot write the archive");

    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "extract-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    const fs::path folder = pattern;
    const fs::path bundle = folder / "bundle";
    check(fs::create_directory(bundle, error), "cannot make the bundle folder");

    const auto extracted = extract_archive(archive, bundle);

    std::size_t beside = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++beside;
    check(beside == 1, "something was written beside the bundle folder");
    const std::uint64_t bytes = check_tree(bundle);
    if (!directory || directory->entries > 10000)
        check(!extracted,
              "an archive libzip cannot read, or one of too many entries, was accepted");
    if (extracted) {
        check(directory.has_value(), "no directory");
        check(bytes == directory->file_declared, "the files differ from their declared sizes");
    } else {
        check(!extracted.error().message.empty(), "a failure without a message");
    }
    // As the updater removes its staging folder: however deep the tree the archive made.
    check(remove_tree(folder).has_value(), "the temporary folder cannot be removed");
}

}  // namespace
}  // namespace quarrydon

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > quarrydon::k_max_input) return 0;
    quarrydon::run(data, size);
    return 0;
}
