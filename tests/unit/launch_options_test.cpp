/*
 * Checks how the launcher settles its configuration: the install root from the program's folder,
 * options from the settings text, command-line arguments laid over them, and the folder for user
 * data. Most checks are tables of inputs and expected results passed to functions that take
 * everything they need as arguments. The last two tests instead change the working folder and
 * environment variables of the whole process, so they must put the working folder back before they
 * end.
 */
#include "config/launch_options.hpp"

#include <gtest/gtest.h>

#include "config/install_root.hpp"
#include "config/user_data_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

// The root is the folder above a trailing usr/bin, and any other folder is its own root.
// "/opt/xusr/bin" ends in the same letters, but its component is "xusr", so it stays whole.
// "/usr/bin" must give "/" and not an empty path.
TEST(InstallRoot, UsrBinIsComparedByComponent) {
    struct Case {
        const char* dir;
        const char* root;
    };
    const Case cases[] = {
        {"/opt/x/usr/bin", "/opt/x"},
        {"/opt/x/usr/bin/", "/opt/x"},
        {"/usr/bin", "/"},
        {"/opt/xusr/bin", "/opt/xusr/bin"},
        {"/opt/x/usr/sbin", "/opt/x/usr/sbin"},
        {"/opt/x/usr/bin/y", "/opt/x/usr/bin/y"},
        {"/opt/x/bin", "/opt/x/bin"},
        {"/opt/x/Usr/bin", "/opt/x/Usr/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(install_root_for(c.dir), fs::path(c.root));
    }
    // The settings file sits in the root, while the default game path stays in the folder that was
    // passed in.
    const InstallLayout layout = install_layout_for("/opt/x/usr/bin");
    EXPECT_EQ(layout.install_root, fs::path("/opt/x"));
    EXPECT_EQ(layout.settings_file, fs::path("/opt/x/launcher.json"));
    EXPECT_EQ(layout.default_game_path, fs::path("/opt/x/usr/bin/tarnovexilium"));
}

TEST(LaunchOptions, SettingsTextTable) {
    const std::string backend = default_backend_url();
    const std::string manifest = default_manifest_url();
    // The default manifest address is built from the default backend, but setting only the backend
    // in the table below leaves the manifest at this default.
    ASSERT_EQ(manifest, backend + "/downloads/stable/release-manifest.json");
    ASSERT_TRUE(backend.starts_with("https://"));
    using Url = std::optional<std::string>;
    struct Case {
        const char* text;
        Url backend;
        Url manifest;
    };
    // Valid JSON that is not an object, a value of the wrong type and a key in another case all
    // fall back to the defaults. An empty string unsets the option instead, and a single space is
    // kept untrimmed. Of two equal keys the last one wins.
    const Case cases[] = {
        {"{}", backend, manifest},
        {"[]", backend, manifest},
        {"\"x\"", backend, manifest},
        {"null", backend, manifest},
        {R"({"backend":"https://a.test","manifest":"https://a.test/m"})", "https://a.test",
         "https://a.test/m"},
        {R"({"backend":"","manifest":""})", std::nullopt, std::nullopt},
        {R"({"backend":""})", std::nullopt, manifest},
        {R"({"backend":" "})", " ", manifest},
        {R"({"backend":1,"manifest":false})", backend, manifest},
        {R"({"Backend":"https://a.test"})", backend, manifest},
        {R"({"backend":"https://a.test","backend":"https://b.test"})", "https://b.test", manifest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto options = options_from_settings_text(c.text);
        ASSERT_TRUE(options) << options.error().message;
        EXPECT_EQ(options->backend_url, c.backend);
        EXPECT_EQ(options->manifest_url, c.manifest);
    }
    // The byte c3 opens a two-byte UTF-8 sequence, and a quote follows instead of the second byte,
    // so the text is not valid UTF-8.
    EXPECT_FALSE(options_from_settings_text("{\"backend\":\"\xc3\"}"));
    // Nesting this deep has to come back as an error and must not exhaust the stack of a recursive
    // parser.
    EXPECT_FALSE(options_from_settings_text(std::string(100000, '[')));
}

TEST(LaunchOptions, ReleaseKeySetting) {
    // This build has no built-in key: without the setting, releases are not checked.
    const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const std::string refused =
        "launcher.json: \"release_key\" is not an Ed25519 public key (the base64 of 32 bytes)";
    struct Case {
        std::string text;
        std::optional<std::string> key;  // the key in use, or the failure
        std::string failure = {};
    };
    // Base64 of 32 bytes is 44 characters ending in exactly one "=", since 32 is two more than a
    // multiple of three. Cutting the key to 43 characters drops that sign, and texts with two
    // signs or none cannot come to 32 bytes. A leading space is refused too, not trimmed.
    const Case cases[] = {
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {R"({"release_key":""})", std::nullopt},
        {R"({"release_key":")" + key + R"("})", key},
        {R"({"manifest":"","backend":"","release_key":")" + key + R"("})", key},
        {R"({"release_key":"not a key"})", std::nullopt, refused},
        {R"({"release_key":")" + key.substr(0, 43) + R"("})", std::nullopt, refused},
        {R"({"release_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})", std::nullopt,
         refused},
        {R"({"release_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", std::nullopt,
         refused},
        {R"({"release_key":" )" + key + R"("})", std::nullopt, refused},
        // A key of the wrong type must not quietly turn checking off.
        {R"({"release_key":null})", std::nullopt, refused},
        {R"({"release_key":32})", std::nullopt, refused},
        {R"({"release_key":[")" + key + R"("]})", std::nullopt, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto options = options_from_settings_text(c.text);
        // A row with a failure text expects an error, so it must skip the checks below, which read
        // the options.
        if (!c.failure.empty()) {
            ASSERT_FALSE(options);
            EXPECT_EQ(options.error().message, c.failure);
            continue;
        }
        ASSERT_TRUE(options) << options.error().message;
        // Has to be an ASSERT: the next step dereferences the key, which must not happen when it
        // is absent.
        ASSERT_EQ(options->release_key.has_value(), c.key.has_value());
        if (c.key) {
            // Turning the parsed key back into text shows that no byte was lost or changed on the
            // way.
            EXPECT_EQ(release_key_text(*options->release_key), *c.key);
        }
    }
}

TEST(LaunchOptions, CommandLine) {
    LaunchOptions base;
    base.backend_url = "https://settings.test";
    base.manifest_url = std::nullopt;
    base.game_path = "/opt/x/tarnovexilium";
    // Counts across all the parse calls below. Asking for the working folder can fail, so it
    // should happen just when a relative path needs it.
    int cwd_asked = 0;
    const WorkingDirSource cwd = [&]() -> Result<fs::path> {
        ++cwd_asked;
        return fs::path("/home/pilot/work");
    };
    const auto parse = [&](std::vector<std::string> args) {
        return parse_command_line(args, base, cwd);
    };

    auto parsed = parse({});
    ASSERT_TRUE(parsed);
    // Without arguments the base options come through as they are, including the manifest that is
    // not set.
    EXPECT_EQ(parsed->options.backend_url, "https://settings.test");
    EXPECT_EQ(parsed->options.manifest_url, std::nullopt);
    EXPECT_EQ(parsed->options.game_path, fs::path("/opt/x/tarnovexilium"));
    EXPECT_TRUE(parsed->options.open_window);
    EXPECT_EQ(cwd_asked, 0);

    // The repeated --backend shows that the later value wins, and "--manifest" accepts an empty
    // argument as its value.
    parsed = parse(
        {"--manifest", "", "--backend", "a", "--no-open", "--backend", "b", "--game", "g/../h"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->options.backend_url, "b");
    EXPECT_EQ(parsed->options.manifest_url, "");  // empty on the command line stays present
    // The ".." is kept: if g is a link to a folder elsewhere, "g/../h" is not the same place as
    // "h".
    EXPECT_EQ(parsed->options.game_path, fs::path("/home/pilot/work/g/../h"));
    EXPECT_FALSE(parsed->options.open_window);
    EXPECT_EQ(cwd_asked, 1);

    parsed = parse({"--game", "/abs/game"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->options.game_path, fs::path("/abs/game"));
    // Still one from the call before, because an absolute game path needs no working folder.
    EXPECT_EQ(cwd_asked, 1);

    const WorkingDirSource no_cwd = []() -> Result<fs::path> {
        return fail("No such file or directory");
    };
    // The source's own message must reach the caller unchanged.
    auto failed = parse_command_line(std::vector<std::string>{"--game", "rel"}, base, no_cwd);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "No such file or directory");
}

TEST(LaunchOptions, MakeAbsoluteIsLexical) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Single dots and doubled slashes go, while ".." and a trailing slash stay. So "a//b/./c"
    // becomes "/base/dir/a/b/c", but "../game" keeps its dots, as resolving them without looking
    // at the disk could go wrong across links.
    const Case cases[] = {
        {"game", "/base/dir/game"},      {"./game", "/base/dir/game"},
        {"a//b/./c", "/base/dir/a/b/c"}, {"../game", "/base/dir/../game"},
        {"bin/", "/base/dir/bin/"},      {".", "/base/dir"},
        {"/x/./y//z", "/x/y/z"},         {"/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = make_absolute(c.path, "/base/dir");
        ASSERT_TRUE(result);
        // Compared as text, because fs::path equality ignores doubled separators and would let
        // "/x//y" pass for "/x/y".
        EXPECT_EQ(result->string(), c.expected);
    }
    auto empty = make_absolute("", "/base");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "cannot make an empty path absolute");
}

TEST(UserDataDir, FromEnvironment) {
    using Env = std::optional<std::string>;
    struct Case {
        Env xdg;
        Env home;
        const char* expected;
    };
    // XDG_STATE_HOME is used whenever it is set, even when empty or relative; HOME counts only
    // when it is unset, and then ".local/state" is added. Results can therefore be relative here,
    // and making them absolute is checked in the tests below.
    const Case cases[] = {
        {.xdg = "/state", .home = "/home/p", .expected = "/state/quarrydon"},
        {.xdg = "", .home = "/home/p", .expected = "quarrydon"},
        {.xdg = "rel/state", .home = std::nullopt, .expected = "rel/state/quarrydon"},
        {.xdg = std::nullopt, .home = "/home/p", .expected = "/home/p/.local/state/quarrydon"},
        {.xdg = std::nullopt, .home = "", .expected = ".local/state/quarrydon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto dir = user_data_dir_for(c.xdg, c.home);
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->string(), c.expected);
    }
    // With neither variable there is nothing to build on, so this is an error and not a guess at a
    // folder.
    auto none = user_data_dir_for(std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Cannot locate your user data directory");
}

// An empty XDG_STATE_HOME means "quarrydon" in the working folder; the path handed on is absolute,
// since the local service runs elsewhere.
TEST(UserDataDir, ResolvedIsAbsoluteAndCreated) {
    // Declared before the working folder changes, so it is destroyed last, when the process has
    // already moved out of it.
    testing::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        testing::ScopedEnv xdg("XDG_STATE_HOME", "");
        auto resolved = resolve_user_data_dir();
        // Comes before the assertions because a failed ASSERT leaves the test at once, and later
        // tests would then run in a folder that has been deleted.
        std::filesystem::current_path(previous);
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(*resolved, dir.path() / "quarrydon");
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "quarrydon"));
    }
}

// The game runs in its release folder: a relative state home is handed on made absolute against
// the launcher's working folder, so both find the same user data folder.
TEST(UserDataDir, HandedToChildrenAbsolute) {
    using Env = std::optional<std::string>;
    testing::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Read back from the system, which returns the path with links resolved and so may spell it
    // differently from dir.path().
    const std::string here = std::filesystem::current_path().string();
    struct Case {
        Env xdg;
        Env home;
        Env expected;
    };
    // The result is the state home itself, without "quarrydon", because the child adds that part.
    // No value means there is nothing to correct: either the path is absolute already or neither
    // variable is set.
    const Case cases[] = {
        {.xdg = "", .home = "/home/p", .expected = here},
        {.xdg = "rel/state", .home = "/home/p", .expected = here + "/rel/state"},
        {.xdg = std::nullopt, .home = "rel", .expected = here + "/rel/.local/state"},
        {.xdg = "/state", .home = "rel", .expected = std::nullopt},
        {.xdg = std::nullopt, .home = "/home/p", .expected = std::nullopt},
        {.xdg = std::nullopt, .home = std::nullopt, .expected = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        // state_home_for_children takes no arguments and reads the environment, so both variables
        // are set for every row, whatever the machine running the test has.
        testing::ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
        testing::ScopedEnv home("HOME", c.home);
        // An EXPECT, not an ASSERT, so that a failing row still lets the test reach the line that
        // restores the working folder.
        EXPECT_EQ(state_home_for_children(), c.expected);
    }
    std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace quarrydon
