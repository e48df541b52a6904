// quarrydon-publish from the outside: its refusals, each one line naming the file; its releases,
// installed by the launcher's updater from a server on 127.0.0.1; the same folder giving the same
// bytes; and --check judging archives exactly as the launcher's installation does.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.hpp"
#include "support/deep_tree.hpp"
#include "support/nginx_server.hpp"
#include "support/program_run.hpp"
#include "support/release_server.hpp"
#include "support/running_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "support/zip_builder.hpp"
#include "update/update_progress.hpp"
#include "update/updater.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ZipEntry;
using testing::zip_file;
using testing::zip_folder;

const std::string k_prefix = "quarrydon-publish: ";

std::string sha256_hex(const std::string& bytes) {
    auto digest = Sha256::create();
    if (!digest) return {};
    digest->update(bytes);
    return digest->finish_hex();
}

void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

class Publish : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path game = dir.path() / "game";
    fs::path out = dir.path() / "out";

    void SetUp() override {
        write(game / "bin/game", "#!/bin/sh\nexit 0\n", 0755);
        write(game / "data/map.txt", std::string(100000, 'm'));
    }

    testing::ProgramRun publish(const std::vector<std::string>& args) {
        return testing::run_program(testing::built_publisher(), args, {"PATH=/usr/bin:/bin"},
                                    dir.path(), 120s);
    }
    testing::ProgramRun publish_game(const std::string& url = "https://cdn.example.test/r/q-1.zip",
                                     const std::string& executable = "bin/game") {
        return publish({game.string(), "--executable", executable, "--url", url, "--out",
                        out.string()});
    }
    // The first line on standard error, without the program's name.
    static std::string refusal(const testing::ProgramRun& run) {
        std::string line = run.err.substr(0, run.err.find('\n'));
        return line.starts_with(k_prefix) ? line.substr(k_prefix.size()) : "unexpected: " + run.err;
    }
};

TEST_F(Publish, RefusesWhatPlayersLaunchersWouldRefuseWithOneLineNamingIt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& game)> prepare;
        std::string url;
        std::string executable;
        std::string line;
    };
    const std::string https = "https://cdn.example.test/r/q-1.zip";
    const Case cases[] = {
        {"a symbolic link", [](const fs::path& g) { fs::create_symlink("map.txt", g / "data/link"); },
         https, "bin/game",
         "data/link: a symbolic link, which a release cannot hold (players would see \"Update "
         "symlinks are not supported\")"},
        {"a backslash in a name", [](const fs::path& g) { write(g / "a\\b", "x"); }, https,
         "bin/game",
         "a\\b: a name the launcher refuses (players would see \"Unsafe update archive path\")"},
        {"a colon in a name", [](const fs::path& g) { write(g / "data/c:d", "x"); }, https,
         "bin/game",
         "data/c:d: a name the launcher refuses (players would see \"Unsafe update archive path\")"},
        {"a named pipe", [](const fs::path& g) { ::mkfifo((g / "pipe").c_str(), 0644); }, https,
         "bin/game", "pipe: not a regular file or folder"},
        {"no executable", [](const fs::path&) {}, https, "bin/other",
         "bin/other: the executable is not a file in the folder (players would see \"Update is "
         "missing the game executable\")"},
        {"an executable without its execute bit",
         [](const fs::path& g) { ::chmod((g / "bin/game").c_str(), 0644); }, https, "bin/game",
         "bin/game: the executable has no execute permission (players would see \"Update is "
         "missing the game executable\")"},
        {"a folder as the executable", [](const fs::path&) {}, https, "bin",
         "bin: the executable is not a file in the folder (players would see \"Update is missing "
         "the game executable\")"},
        {"an executable outside the folder", [](const fs::path&) {}, https, "../game",
         "--executable ../game: a name the launcher refuses (players would see \"Unsafe update "
         "archive path\")"},
        {"a plain HTTP address elsewhere than loopback", [](const fs::path&) {},
         "http://cdn.example.test/q.zip", "bin/game",
         "--url http://cdn.example.test/q.zip: an archive address players' launchers refuse: "
         "HTTPS, or plain HTTP on a loopback host, with no user name, password, query or fragment "
         "(players would see \"Use an HTTPS backend URL; HTTP is allowed only on loopback.\")"},
        {"an executable name that is not UTF-8", [](const fs::path&) {}, https, "bin/g\xE9",
         "--executable bin/g\\xE9: not UTF-8 text, which a release manifest cannot hold"},
        {"an address that is not UTF-8", [](const fs::path&) {}, "https://cdn.example.test/\xE9.zip",
         "bin/game",
         "--url https://cdn.example.test/\\xE9.zip: not UTF-8 text, which a release manifest "
         "cannot hold"},
        {"a Latin-1 name", [](const fs::path& g) { write(g / "data/caf\xE9", "x"); }, https,
         "bin/game",
         "data/caf\\xE9: a name that is not UTF-8 text (players would see \"Invalid update "
         "archive\")"},
        {"a control character in a name", [](const fs::path& g) { write(g / "a\x1B" "b", "x"); },
         https, "bin/game",
         "a\\x1Bb: a name with a control character, which players' launchers would install under "
         "another name"},
        {"a line feed and a control character", [](const fs::path& g) { write(g / "a\nb\x07", "x"); },
         https, "bin/game",
         "a\\x0Ab\\x07: a name with a control character, which players' launchers would install "
         "under another name"},
        {"a top-level .complete file", [](const fs::path& g) { write(g / ".complete", "x"); }, https,
         "bin/game",
         ".complete: a name the installation keeps for its own marker (players would see "
         "\"Unsafe update archive path\")"},
        {"a top-level .complete folder",
         [](const fs::path& g) { write(g / ".complete/x", "x"); }, https, "bin/game",
         ".complete: a name the installation keeps for its own marker (players would see "
         "\"Unsafe update archive path\")"},
        {".complete as the executable",
         [](const fs::path& g) { write(g / ".complete", "#!/bin/sh\n", 0755); }, https,
         ".complete",
         ".complete: a name the installation keeps for its own marker (players would see "
         "\"Unsafe update archive path\")"},
        {"an address without a file name", [](const fs::path&) {}, "https://cdn.example.test/r/",
         "bin/game", "--url https://cdn.example.test/r/: the address must end in the archive's file name"},
        {"more than 2,000,000,000 bytes",
         [](const fs::path& g) {
             std::ofstream(g / "huge");
             fs::resize_file(g / "huge", 2'000'000'000);  // sparse: takes no room on the disk
         },
         https, "bin/game",
         "the files add up to more than the 2,000,000,000 bytes a release may expand to "
         "(players would see \"Update expands beyond the size limit\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(game);
        fs::remove_all(out);
        SetUp();
        c.prepare(game);
        const auto run = publish_game(c.url, c.executable);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(refusal(run), c.line);
        EXPECT_FALSE(fs::exists(out / "q-1.zip"));
        EXPECT_FALSE(fs::exists(out / "release-manifest.json"));
    }
}

// The archive is written under the name a server maps the address to: the last part of its path,
// percent-decoded. Names no file can have, and names of the publisher's own files, are refused.
TEST_F(Publish, NamesTheArchiveAsServersServeItsAddress) {
    struct Case {
        std::string url;
        std::string name;  // the archive's file name, or empty
        std::string line;  // or the refusal
    };
    const std::string at = "https://cdn.example.test/r/";
    const Case cases[] = {
        {at + "q-1.zip", "q-1.zip", ""},
        {at + "my%20game.zip", "my game.zip", ""},
        {at + "my game.zip", "my game.zip", ""},
        {at + "caf%C3%A9.zip", "caf\u00e9.zip", ""},
        {at + "caf\u00e9.zip", "caf\u00e9.zip", ""},
        {at + "100%25+1.zip", "100%+1.zip", ""},
        {at + "release-manifest.json.zip", "release-manifest.json.zip", ""},
        {at + "a%2Fb.zip", "",
         "--url " + at + "a%2Fb.zip: the file name decodes to one with a \"/\" (%2F) or NUL (%00), "
                        "which no file can have"},
        {at + "a%00.zip", "",
         "--url " + at + "a%00.zip: the file name decodes to one with a \"/\" (%2F) or NUL (%00), "
                        "which no file can have"},
        {at + "a%zz.zip", "",
         "--url " + at + "a%zz.zip: a \"%\" in the file name that starts no %XX escape, which "
                        "servers refuse (400 Bad Request)"},
        {at + "a%4", "",
         "--url " + at + "a%4: a \"%\" in the file name that starts no %XX escape, which servers "
                        "refuse (400 Bad Request)"},
        {at + "a%E9.zip", "",
         "--url " + at + "a%E9.zip: the file name decodes to a\\xE9.zip, which is not UTF-8 text"},
        {at + "x/%2e%2E", "",
         "--url " + at + "x/%2e%2E: the address must end in the archive's file name"},
        {at + "release-manifest.json", "",
         "--url " + at + "release-manifest.json: the archive would be named "
                        "release-manifest.json, as a file the publisher writes itself"},
        {at + "release%2Dmanifest.json", "",
         "--url " + at + "release%2Dmanifest.json: the archive would be named "
                        "release-manifest.json, as a file the publisher writes itself"},
        {at + "release-manifest.json.partial", "",
         "--url " + at + "release-manifest.json.partial: the archive would be named "
                        "release-manifest.json.partial, as a file the publisher writes itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fs::remove_all(out);
        const auto run = publish_game(c.url);
        if (c.name.empty()) {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(refusal(run), c.line);
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_EQ(run.exit_code, 0) << run.err;
        auto written = testing::list_tree(out);
        for (auto& [name, listing] : written) listing = name;  // names only
        EXPECT_EQ(written, (std::map<std::string, std::string>{
                               {c.name, c.name}, {"release-manifest.json", "release-manifest.json"}}));
        // --check looks for the archive under the same name.
        const auto checked = publish({"--check", (out / "release-manifest.json").string()});
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
    }
}

// nginx maps "/releases/my%20game%20%C3%A9.zip" to the file "my game é.zip": the release the
// publisher wrote there is installed.
TEST_F(Publish, ARealServerServesTheArchiveUnderAnEscapedAddress) {
    testing::NginxServer nginx("");
    ASSERT_TRUE(nginx.started());
    const fs::path releases = nginx.root() / "releases";
    const auto run = publish({game.string(), "--executable", "bin/game", "--url",
                              nginx.url("/releases/my%20game%20%C3%A9.zip"), "--out",
                              releases.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::exists(releases / "my game \u00e9.zip"));
    testing::TempDir state;
    auto installed = Updater::run(nginx.url("/releases/release-manifest.json"),
                                  given_user_data_folder(state.path()),
                                  std::make_shared<UpdateProgress>());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(testing::read_text(installed->executable_path), "#!/bin/sh\nexit 0\n");
}

// An output folder inside the game folder, however it is reached, would put each release into
// the next: refused before anything is written. Beside it, or around it, is fine.
TEST_F(Publish, RefusesAnOutputFolderInsideTheGameFolder) {
    fs::create_directory_symlink(game, dir.path() / "link-to-game");
    fs::create_directory_symlink(game / "data", dir.path() / "link-to-data");
    struct Case {
        fs::path game;
        fs::path out;
        bool refused;
    };
    const fs::path link = dir.path() / "link-to-game";
    const auto before = testing::list_tree(game);
    const Case cases[] = {
        {game, game, true},
        {game, game / "out", true},
        {game, game / "data", true},
        {game, game / "x/../y", true},
        {game, dir.path() / "link-to-data/out", true},
        {link, game / "out", true},
        {link / "", link / "out", true},
        {game, dir.path() / "out", false},
        {game, game / "../beside", false},
        {game, dir.path(), false},  // around it: the archive goes beside the game folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.game.string() + " -> " + c.out.string());
        const auto run = publish({c.game.string(), "--executable", "bin/game", "--url",
                                  "https://cdn.example.test/r/q-1.zip", "--out", c.out.string()});
        const auto tree = testing::list_tree(game);
        if (!c.refused) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_FALSE(tree.contains("q-1.zip"));
            fs::remove(c.out / "q-1.zip");
            fs::remove(c.out / "release-manifest.json");
            continue;
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(refusal(run), "--out " + c.out.string() + ": inside the game folder " +
                                    c.game.string() +
                                    ", so each release would hold the ones published before it");
        EXPECT_EQ(tree, before) << "something was written into the game folder";
    }
}

TEST_F(Publish, RefusesMoreThanTenThousandEntries) {
    for (int i = 0; i < 10000; ++i) write(game / ("f/" + std::to_string(i)), "");
    const auto run = publish_game();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(refusal(run),
              "the folder holds more than the 10,000 files and empty folders a release may hold "
              "(players would see \"Too many update files\")");
}

// The walk and the writer hold a few descriptors however deep the folder: 200 levels under a
// limit of 64 descriptors. Names go beyond what a path may hold (4096 bytes), up to the 65,535
// bytes a ZIP archive can hold a name in.
TEST_F(Publish, DeepFoldersNeedFewDescriptorsAndNamesStayWithinWhatAZipHolds) {
    testing::make_folder_chain(game, 200);
    const auto deep = testing::run_program(
        "/usr/bin/prlimit",
        {"--nofile=64:64", testing::built_publisher().string(), game.string(), "--executable",
         "bin/game", "--url", "https://cdn.example.test/r/q-1.zip", "--out", out.string()},
        {"PATH=/usr/bin:/bin"}, dir.path(), 120s);
    EXPECT_EQ(deep.exit_code, 0) << deep.err;
    EXPECT_NE(deep.out.find(" (3 entries, "), std::string::npos) << deep.out;

    // Folders of 255-byte names, 256 levels: the deepest one's name has 65,535 bytes and a "/".
    const std::string long_name(255, 'n');
    int folder = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 256 && folder >= 0; ++level) {
        ASSERT_EQ(::mkdirat(folder, long_name.c_str(), 0755), 0);
        const int next = ::openat(folder, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    ASSERT_GE(folder, 0);
    ::close(folder);
    std::string too_long = long_name;
    while (too_long.size() < 65535) too_long += "/" + long_name;
    const auto refused = publish_game();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refusal(refused),
              too_long + ": a name longer than the 65,535 bytes a ZIP archive can hold");
}

// What the publisher makes, the launcher's updater installs as it was in the folder.
TEST_F(Publish, TheLauncherInstallsWhatItPublishes) {
    write(game / "data/empty/.keep", "");
    fs::remove(game / "data/empty/.keep");  // an empty folder
    write(game / "tools/run.sh", "#!/bin/sh\n", 0750);
    write(game / "Жук/łódź.txt", "any script");
    write(game / "data/.complete", "only the top-level one is the installation's");
    write(game / "tools/tab\there", "t");
    std::string noise(3 << 20, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    write(game / "assets/noise.bin", noise);

    testing::ReleaseServer server;
    const auto run = publish_game(server.url("/releases/q-1.zip"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string archive = testing::read_text(out / "q-1.zip");
    const std::string manifest = testing::read_text(out / "release-manifest.json");
    EXPECT_NE(manifest.find("\"sha256\": \"" + sha256_hex(archive) + "\""), std::string::npos) << manifest;
    server.answer("/releases/q-1.zip", {200, archive});
    server.answer("/releases/release-manifest.json", {200, manifest});

    testing::TempDir state;
    auto installed = Updater::run(server.url("/releases/release-manifest.json"),
                                  given_user_data_folder(state.path()),
                                  std::make_shared<UpdateProgress>());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->executable_path, installed->release_dir / "bin/game");
    auto tree = testing::list_tree(installed->release_dir);
    tree.erase(".complete");
    EXPECT_EQ(tree, (std::map<std::string, std::string>{
                        {"assets", "folder"},
                        {"assets/noise.bin", "0644 " + noise},
                        {"bin", "folder"},
                        {"bin/game", "0755 #!/bin/sh\nexit 0\n"},
                        {"data", "folder"},
                        {"data/.complete", "0644 only the top-level one is the installation's"},
                        {"data/empty", "folder"},
                        {"data/map.txt", "0644 " + std::string(100000, 'm')},
                        {"tools", "folder"},
                        {"tools/run.sh", "0755 #!/bin/sh\n"},
                        {"tools/tab\there", "0644 t"},
                        {"Жук", "folder"},
                        {"Жук/łódź.txt", "0644 any script"},
                    }));
    // And --check says so.
    const auto checked = publish({"--check", (out / "release-manifest.json").string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, "A player's launcher installs " + (out / "q-1.zip").string() + " (" +
                               std::to_string(archive.size()) + " bytes) and starts bin/game\n");
}

TEST_F(Publish, SaysHowManyEntriesInWords) {
    fs::remove_all(game / "data");
    const auto one = publish_game();
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_NE(one.out.find(" (1 entry, "), std::string::npos) << one.out;
    EXPECT_NE(one.err.find("Compressing 1 entry"), std::string::npos) << one.err;
    write(game / "data/a", "a");
    const auto two = publish_game();
    ASSERT_EQ(two.exit_code, 0) << two.err;
    EXPECT_NE(two.out.find(" (2 entries, "), std::string::npos) << two.out;
}

// A manifest that cannot be written whole leaves no partial file behind: the file size limit lets
// the small archive through and stops the manifest, which a long address makes larger than it.
TEST_F(Publish, AManifestWrittenOnlyInPartLeavesNothingBehind) {
    fs::remove_all(game / "data");
    const std::string url = "https://cdn.example.test/" + std::string(3000, 'a') + "/q.zip";
    const auto run = testing::run_program(
        "/bin/sh",
        {"-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", testing::built_publisher().string(),
         game.string(), "--executable", "bin/game", "--url", url, "--out", out.string()},
        {"PATH=/usr/bin:/bin"}, dir.path(), 120s);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(refusal(run).find("release-manifest.json.partial: File too large"), std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::exists(out / "q.zip"));
    EXPECT_FALSE(fs::exists(out / "release-manifest.json.partial"));
    EXPECT_FALSE(fs::exists(out / "release-manifest.json"));
}

// Ctrl+C, the terminal closing or SIGTERM stop a publish part-way with one line, and the partial
// archive goes; --check's temporary folder goes likewise.
TEST_F(Publish, ASignalStopsItPartWayAndLeavesNothingBehind) {
    // Twenty-four files of 4 MB that do not compress: the archive's partial file has grown once the
    // first is written, with plenty left to do.
    std::mt19937_64 random(7);
    std::string noise(4'000'000, '\0');
    for (int i = 0; i < 24; ++i) {
        for (std::size_t at = 0; at + 8 <= noise.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(noise.data() + at, &word, 8);
        }
        write(game / ("data/" + std::to_string(100 + i)), noise);
    }
    // Waits until the work is under way, sends the signal and expects the one line.
    const auto interrupt = [](testing::RunningProgram& running, int signal,
                              const std::function<bool()>& under_way) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!under_way()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the work never got going";
            std::this_thread::sleep_for(2ms);
        }
        ::kill(running.pid(), signal);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds back a signal the kernel handed to its own background thread, at
        // times until the program has finished: under it the signal goes again until it ends.
        for (;;) {
            siginfo_t ended{};
            if (::waitid(P_PID, static_cast<id_t>(running.pid()), &ended,
                         WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0 || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(250ms);
            ::kill(running.pid(), signal);
        }
#endif
        const auto run = running.finish(60s);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_TRUE(run.err.ends_with("quarrydon-publish: interrupted\n")) << run.err;
    };
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove_all(out);
        testing::RunningProgram running(
            testing::built_publisher(),
            {game.string(), "--executable", "bin/game", "--url", "https://cdn.example.test/q.zip",
             "--out", out.string()},
            testing::with_sanitizer_options({"PATH=/usr/bin:/bin"}), dir.path());
        interrupt(running, signal, [&] {
            std::error_code error;
            return fs::file_size(out / "q.zip.partial", error) > 0 && !error;
        });
        EXPECT_TRUE(fs::is_empty(out)) << "something is left in the output folder";
    }

    ASSERT_EQ(publish_game("https://cdn.example.test/q.zip").exit_code, 0);
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directory(temporary);
    testing::RunningProgram checking(
        testing::built_publisher(), {"--check", (out / "release-manifest.json").string()},
        testing::with_sanitizer_options({"PATH=/usr/bin:/bin", "TMPDIR=" + temporary.string()}),
        dir.path());
    // Once the extraction has begun, the check's folder holds the release's folders.
    interrupt(checking, SIGINT, [&] {
        std::error_code error;
        for (fs::recursive_directory_iterator it(temporary, error), end; !error && it != end;
             it.increment(error))
            if (it->path().filename() == "data") return true;
        return false;
    });
    EXPECT_TRUE(fs::is_empty(temporary)) << "the check's temporary folder is left";
}

// Times, the order files were made in and the number of cores leave the bytes as they are.
TEST_F(Publish, TheSameFolderGivesTheSameBytes) {
    ASSERT_EQ(publish_game().exit_code, 0);
    const std::string first = testing::read_text(out / "q-1.zip");
    fs::remove_all(game);
    write(game / "data/map.txt", std::string(100000, 'm'));
    write(game / "bin/game", "#!/bin/sh\nexit 0\n", 0755);
    fs::remove_all(out);
    ASSERT_EQ(publish_game().exit_code, 0);
    EXPECT_EQ(testing::read_text(out / "q-1.zip"), first);
}

// Every archive the launcher's installation refuses, --check refuses with the same message.
TEST_F(Publish, CheckRefusesWhatTheInstallationRefuses) {
    ZipEntry encrypted = zip_file("bin/game", std::string(12, 'k') + "data", 0100755);
    encrypted.flags = 1;
    ZipEntry bzip2 = zip_file("bin/game", "BZh9", 0100755);
    bzip2.method = 12;
    ZipEntry bad_crc = zip_file("bin/game", "data", 0100755);
    bad_crc.wrong_crc = true;
    ZipEntry cut = testing::zip_deflated("bin/game", std::string(5000, 'g'), 0100755);
    cut.stored_bytes = testing::deflate_raw(std::string(5000, 'g')).substr(0, 10);
    ZipEntry longer = zip_file("bin/game", "0123456789", 0100755);
    longer.declared_size = 3;
    const ZipEntry game_file = zip_file("bin/game", "#!", 0100755);
    ZipEntry marked_latin1 = zip_file("caf\xE9", "x");
    marked_latin1.flags = 0x0800;
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string message;
    };
    const Case cases[] = {
        {"an unsafe name", {game_file, zip_file("../f", "x")}, "Unsafe update archive path"},
        {"a link", {game_file, zip_file("l", "bin/game", 0120777)}, "Update symlinks are not supported"},
        {"an encrypted entry", {encrypted}, "No password provided"},
        {"bzip2", {bzip2}, "Compression method not supported"},
        {"a wrong CRC", {bad_crc}, "CRC error"},
        {"a deflate stream cut short", {cut}, "Compressed data invalid"},
        {"more data than declared", {longer}, "Update archive entry does not match its declared size"},
        {"two entries of one name", {game_file, game_file}, "File exists"},
        {"no executable", {zip_file("bin/other", "x")}, "Update is missing the game executable"},
        {"an executable without its bit", {zip_file("bin/game", "x", 0100644)},
         "Update is missing the game executable"},
        {"no archive at all", {}, "Update is missing the game executable"},
        {"a top-level .complete", {game_file, zip_file(".complete", "x")}, "Unsafe update archive path"},
        {"a top-level .complete folder", {game_file, zip_folder(".complete/")},
         "Unsafe update archive path"},
        {"a name not UTF-8, marked UTF-8", {game_file, marked_latin1}, "Invalid update archive"},
    };
    fs::create_directories(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = testing::build_zip(c.entries);
        testing::write_bytes(out / "q.zip", archive);
        std::ofstream(out / "m.json")
            << R"({"schema":1,"platforms":{"linux-x86_64":{"url":"https://cdn.example.test/q.zip","sha256":")"
            << sha256_hex(archive) << R"(","size":)" << archive.size()
            << R"(,"executable":"bin/game"}}})";
        const auto run = publish({"--check", (out / "m.json").string()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(refusal(run), "a player's launcher refuses this release: " + c.message);
    }
}

TEST_F(Publish, CheckComparesSizeAndDigestAndReadsTheManifestsRules) {
    ASSERT_EQ(publish_game().exit_code, 0);
    const fs::path manifest = out / "release-manifest.json";
    const std::string good = testing::read_text(manifest);
    const std::string archive = testing::read_text(out / "q-1.zip");
    const std::string verification =
        "Update verification failed. Your previous installation is unchanged.";
    struct Case {
        const char* what;
        std::string manifest;
        std::string archive;
        std::string message;
    };
    const Case cases[] = {
        {"a changed byte", good, archive.substr(0, 100) + "X" + archive.substr(101), verification},
        {"one byte short", good, archive.substr(0, archive.size() - 1), verification},
        {"one byte more", good, archive + "X", "Update is larger than advertised"},
        {"not JSON", "{", archive, "Invalid release manifest"},
        {"schema 2", R"({"schema":2})", archive, "This release needs a newer launcher."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_bytes(manifest, c.manifest);
        testing::write_bytes(out / "q-1.zip", c.archive);
        const auto run = publish({"--check", manifest.string()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(refusal(run), "a player's launcher refuses this release: " + c.message);
    }
    // The archive may be named on the command line instead.
    testing::write_bytes(manifest, good);
    testing::write_bytes(dir.path() / "elsewhere.zip", archive);
    EXPECT_EQ(publish({"--check", manifest.string(), (dir.path() / "elsewhere.zip").string()}).exit_code, 0);
}

// --check reads regular files only: a named pipe, a device or a folder in the archive's or the
// manifest's place is refused at once (the run's time limit fails a check that waits instead).
TEST_F(Publish, CheckRefusesWhatIsNoRegularFileWithoutWaiting) {
    ASSERT_EQ(publish_game().exit_code, 0);
    const fs::path manifest = out / "release-manifest.json";
    const fs::path archive = out / "q-1.zip";
    const fs::path kept = dir.path() / "kept.zip";
    fs::rename(archive, kept);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        fs::path refused;
    };
    const Case cases[] = {
        {"a named pipe", [&] { ::mkfifo(archive.c_str(), 0644); }, archive},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", archive); }, archive},
        {"a link to a named pipe",
         [&] {
             ::mkfifo((dir.path() / "pipe").c_str(), 0644);
             fs::create_symlink(dir.path() / "pipe", archive);
         },
         archive},
        {"a folder", [&] { fs::create_directory(archive); }, archive},
        {"a named pipe as the manifest",
         [&] {
             fs::copy_file(kept, archive);
             fs::rename(manifest, dir.path() / "manifest.json");
             ::mkfifo(manifest.c_str(), 0644);
         },
         manifest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const auto run = testing::run_program(testing::built_publisher(),
                                              {"--check", manifest.string()},
                                              {"PATH=/usr/bin:/bin"}, dir.path(), 60s);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, k_prefix + c.refused.string() + ": not a regular file\n");
        fs::remove_all(archive);
        fs::remove(dir.path() / "pipe");
    }
    // A link to the archive is the studio's own business, and followed.
    fs::remove(manifest);
    fs::rename(dir.path() / "manifest.json", manifest);
    fs::create_symlink(kept, archive);
    EXPECT_EQ(publish({"--check", manifest.string()}).exit_code, 0);
}

// A refused archive whose first entry is a folder chain far deeper than the publisher may hold
// descriptors (600 levels, 256 descriptors): its temporary folder goes all the same.
TEST_F(Publish, CheckRemovesItsTemporaryFolderHoweverDeepTheArchivesFolders) {
    const std::string archive =
        testing::build_zip({zip_folder(testing::folder_chain_name(600)), zip_file("../x", "x")});
    fs::create_directories(out);
    testing::write_bytes(out / "q.zip", archive);
    std::ofstream(out / "m.json")
        << R"({"schema":1,"platforms":{"linux-x86_64":{"url":"https://cdn.example.test/q.zip","sha256":")"
        << sha256_hex(archive) << R"(","size":)" << archive.size()
        << R"(,"executable":"bin/game"}}})";
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directories(temporary);
    const auto run = testing::run_program(
        "/usr/bin/prlimit",
        {"--nofile=256:256", testing::built_publisher().string(), "--check",
         (out / "m.json").string()},
        {"PATH=/usr/bin:/bin", "TMPDIR=" + temporary.string()}, dir.path(), 120s);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(refusal(run), "a player's launcher refuses this release: Unsafe update archive path");
    EXPECT_TRUE(fs::is_empty(temporary));
}

// A name the launcher reads as CP437 is installed under another name: --check says so, and that
// it cannot check at all without a temporary folder.
TEST_F(Publish, CheckSaysWhenNamesChangeOrItCannotCheck) {
    const std::string archive =
        testing::build_zip({zip_file("bin/game", "#!", 0100755), zip_file("a\x1B" "b", "x")});
    fs::create_directories(out);
    testing::write_bytes(out / "q.zip", archive);
    std::ofstream(out / "m.json")
        << R"({"schema":1,"platforms":{"linux-x86_64":{"url":"https://cdn.example.test/q.zip","sha256":")"
        << sha256_hex(archive) << R"(","size":)" << archive.size()
        << R"(,"executable":"bin/game"}}})";
    const auto renamed = publish({"--check", (out / "m.json").string()});
    EXPECT_EQ(renamed.exit_code, 1);
    EXPECT_EQ(refusal(renamed),
              "a player's launcher installs this release, but names an entry otherwise than the "
              "archive holds it: a\\x1Bb becomes a\u2190b");

    const auto no_tmp = testing::run_program(
        testing::built_publisher(), {"--check", (out / "m.json").string()},
        {"PATH=/usr/bin:/bin", "TMPDIR=" + (dir.path() / "missing").string()}, dir.path(), 120s);
    EXPECT_EQ(no_tmp.exit_code, 1);
    EXPECT_EQ(no_tmp.err, k_prefix + "cannot make a temporary folder in " +
                              (dir.path() / "missing").string() + ": No such file or directory\n");
}

TEST_F(Publish, CommandLineMistakesPrintTheUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"game"}, {"game", "--url"}, {"--check"}, {"game", "--bogus", "x"}}) {
        const auto run = publish(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.err.starts_with(k_prefix));
        EXPECT_NE(run.err.find("usage: quarrydon-publish GAME_FOLDER"), std::string::npos);
    }
    const auto help = publish({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: quarrydon-publish GAME_FOLDER"));
}

}  // namespace
}  // namespace quarrydon
