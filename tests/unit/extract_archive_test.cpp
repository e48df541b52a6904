#include "update/extract_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "support/zip_builder.hpp"
#include "update/release_rules.hpp"
#include "update/zip_archive.hpp"

namespace quarrydon {
namespace {

using testing::deflate_raw;
using testing::list_tree;
using testing::zip_deflated;
using testing::zip_file;
using testing::zip_folder;
using testing::ZipEntry;
using Tree = std::map<std::string, std::string>;

const std::string k_wrong_size = "Update archive entry does not match its declared size";

// Bytes that deflate cannot shrink much, so a few of them span several reads.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

ZipEntry with_declared_size(ZipEntry entry, std::uint64_t size) {
    entry.declared_size = size;
    return entry;
}

ZipEntry made_by(std::uint8_t host, std::uint32_t attributes, std::string name = "f") {
    ZipEntry entry = zip_file(std::move(name), "x");
    entry.host = host;
    entry.external_attributes = attributes;
    return entry;
}

class ExtractArchive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        bundle_ = temp_.path() / "bundle";
        ASSERT_TRUE(std::filesystem::create_directory(bundle_));
    }

    Result<void> extract_bytes(const std::string& bytes,
                               std::uint64_t max_entries = k_max_release_entries) {
        const auto path = temp_.path() / "archive.zip";
        testing::write_bytes(path, bytes);
        UniqueFd archive(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(archive);
        const std::size_t descriptors = testing::open_descriptor_count();
        auto result = extract_archive(archive, bundle_, shutdown_flag(), max_entries);
        EXPECT_EQ(testing::open_descriptor_count(), descriptors) << "a descriptor was left open";
        return result;
    }

    Result<void> extract(const std::vector<ZipEntry>& entries,
                         std::uint64_t max_entries = k_max_release_entries) {
        return extract_bytes(testing::build_zip(entries), max_entries);
    }

    std::string failure_of(const std::vector<ZipEntry>& entries,
                           std::uint64_t max_entries = k_max_release_entries) {
        auto result = extract(entries, max_entries);
        return result ? "success" : result.error().message;
    }

    Tree content() const { return list_tree(bundle_); }

    testing::TempDir temp_;
    std::filesystem::path bundle_;
};

TEST_F(ExtractArchive, WritesFilesAndFoldersWithTheirParents) {
    const std::string big = noise(700 * 1024, 7);
    const std::string text(600 * 1024, 't');
    ASSERT_TRUE(extract({
        zip_folder("assets/"),
        zip_deflated("assets/textures/big.bin", big),
        zip_deflated("assets/text.txt", text),
        zip_file("readme", "hello"),
        zip_file("empty", ""),
        zip_file("a//b/./c", "c"),
        zip_folder("deep/er/"),
        zip_folder("x/./y//"),
        zip_file(".hidden", "h", 0100755),
        zip_file("x/.complete", "m"),  // only the top-level marker is the installation's
    }));
    EXPECT_EQ(content(), (Tree{
                             {".hidden", "0755 h"},
                             {"a", "folder"},
                             {"a/b", "folder"},
                             {"a/b/c", "0644 c"},
                             {"assets", "folder"},
                             {"assets/text.txt", "0644 " + text},
                             {"assets/textures", "folder"},
                             {"assets/textures/big.bin", "0644 " + big},
                             {"deep", "folder"},
                             {"deep/er", "folder"},
                             {"empty", "0644 "},
                             {"readme", "0644 hello"},
                             {"x", "folder"},
                             {"x/.complete", "0644 m"},
                             {"x/y", "folder"},
                         }));
}

// An abort raised before the extraction starts writes nothing; the caller removes the folder.
TEST_F(ExtractArchive, AnAbortedExtractionStopsBeforeTheNextEntry) {
    const auto path = temp_.path() / "archive.zip";
    testing::write_bytes(path, testing::build_zip({zip_folder("assets/"),
                                                   zip_deflated("assets/big.bin", noise(4096, 3)),
                                                   zip_file("readme", "hello")}));
    UniqueFd archive(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(archive);
    const std::atomic<bool> abort{true};
    auto result = extract_archive(archive, bundle_, abort);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, k_update_abandoned);
    EXPECT_TRUE(content().empty());
}

TEST_F(ExtractArchive, AnArchiveWithoutEntriesWritesNothing) {
    ASSERT_TRUE(extract({}));
    EXPECT_TRUE(content().empty());
}

// Only the execute bits of an entry's mode matter, and the process's file-creation mask does not.
TEST_F(ExtractArchive, PermissionsFollowTheEntryMode) {
    struct Case {
        const char* what;
        ZipEntry entry;
        const char* permissions;
    };
    const Case cases[] = {
        {"Unix 100750", made_by(3, 0100750u << 16), "0755"},
        {"Unix 100640", made_by(3, 0100640u << 16), "0644"},
        {"Unix 100001", made_by(3, 0100001u << 16), "0755"},
        {"Unix 104000, set-user-id only", made_by(3, 0104000u << 16), "0644"},
        {"no attributes", made_by(3, 0), "0644"},
        {"Unix, only the low half", made_by(3, 0x10), "0644"},
        {"MS-DOS archive bit", made_by(0, 0x20), "0644"},
        {"MS-DOS read-only", made_by(0, 0x01), "0644"},
        {"MS-DOS folder bit on a file", made_by(0, 0x10), "0755"},
        {"MS-DOS with a Unix mode", made_by(0, 0100700u << 16), "0755"},
        {"NTFS folder bit", made_by(10, 0x10), "0644"},
        {"NTFS with a Unix mode", made_by(10, 0100755u << 16), "0755"},
    };
    // Masks that take bits of 0644 or 0755 away, and masks that leave them whole (files are then
    // created with their permissions rather than given them afterwards).
    for (const mode_t mask : {077u, 027u, 022u, 002u, 0u}) {
        const mode_t old_mask = ::umask(mask);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", mask 0" + std::to_string(mask / 64) +
                         std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
            std::filesystem::remove(bundle_ / "f");
            EXPECT_TRUE(extract({c.entry}));
            EXPECT_EQ(content(), (Tree{{"f", std::string(c.permissions) + " x"}}));
        }
        ::umask(old_mask);
    }
}

// Every check that needs only the archive's directory refuses an entry before any of its bytes
// are written.
TEST_F(ExtractArchive, RefusesEntriesBeforeWritingThem) {
    const std::string unsafe = "Unsafe update archive path";
    const std::string links = "Update symlinks are not supported";
    const std::string over = "Update expands beyond the size limit";
    ZipEntry encrypted = zip_file("f", std::string(12, 'k') + "data");
    encrypted.flags = 1;
    ZipEntry bzip2 = zip_file("f", "BZh9");
    bzip2.method = 12;
    ZipEntry lzma = zip_file("f", "data");
    lzma.method = 14;
    struct Case {
        std::vector<ZipEntry> entries;
        std::string message;
    };
    const Case cases[] = {
        {{zip_file("/f", "x")}, unsafe},
        {{zip_file("/", "")}, unsafe},
        {{zip_folder("///")}, unsafe},
        {{zip_file("", "x")}, unsafe},
        {{zip_file("..", "x")}, unsafe},
        {{zip_folder("../")}, unsafe},
        {{zip_file("../f", "x")}, unsafe},
        {{zip_file("a/../f", "x")}, unsafe},
        {{zip_file("a/..", "x")}, unsafe},
        {{zip_file("./f", "x")}, unsafe},
        {{zip_file(".", "x")}, unsafe},
        {{zip_file("a\\f", "x")}, unsafe},
        {{zip_file("c:f", "x")}, unsafe},
        // The installation writes its own ".complete" marker there.
        {{zip_file(".complete", "x")}, unsafe},
        {{zip_folder(".complete/")}, unsafe},
        {{zip_file(".complete//f", "x")}, unsafe},
        {{zip_file("f", "target", 0120777)}, links},
        {{zip_file("f", "/etc/passwd", 0120644)}, links},
        {{zip_folder("d/"), made_by(0, 0120777u << 16)}, links},
        {{zip_file("../f", "target", 0120777)}, unsafe},  // the name is checked first
        {{encrypted}, "No password provided"},
        {{bzip2}, "Compression method not supported"},
        {{lzma}, "Compression method not supported"},
        // Folders carry no data, so their declared sizes make the total exact.
        {{with_declared_size(zip_folder("d/"), 2'000'000'000), zip_file("f", "x")}, over},
        {{with_declared_size(zip_file("f", ""), 2'000'000'001)}, over},
        {{with_declared_size(zip_folder("d/"), 5'000'000'000)}, over},
        {{with_declared_size(zip_folder("a/"), 1),
          with_declared_size(zip_folder("b/"), std::numeric_limits<std::uint64_t>::max())},
         "Update too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.back().name + " -> " + c.message);
        std::filesystem::remove_all(bundle_);
        std::filesystem::create_directory(bundle_);
        EXPECT_EQ(failure_of(c.entries), c.message);
        EXPECT_FALSE(std::filesystem::exists(bundle_ / "f"));
    }
}

// The reader hands a name back as it stands, or (without the UTF-8 mark) converts it from CP437,
// or (with the mark) refuses the archive; zip_reads_name_unchanged says which beforehand.
TEST_F(ExtractArchive, NamesComeThroughUnchangedExactlyWhenTheReaderSaysSo) {
    struct Case {
        std::string name;
        bool unchanged;
    };
    const Case cases[] = {
        {"plain name.txt", true},
        {"tab\tline\nreturn\r", true},
        {"del\x7F", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", true},
        {"overlong \xC0\xAF", true},  // the reader judges the shape, not the code point
        {"escape\x1B", false},
        {"bell\x07", false},
        {"latin-1 caf\xE9", false},
        {"cut \xE2\x82", false},
        {"stray \x80", false},
        {"caf\xC3\xA9\x01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        EXPECT_EQ(zip_reads_name_unchanged(c.name), c.unchanged);
        std::filesystem::remove_all(bundle_);
        std::filesystem::create_directory(bundle_);
        ASSERT_TRUE(extract({zip_file(c.name, "x")}));
        const Tree tree = content();
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree.begin()->first == c.name, c.unchanged);
        ZipEntry marked = zip_file(c.name, "x");
        marked.flags = 0x0800;
        std::filesystem::remove_all(bundle_);
        std::filesystem::create_directory(bundle_);
        EXPECT_EQ(failure_of({marked}), c.unchanged ? "success" : "Invalid update archive");
    }
}

TEST_F(ExtractArchive, SizeLimitCountsFoldersAndAllowsExactlyTheLimit) {
    ASSERT_TRUE(extract({with_declared_size(zip_folder("d/"), 1'999'999'999), zip_file("f", "x")}));
    EXPECT_EQ(content(), (Tree{{"d", "folder"}, {"f", "0644 x"}}));
}

TEST_F(ExtractArchive, RefusesWhatIsNotAZipArchive) {
    const std::string good = testing::build_zip({zip_file("f", "x")});
    for (const std::string& bytes : {std::string(), std::string("not a zip archive"),
                                     good.substr(0, good.size() - 5), std::string(22, '\0')}) {
        SCOPED_TRACE(bytes.size());
        auto result = extract_bytes(bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Invalid update archive");
    }
    EXPECT_TRUE(content().empty());
}

TEST_F(ExtractArchive, AnEntryMustYieldExactlyItsDeclaredSize) {
    const std::string many(1 << 20, 'a');
    struct Case {
        const char* what;
        ZipEntry entry;
        std::string message;
    };
    const Case cases[] = {
        {"stored, longer", with_declared_size(zip_file("f", "0123456789"), 3), k_wrong_size},
        {"deflate, longer", with_declared_size(zip_deflated("f", many), 10), k_wrong_size},
        {"deflate, far longer than one read",
         with_declared_size(zip_deflated("f", many), 300 * 1024), k_wrong_size},
        {"deflate, shorter", with_declared_size(zip_deflated("f", "abc"), 4), k_wrong_size},
        // Exactly at the limit passes the limit, then finds no data.
        {"empty, declared 2,000,000,000", with_declared_size(zip_file("f", ""), 2'000'000'000),
         k_wrong_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(bundle_ / "f");
        EXPECT_EQ(failure_of({c.entry}), c.message);
        // Nothing past the declared size reaches the disk.
        EXPECT_LE(std::filesystem::file_size(bundle_ / "f"), c.entry.declared_size.value());
    }
}

TEST_F(ExtractArchive, DataErrorsAreTheReadersText) {
    const std::string content = noise(300000, 3);
    const std::string deflated_bytes = deflate_raw(content);
    const auto with_bytes = [&](std::string bytes) {
        ZipEntry entry = zip_deflated("f", content);
        entry.stored_bytes = std::move(bytes);
        return entry;
    };
    ZipEntry stored = zip_file("f", "data");
    stored.wrong_crc = true;
    ZipEntry deflated = zip_deflated("f", content);
    deflated.wrong_crc = true;
    std::string flipped = deflated_bytes;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    // A final stored block that claims 0xFFFF bytes (its length's complement does not match).
    const std::string bad_block("\x01\xff\xff\xff\xff", 5);
    struct Case {
        const char* what;
        ZipEntry entry;
        std::string message;
    };
    const Case cases[] = {
        {"stored, wrong CRC", stored, "CRC error"},
        {"deflate, wrong CRC", deflated, "CRC error"},
        {"deflate, a byte changed", with_bytes(flipped), ""},
        {"deflate, a broken block header", with_bytes(bad_block), "Compressed data invalid"},
        {"deflate, cut short", with_bytes(deflated_bytes.substr(0, deflated_bytes.size() / 2)),
         "Compressed data invalid"},
        {"deflate, no bytes at all", with_bytes(""), "Compressed data invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(bundle_ / "f");
        const std::string failure = failure_of({c.entry});
        // A changed byte breaks the stream or, decoding on, its data: either way a data error.
        if (c.message.empty())
            EXPECT_TRUE(failure == "CRC error" || failure == "Compressed data invalid" ||
                        failure == k_wrong_size)
                << failure;
        else
            EXPECT_EQ(failure, c.message);
    }
}

// Trailing bytes after the end of a deflate stream are not data; the entry is its stream.
TEST_F(ExtractArchive, ADeflateStreamEndsWhereItSays) {
    ZipEntry entry = zip_deflated("f", "abc");
    entry.stored_bytes = deflate_raw("abc") + "trailing";
    ASSERT_TRUE(extract({entry}));
    EXPECT_EQ(content(), (Tree{{"f", "0644 abc"}}));
}

// The second of two clashing names fails with the system's own text.
TEST_F(ExtractArchive, NamesThatClashFailWithTheSystemsText) {
    struct Case {
        std::vector<ZipEntry> entries;
        std::string message;
    };
    const Case cases[] = {
        {{zip_file("a", "1"), zip_file("a", "2")}, "File exists"},
        {{zip_file("a/b", "1"), zip_file("a//./b", "2")}, "File exists"},
        {{zip_folder("a/"), zip_file("a", "2")}, "File exists"},
        {{zip_file("a", "1"), zip_file("a/b", "2")}, "Not a directory"},
        {{zip_file("a", "1"), zip_folder("a/")}, "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.back().name);
        std::filesystem::remove_all(bundle_);
        std::filesystem::create_directory(bundle_);
        EXPECT_EQ(failure_of(c.entries), c.message);
    }
    EXPECT_EQ(list_tree(bundle_).at("a"), "0644 1");  // the first one is kept as it was
}

TEST_F(ExtractArchive, AFolderEntryMayRepeatOrFollowItsFiles) {
    ASSERT_TRUE(extract({zip_file("a/f", "1"), zip_folder("a/"), zip_folder("a/")}));
    EXPECT_EQ(content(), (Tree{{"a", "folder"}, {"a/f", "0644 1"}}));
}

// Entries are copied on two threads, yet the outcome is the failure of the first failing entry in
// the archive's order, whichever thread meets it first. Each entry below fails only once all its
// data has been read, the longer ones later; the short ones fail at once.
TEST_F(ExtractArchive, TheFirstFailingEntryInArchiveOrderDecides) {
    ZipEntry bad_crc = zip_file("bad-crc", std::string(4 << 20, 'c'));
    bad_crc.wrong_crc = true;
    ZipEntry long_too_long = zip_file("too-long", std::string(16 << 20, 'l'));
    long_too_long.declared_size = long_too_long.content.size() - 1;
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string message;
    };
    const Case cases[] = {
        {"a clash after it", {bad_crc, zip_file("x", "1"), zip_file("x", "2")}, "CRC error"},
        {"a refusal after it", {bad_crc, zip_file("x", "1"), zip_file("../x", "2")}, "CRC error"},
        {"a quick size error after it",
         {bad_crc, with_declared_size(zip_file("x", "12"), 1)},
         "CRC error"},
        {"a slower failure after it", {bad_crc, long_too_long}, "CRC error"},
        {"a clash before it", {zip_file("x", "1"), zip_file("x", "2"), bad_crc}, "File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(bundle_);
        std::filesystem::create_directory(bundle_);
        EXPECT_EQ(failure_of(c.entries), c.message);
    }
}

// The count limit's boundary, with a limit small enough to write: files and folders alike count,
// and an archive one entry over is refused before anything is written.
TEST_F(ExtractArchive, AtMostTheEntryLimit) {
    constexpr std::uint64_t limit = 12;
    std::vector<ZipEntry> entries = {zip_folder("d0/"), zip_folder("d1/")};
    for (int i = 0; i < 10; ++i)
        entries.push_back(zip_file("d" + std::to_string(i % 2) + "/f" + std::to_string(i), "x"));
    ASSERT_TRUE(extract(entries, limit));
    EXPECT_EQ(content().size(), 12u);

    entries.push_back(zip_file("one-more", "x"));
    std::filesystem::remove_all(bundle_);
    std::filesystem::create_directory(bundle_);
    EXPECT_EQ(failure_of(entries, limit), "Too many update files");
    EXPECT_TRUE(content().empty());
}

// The real limit is 10,000 entries. One over is refused from the central directory alone, so this
// costs writing the archive, not ten thousand files; exactly 10,000 installing is proven by the
// publisher's differential test, through the launcher's whole installation.
TEST_F(ExtractArchive, TheEntryLimitIsTenThousand) {
    EXPECT_EQ(k_max_release_entries, 10'000u);
    EXPECT_TRUE(check_entry_count(10'000));
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 10'001; ++i) entries.push_back(zip_file("f" + std::to_string(i), ""));
    EXPECT_EQ(failure_of(entries), "Too many update files");
    EXPECT_TRUE(content().empty());
}

// Names are resolved inside the bundle without following links, so even a link that is already
// there (the archive cannot make one) leads nowhere outside.
TEST_F(ExtractArchive, NeverWritesThroughALink) {
    const auto outside = temp_.path() / "outside";
    ASSERT_TRUE(std::filesystem::create_directory(outside));
    std::filesystem::create_directory_symlink(outside, bundle_ / "link");
    std::filesystem::create_symlink(outside / "file", bundle_ / "file-link");
    for (const char* name : {"link/f", "link/sub/f", "file-link"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(failure_of({zip_file(name, "x")}), "success");
    }
    EXPECT_NE(failure_of({zip_folder("link/sub/")}), "success");
    EXPECT_TRUE(list_tree(outside).empty());
}

}  // namespace
}  // namespace quarrydon
