// A start-up failure of the built launcher under Xvfb: started the way a desktop's menu starts it
// (a display, standard error a pipe nobody reads), it shows the message in a window of its own
// theme that Return, Space, Escape, its button or the window manager's close close, and exits with
// status 1 after the same line on standard error as ever. From a terminal, in capture mode, with
// "--no-open" or "--help", or where no window can be opened, the line is all there is.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "support/program_run.hpp"
#include "support/running_program.hpp"
#include "support/temp_dir.hpp"
#include "ui/failure_window.hpp"
#include "ui/glyph_set.hpp"
#include "ui/theme.hpp"
#include "window/xvfb_session.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::XvfbSession;

bool is_colour(const RgbaImage& image, int x, int y, Rgb c) {
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                    static_cast<std::size_t>(x)) *
                   4;
    return image.pixels[i] == c.r && image.pixels[i + 1] == c.g && image.pixels[i + 2] == c.b;
}

long pixels_of(const RgbaImage& image, Rgb c) {
    long count = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) count += is_colour(image, x, y, c) ? 1 : 0;
    return count;
}

// Pixels of text in colour c over the background, at least half covered.
long text_pixels(const RgbaImage& image, Rgb c) {
    const double dr = c.r - k_background.r, dg = c.g - k_background.g, db = c.b - k_background.b;
    long count = 0;
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const double r = image.pixels[i] - k_background.r, g = image.pixels[i + 1] - k_background.g,
                     b = image.pixels[i + 2] - k_background.b;
        const double cover = (r * dr + g * dg + b * db) / (dr * dr + dg * dg + db * db);
        if (cover < 0.5) continue;
        const bool near = std::abs(r - cover * dr) < 12.0 && std::abs(g - cover * dg) < 12.0 &&
                          std::abs(b - cover * db) < 12.0;
        count += near ? 1 : 0;
    }
    return count;
}

// The failure window as drawn: the theme's background, text in the error colour, the filled
// button with the focus ring.
bool drawn(const RgbaImage& image) {
    return is_colour(image, 0, 0, k_background) && text_pixels(image, k_error_text) > 200 &&
           pixels_of(image, k_action_fill) > 500 && pixels_of(image, k_accent) > 100;
}

// The window's size in pixels for a message, as the launcher computes it at that scale.
std::pair<int, int> expected_size(const std::string& message, float scale) {
    const std::string text = failure_window_text(message);
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme(ImGui::GetStyle(), scale);
    GlyphSet glyphs;
    glyphs.add_text(text);
    const auto ranges = glyphs.ranges();
    const WindowFonts fonts = WindowFonts::add_to(*ImGui::GetIO().Fonts, ranges.data(), {}, scale);
    ImGui::GetIO().Fonts->Build();
    const FailureWindowSize size = failure_window_size(text, fonts);
    ImGui::DestroyContext(context);
    return {static_cast<int>(static_cast<float>(size.width) * scale),
            static_cast<int>(static_cast<float>(size.height) * scale)};
}

// Standard error of a launcher that has shown the window, as the launcher wrote it. In the
// AddressSanitizer build, LeakSanitizer's own thread sometimes crashes while it scans the thread
// storage of OpenGL's libraries at exit ("Tracer caught signal 11" in ScanRangeForPointers, then
// "LeakSanitizer has encountered a fatal error"); that report of the tool's failure is cut off.
// A leak report is never cut off.
std::string launcher_err(std::string err) {
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t tracer = err.find("Tracer caught signal 11: ");
    if (tracer != std::string::npos &&
        err.find("LeakSanitizer has encountered a fatal error.", tracer) != std::string::npos &&
        err.find("detected memory leaks") == std::string::npos)
        err.erase(tracer);
#endif
    return err;
}

enum class Cause { broken_settings, unsafe_data_folder, missing_game };

class FailureWindow : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path launcher = dir.path() / "quarrydon-launcher";

    void SetUp() override { fs::copy_file(testing::built_launcher(), launcher); }

    // Sets up the launcher's folder so that start-up fails as the cause says.
    void prepare(Cause cause) {
        switch (cause) {
        case Cause::broken_settings:
            std::ofstream(dir.path() / "launcher.json") << R"({"backend": )";
            break;
        case Cause::unsafe_data_folder: {
            std::ofstream(dir.path() / "launcher.json") << R"({"backend":"","manifest":""})";
            const fs::path data = dir.path() / "state" / "quarrydon";
            fs::create_directories(data);
            ::chmod(data.c_str(), 0777);
            break;
        }
        case Cause::missing_game:
            // Local play, and no game beside the launcher to run the local service.
            std::ofstream(dir.path() / "launcher.json") << R"({"backend":"","manifest":""})";
            break;
        }
    }

    std::vector<std::string> env(const std::optional<std::string>& display) const {
        std::vector<std::string> vars = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin",
                                         "XDG_STATE_HOME=" + (dir.path() / "state").string()};
        if (display) vars.push_back("DISPLAY=" + *display);
        return testing::with_sanitizer_options(vars);
    }

    // The run without a display: the line on standard error as it has always been.
    std::string line_without_window() const {
        const auto run = testing::run_program(launcher, {}, env(std::nullopt), dir.path(), 60s);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.err.starts_with("Quarrydon launcher: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        return run.err;
    }
};

// Waits until a grab of the window passes drawn().
std::optional<RgbaImage> grab_drawn(const XvfbSession& x, const std::string& window) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        if (auto image = x.grab(window); image && drawn(*image)) return image;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

TEST_F(FailureWindow, ShowsTheMessageUntilClosedThenExitsWithOne) {
    XvfbSession x;
    ASSERT_TRUE(x.ready());
    enum class Close { return_key, escape_key, space_key, button, window_manager };
    struct Case {
        const char* name;
        Cause cause;
        Close close;
    };
    const Case cases[] = {
        {"broken settings, Return", Cause::broken_settings, Close::return_key},
        {"broken settings, Escape", Cause::broken_settings, Close::escape_key},
        {"unsafe data folder, Space", Cause::unsafe_data_folder, Close::space_key},
        {"missing game, button", Cause::missing_game, Close::button},
        {"missing game, window manager", Cause::missing_game, Close::window_manager},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.cause);
        const std::string line = line_without_window();
        const std::string message = line.substr(20, line.size() - 21);

        // The pointer off the window, so the button shows its colour at rest.
        ASSERT_TRUE(x.tool({"xdotool", "mousemove", "1000", "700"}));
        testing::RunningProgram run(launcher, {}, env(x.display()), dir.path());
        const auto window = x.shown_window("^Quarrydon launcher$");
        ASSERT_TRUE(window);
        EXPECT_EQ(x.tool({"xprop", "-id", *window, "WM_CLASS"}).value_or(""),
                  "WM_CLASS(STRING) = \"quarrydon-launcher\", \"quarrydon-launcher\"\n");
        const auto shot = grab_drawn(x, *window);
        ASSERT_TRUE(shot) << "the window never showed the message and its button";
        EXPECT_EQ(std::make_pair(shot->width, shot->height), expected_size(message, 1.0f));

        switch (c.close) {
        case Close::return_key:
            ASSERT_TRUE(x.key("Return"));
            break;
        case Close::escape_key:
            ASSERT_TRUE(x.key("Escape"));
            break;
        case Close::space_key:
            ASSERT_TRUE(x.key("space"));
            break;
        case Close::button: {
            // The button: the first row of its fill, a little inside.
            int bx = -1, by = -1;
            for (int y = 0; y < shot->height && by < 0; ++y)
                for (int px = 0; px < shot->width && by < 0; ++px)
                    if (is_colour(*shot, px, y, k_action_fill)) bx = px, by = y;
            ASSERT_TRUE(x.click(*window, bx + 20, by + 10));
            break;
        }
        case Close::window_manager:
            ASSERT_TRUE(x.request_close(*window));
            break;
        }
        const auto ended = run.finish(30s);
        EXPECT_FALSE(ended.timed_out) << "the window did not close";
        EXPECT_EQ(ended.exit_code, 1);
        EXPECT_EQ(launcher_err(ended.err), line);
        EXPECT_EQ(ended.out, "");
        fs::remove(dir.path() / "launcher.json");
        fs::remove_all(dir.path() / "state");
    }
}

// On a screen with two pixels per point the window and its text are twice as large.
TEST_F(FailureWindow, TwoPixelsPerPointDrawItTwiceAsLarge) {
    XvfbSession x;
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(x.set_resources("Xft.dpi:\t192\n"));
    prepare(Cause::unsafe_data_folder);
    const std::string line = line_without_window();
    testing::RunningProgram run(launcher, {}, env(x.display()), dir.path());
    const auto window = x.shown_window("^Quarrydon launcher$");
    ASSERT_TRUE(window);
    const auto shot = grab_drawn(x, *window);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 960);
    EXPECT_EQ(std::make_pair(shot->width, shot->height),
              expected_size(line.substr(20, line.size() - 21), 2.0f));
    ASSERT_TRUE(x.key("Return"));
    const auto ended = run.finish(30s);
    EXPECT_EQ(ended.exit_code, 1);
    EXPECT_EQ(launcher_err(ended.err), line);
}

// Where the line has a reader, or the window was not to be the front end, or cannot be opened, the
// launcher ends at once with the line alone: a window would wait for a key until the time limit.
TEST_F(FailureWindow, NoWindowFromATerminalInCaptureModeOrWithoutTheWindowFrontEnd) {
    XvfbSession x;
    XvfbSession without_gl({"-extension", "GLX"});
    ASSERT_TRUE(x.ready() && without_gl.ready());
    prepare(Cause::broken_settings);
    const std::string line = line_without_window();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> display;
        std::vector<std::string> more_env;
    };
    const Case cases[] = {
        {"capture mode", {}, x.display(),
         {"QUARRYDON_LAUNCHER_CAPTURE=" + (dir.path() / "shot.png").string()}},
        {"capture mode, empty", {}, x.display(), {"QUARRYDON_LAUNCHER_CAPTURE="}},
        {"--no-open", {"--no-open"}, x.display(), {}},
        {"--help", {"--help"}, x.display(), {}},
        {"empty DISPLAY", {}, "", {}},
        {"no OpenGL", {}, without_gl.display(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vars = env(c.display);
        vars.insert(vars.end(), c.more_env.begin(), c.more_env.end());
        const auto run = testing::run_program(launcher, c.args, vars, dir.path(), 30s);
        EXPECT_FALSE(run.timed_out) << "a window waited for the player";
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, line);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir.path() / "shot.png"));
    }

    // Standard error a terminal: script(1) runs the launcher on a pseudo-terminal.
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
    const auto run = testing::run_program("/usr/bin/script",
                                          {"-qec", "'" + launcher.string() + "'", "/dev/null"},
                                          env(x.display()), dir.path(), 30s);
    EXPECT_FALSE(run.timed_out) << "a window waited for the player";
    EXPECT_EQ(run.exit_code, 1);
    // The terminal turns the newline into a carriage return and a newline.
    EXPECT_EQ(run.out, line.substr(0, line.size() - 1) + "\r\n");
}

}  // namespace
}  // namespace quarrydon
