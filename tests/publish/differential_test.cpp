// The publisher and the launcher judged against each other on odd game folders. A folder the
// publisher accepts must pass --check, be installed by the launcher's updater from a server on
// 127.0.0.1 exactly as it was, and start. A folder it refuses is written as a ZIP archive by this
// test's own writer, entry for entry as the publisher would have written it, and the launcher must
// refuse that archive with the very message the publisher said players would see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "support/program_run.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "support/zip_builder.hpp"
#include "update/release_manifest.hpp"
#include "update/update_progress.hpp"
#include "update/updater.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one table of game folders through two programs and checks that their judgements fit
// together. Each case is a list of items, and from that one list come the folder on disk, the
// archive written here and the tree expected after installation, so the three must follow the same
// rules for modes, folders and names. The publisher runs as a child process, while the updater is
// called in this process and downloads from the fixture's local server. The case's verdict then
// picks one of three checks: a full round trip, a refusal with equal messages, or an installation
// under a changed name.
constexpr std::uint32_t k_link = 0120777;

// One thing in a game folder.
struct Item {
    std::string name;     // relative, "/"-separated; a folder's ends in "/"
    std::string content;  // a file's bytes, or a link's target
    std::uint32_t mode;   // a file's permission bits, or k_link; unused for a folder
    std::uint64_t size;   // a file's size: past content's end it is a hole (a sparse file)
};

Item file(std::string name, std::string content, std::uint32_t mode = 0644) {
    // The size is taken before content is moved from, because the string's contents are
    // unspecified afterwards. With the size equal to the content's length, the file has no hole.
    const std::uint64_t size = content.size();
    return Item{std::move(name), std::move(content), mode, size};
}
Item folder(std::string name) { return Item{std::move(name), "", 0755, 0}; }
Item link(std::string name, std::string target) {
    return Item{std::move(name), std::move(target), k_link, 0};
}

// A shell script is enough for an executable the system can really start. expect_installs compares
// its output with "started", so the two texts must change together.
const std::string k_game_script = "#!/bin/sh\necho started\n";
Item game_executable(std::uint32_t mode = 0755) { return file("bin/game", k_game_script, mode); }

// Returns void because it uses ASSERT, and a failure there leaves only this function, not the
// calling test. The parents of each item are made as needed, so items may come in any order.
void make_game_folder(const fs::path& root, const std::vector<Item>& items) {
    fs::create_directories(root);
    for (const Item& item : items) {
        const fs::path path = root / item.name;
        if (item.name.ends_with('/')) {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        // k_link carries file type bits above the permission bits, so no ordinary mode such as
        // 0755 equals it. The target is stored as given and is not required to exist.
        if (item.mode == k_link) {
            fs::create_symlink(item.content, path);
            continue;
        }
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the file is lengthened and its mode set.
        std::ofstream(path, std::ios::binary) << item.content;
        // Growing the file leaves a hole that reads as zeros, so the publisher meets the full size
        // without the test writing that many bytes.
        if (item.size > item.content.size()) fs::resize_file(path, item.size);
        // The mode is set explicitly because the one given at creation depends on the umask of
        // whoever runs the tests.
        ASSERT_EQ(::chmod(path.c_str(), item.mode), 0) << item.name;
    }
}

// The archive the publisher would write for these items: entries in byte order of their names,
// files deflated with mode 0100755 or 0100644, empty folders 040755, non-ASCII names marked UTF-8;
// a link as a link entry holding its target, and a sparse file declaring its whole size.
std::string archive_of(std::vector<Item> items) {
    // std::string compares its characters as unsigned bytes, so names beginning with a non-ASCII
    // letter come after the ASCII ones. The list was passed by value, and the caller's order is
    // untouched.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    std::vector<testing::ZipEntry> entries;
    for (const Item& item : items) {
        // Any one of the three execute bits makes a file executable: 0610 & 0111 is 0010, so the
        // entry gets 0100755, whereas 0600 gives 0100644. A folder is told by its trailing slash,
        // before its mode is looked at.
        testing::ZipEntry entry =
            item.name.ends_with('/') ? testing::zip_folder(item.name)
            : item.mode == k_link
                ? testing::zip_file(item.name, item.content, k_link)
                : testing::zip_deflated(item.name, item.content,
                                        (item.mode & 0111) != 0 ? 0100755 : 0100644);
        // Only the header claims the large size; the data stays as short as content. The launcher
        // can thus be tested on the limit with a tiny archive.
        if (item.size > item.content.size()) entry.declared_size = item.size;
        // Bit 11 of the ZIP flags, 0x0800, declares the name to be UTF-8. It is set for any byte
        // of 0x80 or more, so the Latin-1 name is marked as well although its bytes are not valid
        // UTF-8. The cast is needed where char is signed, since no char would reach 0x80 there.
        if (std::any_of(item.name.begin(), item.name.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            entry.flags = 0x0800;
        entries.push_back(std::move(entry));
    }
    return testing::build_zip(entries);
}

// What the launcher should install for these items, as list_tree shows it.
std::map<std::string, std::string> installed_tree(const std::vector<Item>& items) {
    std::map<std::string, std::string> tree;
    for (const Item& item : items) {
        std::string name = item.name;
        const bool is_folder = name.ends_with('/');
        while (name.ends_with('/')) name.pop_back();
        // Adds every parent, since the listing shows folders that have no entry of their own in
        // the archive. For "a/b/c" the slashes give "a" and "a/b"; the item itself follows below.
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            tree[name.substr(0, slash)] = "folder";
        // Modes are reduced to two: a file of 0700 on the publisher's side is expected as 0755,
        // one of 0600 as 0644.
        tree[name] = is_folder
                         ? "folder"
                         : std::string((item.mode & 0111) != 0 ? "0755 " : "0644 ") + item.content;
    }
    return tree;
}

std::string sha256_of(const std::string& bytes) {
    auto digest = Sha256::create();
    // Without a digest the result is empty, which is no valid SHA-256 text, so it cannot pass for
    // the hash of an archive.
    if (!digest) return {};
    digest->update(bytes);
    return digest->finish_hex();
}

// The publisher's failure line, without its program name; progress lines may come before it.
std::string refusal_line(const std::string& err) {
    const std::string prefix = "quarrydon-publish: ";
    const std::size_t at = err.find(prefix);
    // The returned sentence holds no text for players, so expect_launcher_refuses stops on it and
    // prints the whole error output.
    if (at == std::string::npos) return "no refusal in: " + err;
    const std::size_t start = at + prefix.size();
    // When no newline follows, find returns npos and the count becomes huge; substr cuts it to the
    // end of the string, so a last line without a line end works too.
    return err.substr(start, err.find('\n', start) - start);
}

// The launcher's message inside a publisher's refusal: (players would see "...") at its end.
std::optional<std::string> players_text(const std::string& line) {
    const std::string opening = " (players would see \"";
    // The last occurrence is taken, because a file name quoted earlier in the line might contain
    // the same words.
    const std::size_t at = line.rfind(opening);
    if (at == std::string::npos || !line.ends_with("\")")) return std::nullopt;
    const std::size_t start = at + opening.size();
    // The 2 stands for the closing quote and parenthesis. In the line x (players would see "bad")
    // of 27 characters, start is 1 + 21 = 22, and 27 - 2 - 22 = 3 characters remain: bad.
    return line.substr(start, line.size() - 2 - start);
}

std::vector<Item> many_files(std::size_t count) {
    std::vector<Item> items{game_executable()};
    // Counting starts at 1 because the executable is already in the list, so the result has
    // exactly count items. The folders bin and f are not empty and get no entries of their own,
    // which makes count the number of archive entries too.
    for (std::size_t i = 1; i < count; ++i) items.push_back(file("f/" + std::to_string(i), ""));
    return items;
}

enum class Verdict {
    installs,  // published, checked, installed as it is and started
    refused,   // refused by both, with the same message
    renamed,   // refused by the publisher; the launcher installs the entry under another name
};

struct Case {
    // Shown by SCOPED_TRACE with each failure, so it should tell the cases apart.
    const char* what;
    // A function and not a list, so that the 10,000 items of a large case are built only when its
    // turn comes.
    std::function<std::vector<Item>()> items;
    // Relative to the game folder; the same text goes to the publisher's --executable and into the
    // manifests written here.
    std::string executable;
    Verdict verdict;
};

class PublisherAndLauncher : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ReleaseServer server;

    testing::ProgramRun publisher(const std::vector<std::string>& args) {
        fs::create_directories(dir.path() / "tmp");
        // The child gets only these two variables, so the tester's environment cannot influence
        // the outcome, and its temporary files stay inside the fixture's folder.
        return testing::run_program(
            testing::built_publisher(), args,
            {"PATH=/usr/bin:/bin", "TMPDIR=" + (dir.path() / "tmp").string()}, dir.path(), 300s);
    }

    // The launcher's updater on this manifest and archive, served from 127.0.0.1, into a fresh
    // user data folder.
    Result<InstalledRelease> install(const std::string& manifest, const std::string& archive,
                                     const testing::TempDir& state) {
        // Both answers are in place before the updater starts. The path must stay /r/q.zip,
        // because the manifests name that address.
        server.answer("/r/q.zip", {200, archive});
        server.answer("/r/release-manifest.json", {200, manifest});
        return Updater::run(server.url("/r/release-manifest.json"),
                            given_user_data_folder(state.path()),
                            std::make_shared<UpdateProgress>());
    }

    void expect_installs(const Case& c, const std::vector<Item>& items, const fs::path& out,
                         const testing::ProgramRun& published) {
        // Without a published release there is nothing to check or serve, so the rest of this
        // function is skipped; the calling loop still goes on with the next case.
        ASSERT_EQ(published.exit_code, 0) << published.err;
        const auto checked = publisher({"--check", (out / "release-manifest.json").string()});
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
        testing::TempDir state;
        auto installed = install(testing::read_text(out / "release-manifest.json"),
                                 testing::read_text(out / "q.zip"), state);
        ASSERT_TRUE(installed) << installed.error().message;
        // Paths are compared element by element, without normalising. For the case with
        // "bin/./game" the updater must therefore return the path with the dot still in it.
        EXPECT_EQ(installed->executable_path, installed->release_dir / c.executable);
        auto tree = testing::list_tree(installed->release_dir);
        // The updater leaves this marker at the top of an installation, and it is not part of the
        // game. Only that key is removed, so a game file such as data/.complete is still compared.
        tree.erase(".complete");
        EXPECT_EQ(tree, installed_tree(items));
        // Starting the installed file proves that its execute bit and content work together, which
        // the listing alone does not.
        const auto game = testing::run_program(installed->executable_path, {},
                                               {"PATH=/usr/bin:/bin"}, installed->release_dir);
        EXPECT_EQ(game.exit_code, 0) << game.err;
        EXPECT_EQ(game.out, "started\n");
    }

    void expect_launcher_refuses(const Case& c, const std::vector<Item>& items,
                                 const std::string& line) {
        const auto text = players_text(line);
        ASSERT_TRUE(text) << "no message for players in: " << line;
        const std::string archive = archive_of(items);
        // The hash and size are those of the archive made here, so the download itself matches the
        // manifest and the launcher gets as far as judging the content.
        auto manifest = write_release_manifest(
            {server.url("/r/q.zip"), sha256_of(archive), archive.size(), c.executable});
        ASSERT_TRUE(manifest) << manifest.error().message;
        testing::TempDir state;
        auto installed = install(*manifest, archive, state);
        ASSERT_FALSE(installed) << "the launcher installs what the publisher refused";
        // The texts must be equal to the letter, so rewording a message in just one of the two
        // programs fails here.
        EXPECT_EQ(installed.error().message, *text);
    }

    void expect_launcher_renames(const Case& c, const std::vector<Item>& items,
                                 const std::string& line) {
        // A refusal that quotes a message for players would be wrong in this case, since the
        // launcher does not refuse the archive.
        EXPECT_FALSE(players_text(line)) << line;
        const std::string archive = archive_of(items);
        auto manifest = write_release_manifest(
            {server.url("/r/q.zip"), sha256_of(archive), archive.size(), c.executable});
        ASSERT_TRUE(manifest) << manifest.error().message;
        testing::TempDir state;
        auto installed = install(*manifest, archive, state);
        ASSERT_TRUE(installed) << installed.error().message;
        auto tree = testing::list_tree(installed->release_dir);
        tree.erase(".complete");
        const auto expected = installed_tree(items);
        // Equal counts show that no entry was dropped or merged with another; the next check shows
        // that at least one name differs.
        EXPECT_EQ(tree.size(), expected.size());
        EXPECT_NE(tree, expected) << "every name came through unchanged";
    }
};

TEST_F(PublisherAndLauncher, AgreeOnOddGameFolders) {
    // The loop adds its last letter at 252 bytes and ends at 254, and the "x" makes it 255. A
    // two-byte letter alone could not reach an odd length.
    const std::string long_name = [] {
        std::string name;
        while (name.size() < 253) name += "\u0436";  // 2 bytes each
        return name + "x";                           // 255 bytes, the longest a name may be
    }();
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "level" + std::to_string(i) + "/";
    const Case cases[] = {
        {"names with spaces, quotes, dots, line ends and letters of every kind",
         [&] {
             // The composed and the decomposed é look alike but are different bytes, so both files
             // must come through. That needs a file system that does not normalise names.
             return std::vector<Item>{
                 game_executable(),
                 file("My Game/level 1.dat", "1"),
                 file("\u0416\u0443\u043a/\u0142\u00f3d\u017a.txt", "2"),
                 file("emoji \U0001F680.txt", "3"),
                 file("\u00e9", "composed"),
                 file("e\u0301", "decomposed"),
                 file(" leading and trailing ", "4"),
                 file("-starts-with-a-dash", "5"),
                 file("...", "6"),
                 file("a'b\"c", "7"),
                 file("tab\there", "8"),
                 file("line\nend\r", "9"),
                 file("empty", ""),
                 file("data/.complete", "only the top-level one is the installation's"),
                 file("release-manifest.json", "a game file of that name"),
                 file(long_name, "10"),
             };
         },
         "bin/game", Verdict::installs},
        {"deep folders and empty ones",
         [&] {
             // Empty folders are listed at three depths: directly at the top, below parents that
             // nothing else creates, and beside a file forty levels down.
             return std::vector<Item>{game_executable(), file(deep + "bottom", "deep"),
                                      folder("saves/"), folder("a/b/c/"), folder(deep + "empty/")};
         },
         "bin/game", Verdict::installs},
        {"execute bits anywhere count; an executable named the long way",
         [] {
             // One file for each place of the execute bit: owner in 0700, group in 0610, others in
             // 0641. The last file has none and must arrive as 0644.
             return std::vector<Item>{game_executable(0700), file("tools/group", "g", 0610),
                                      file("tools/other", "o", 0641),
                                      file("tools/none", "n", 0600)};
         },
         "bin/./game", Verdict::installs},
        {"exactly 10,000 entries", [] { return many_files(10000); }, "bin/game", Verdict::installs},

        {"a symbolic link",
         [] {
             return std::vector<Item>{game_executable(), link("data/link", "../bin/game")};
         },
         "bin/game", Verdict::refused},
        {"a backslash",
         [] {
             return std::vector<Item>{game_executable(), file("a\\b", "x")};
         },
         "bin/game", Verdict::refused},
        {"a colon",
         [] {
             return std::vector<Item>{game_executable(), file("data/c:d", "x")};
         },
         "bin/game", Verdict::refused},
        {"the installation's marker at the top",
         [] {
             return std::vector<Item>{game_executable(), file(".complete", "x")};
         },
         "bin/game", Verdict::refused},
        {"a folder of the marker's name",
         [] {
             return std::vector<Item>{game_executable(), file(".complete/x", "x")};
         },
         "bin/game", Verdict::refused},
        {"a Latin-1 name",
         [] {
             // The single byte E9 is é in Latin-1 but an unfinished sequence in UTF-8, so the name
             // cannot be read as UTF-8.
             return std::vector<Item>{game_executable(), file("caf\xE9", "x")};
         },
         "bin/game", Verdict::refused},
        {"an executable without an execute bit",
         [] { return std::vector<Item>{game_executable(0644)}; }, "bin/game", Verdict::refused},
        {"a folder as the executable", [] { return std::vector<Item>{game_executable()}; }, "bin",
         Verdict::refused},
        {"10,001 entries", [] { return many_files(10001); }, "bin/game", Verdict::refused},
        {"more than 2,000,000,000 bytes",
         [] {
             Item huge = file("huge", "");
             // The size alone is exactly the limit. The 23 bytes of the game script bring the
             // total to 2,000,000,023, just past it.
             huge.size = 2'000'000'000;  // a hole: it takes no room on the disk
             return std::vector<Item>{game_executable(), huge};
         },
         "bin/game", Verdict::refused},

        {"a control character",
         [] {
             // The literal is split because a hex escape takes as many hex digits as follow:
             // written together, the b would become part of the escape.
             return std::vector<Item>{game_executable(), file("a\x1B"
                                                              "b",
                                                              "x")};
         },
         "bin/game", Verdict::renamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path game = dir.path() / "game";
        const fs::path out = dir.path() / "out";
        // Both folders are reused by all the cases, so the leftovers of the previous one must go
        // before the next is built.
        fs::remove_all(game);
        fs::remove_all(out);
        const std::vector<Item> items = c.items();
        make_game_folder(game, items);
        const auto published = publisher({game.string(), "--executable", c.executable, "--url",
                                          server.url("/r/q.zip"), "--out", out.string()});
        // Worked out for each case, though only the two kinds of refusal use it.
        const std::string line = refusal_line(published.err);
        switch (c.verdict) {
        case Verdict::installs:
            expect_installs(c, items, out, published);
            break;
        case Verdict::refused:
            // EXPECT lets the launcher's side be judged even if the publisher's exit code is
            // wrong, so one run shows both halves of a disagreement.
            EXPECT_EQ(published.exit_code, 1);
            expect_launcher_refuses(c, items, line);
            break;
        case Verdict::renamed:
            EXPECT_EQ(published.exit_code, 1);
            expect_launcher_renames(c, items, line);
            break;
        }
    }
}

}  // namespace
}  // namespace quarrydon
