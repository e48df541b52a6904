// Start-up through the built launcher: command lines and settings files against the exit status
// and the exact lines printed. The launcher is copied into a fresh folder (or a usr/bin prefix),
// since it finds launcher.json from its own location.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

// Runs the built launcher as a child process and compares its exit status, output and error text
// with exact strings. Installed holds a private copy of the launcher; check() puts one table row's
// launcher.json in place, or takes it away, then runs that row's arguments. No environment passed
// here sets DISPLAY, so even a good start-up ends with exit status 1, and only the message tells
// how far it got. The later tests cover what a table row cannot express: a settings path that is
// not a plain file, the usr/bin layout, and the user data folder under different environments.
constexpr const char* k_usage =
    "quarrydon-launcher [--backend HTTPS_URL] [--manifest HTTPS_URL] [--game PATH] [--no-open]\n";
// Shared by three refusals in the tables: plain HTTP off loopback, another scheme such as ftp, and
// a user name in an HTTPS URL. Text that does not parse as a URL gets "Invalid backend URL"
// instead.
constexpr const char* k_https_rule = "Use an HTTPS backend URL; HTTP is allowed only on loopback.";
// Start-up succeeded and went on to open the window, which needs a display the tests do not give.
constexpr const char* k_reached_front_end =
    "Open launcher window: X11: The DISPLAY environment variable is missing";
// Start-up chose local play and tried to start the service from the (absent) game beside it.
constexpr const char* k_reached_local_play = "Start local backend: No such file or directory";

// Replaces a file that is already there, and needs the parent folder to exist. The stream closes
// on return, so the bytes are in the file before a launcher is run.
void write_file(const fs::path& path, const std::string& bytes) {
    // Binary mode keeps the bytes as given, which matters for the row whose settings hold a lone
    // 0xFF.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// dir is declared first so that the folder exists before the constructor body builds the other
// paths from it.
struct Installed {
    testing::TempDir dir;
    fs::path bin_dir;
    fs::path settings_dir;
    fs::path launcher;

    // usr_bin: install as <prefix>/usr/bin/quarrydon-launcher, settings at the prefix.
    explicit Installed(bool usr_bin = false) {
        // With the temporary folder T, the plain layout puts both the launcher and launcher.json
        // in T. With usr_bin, the launcher is T/usr/bin/quarrydon-launcher and the settings are
        // T/launcher.json.
        bin_dir = usr_bin ? dir.path() / "usr" / "bin" : dir.path();
        settings_dir = dir.path();
        // Makes usr and bin in one call, and is no error for the plain layout, where the folder
        // already exists. copy_file below does not create folders itself.
        fs::create_directories(bin_dir);
        launcher = bin_dir / "quarrydon-launcher";
        fs::copy_file(testing::built_launcher(), launcher);
    }

    // Writes where the launcher is expected to look, which in the usr/bin layout is not the folder
    // it stands in. Earlier content is replaced.
    void settings(const std::string& bytes) const {
        write_file(settings_dir / "launcher.json", bytes);
    }

    // A given env takes the place of the default list and is not added to it, so a caller that
    // still wants HOME must repeat it. The temporary folder is passed as the working folder, which
    // is where relative paths made by the launcher land.
    ProgramRun run(const std::vector<std::string>& args,
                   std::vector<std::string> env = {"HOME=/nonexistent-home"}) const {
        return testing::run_program(launcher, args, env, dir.path());
    }
};

// Builds the whole expected error text. For example "--game requires PATH" becomes "Quarrydon
// launcher: --game requires PATH" and a newline; since check() compares for equality, any further
// output fails the row.
std::string failure_line(const std::string& message) {
    return "Quarrydon launcher: " + message + "\n";
}

// The tables use designated initialisers, which must follow the order of these fields, so moving a
// field means changing the rows too.
struct Case {
    const char* name;
    // No value and an empty string are different cases: the first means defaults, the second is an
    // empty file, which is a JSON parse error.
    std::optional<std::string> settings;  // launcher.json content, or no file
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
};

// Rows share one installation, so the settings file is set or removed before each run and no row
// depends on the one before it.
void check(const Installed& installed, const Case& c) {
    SCOPED_TRACE(c.name);
    // Without the removal, "unknown before help" would run with the file that "help after options"
    // wrote. Removing a file that is not there is no error, so the first row may have none.
    if (c.settings)
        installed.settings(*c.settings);
    else
        fs::remove(installed.settings_dir / "launcher.json");
    const ProgramRun run = installed.run(c.args);
    // These are EXPECTs, so after a timeout the output is still compared and shows how far the
    // launcher came.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

// Arguments are read from left to right, and the first --help or unknown argument ends the
// reading. An option takes the next argument whatever it looks like, so "--backend --no-open" is a
// bad URL and not a missing one.
TEST(Startup, CommandLineTable) {
    Installed installed;
    const std::string online = R"({"backend":"https://play.quarrydon.example"})";
    // The backend is checked once reading is over: in "last backend wins" the refused first URL
    // does no harm because the second replaces it. A byte that is not UTF-8, or a line break, is
    // shown as U+FFFD (EF BF BD), so FF FE gives two of them. The "b" after one stands in its own
    // literal because it would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {.name = "help",
         .settings = std::nullopt,
         .args = {"--help"},
         .exit_code = 0,
         .out = k_usage,
         .err = ""},
        {.name = "help ends the reading",
         .settings = std::nullopt,
         .args = {"--help", "--bogus", "--backend"},
         .exit_code = 0,
         .out = k_usage,
         .err = ""},
        {.name = "help after options",
         .settings = online,
         .args = {"--no-open", "--game", "x", "--help"},
         .exit_code = 0,
         .out = k_usage,
         .err = ""},
        {.name = "unknown before help",
         .settings = std::nullopt,
         .args = {"--bogus", "--help"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Unknown argument --bogus")},
        {.name = "short help",
         .settings = std::nullopt,
         .args = {"-h"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Unknown argument -h")},
        {.name = "equals form",
         .settings = std::nullopt,
         .args = {"--backend=https://x.test"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Unknown argument --backend=https://x.test")},
        {.name = "case matters",
         .settings = std::nullopt,
         .args = {"--No-Open"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Unknown argument --No-Open")},
        {.name = "backend last",
         .settings = std::nullopt,
         .args = {"--no-open", "--backend"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("--backend requires URL")},
        {.name = "manifest last",
         .settings = std::nullopt,
         .args = {"--manifest"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("--manifest requires URL")},
        {.name = "game last",
         .settings = std::nullopt,
         .args = {"--game"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("--game requires PATH")},
        {.name = "empty game",
         .settings = std::nullopt,
         .args = {"--game", ""},
         .exit_code = 1,
         .out = "",
         .err = failure_line("cannot make an empty path absolute")},
        {.name = "option taken as URL",
         .settings = std::nullopt,
         .args = {"--backend", "--no-open"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Invalid backend URL")},
        {.name = "empty backend",
         .settings = std::nullopt,
         .args = {"--backend", ""},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Invalid backend URL")},
        {.name = "plain http off loopback",
         .settings = std::nullopt,
         .args = {"--backend", "http://10.0.0.1"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_https_rule)},
        {.name = "ftp",
         .settings = std::nullopt,
         .args = {"--backend", "ftp://10.0.0.1"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_https_rule)},
        {.name = "credentials",
         .settings = std::nullopt,
         .args = {"--backend", "https://pilot@play.test"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_https_rule)},
        {.name = "last backend wins",
         .settings = std::nullopt,
         .args = {"--backend", "http://10.0.0.1", "--backend", "https://play.test/"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "loopback http",
         .settings = std::nullopt,
         .args = {"--backend", "http://127.1:9/"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "default backend",
         .settings = std::nullopt,
         .args = {"--game", "relative/game"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "unknown argument not UTF-8",
         .settings = std::nullopt,
         .args = {"--\xff\xfe"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Unknown argument --\xEF\xBF\xBD\xEF\xBF\xBD")},
        {.name = "unknown argument with line break",
         .settings = std::nullopt,
         .args = {"a\nb"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Unknown argument a\xEF\xBF\xBD"
                             "b")},
        {.name = "backend not UTF-8",
         .settings = std::nullopt,
         .args = {"--backend", "https://pl\xffy.test"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Invalid backend URL")},
    };
    for (const auto& c : cases) check(installed, c);
}

// The settings are read before --help is acted on, so a file that is bad JSON, not UTF-8 or holds
// a malformed release key stops even help. Valid JSON of the wrong shape or with values of other
// types falls back to defaults.
TEST(Startup, SettingsFileTable) {
    Installed installed;
    // Empty strings are choices, not gaps: both empty selects local play, while an empty backend
    // with a manifest still in force is an error. The parse errors are nlohmann::json's own text;
    // in the trailing text row, column 16 is the "x" after 14 characters of object and a space.
    // The refused release key differs from the accepted one only in lacking the final "=".
    const Case cases[] = {
        {.name = "no file: defaults",
         .settings = std::nullopt,
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "array: defaults",
         .settings = "[1,2]",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "string: defaults",
         .settings = R"("backend")",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "other types: defaults",
         .settings = R"({"backend":5,"manifest":null,"extra":[]})",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "settings backend is checked",
         .settings = R"({"backend":"http://10.0.0.1"})",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_https_rule)},
        {.name = "command line wins",
         .settings = R"({"backend":"http://10.0.0.1"})",
         .args = {"--backend", "https://a.test"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "empty backend alone",
         .settings = R"({"backend":""})",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Online update launchers require a backend URL.")},
        {.name = "empty backend and manifest",
         .settings = R"({"backend":"","manifest":""})",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_local_play)},
        {.name = "backend option overrides local play",
         .settings = R"({"backend":"","manifest":""})",
         .args = {"--backend", "https://a.test"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "manifest option keeps local backend absent",
         .settings = R"({"backend":"","manifest":""})",
         .args = {"--manifest", "https://a.test/m.json"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("Online update launchers require a backend URL.")},
        {.name = "trailing text",
         .settings = R"({"backend":""} x)",
         .args = {"--help"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(
             "[json.exception.parse_error.101] parse error at line 1, column 16: syntax "
             "error while parsing value - invalid literal; last read: '\"\"} x'; expected "
             "end of input")},
        {.name = "bad JSON stops help",
         .settings = "{",
         .args = {"--help"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(
             "[json.exception.parse_error.101] parse error at line 1, column 2: syntax "
             "error while parsing object key - unexpected end of input; expected string "
             "literal")},
        {.name = "empty file",
         .settings = "",
         .args = {"--help"},
         .exit_code = 1,
         .out = "",
         .err = failure_line(
             "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
             "error while parsing value - unexpected end of input; expected '[', '{', or "
             "a literal")},
        {.name = "not UTF-8",
         .settings = "{\"backend\":\"\xff\"}",
         .args = {"--help"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("launcher.json is not valid UTF-8")},
        {.name = "a release key",
         .settings = R"({"release_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="})",
         .args = {},
         .exit_code = 1,
         .out = "",
         .err = failure_line(k_reached_front_end)},
        {.name = "a release key that is not one stops help",
         .settings = R"({"release_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"})",
         .args = {"--help"},
         .exit_code = 1,
         .out = "",
         .err = failure_line("launcher.json: \"release_key\" is not an Ed25519 public key (the "
                             "base64 of 32 bytes)")},
    };
    for (const auto& c : cases) check(installed, c);
}

TEST(Startup, SettingsFileThatCannotBeRead) {
    Installed installed;
    // A folder has a status, so it does not count as a missing file; reading it then fails with
    // the system's text.
    fs::create_directory(installed.settings_dir / "launcher.json");
    ProgramRun run = installed.run({"--help"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, failure_line("Is a directory"));
    // The name must be free before a link can be created there.
    fs::remove(installed.settings_dir / "launcher.json");

    // Something that keeps producing bytes is refused at a size no settings file reaches.
    fs::create_symlink("/dev/zero", installed.settings_dir / "launcher.json");
    // /dev/zero never ends, so the limit has to act on the bytes read. 1048576 is 1024 * 1024.
    run = installed.run({"--help"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, failure_line((installed.settings_dir / "launcher.json").string() +
                                    " is larger than 1048576 bytes"));
    EXPECT_EQ(run.out, "");
    // Removes the link itself, not the device it points to.
    fs::remove(installed.settings_dir / "launcher.json");

    // A link to nowhere has no status: defaults.
    fs::create_symlink(installed.dir.path() / "missing.json",
                       installed.settings_dir / "launcher.json");
    run = installed.run({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, k_usage);
}

// The two files lead to different messages: the one at the prefix is refused, the one beside the
// launcher would reach the window. Both ends exit with 1, so only the text proves which was read.
TEST(Startup, UsrBinLayoutReadsSettingsAtThePrefix) {
    Installed installed(/*usr_bin=*/true);
    installed.settings(R"({"backend":"http://10.9.9.9"})");
    write_file(installed.bin_dir / "launcher.json", R"({"backend":"https://a.test"})");
    ProgramRun run = installed.run({});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, failure_line(k_https_rule));
}

TEST(Startup, LocalPlayNeedsAUserDataFolder) {
    Installed installed;
    installed.settings(R"({"backend":"","manifest":""})");
    // With neither XDG_STATE_HOME nor HOME there is nothing to build the folder's path from.
    ProgramRun run = installed.run({}, {});
    EXPECT_EQ(run.err, failure_line("Cannot locate your user data directory"));

    // XDG_STATE_HOME is used as it is, even when empty: the folder lands in the working folder.
    run = installed.run({}, {"XDG_STATE_HOME=", "HOME=/nonexistent-home"});
    EXPECT_EQ(run.err, failure_line(k_reached_local_play));
    // HOME is set in this run as well, so the folder's place shows that an empty XDG_STATE_HOME
    // does not fall back to it.
    EXPECT_TRUE(fs::is_directory(installed.dir.path() / "quarrydon"));

    // The home folder does not exist yet, so the launcher has to create the whole chain down to
    // quarrydon.
    run = installed.run({}, {"HOME=" + (installed.dir.path() / "home").string()});
    EXPECT_EQ(run.err, failure_line(k_reached_local_play));
    EXPECT_TRUE(fs::is_directory(installed.dir.path() / "home/.local/state/quarrydon"));

    // A state home that cannot be created is reported with the system's text.
    write_file(installed.dir.path() / "file", "");
    // The state home is a regular file, so no folder can be made beneath it.
    run = installed.run({}, {"XDG_STATE_HOME=" + (installed.dir.path() / "file").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, failure_line("Not a directory"));

    // A folder others may write to is never used.
    const fs::path shared = installed.dir.path() / "shared";
    fs::create_directories(shared / "quarrydon");
    // Set explicitly because the umask limits what create_directories gives: with 022, 0777 would
    // become 0755 and the folder would not be writable by others.
    fs::permissions(shared / "quarrydon", fs::perms::all);
    run = installed.run({}, {"XDG_STATE_HOME=" + shared.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, failure_line("Unsafe user data folder " + (shared / "quarrydon").string() +
                                    ": other users may write to it (remove their write "
                                    "permission)"));
}

}  // namespace
}  // namespace quarrydon
