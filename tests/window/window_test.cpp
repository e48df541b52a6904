// The built launcher's window under Xvfb with Mesa's software OpenGL: capture mode (PNG, WebP, an
// unknown extension, a missing folder), the first frame, failures to open the window, and the
// window driven like a person would with xdotool against a fake account service. Texts are found
// by their colour in the account column and measured against the width the same font gives them.
#include <gtest/gtest.h>
#include <imgui.h>
#include <signal.h>
#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "platform/json_full.hpp"
#include "support/fake_account_service.hpp"
#include "support/digest.hpp"
#include "support/program_run.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "ui/bidi_text.hpp"
#include "ui/glyph_set.hpp"
#include "ui/system_fonts.hpp"
#include "ui/image.hpp"
#include "ui/theme.hpp"
#include "window/xvfb_session.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::XvfbSession;

// The panel's layout at the initial size: 28-point margins, the account column after the hero
// column (0.56 of the width) and 20 points.
constexpr int k_width = 1080;
constexpr int k_height = 680;
constexpr int k_account_left = 28 + static_cast<int>(1024 * 0.56) + 20;

struct Pixel {
    int r, g, b;
};

Pixel at(const RgbaImage& image, int x, int y) {
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                    static_cast<std::size_t>(x)) *
                   4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
}

bool equals(Pixel p, Rgb c) { return p.r == c.r && p.g == c.g && p.b == c.b; }

// The pixel is text of colour fg drawn over bg, at least half covered.
bool is_text_of(Pixel p, Rgb fg, Rgb bg = k_background) {
    const double dr = fg.r - bg.r, dg = fg.g - bg.g, db = fg.b - bg.b;
    const double cover =
        ((p.r - bg.r) * dr + (p.g - bg.g) * dg + (p.b - bg.b) * db) / (dr * dr + dg * dg + db * db);
    if (cover < 0.5) return false;
    auto near = [&](int v, int base, double d) { return std::abs(v - (base + cover * d)) < 12.0; };
    return near(p.r, bg.r, dr) && near(p.g, bg.g, dg) && near(p.b, bg.b, db);
}

// A line of text of one colour in the account column: its rows and its horizontal extent.
struct TextBand {
    int top = 0, bottom = 0, left = 0, right = 0;
    int width() const { return right - left + 1; }
};

std::vector<TextBand> text_bands(const RgbaImage& image, Rgb colour) {
    std::vector<TextBand> bands;
    std::optional<TextBand> open;
    for (int y = 100; y < image.height; ++y) {
        int left = -1, right = -1;
        for (int x = k_account_left; x < image.width - 20; ++x)
            if (is_text_of(at(image, x, y), colour)) {
                if (left < 0) left = x;
                right = x;
            }
        if (left >= 0) {
            if (!open) open = TextBand{y, y, left, right};
            open->bottom = y;
            open->left = std::min(open->left, left);
            open->right = std::max(open->right, right);
        } else if (open) {
            // Descenders and accents leave gaps of a row or two; a band ends after three.
            if (y - open->bottom > 3) {
                bands.push_back(*open);
                open.reset();
            }
        }
    }
    if (open) bands.push_back(*open);
    return bands;
}

// How wide the window's font draws the text, with the text's characters in the atlas as the
// window puts them there.
float text_width(TextStyle style, const char* text) {
    static std::map<std::pair<TextStyle, std::string>, float> known;
    const auto key = std::make_pair(style, std::string(text));
    if (const auto found = known.find(key); found != known.end()) return found->second;
    GlyphSet glyphs;
    glyphs.add_text(text);
    const auto ranges = glyphs.ranges();
    SystemFonts system;
    const auto fallbacks = fallback_fonts(glyphs, system);
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    const WindowFonts fonts = WindowFonts::add_to(*ImGui::GetIO().Fonts, ranges.data(), fallbacks);
    ImGui::GetIO().Fonts->Build();
    WindowFonts::draw_missing_as_box(*ImGui::GetIO().Fonts);
    ImFont* font = fonts.font(style);
    const float width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text).x;
    ImGui::DestroyContext(context);
    known.emplace(key, width);
    return width;
}

// Some band of that colour is the text, by its width (glyph bearings leave a few points).
::testing::AssertionResult shows(const RgbaImage& image, Rgb colour, TextStyle style,
                                 const char* text) {
    const float expected = text_width(style, text);
    std::string seen;
    for (const TextBand& band : text_bands(image, colour)) {
        if (std::abs(static_cast<float>(band.width()) - expected) <= 4.0f)
            return ::testing::AssertionSuccess();
        seen += " " + std::to_string(band.width());
    }
    return ::testing::AssertionFailure()
           << "no text \"" << text << "\" (" << expected << " wide); bands of that colour:" << seen;
}

// Sanitizer settings of the test run reach the launcher too.
std::vector<std::string> launcher_env(const XvfbSession* x, const fs::path& home) {
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    if (x) env.push_back("DISPLAY=" + x->display());
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

class Window : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path launcher = dir.path() / "quarrydon-launcher";

    void SetUp() override {
        fs::copy_file(testing::built_launcher(), launcher);
        std::ofstream(dir.path() / "launcher.json") << R"({"manifest":""})";
    }

    testing::ProgramRun capture(const XvfbSession& x, const std::string& file) {
        auto env = launcher_env(&x, dir.path());
        env.push_back("QUARRYDON_LAUNCHER_CAPTURE=" + (dir.path() / file).string());
        return testing::run_program(launcher, {"--backend", "http://127.0.0.1:9"}, env, dir.path(),
                                    60s);
    }
};

TEST_F(Window, PngCaptureShowsTheFirstScreenAndTheArtwork) {
    XvfbSession x;
    ASSERT_TRUE(x.ready());
    const auto run = capture(x, "shot.png");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto shot = testing::read_png(dir.path() / "shot.png");
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, k_width);
    ASSERT_EQ(shot->height, k_height);
    for (auto [cx, cy] :
         {std::pair{0, 0}, {k_width - 1, 0}, {0, k_height - 1}, {k_width - 1, k_height - 1}})
        EXPECT_TRUE(equals(at(*shot, cx, cy), k_background)) << cx << "," << cy;

    // The artwork: the rows of the hero column that it fills from side to side, 440 x 275 at this
    // size, matching the embedded picture block by block.
    int top = -1, bottom = -1;
    for (int y = 100; y < k_height; ++y) {  // below the separator line, which spans the panel
        int covered = 0;
        for (int px = 28; px < 28 + 440; ++px) covered += !equals(at(*shot, px, y), k_background);
        if (covered >= 430) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    ASSERT_GE(top, 0);
    EXPECT_NEAR(bottom - top + 1, 275, 1);
    auto art = decode_webp(embedded_artwork());
    ASSERT_TRUE(art);
    double difference = 0;
    int blocks = 0;
    for (int by = 0; by < 5; ++by)
        for (int bx = 0; bx < 8; ++bx) {
            double shot_sum[3] = {}, art_sum[3] = {};
            int shot_n = 0, art_n = 0;
            for (int y = by * 55; y < (by + 1) * 55; ++y)
                for (int px = bx * 55; px < (bx + 1) * 55; ++px, ++shot_n) {
                    const Pixel p = at(*shot, 28 + px, top + y);
                    shot_sum[0] += p.r, shot_sum[1] += p.g, shot_sum[2] += p.b;
                }
            for (int y = by * 200; y < (by + 1) * 200; y += 2)
                for (int px = bx * 200; px < (bx + 1) * 200; px += 2, ++art_n) {
                    const Pixel p = at(*art, px, y);
                    art_sum[0] += p.r, art_sum[1] += p.g, art_sum[2] += p.b;
                }
            for (int c = 0; c < 3; ++c)
                difference += std::abs(shot_sum[c] / shot_n - art_sum[c] / art_n);
            blocks += 3;
        }
    EXPECT_LT(difference / blocks, 6.0);

    // The first frame's notice is the window's own, not the state's.
    EXPECT_TRUE(shows(*shot, k_muted, TextStyle::notice, "Sign in to deploy."));
    EXPECT_FALSE(shows(*shot, k_muted, TextStyle::notice, "Sign in or create an account to play."));
    EXPECT_FALSE(shows(*shot, k_accent, TextStyle::eyebrow, "PILOT ONLINE"));
}

// On a screen with two pixels per point (X11: Xft.dpi 192) the window is the same picture at twice
// the size: every length doubles and the text is rasterised at twice its size, not stretched.
TEST_F(Window, TwoPixelsPerPointDrawTheSameWindowTwiceAsLarge) {
    XvfbSession x({}, "2400x1600x24");
    ASSERT_TRUE(x.ready());
    const auto run_one = capture(x, "one.png");
    ASSERT_EQ(run_one.exit_code, 0) << run_one.err;
    ASSERT_TRUE(x.set_resources("Xft.dpi:\t192\n"));
    const auto run_two = capture(x, "two.png");
    ASSERT_EQ(run_two.exit_code, 0) << run_two.err;
    const auto one = testing::read_png(dir.path() / "one.png");
    const auto two = testing::read_png(dir.path() / "two.png");
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->width, k_width);
    ASSERT_EQ(two->width, 2 * k_width);
    ASSERT_EQ(two->height, 2 * k_height);

    // Each 2 x 2 block of the large picture against its pixel of the small one. Glyph edges and
    // the artwork's filtering differ a little; the layout must not.
    double difference = 0;
    long far_off = 0;
    for (int y = 0; y < k_height; ++y)
        for (int px = 0; px < k_width; ++px) {
            const Pixel small = at(*one, px, y);
            int sum[3] = {};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const Pixel p = at(*two, 2 * px + dx, 2 * y + dy);
                    sum[0] += p.r, sum[1] += p.g, sum[2] += p.b;
                }
            const double d = (std::abs(sum[0] / 4.0 - small.r) + std::abs(sum[1] / 4.0 - small.g) +
                              std::abs(sum[2] / 4.0 - small.b)) / 3.0;
            difference += d;
            far_off += d > 64.0 ? 1 : 0;
        }
    // Measured: 1.2 on average, 0.75 % of the pixels far off (glyph edges); a layout that does
    // not follow the scale puts whole texts and controls elsewhere.
    const double pixels = static_cast<double>(k_width) * k_height;
    EXPECT_LT(difference / pixels, 3.0);
    EXPECT_LT(static_cast<double>(far_off) / pixels, 0.02);
}

TEST_F(Window, WebpCaptureWorks) {
    XvfbSession x;
    ASSERT_TRUE(x.ready());
    const auto run = capture(x, "shot.webp");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::ifstream in(dir.path() / "shot.webp", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto shot = decode_webp(bytes);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, k_width);
    EXPECT_EQ(shot->height, k_height);
    EXPECT_TRUE(equals(at(*shot, 0, 0), k_background));
}

// A link someone planted beside the picture in a shared folder is never written through.
TEST_F(Window, CaptureLeavesAPlantedLinkAndItsTargetAlone) {
    XvfbSession x;
    ASSERT_TRUE(x.ready());
    std::ofstream(dir.path() / "victim") << "precious";
    fs::create_symlink(dir.path() / "victim", dir.path() / "shot.png.part");
    const auto run = capture(x, "shot.png");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(testing::read_png(dir.path() / "shot.png"));
    std::ifstream in(dir.path() / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "shot.png.part"));
}

TEST_F(Window, CaptureFailuresAreReportedAndTheWindowStillCloses) {
    XvfbSession x;
    ASSERT_TRUE(x.ready());
    for (const char* file : {"shot.bmp", "missing/shot.png"}) {
        SCOPED_TRACE(file);
        const auto run = capture(x, file);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.err.starts_with("Launcher capture: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / file));
    }
}

TEST_F(Window, NoDisplayOrNoOpenGlEndsWithOneLine) {
    XvfbSession without_gl({"-extension", "GLX"});
    ASSERT_TRUE(without_gl.ready());
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::string error_start;
    };
    const Case cases[] = {
        {"unset", std::nullopt,
         "Quarrydon launcher: Open launcher window: X11: The DISPLAY environment variable is "
         "missing\n"},
        {"empty", "", "Quarrydon launcher: Open launcher window: X11: "},
        {"no server", ":4093",
         "Quarrydon launcher: Open launcher window: X11: Failed to open display :4093"},
        {"no OpenGL", without_gl.display(), "Quarrydon launcher: Open launcher window: GLX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = launcher_env(nullptr, dir.path());
        if (c.display) env.push_back("DISPLAY=" + *c.display);
        const auto run = testing::run_program(launcher, {"--backend", "http://127.0.0.1:9"}, env,
                                              dir.path(), 60s);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.err.starts_with(c.error_start)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// The launcher running in its window, driven through the X server.
class DrivenWindow : public Window {
protected:
    XvfbSession x;
    testing::FakeAccountService service;
    fs::path pid_file = dir.path() / "game.pid";
    std::optional<ChildProcess> child;
    std::string window;

    void TearDown() override {
        const std::string pid = testing::read_text(pid_file);
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        if (child && !child->try_wait().value_or(std::nullopt)) {
            (void)child->kill();
            (void)child->wait();
        }
    }

    // The game: writes down its process id, then runs until it is killed.
    std::string game_script() const {
        return "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n";
    }

    void start(std::vector<std::string> extra_args = {}) {
        ASSERT_TRUE(x.ready());
        const fs::path game = dir.path() / "game";
        std::ofstream(game) << game_script();
        ::chmod(game.c_str(), 0755);
        SpawnOptions options;
        options.program = launcher;
        options.args = {"--backend", service.base_url(), "--game", game.string()};
        options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
        options.working_dir = dir.path();
        options.env_overrides = {{"DISPLAY", x.display()}, {"HOME", dir.path().string()}};
        options.stdin_mode = options.stdout_mode = ChildStream::null;
        options.stderr_mode = ChildStream::inherit;
        auto spawned = ChildProcess::spawn(options);
        ASSERT_TRUE(spawned) << spawned.error().message;
        child = std::move(*spawned);
        auto id = x.launcher_window();
        ASSERT_TRUE(id);
        window = *id;
        away();
    }

    // Keeps the pointer off the controls, so no hover colour hides them.
    void away() { x.tool({"xdotool", "mousemove", "--window", window, "5", "5"}); }

    // Waits until a grab of the window passes the check.
    template <class Check>
    std::optional<RgbaImage> grab_until(Check check, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<RgbaImage> last;
        do {
            last = x.grab(window);
            if (last && check(*last)) return last;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // The vertical centres of the runs of one fill colour down the account column.
    static std::vector<int> fills(const RgbaImage& image, Rgb colour) {
        std::vector<int> centres;
        int start = -1;
        for (int y = 0; y <= image.height; ++y) {
            const bool in = y < image.height && equals(at(image, k_account_left + 5, y), colour);
            if (in && start < 0) start = y;
            if (!in && start >= 0) {
                if (y - start >= 20) centres.push_back((start + y) / 2);
                start = -1;
            }
        }
        return centres;
    }

    // The rows of the sign-in screen's two fields, once they are drawn (empty if they never are).
    std::vector<int> field_rows() {
        auto first = grab_until(
            [](const RgbaImage& image) { return fills(image, k_control_fill).size() >= 2; });
        return first ? fills(*first, k_control_fill) : std::vector<int>{};
    }

    // A click into the field at that row, then a pause, as a person makes: see the note on clicks
    // in the test below.
    void click_field(int row) {
        ASSERT_TRUE(x.click(window, k_account_left + 40, row));
        std::this_thread::sleep_for(300ms);
    }

    void sign_in(const std::string& pilot = "Kite") {
        service.answer_sign_in("/v1/auth/login", "tok-7", pilot);
        const auto fields = field_rows();
        ASSERT_GE(fields.size(), 2u);
        click_field(fields[0]);
        ASSERT_TRUE(x.type("vesna"));
        click_field(fields[1]);
        ASSERT_TRUE(x.type("pw 1"));
        ASSERT_TRUE(x.key("Return"));
        away();
        for (int i = 0; i < 100 && service.requests().empty(); ++i)
            std::this_thread::sleep_for(100ms);
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/v1/auth/login");
        EXPECT_EQ(requests[0].body, R"({"password":"pw 1","username":"vesna"})");
        ASSERT_TRUE(grab_until([](const RgbaImage& image) {
            return shows(image, k_accent, TextStyle::eyebrow, "PILOT ONLINE");
        }));
    }
};

// The desktop's task bar and window switcher show the launcher's own icon, and match the window
// to its menu entry by its class.
TEST_F(DrivenWindow, TheDesktopSeesItsClassAndIcons) {
    start();
    EXPECT_EQ(x.tool({"xprop", "-id", window, "WM_CLASS"}).value_or(""),
              "WM_CLASS(STRING) = \"quarrydon-launcher\", \"quarrydon-launcher\"\n");
    // The window is shown only once its icons are set, so they are there as soon as it is.
    const std::string icons =
        x.tool({"xprop", "-len", "1000000", "-id", window, "_NET_WM_ICON"}).value_or("");
    // xprop prints each as "Icon (W x H):" followed by the picture.
    std::vector<std::string> sizes;
    for (std::size_t at = icons.find("Icon ("); at != std::string::npos;
         at = icons.find("Icon (", at + 1)) {
        const std::size_t end = icons.find("):", at);
        if (end == std::string::npos) break;
        std::string size = icons.substr(at + 6, end - at - 6);  // "48 x 48"
        std::erase(size, ' ');
        sizes.push_back(size);
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"48x48", "64x64", "128x128", "256x256"}));
}

TEST_F(DrivenWindow, TypingAndEnterSignsIn) {
    start();
    sign_in();
}

// A pilot's name and a typed username in Cyrillic and Polish are drawn with their own letters.
TEST_F(DrivenWindow, NamesInAnyScriptAreDrawn) {
    const char* pilot = "\u0416\u0443\u043a \u0141ukasz";
    service.answer_sign_in("/v1/auth/login", "tok-7", pilot);
    start();
    const auto fields = field_rows();
    ASSERT_GE(fields.size(), 2u);
    click_field(fields[0]);
    // One at a time: xdotool types a character past ASCII by remapping a spare key, and a quick
    // second remap can overtake the first while the window is still reading the key before it. A
    // letter the window has not seen yet grows its font atlas, a slow frame in the sanitizer
    // builds, so each letter gets time to be read before the next remap.
    for (const char* letter : {"\u0416", "\u0443", "\u043a", "\u0141"}) {
        ASSERT_TRUE(x.type(letter));
        std::this_thread::sleep_for(700ms);
    }
    click_field(fields[1]);
    ASSERT_TRUE(x.type("pw"));
    ASSERT_TRUE(x.key("Return"));
    away();
    const Rgb white{255, 255, 255};
    const auto ready = grab_until(
        [&](const RgbaImage& image) { return shows(image, white, TextStyle::pilot_name, pilot); });
    ASSERT_TRUE(ready) << "the pilot's name is not drawn as itself";
    // Drawn with boxes or question marks, the name would have another width.
    EXPECT_FALSE(shows(*ready, white, TextStyle::pilot_name, "??? ?ukasz"));
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].body,
              "{\"password\":\"pw\",\"username\":\"\u0416\u0443\u043a\u0141\"}");
}

// An Arabic name is drawn right to left with its letters joined, and a character past U+FFFF in
// it as the square, never as U+FFFD.
TEST_F(DrivenWindow, RightToLeftNamesAreDrawnJoinedInReadingOrder) {
    const std::string pilot =
        "\u0637\u064a\u0627\u0631 \u0633\u0644\u0627\u0645 \u0645\u062d\u0645\u062f "
        "\U0001F600\U0001F680\U0001F600";
    start();
    sign_in(pilot);
    const Rgb white{255, 255, 255};
    const std::string drawn = visual_order(pilot);
    const auto ready = grab_until([&](const RgbaImage& image) {
        return shows(image, white, TextStyle::pilot_name, drawn.c_str());
    });
    ASSERT_TRUE(ready) << "the pilot's name is not drawn joined";
    if (const char* keep = std::getenv("QUARRYDON_KEEP_GRAB")) {
        // For a look by eye: the screen with the name, as a PNG.
        const auto png = encode_png(*ready);
        ASSERT_TRUE(png);
        std::ofstream(keep, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    }
    // Unjoined letters or U+FFFD would give the name another width.
    const std::string unjoined =
        "\u0637\u064a\u0627\u0631 \u0633\u0644\u0627\u0645 \u0645\u062d\u0645\u062f "
        "\u25a1\u25a1\u25a1";
    const std::string replaced = visual_order(
        "\u0637\u064a\u0627\u0631 \u0633\u0644\u0627\u0645 \u0645\u062d\u0645\u062f "
        "\ufffd\ufffd\ufffd");
    for (const std::string& wrong : {unjoined, replaced}) {
        ASSERT_GT(std::abs(text_width(TextStyle::pilot_name, wrong.c_str()) -
                           text_width(TextStyle::pilot_name, drawn.c_str())),
                  8.0f);
        EXPECT_FALSE(shows(*ready, white, TextStyle::pilot_name, wrong.c_str())) << wrong;
    }
}

// A name in a script DejaVu Sans lacks is drawn from the system's font for it.
TEST_F(DrivenWindow, CharactersDejaVuLacksComeFromASystemFont) {
    if (!SystemFonts().face_for(0x4E2D)) GTEST_SKIP() << "no CJK font on this system";
    const char* pilot = "\u4e2d\u6587 \u0416\u0443\u043a";
    start();
    sign_in(pilot);
    const Rgb white{255, 255, 255};
    const auto ready = grab_until(
        [&](const RgbaImage& image) { return shows(image, white, TextStyle::pilot_name, pilot); });
    EXPECT_TRUE(ready) << "the pilot's name is not drawn as itself";
}

// The rows that text of one colour spans in the account column, from the top of its first line to
// the bottom of its last; 0 when there is none.
int text_height(const RgbaImage& image, Rgb colour) {
    const auto bands = text_bands(image, colour);
    return bands.empty() ? 0 : bands.back().bottom - bands.front().top + 1;
}

// A service's error of 20,000 characters and a pilot's name of a million: the window draws a few
// lines of each, the screens keep their places, and the launcher goes on answering.
TEST_F(DrivenWindow, LongTextsFromTheServiceAreDrawnInAFewLines) {
    std::string error;
    while (error.size() < 20000) error += "The hangar is closed for maintenance. ";
    service.answer("/v1/auth/login",
                   {400, Json{{"error", error}}.dump(), "application/json", {}, 0ms});
    start();
    const auto fields = field_rows();
    ASSERT_GE(fields.size(), 2u);
    click_field(fields[0]);
    ASSERT_TRUE(x.type("vesna"));
    click_field(fields[1]);
    ASSERT_TRUE(x.type("pw"));
    ASSERT_TRUE(x.key("Return"));
    away();
    // Six lines of the notice's font (13 points), the last ending in "…"; drawn whole, the message
    // would run far past the window's bottom.
    const auto refused = grab_until(
        [](const RgbaImage& image) { return text_height(image, k_error_text) > 13 * 5; });
    ASSERT_TRUE(refused) << "the error is not drawn";
    EXPECT_LE(text_height(*refused, k_error_text), 13 * 6);
    EXPECT_FALSE(child->try_wait().value_or(std::nullopt)) << "the launcher ended";

    service.answer_sign_in("/v1/auth/login", "tok-7", std::string(1000000, 'K'));
    click_field(fields[1]);
    ASSERT_TRUE(x.type("pw"));
    ASSERT_TRUE(x.key("Return"));
    away();
    // The name takes two lines; the ready screen's texts and buttons stay in view under it.
    const Rgb white{255, 255, 255};
    const auto ready = grab_until([&](const RgbaImage& image) {
        return shows(image, k_accent, TextStyle::eyebrow, "PILOT ONLINE") &&
               shows(image, white, TextStyle::ready, "Ready for deployment");
    });
    ASSERT_TRUE(ready) << "the ready screen is not drawn in full";
    EXPECT_EQ(fills(*ready, k_action_fill).size(), 1u) << "no PLAY button";
    const auto buttons = fills(*ready, k_control_fill);
    ASSERT_EQ(buttons.size(), 2u) << "no Change password and Sign out buttons";

    // Still answering: Sign out goes through and the sign-in screen comes back.
    service.answer("/v1/auth/logout", testing::ScriptedAnswer{});
    ASSERT_TRUE(x.click(window, k_account_left + 40, buttons[1]));
    std::this_thread::sleep_for(300ms);
    away();
    EXPECT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_muted, TextStyle::notice, "Signed out.") &&
               fills(image, k_control_fill).size() >= 2;
    }));
    EXPECT_FALSE(child->try_wait().value_or(std::nullopt)) << "the launcher ended";
}

// Tab, Shift+Tab, Space and Return alone: sign in, play an update, sign out. While the sign-out
// runs, the notice says "Working…", not the last line the update left behind.
TEST_F(DrivenWindow, TheKeyboardAloneSignsInPlaysAndSignsOut) {
    testing::ReleaseServer releases;
    const std::string archive =
        testing::build_zip({testing::zip_deflated("bin/game", game_script(), 0100755)});
    releases.answer("/release.zip", {.status = 200, .body = archive});
    releases.answer("/manifest.json",
                    {.status = 200,
                     .body = R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" +
                             releases.url("/release.zip") + R"(","sha256":")" +
                             testing::sha256_hex(archive) + R"(","size":)" +
                             std::to_string(archive.size()) + R"(,"executable":"bin/game"}}})"});
    service.answer_sign_in("/v1/auth/login", "tok-7", "Kite");
    service.answer("/v1/hangar", {200, "{}", "application/json", {}, 0ms});
    service.answer("/v1/auth/logout", {200, "{}", "application/json", {}, 2000ms});
    start({"--manifest", releases.url("/manifest.json")});
    ASSERT_GE(field_rows().size(), 2u);

    for (const char* step : {"Tab", "vesna", "Tab", "pw 1", "Tab", "space"}) {
        const std::string_view text = step;
        ASSERT_TRUE(text == "Tab" || text == "space" ? x.key(step) : x.type(step)) << step;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_accent, TextStyle::eyebrow, "PILOT ONLINE");
    }));
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/v1/auth/login");
    EXPECT_EQ(requests[0].body, R"({"password":"pw 1","username":"vesna"})");

    ASSERT_TRUE(x.key("Tab"));  // PLAY, the first item of the ready screen
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(x.key("Return"));
    for (int i = 0; i < 150 && testing::read_text(pid_file).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(testing::read_text(pid_file).empty()) << "the game did not start";
    ::kill(std::stoi(testing::read_text(pid_file)), SIGKILL);
    std::ofstream(pid_file, std::ios::trunc).flush();
    ASSERT_TRUE(grab_until(
        [](const RgbaImage& image) { return !fills(image, k_action_fill).empty(); }, 15s))
        << "PLAY did not come back";

    ASSERT_TRUE(x.key("shift+Tab"));  // from PLAY back round to "Sign out"
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(x.key("Return"));
    const auto working = grab_until([](const RgbaImage& image) {
        return shows(image, k_muted, TextStyle::notice, "Working\u2026");
    });
    ASSERT_TRUE(working);
    EXPECT_FALSE(shows(*working, k_muted, TextStyle::notice, "Update ready. Starting game\u2026"));
    for (int i = 0; i < 100 && service.requests().back().path != "/v1/auth/logout"; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.requests().back().path, "/v1/auth/logout");
    EXPECT_EQ(releases.requests(),
              (std::vector<std::string>{"/manifest.json", "/release.zip"}));
}

// Return and a refusal leave the focus ring on the field typed in last, and that field takes
// typing again at once: Tab, a name, Tab, a wrong password, Return; then the right password and
// Return, with no Tab or pointer in between.
TEST_F(DrivenWindow, TypingGoesOnInTheRingedFieldAfterARefusal) {
    service.answer("/v1/auth/login",
                   {.status = 401, .body = R"({"error":"Wrong username or password."})"});
    start();
    ASSERT_GE(field_rows().size(), 2u);
    auto keyboard = [&](std::initializer_list<const char*> steps) {
        for (const char* step : steps) {
            const std::string_view text = step;
            ASSERT_TRUE(text == "Tab" || text == "Return" ? x.key(step) : x.type(step)) << step;
            std::this_thread::sleep_for(200ms);
        }
    };
    keyboard({"Tab", "ada", "Tab", "wrong", "Return"});
    ASSERT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_error_text, TextStyle::notice, "Wrong username or password.");
    }));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"password":"wrong","username":"ada"})");

    service.clear_requests();
    service.answer_sign_in("/v1/auth/login", "tok-7", "Ada");
    keyboard({"right", "Return"});
    ASSERT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_accent, TextStyle::eyebrow, "PILOT ONLINE");
    })) << "the second sign-in did not go through";
    requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/v1/auth/login");
    EXPECT_EQ(requests[0].body, R"({"password":"right","username":"ada"})");
}

// SIGTERM (the desktop logging out) closes the window where the close button may not: while the
// game runs. The launcher ends with status 0 and the game goes on.
TEST_F(DrivenWindow, ASignalClosesTheWindowWhileTheGameRuns) {
    service.answer("/v1/hangar", {200, "{}", "application/json", {}, 0ms});
    start();
    sign_in();
    auto ready =
        grab_until([](const RgbaImage& image) { return !fills(image, k_action_fill).empty(); });
    ASSERT_TRUE(ready);
    ASSERT_TRUE(x.click(window, k_account_left + 40, fills(*ready, k_action_fill)[0]));
    for (int i = 0; i < 100 && testing::read_text(pid_file).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(testing::read_text(pid_file).empty()) << "the game did not start";
    const pid_t game = std::stoi(testing::read_text(pid_file));

    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    std::optional<ExitStatus> status;
    for (int i = 0; i < 200 && !status; ++i) {
        status = child->try_wait().value_or(std::nullopt);
        if (!status) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status) << "the launcher did not end";
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(::kill(game, 0), 0) << "the game did not outlive the launcher";
}

TEST_F(DrivenWindow, CloseButtonWhileTheGameRunsKeepsTheWindowOpen) {
    service.answer("/v1/hangar", {200, "{}", "application/json", {}, 0ms});
    start();
    sign_in();
    auto ready =
        grab_until([](const RgbaImage& image) { return !fills(image, k_action_fill).empty(); });
    ASSERT_TRUE(ready);
    ASSERT_TRUE(x.click(window, k_account_left + 40, fills(*ready, k_action_fill)[0]));
    // The pointer stays on the button until the click has been handled: ImGui's GLFW back end
    // reads the pointer's position when the frame starts, so a move that arrives in the same batch
    // of events as the click would carry the click away with it.
    for (int i = 0; i < 100 && testing::read_text(pid_file).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(testing::read_text(pid_file).empty()) << "the game did not start";
    away();
    ASSERT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_muted, TextStyle::notice, "Game running.");
    }));

    ASSERT_TRUE(x.request_close(window));
    EXPECT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_error_text, TextStyle::notice,
                     "Close the game before closing the launcher.");
    }));
    EXPECT_FALSE(child->try_wait().value_or(std::nullopt));

    // Once the game has ended, the next refresh notices, and the close goes through.
    ::kill(std::stoi(testing::read_text(pid_file)), SIGKILL);
    std::ofstream(pid_file, std::ios::trunc).flush();
    ASSERT_TRUE(grab_until([](const RgbaImage& image) {
        return shows(image, k_muted, TextStyle::notice,
                     "Game exited with an error. Check game.log in your user data folder for a "
                     "crash report.") ||
               !fills(image, k_action_fill).empty();
    }));
    ASSERT_TRUE(x.request_close(window));
    std::optional<ExitStatus> status;
    for (int i = 0; i < 100 && !status; ++i) {
        status = child->try_wait().value_or(std::nullopt);
        if (!status) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quarrydon

// Without Xvfb, xdotool or ImageMagick the window tests cannot run: say so and exit 77, which
// ctest counts as skipped. Listing the tests always works.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        if (auto missing = quarrydon::testing::missing_window_tools()) {
            std::printf("window tests: skipped: %s\n", missing->c_str());
            return 77;
        }
    }
    return RUN_ALL_TESTS();
}
