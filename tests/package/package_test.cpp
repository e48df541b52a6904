// The Debian packages as a user gets them: made by cpack from this build tree, unpacked with
// dpkg -x into a clean folder, read with dpkg-deb, and the launcher started from there. And
// `cmake --install` into a staging folder: the prefix layout, and a settings file that a second
// install leaves alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/fake_account_service.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::act;
using testing::ProgramRun;
using testing::read_text;
using testing::RunningLauncher;

// Drives the real packaging tools as child processes and compares what they leave on disk with
// exact expected lists, texts and sizes. The fixture builds the packages once per suite and finds
// each by its control field; every test then unpacks the ones it needs into its own root folder
// and looks only below that. Tools go through run_tool, which turns a missing tool or a failing
// exit into a test failure, while programs from the unpacked tree are started directly so that a
// test can judge their output itself. The last test leaves cpack out and runs the CMake install
// step twice on one staging folder.
constexpr const char* k_usage =
    "quarrydon-launcher [--backend HTTPS_URL] [--manifest HTTPS_URL] [--game PATH] [--no-open]\n";
// The host is a macro that the build passes in, so the tests compare the shipped settings with the
// value the build was configured with.
const std::string k_default_backend = std::string("https://") + QUARRYDON_DEFAULT_BACKEND_HOST;

// Copies this process's own variables, whose array ends in a null pointer, and puts the extras
// behind them. Tools started with the result therefore see the same PATH that find_tool searched.
std::vector<std::string> our_environment(std::vector<std::string> extra = {}) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A tool from PATH, or an empty path when there is none.
fs::path find_tool(const std::string& name) {
    // getenv gives null when PATH is unset. The empty string used then yields no folders, so the
    // search ends with the empty path.
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        // Empty elements of PATH, as in "/bin::/usr/bin", are skipped, because joined with the
        // name they would give a path relative to the current folder.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs a tool from PATH; fails the current test when it is missing or does not exit with 0.
ProgramRun run_tool(const std::string& name, const std::vector<std::string>& args,
                    const fs::path& working_dir, std::vector<std::string> extra_env = {}) {
    const fs::path tool = find_tool(name);
    // ADD_FAILURE records the failure without leaving the function, so the caller goes on with a
    // default ProgramRun and must cope with empty output.
    if (tool.empty()) {
        ADD_FAILURE() << name << " is not installed (scripts/setup installs it)";
        return {};
    }
    ProgramRun run =
        testing::run_program(tool, args, our_environment(std::move(extra_env)), working_dir, 120s);
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a ProgramRun. Callers still receive the output of a failed run.
    EXPECT_EQ(run.exit_code, 0) << name << " failed\n" << run.out << run.err;
    return run;
}

// Strips newlines and spaces from the end only. The tools' output ends in a newline, which would
// spoil an exact comparison with a field's value.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Every file and link below root, as paths relative to it (links not followed).
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> files;
    // Folders are walked through but not listed, so an empty folder in a package does not show up
    // in the comparisons made with this set.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
    return files;
}

// Width and height from a PNG's header, or {0, 0} when the bytes are not a PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& path) {
    const std::string bytes = read_text(path);
    // A PNG begins with an 8-byte signature, then the first chunk's 4-byte length and its type at
    // offset 12. That chunk must be IHDR, with the width at 16 and the height at 20, so 24 bytes
    // are the least that can be read here.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    // Reads four bytes with the highest first: 00 00 01 00 gives 256. The cast to unsigned char
    // matters where char is signed, since a byte of 0x80 or more would otherwise be sign-extended
    // and overwrite the higher bits.
    const auto be32 = [&](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return {be32(16), be32(20)};
}

// Each entry serves twice: as the folder name in the icon theme and as the text the picture's real
// width and height must spell.
const std::set<std::string> k_icon_sizes = {"48x48", "64x64", "128x128", "256x256"};

// The packages are made once for the whole program: cpack takes a while.
struct BuiltPackages {
    // The three paths point to files below this folder, so they are good only as long as this
    // object lives. A path stays empty when no package of that name was found.
    testing::TempDir dir;
    fs::path launcher;
    fs::path standin;
    fs::path publish;
};

// GoogleTest makes a new fixture object for each test, so root is fresh every time, while the
// static built_ is shared by the whole suite. Tests should treat the packages as read-only and do
// their edits in the unpacked tree.
class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        built_ = new BuiltPackages;
        const fs::path out = built_->dir.path() / "out";
        // The packages and cpack's working files go to a temporary folder, which keeps the build
        // tree free of them. A failure is recorded by run_tool and the setup carries on to the
        // checks below.
        run_tool("cpack", {"-G", "DEB", "--config", QUARRYDON_CPACK_CONFIG, "-B", out.string()},
                 built_->dir.path());
        // Iterating over a folder that does not exist would throw. Returning leaves the three
        // paths empty, and SetUp then reports this in each test.
        if (!fs::exists(out)) return;
        for (const auto& entry : fs::directory_iterator(out)) {
            // cpack keeps its own working folder beside the packages, so everything without the
            // .deb extension is passed over.
            if (entry.path().extension() != ".deb") continue;
            // The package is recognised by its Package field and not by its file name, so a change
            // in how cpack names the files does not disturb the tests.
            const std::string name = trimmed(
                run_tool("dpkg-deb", {"--field", entry.path().string(), "Package"}, out).out);
            if (name == "quarrydon-launcher") built_->launcher = entry.path();
            if (name == "quarrydon-standin") built_->standin = entry.path();
            if (name == "quarrydon-publish") built_->publish = entry.path();
        }
    }
    static void TearDownTestSuite() {
        delete built_;
        // Cleared so that no stale pointer remains between two rounds, as when the tests are
        // repeated in one process and the suite is set up again.
        built_ = nullptr;
    }

    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use all three
    // paths without checking them.
    void SetUp() override {
        ASSERT_FALSE(built_->launcher.empty()) << "cpack made no quarrydon-launcher package";
        ASSERT_FALSE(built_->standin.empty()) << "cpack made no quarrydon-standin package";
        ASSERT_FALSE(built_->publish.empty()) << "cpack made no quarrydon-publish package";
    }

    // Unpacks the packages into root, as dpkg would install them there.
    static void unpack(const std::vector<fs::path>& debs, const fs::path& root) {
        // dpkg -x only extracts the files: it runs no maintainer scripts and does not touch the
        // package database, so no root rights are needed. Several packages unpacked into one root
        // merge into one tree.
        for (const auto& deb : debs) run_tool("dpkg", {"-x", deb.string(), root.string()}, root);
    }
    // Asked for a single field, dpkg-deb prints the bare value without the field's name, so
    // trimming the end is enough.
    static std::string field(const fs::path& deb, const std::string& name) {
        return trimmed(
            run_tool("dpkg-deb", {"--field", deb.string(), name}, deb.parent_path()).out);
    }

    static BuiltPackages* built_;
    testing::TempDir root;
};

BuiltPackages* Packages::built_ = nullptr;

// "libc6 (>= 2.34), libcurl4 (>= 7.16.2)": Debian package names, each with an optional version.
void expect_debian_depends(const std::string& depends, const std::vector<std::string>& needed) {
    SCOPED_TRACE(depends);
    // Group 1 is the package name, of two characters or more; the version in parentheses is
    // optional. "libcurl4 (>= 7.16.2)" gives "libcurl4". An entry with alternatives, such as "a1 |
    // b1", does not match and fails the test.
    const std::regex entry(R"(([a-z0-9][a-z0-9+.-]+)( \((>=|<=|=|<<|>>) [A-Za-z0-9.+~:-]+\))?)");
    std::set<std::string> names;
    std::istringstream list(depends);
    for (std::string item; std::getline(list, item, ',');) {
        // Splitting at the commas leaves the space that follows each one: the second item of the
        // example above arrives as " libcurl4 (>= 7.16.2)". Only one space is removed, so a second
        // one would fail the match.
        if (item.starts_with(" ")) item.erase(0, 1);
        std::smatch match;
        EXPECT_TRUE(std::regex_match(item, match, entry)) << item;
        // After a failed match, match[1] is an empty string, so the loop can go on and report
        // every malformed entry in one run.
        names.insert(match[1]);
    }
    // The needed names are a minimum; further dependencies are accepted unless the next check
    // rejects them.
    for (const auto& name : needed) EXPECT_TRUE(names.contains(name)) << name;
    for (const auto& name : names)
        EXPECT_FALSE(name.starts_with("libasan") || name.starts_with("libubsan"))
            << "sanitizer runtime " << name;
}

TEST_F(Packages, LauncherPackageHoldsTheLauncherTreeAndMenuEntry) {
    unpack({built_->launcher}, root.path());
    std::set<std::string> expected = {
        "opt/quarrydon/usr/bin/quarrydon-launcher",
        "opt/quarrydon/launcher.json",
        "usr/games/quarrydon-launcher",
        "usr/share/applications/quarrydon-launcher.desktop",
        "usr/share/metainfo/quarrydon-launcher.metainfo.xml",
        "usr/share/man/man6/quarrydon-launcher.6.gz",
    };
    for (const auto& size : k_icon_sizes)
        expected.insert("usr/share/icons/hicolor/" + size + "/apps/quarrydon-launcher.png");
    // The stand-in game is a package of its own, and nothing else slips in.
    EXPECT_EQ(files_below(root.path()), expected);

    const fs::path launcher = root.path() / "opt/quarrydon/usr/bin/quarrydon-launcher";
    // The execute bit for others is the one that lets an ordinary user start a program owned by
    // root.
    EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::others_exec, fs::perms::others_exec);

    // The shipped settings name the built-in defaults.
    const auto settings =
        nlohmann::json::parse(read_text(root.path() / "opt/quarrydon/launcher.json"));
    // The whole object is compared, so an additional key in the shipped file fails as well. The
    // order of the keys does not matter.
    EXPECT_EQ(settings,
              (nlohmann::json{
                  {"backend", k_default_backend},
                  {"manifest", k_default_backend + "/downloads/stable/release-manifest.json"},
              }));

    const fs::path entry = root.path() / "usr/share/applications/quarrydon-launcher.desktop";
    const std::string desktop = read_text(entry);
    // The newlines on both sides make the search match a complete line, so a longer command or a
    // key that merely ends in Exec does not pass.
    EXPECT_NE(desktop.find("\nExec=/opt/quarrydon/usr/bin/quarrydon-launcher\n"), std::string::npos)
        << desktop;
    EXPECT_NE(desktop.find("\nIcon=quarrydon-launcher\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nStartupWMClass=quarrydon-launcher\n"), std::string::npos) << desktop;
    // The validator can print warnings and still exit with 0, which run_tool would accept.
    // Requiring empty output catches those too.
    const ProgramRun validated = run_tool("desktop-file-validate", {entry.string()}, root.path());
    EXPECT_EQ(validated.out + validated.err, "");

    for (const auto& size : k_icon_sizes) {
        SCOPED_TRACE(size);
        const auto [width, height] = png_size(root.path() / "usr/share/icons/hicolor" / size /
                                              "apps/quarrydon-launcher.png");
        // A missing or damaged picture comes back as 0x0 and fails here with its size in the
        // trace.
        EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), size);
    }

    EXPECT_EQ(field(built_->launcher, "Package"), "quarrydon-launcher");
    expect_debian_depends(field(built_->launcher, "Depends"), {"libc6", "libcurl4"});
    const ProgramRun conffiles =
        run_tool("dpkg-deb", {"--info", built_->launcher.string(), "conffiles"}, root.path());
    // Listed as a conffile, the settings file is kept by dpkg on an upgrade when the user has
    // edited it. The exact comparison also shows that no other file is treated that way.
    EXPECT_EQ(conffiles.out, "/opt/quarrydon/launcher.json\n");
}

TEST_F(Packages, PublishPackageHoldsTheToolAndItsManualPage) {
    unpack({built_->publish}, root.path());
    EXPECT_EQ(files_below(root.path()),
              (std::set<std::string>{"opt/quarrydon/usr/bin/quarrydon-publish",
                                     "usr/share/man/man1/quarrydon-publish.1.gz"}));
    expect_debian_depends(field(built_->publish, "Depends"), {"libc6", "zlib1g"});
    // Running the unpacked tool shows that it starts outside the build tree. run_program is called
    // directly because the exit code and text are judged here.
    const ProgramRun help = testing::run_program(
        root.path() / "opt/quarrydon/usr/bin/quarrydon-publish", {"--help"}, our_environment(),
        root.path());
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: quarrydon-publish")) << help.out;
}

// A link a player can type, relative so that it holds wherever the tree is unpacked.
TEST_F(Packages, TheGamesFolderLinksToTheLauncher) {
    unpack({built_->launcher}, root.path());
    const fs::path link = root.path() / "usr/games/quarrydon-launcher";
    ASSERT_TRUE(fs::is_symlink(link));
    // read_symlink gives the target as stored, without resolving it. From usr/games, two steps up
    // lead to the root of the tree, whether that is / or a temporary folder.
    EXPECT_EQ(fs::read_symlink(link), "../../opt/quarrydon/usr/bin/quarrydon-launcher");
    EXPECT_TRUE(fs::equivalent(link, root.path() / "opt/quarrydon/usr/bin/quarrydon-launcher"));
}

// What software centres and man(1) read is valid, by the tools Debian checks packages with.
TEST_F(Packages, MetadataAndManualPagesValidate) {
    unpack({built_->launcher, built_->standin}, root.path());
    const fs::path metainfo =
        root.path() / "usr/share/metainfo/quarrydon-launcher.metainfo.xml";
    const ProgramRun validated =
        run_tool("appstreamcli", {"validate", "--no-net", "--pedantic", metainfo.string()},
                 root.path());
    // Besides the exit code, the success line itself is required; --no-net above keeps the result
    // independent of the network.
    EXPECT_NE(validated.out.find("Validation was successful"), std::string::npos)
        << validated.out << validated.err;
    const std::string metadata = read_text(metainfo);
    EXPECT_NE(metadata.find("<launchable type=\"desktop-id\">quarrydon-launcher.desktop</launchable>"),
              std::string::npos);
    // The screenshot that the metadata names is the one kept beside the packaging rules.
    EXPECT_NE(metadata.find("width=\"1080\" height=\"680\""), std::string::npos);
    const auto [width, height] = png_size(fs::path(QUARRYDON_SOURCE_DIR) / "packaging/screenshot.png");
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), "1080x680");

    // Added only now because the manual pages checked below come from all three packages, while
    // the metadata needed just the launcher's.
    unpack({built_->publish}, root.path());
    for (const std::string page :
         {"man6/quarrydon-launcher.6.gz", "man6/tarnovexilium.6.gz", "man1/quarrydon-publish.1.gz"}) {
        SCOPED_TRACE(page);
        const fs::path file = root.path() / "usr/share/man" / page;
        // ASSERT ends the test at the first missing page, since running man on it would only add a
        // confusing second failure.
        ASSERT_TRUE(fs::is_regular_file(file));
        // As lintian runs it: any warning of man or groff is printed on standard error.
        const ProgramRun shown = run_tool(
            "man", {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", file.string()}, root.path(),
            {"LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80"});
        EXPECT_EQ(shown.err, "");
    }
}

TEST_F(Packages, StandinPackageHoldsOnlyTheGame) {
    unpack({built_->standin}, root.path());
    EXPECT_EQ(files_below(root.path()),
              (std::set<std::string>{"opt/quarrydon/usr/bin/tarnovexilium",
                                     "usr/share/man/man6/tarnovexilium.6.gz"}));
    expect_debian_depends(field(built_->standin, "Depends"), {"libc6", "libsqlite3-0"});
}

TEST_F(Packages, UnpackedLauncherStartsFromItsFolder) {
    unpack({built_->launcher}, root.path());
    const fs::path launcher = root.path() / "opt/quarrydon/usr/bin/quarrydon-launcher";

    // The settings file is read before the command line, so this also shows that the shipped one
    // is accepted.
    const ProgramRun help =
        testing::run_program(launcher, {"--help"}, our_environment(), root.path());
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out, k_usage);
    EXPECT_EQ(help.err, "");

    testing::FakeAccountService service;
    // The fake service takes the place of the default backend, so the test does not depend on the
    // real one.
    RunningLauncher running(testing::in_place, launcher, {"--backend", service.base_url()});
    ASSERT_TRUE(running.started());
    EXPECT_TRUE(running.line().starts_with("Quarrydon launcher: http://127.0.0.1:"))
        << running.line();
    EXPECT_FALSE(act(running, "/close").contains("error"));
    // An empty result means that the launcher was still running after 15 seconds, so it must be
    // ruled out before the exit code is read.
    const auto exit = running.wait_for_exit(15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(running.rest_of_output(), "");
}

// Started by its name in the games folder, the launcher still takes its settings from the prefix
// it really lives in: here they select local play, which the built-in defaults do not.
TEST_F(Packages, StartedThroughTheLinkItReadsItsOwnSettings) {
    unpack({built_->launcher, built_->standin}, root.path());
    // Opening the stream truncates the shipped file, and the temporary is destroyed at the end of
    // the statement. The new settings are thus fully written before the launcher starts.
    std::ofstream(root.path() / "opt/quarrydon/launcher.json") << R"({"backend":"","manifest":""})";
    const fs::path link = root.path() / "usr/games/quarrydon-launcher";
    const ProgramRun help = testing::run_program(link, {"--help"}, our_environment(), root.path());
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out, k_usage);

    // Gives the launcher a state folder of its own instead of the tester's. Declared before the
    // launcher, it is also destroyed after it.
    testing::TempDir state;
    RunningLauncher running(testing::in_place, link, {},
                            {{"XDG_STATE_HOME", state.path().string()}});
    ASSERT_TRUE(running.started());
    // value() returns "" when the key is absent, so a different answer shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(act(running, "/status").value("mode", ""), "Local play");
    EXPECT_FALSE(act(running, "/close").contains("error"));
    const auto exit = running.wait_for_exit(15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
}

TEST_F(Packages, BothPackagesTogetherPlayLocally) {
    unpack({built_->launcher, built_->standin}, root.path());
    std::ofstream(root.path() / "opt/quarrydon/launcher.json") << R"({"backend":"","manifest":""})";
    testing::TempDir state;

    // The game is found in the same unpacked prefix, since both packages put their programs into
    // opt/quarrydon/usr/bin.
    RunningLauncher running(
        testing::in_place, root.path() / "opt/quarrydon/usr/bin/quarrydon-launcher", {},
        {{"XDG_STATE_HOME", state.path().string()}, {"TARNOVEXILIUM_DEMO_SECONDS", "0"}});
    ASSERT_TRUE(running.started());
    const auto signed_in =
        act(running, "/register", R"({"password":"correct horse battery","username":"vesna"})");
    EXPECT_EQ(signed_in.value("mode", ""), "Local play") << signed_in.dump();
    EXPECT_EQ(act(running, "/play").value("notice", ""), "Game running.");
    // Asked only after /play has reported the game as running, so the notice belongs to this
    // game's end and not to the state before it.
    EXPECT_EQ(testing::status_after_exit(running).value("notice", ""),
              "Game closed. Ready to play.");
    EXPECT_FALSE(act(running, "/close").contains("error"));
    const auto exit = running.wait_for_exit(15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
}

TEST(Install, PrefixLayoutKeepsAnEditedSettingsFile) {
    testing::TempDir stage;
    // DESTDIR is put in front of every absolute path, so the prefix /srv/q lands in stage/srv/q
    // and the menu entry in stage/usr/share. The installed files still name /srv/q, as they would
    // on a real system.
    const auto install = [&] {
        run_tool(
            "cmake",
            {"--install", QUARRYDON_BUILD_DIR, "--component", "launcher", "--prefix", "/srv/q"},
            stage.path(), {"DESTDIR=" + stage.path().string()});
    };
    install();
    const fs::path prefix = stage.path() / "srv/q";
    EXPECT_TRUE(fs::is_regular_file(prefix / "usr/bin/quarrydon-launcher"));
    EXPECT_FALSE(fs::exists(prefix / "usr/bin/tarnovexilium"));
    EXPECT_NE(read_text(prefix / "launcher.json").find(k_default_backend), std::string::npos);
    // The menu entry starts the launcher where this prefix put it.
    const std::string desktop =
        read_text(stage.path() / "usr/share/applications/quarrydon-launcher.desktop");
    EXPECT_NE(desktop.find("\nExec=/srv/q/usr/bin/quarrydon-launcher\n"), std::string::npos)
        << desktop;
    // The link is computed for the chosen prefix: from usr/games two steps up, then down into
    // srv/q.
    EXPECT_EQ(fs::read_symlink(stage.path() / "usr/games/quarrydon-launcher"),
              "../../srv/q/usr/bin/quarrydon-launcher");

    const std::string edited = R"({"backend":"","manifest":""})";
    std::ofstream(prefix / "launcher.json") << edited;
    // The second run finds the edited file in place and must leave it byte for byte as it is.
    install();
    EXPECT_EQ(read_text(prefix / "launcher.json"), edited);
}

}  // namespace
}  // namespace quarrydon
