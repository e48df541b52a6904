// The start-up failure window without a window: which command lines would have opened the launcher
// window, what the environment says, how a message of any length becomes the text drawn, and the
// panel drawn headless at the size computed for it, including a message far beyond what ImGui can
// draw in one window.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "platform/text.hpp"
#include "support/scoped_env.hpp"
#include "ui/failure_window.hpp"
#include "ui/glyph_set.hpp"
#include "ui/theme.hpp"

namespace quarrydon {
namespace {

TEST(FailureWindow, AsksForTheWindowAsStartUpWouldReadTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool window;
    };
    // Rows differ by whether the whole line parses. In "--backend --no-open" the second word is
    // consumed as a value, so a window is wanted; in "--game", "", "--no-open" the empty value is
    // refused, the words are then read singly, and --no-open counts.
    const Case cases[] = {
        {{}, true},
        {{"--no-open"}, false},
        {{"--help"}, false},
        {{"--help", "--bogus"}, false},
        {{"--backend", "https://play.example.test", "--no-open"}, false},
        // The option's value, not the option.
        {{"--backend", "--no-open"}, true},
        {{"--game", "--help"}, true},
        {{"--game", "relative/game"}, true},
        // Refused by start-up: read word by word.
        {{"--bogus"}, true},
        {{"--backend"}, true},
        {{"--bogus", "--no-open"}, false},
        {{"--bogus", "--help"}, false},
        {{"--game", "", "--no-open"}, false},
    };
    for (const auto& c : cases) {
        // Brackets keep an empty argument visible in the trace, as [].
        std::string trace;
        for (const auto& arg : c.args) trace += "[" + arg + "]";
        SCOPED_TRACE(trace);
        EXPECT_EQ(asks_for_window(c.args), c.window);
    }
}

TEST(FailureWindow, DisplayAndCaptureModeComeFromTheEnvironment) {
    // nullopt stands for a variable that is not set, unlike an empty string: an empty display
    // counts as none, while an empty capture path still turns capture mode on.
    struct Case {
        std::optional<std::string> display;
        std::optional<std::string> capture;
        bool has_display;
        bool capture_mode;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {":7", std::nullopt, true, false},
        {":7", "", true, true},  // present, even empty, is capture mode
        {":7", "/tmp/shot.png", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.value_or("(unset)") + " " + c.capture.value_or("(unset)"));
        // Named objects, so both settings last until the end of the iteration, past the read
        // below.
        testing::ScopedEnv display("DISPLAY", c.display);
        testing::ScopedEnv capture("QUARRYDON_LAUNCHER_CAPTURE", c.capture);
        const FailureSurroundings seen = failure_surroundings({});
        EXPECT_EQ(seen.display, c.has_display);
        EXPECT_EQ(seen.capture_mode, c.capture_mode);
        // Expected in every row: neither variable changes it.
        EXPECT_TRUE(seen.window_front_end);
    }
}

// Counts code points, not bytes. Text that is not UTF-8 counts as 0, so it cannot pass for text of
// the expected length.
std::size_t characters(const std::string& text) {
    const auto decoded = decode_utf8(text);
    return decoded ? decoded->size() : 0;
}

TEST(FailureWindow, TextIsOnePrintableBoundedLine) {
    const std::string ellipsis = "\u2026";
    struct Case {
        const char* name;
        std::string message;
        std::string drawn;
    };
    // A tab becomes a space, while a newline, 0x7f and each undecodable byte become one U+FFFD
    // apiece, so \xff\xfe gives two. A message exactly at the limit gets no ellipsis.
    const Case cases[] = {
        {"as it stands",
         "Unsafe user data folder /home/ana/.local/state/quarrydon: it is not a folder",
         "Unsafe user data folder /home/ana/.local/state/quarrydon: it is not a folder"},
        {"controls and tabs", "one\ntwo\tthree\x7f", "one\uFFFDtwo three\uFFFD"},
        {"not UTF-8", "name \xff\xfe!", "name \uFFFD\uFFFD!"},
        {"exactly the limit", std::string(k_failure_text_limit, 'a'),
         std::string(k_failure_text_limit, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_window_text(c.message), c.drawn);
    }

    // Longer: the beginning and the end around one ellipsis, never a character cut in two.
    for (const std::string& unit : {std::string("a"), std::string("\u0436"), std::string("\u4e2d"),
                                    std::string("\U0001F600")}) {
        // The units take 1, 2, 3 and 4 bytes in UTF-8, so a cut made by byte offset could land
        // inside one and fail the validity check below. Each message has 21 + 20000 + 27
        // characters.
        SCOPED_TRACE(unit);
        std::string message = "Start local backend: ";
        for (int i = 0; i < 20000; ++i) message += unit;
        message += ": No such file or directory";
        const std::string drawn = failure_window_text(message);
        EXPECT_TRUE(is_valid_utf8(drawn));
        // The ellipsis counts towards the limit, so the kept beginning and end share one character
        // less.
        EXPECT_EQ(characters(drawn), k_failure_text_limit);
        EXPECT_TRUE(drawn.starts_with("Start local backend: " + unit));
        EXPECT_TRUE(drawn.ends_with(unit + ": No such file or directory"));
        EXPECT_EQ(drawn.find(ellipsis), drawn.rfind(ellipsis));
    }
}

// ImGui without a window: a display of the size asked for, the theme and fonts at a scale.
class HeadlessFailurePanel : public ::testing::Test {
protected:
    // Set only between start() and the destruction at the end of a loop pass; TearDown frees it
    // when a failed ASSERT leaves the loop early.
    ImGuiContext* context = nullptr;

    void TearDown() override {
        if (context) ImGui::DestroyContext(context);
    }

    WindowFonts start(const std::string& text, float scale) {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor saves window settings, so runs do not affect
        // each other.
        io.IniFilename = nullptr;
        io.DeltaTime = 0.1f;
        apply_theme(ImGui::GetStyle(), scale);
        GlyphSet glyphs;
        glyphs.add_text(text);
        // ImGui keeps the pointer to the ranges and reads them when the atlas is built, so they
        // live in the fixture rather than in a local.
        ranges = glyphs.ranges();
        const WindowFonts fonts = WindowFonts::add_to(*io.Fonts, ranges.data(), {}, scale);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // This call builds the atlas, which NewFrame needs; the pixels themselves go unused
        // because nothing is uploaded.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{2}));
        return fonts;
    }

    // Must stay unchanged from add_to until the atlas is built, since the font configuration
    // points into it.
    std::vector<std::uint16_t> ranges;
};

TEST_F(HeadlessFailurePanel, EveryMessageFitsTheWindowMadeForIt) {
    // Each repeat is 15 bytes but 12 characters, so the loop stops at 1334 repeats, 20010 bytes.
    // Its spaces give the wrapping places to break, unlike the run of x below.
    std::string endless;
    while (endless.size() < 20000) endless += "/var/lib/\u0436\u4e2d ";
    const std::string messages[] = {
        "Online update launchers require a backend URL.",
        "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
        "parsing object key - unexpected end of input; expected string literal",
        endless,
        std::string(20000, 'x'),  // no space to wrap at
    };
    for (const float scale : {1.0f, 2.0f}) {
        for (const std::string& message : messages) {
            SCOPED_TRACE(message.substr(0, 40) + " at " + std::to_string(scale));
            // The shortened text, not the message, goes to the glyph set, the measuring and the
            // drawing, so the height is computed for exactly what is drawn.
            const std::string text = failure_window_text(message);
            const WindowFonts fonts = start(text, scale);
            const FailureWindowSize size = failure_window_size(text, fonts);
            EXPECT_EQ(size.width, 480);
            EXPECT_GT(size.height, 100);
            EXPECT_LT(size.height, 640) << "taller than a small screen";
            // The computed size is before scaling: a width of 480 stays 480 at scale 2 and becomes
            // a display 960 wide.
            ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(size.width) * scale,
                                                static_cast<float>(size.height) * scale);
            // ImGui lays out a window partly from content sizes measured in the previous frame, so
            // the second frame checks the settled layout.
            for (int frame = 0; frame < 2; ++frame) {
                ImGui::NewFrame();
                // No key or pointer input is fed, so the panel must not report being dismissed.
                EXPECT_FALSE(draw_failure_panel(text, fonts));
                // Everything drawn (the button last) lies inside the panel's margins.
                const ImGuiWindow* panel = ImGui::FindWindowByName("Quarrydon launcher");
                ASSERT_NE(panel, nullptr);
                // CursorMaxPos is the furthest point the panel's items reached; the extra 1.0f
                // leaves room for rounding.
                EXPECT_LE(panel->DC.CursorMaxPos.y,
                          ImGui::GetIO().DisplaySize.y - ImGui::GetStyle().WindowPadding.y + 1.0f);
                EXPECT_LE(panel->DC.CursorMaxPos.x,
                          ImGui::GetIO().DisplaySize.x - ImGui::GetStyle().WindowPadding.x + 1.0f);
                ImGui::Render();
            }
            // One window's vertices must stay addressable by 16-bit indices.
            EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 65536);
            // Each pass needs its own context, as theme and fonts depend on scale and text. The
            // fonts belong to its atlas and end with it; the null keeps TearDown from destroying
            // it twice.
            ImGui::DestroyContext(context);
            context = nullptr;
        }
    }
}

}  // namespace
}  // namespace quarrydon
