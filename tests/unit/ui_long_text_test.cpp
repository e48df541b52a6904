// Texts from outside of any length (a service's error, a pilot's name, a paste into a field): the cut by characters, the cut to wrapped lines, and every screen drawn headless
// with such texts, which must stay within what ImGui can index with 16 bits and within their lines
// while the record keeps each text whole.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <thread>

#include "platform/json_full.hpp"
#include "platform/text.hpp"
#include "support/fake_account_service.hpp"
#include "support/state_fixture.hpp"
#include "ui/action_worker.hpp"
#include "ui/bounded_text.hpp"
#include "ui/frame.hpp"
#include "ui/glyph_set.hpp"
#include "ui/launcher_window.hpp"
#include "ui/screens.hpp"
#include "ui/theme.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;

const std::string k_ellipsis = "\u2026";

std::size_t characters(const std::string& text) {
    const auto decoded = decode_utf8(text);
    return decoded ? decoded->size() : 0;
}

std::string repeat(const std::string& unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

TEST(CapCharacters, KeepsWholeCharactersAndOneEllipsis) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        TextCut cut;
        std::string capped;
    };
    const Case cases[] = {
        {"short", "Ready to play.", 20, TextCut::end, "Ready to play."},
        {"exactly the cap", "abcde", 5, TextCut::end, "abcde"},
        {"one over", "abcdef", 5, TextCut::end, "abcd\u2026"},
        {"middle", "abcdefghij", 7, TextCut::middle, "abcd\u2026ij"},
        {"not UTF-8", "a\xff" "b", 5, TextCut::end, "a\uFFFDb"},
        {"two-byte characters", "\u0436\u0436\u0436\u0436\u0436\u0436", 4, TextCut::end,
         "\u0436\u0436\u0436\u2026"},
        {"bytes that are never UTF-8", std::string(100000, '\xff'), 4, TextCut::middle,
         "\uFFFD\uFFFD\u2026\uFFFD"},
        {"no room but for the ellipsis", "abc", 0, TextCut::end, "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cap_characters(c.text, c.max, c.cut), c.capped);
    }

    // Long texts in characters of every UTF-8 length: the slices read at either end never cut a
    // character in two.
    for (const std::string& unit : {std::string("a"), std::string("\u0436"), std::string("\u4e2d"),
                                    std::string("\U0001F600")}) {
        for (const std::size_t length : {std::size_t{20000}, std::size_t{1000000}}) {
            SCOPED_TRACE(unit + " x " + std::to_string(length));
            const std::string text = "Pilot " + repeat(unit, length) + " end";
            const std::string head = cap_characters(text, k_drawn_text_characters);
            EXPECT_TRUE(is_valid_utf8(head));
            EXPECT_EQ(characters(head), k_drawn_text_characters);
            EXPECT_TRUE(head.starts_with("Pilot " + unit));
            EXPECT_TRUE(head.ends_with(unit + k_ellipsis));
            const std::string both = cap_characters(text, 100, TextCut::middle);
            EXPECT_TRUE(is_valid_utf8(both));
            EXPECT_EQ(characters(both), 100u);
            EXPECT_TRUE(both.ends_with(unit + " end"));
        }
    }
}

// A font of five equal characters to the line, where "\n" also starts a line.
int five_to_a_line(std::string_view text) {
    int lines = 0;
    for (std::string_view line : split(text, '\n')) {
        const auto length = static_cast<int>(characters(std::string(line)));
        lines += std::max(1, (length + 4) / 5);
    }
    return lines;
}

TEST(FitLines, KeepsTheMostThatFitsWithTheEllipsis) {
    struct Case {
        const char* name;
        std::string text;
        int max_lines;
        std::string fitted;
    };
    const Case cases[] = {
        {"one line", "abcde", 2, "abcde"},
        {"two full lines", "abcdefghij", 2, "abcdefghij"},
        {"one character more", "abcdefghijk", 2, "abcdefghi\u2026"},
        {"line breaks", "ab\ncd\nef", 2, "ab\ncd\u2026"},
        {"nothing but line breaks", std::string(1000, '\n'), 3, "\u2026"},
        {"short lines", repeat("line\n", 1000), 3, "line\nline\nline\u2026"},
        {"white space before the cut", "abc       xyz", 1, "abc\u2026"},
        {"multibyte", repeat("\u4e2d", 12), 2, repeat("\u4e2d", 9) + "\u2026"},
        {"at least a line", "abcdefghijk", 0, "abcd\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_lines(c.text, c.max_lines, five_to_a_line), c.fitted);
    }
}

// Texts from outside that no screen can show whole.
struct LongText {
    const char* name;
    std::string text;
};

std::vector<LongText> long_texts() {
    return {
        {"20,000 characters, one word", std::string(20000, 'W')},
        {"1,000,000 characters, one word", std::string(1000000, 'W')},
        {"20,000 characters of words", repeat("salvage ", 2500)},
        {"1,000,000 line breaks", std::string(1000000, '\n')},
        {"many short lines", repeat("x\n", 500000)},
        {"1,000,000 CJK characters", repeat("\u4e2d", 1000000)},
        {"words in two scripts", repeat("\u0416\u0443\u043a \u0141ukasz ", 2000)},
    };
}

// The window drawn without a window, at a scale, with fonts holding the characters of the texts.
class LongTextFrames : public ::testing::Test {
protected:
    testing::FakeAccountService service;
    SharedState state = testing::make_shared_test_state(service.base_url());
    LauncherWindow window = LauncherWindow::create(state, nullptr, 1, nullptr, WindowClock::now());
    ImGuiContext* context = nullptr;
    WindowFonts fonts;
    std::vector<std::uint16_t> ranges;

    void start(float scale) {
        if (context) ImGui::DestroyContext(context);
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1080.0f * scale, 680.0f * scale);
        io.DeltaTime = 0.1f;
        io.KeyMap[ImGuiKey_V] = 'V';
        apply_theme(ImGui::GetStyle(), scale);
        GlyphSet glyphs;
        for (const LongText& t : long_texts()) glyphs.add_text(cap_characters(t.text, 100));
        ranges = glyphs.ranges();
        fonts = WindowFonts::add_to(*io.Fonts, ranges.data(), {}, scale);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{2}));
    }

    void TearDown() override {
        if (window.pending_action != LauncherAction::play) {
            for (int i = 0; i < 1000 && window.pending; ++i) {
                receive_result(window, WindowClock::now());
                std::this_thread::sleep_for(5ms);
            }
        }
        if (context) ImGui::DestroyContext(context);
    }

    const ImDrawData& frame(const FrameView& view) {
        ImGui::NewFrame();
        draw_window(window, view, fonts);
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

    // The window's own frame cycle with keys, then the drawing.
    const ImDrawData& key_frame(FocusKeys keys = {}) {
        FrameEvents events;
        events.focus_keys = std::move(keys);
        const FramePlan plan = on_frame(window, std::move(events), WindowClock::now());
        return frame(plan.draw.value_or(FrameView{}));
    }

    // How high the scrolling body's content is, in points.
    float body_height() const {
        for (const ImGuiWindow* w : GImGui->Windows)
            if (std::string_view(w->Name).starts_with("Quarrydon/body"))
                return w->ContentSize.y / fonts.scale();
        return 0.0f;
    }

    const DrawnItem* drawn_text(TextStyle style) const {
        for (const DrawnItem& item : window.drawn)
            if (item.kind == DrawnKind::text && item.style == style) return &item;
        return nullptr;
    }
};

::testing::AssertionResult indexable(const ImDrawData& data) {
    for (int i = 0; i < data.CmdListsCount; ++i)
        if (data.CmdLists[i]->VtxBuffer.Size >= (1 << 16))
            return ::testing::AssertionFailure()
                   << data.CmdLists[i]->VtxBuffer.Size << " vertices in one window";
    return ::testing::AssertionSuccess();
}

// What is drawn of an outside text: its beginning, then "…".
::testing::AssertionResult beginning_of(const std::string& drawn, const std::string& whole) {
    if (!drawn.ends_with(k_ellipsis))
        return ::testing::AssertionFailure() << "no ellipsis at the end";
    const std::string head = drawn.substr(0, drawn.size() - k_ellipsis.size());
    if (!whole.starts_with(head))
        return ::testing::AssertionFailure() << "not the text's beginning";
    return ::testing::AssertionSuccess();
}

TEST_F(LongTextFrames, EveryScreenDrawsABoundedPartOfLongTexts) {
    struct Screen {
        const char* name;
        FrameView view;
        bool creating_account;
        bool changing_password;
        bool play_running;  // busy with "/play": the notice line shows the progress line
    };
    const Screen screens[] = {
        {"sign in", {false, false, false, false}, false, false, false},
        {"create account", {false, false, false, false}, true, false, false},
        {"ready", {true, false, false, false}, false, false, false},
        {"change password", {true, false, false, false}, false, true, false},
        {"ready, updating", {true, false, true, false}, false, false, true},
    };
    // The columns are 480 points high; cut to their lines, long texts make the ready
    // screen 555 points high, and drawn whole at least 1,100.
    constexpr float k_tallest = 620.0f;
    for (const float scale : {1.0f, 2.0f}) {
        start(scale);
        for (const LongText& t : long_texts()) {
            for (const Screen& s : screens) {
                SCOPED_TRACE(std::string(t.name) + ", " + s.name + " at " + std::to_string(scale));
                window.notice = t.text;
                window.status = StatusReply{};
                window.status.signed_in = s.view.signed_in;
                window.status.pilot = t.text;
                window.creating_account = s.creating_account;
                window.changing_password = s.changing_password;
                window.pending.reset();
                window.pending_action.reset();
                if (s.play_running) {
                    window.pending = std::make_shared<ResultChannel>();
                    window.pending_action = LauncherAction::play;
                    window.progress->set({UpdatePhase::downloading, 1, 3});
                }
                ASSERT_TRUE(indexable(frame(s.view)));
                EXPECT_LT(body_height(), k_tallest);

                const DrawnItem* notice = drawn_text(TextStyle::notice);
                ASSERT_NE(notice, nullptr);
                // While updating, the progress line takes the notice's place, whole.
                if (s.play_running)
                    EXPECT_EQ(notice->text, "Downloading update\u2026 33%");
                else
                    EXPECT_TRUE(beginning_of(notice->text, t.text));
                if (s.view.signed_in && !s.changing_password) {
                    const DrawnItem* pilot = drawn_text(TextStyle::pilot_name);
                    ASSERT_NE(pilot, nullptr);
                    EXPECT_TRUE(beginning_of(pilot->text, t.text));
                }
                // Only drawing is bounded.
                EXPECT_EQ(window.notice.size(), t.text.size());
                EXPECT_EQ(window.status.pilot.size(), t.text.size());
            }
        }
    }
    window.pending.reset();
    window.pending_action.reset();
}

// The service's 20,000-character error travels whole into the notice; the pilot's name of a
// million characters whole into the status; each frame draws a few lines of them.
TEST_F(LongTextFrames, ALongErrorAndALongPilotNameFromTheService) {
    start(1.0f);
    const std::string error = repeat("Try again later. ", 1177) + "!";  // 20,010 characters
    const std::string pilot = std::string(1000000, 'K');
    service.answer("/v1/auth/login", {400, Json{{"error", error}}.dump(), "application/json", {},
                                      0ms});
    window.username = "vesna";
    submit_sign_in(window);
    for (int i = 0; i < 1000 && window.pending; ++i) {
        receive_result(window, WindowClock::now());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(window.pending);
    EXPECT_EQ(window.notice, error);
    EXPECT_TRUE(window.notice_is_error);
    ASSERT_TRUE(indexable(frame(FrameView{})));
    EXPECT_TRUE(beginning_of(drawn_text(TextStyle::notice)->text, error));

    service.answer_sign_in("/v1/auth/login", "tok", pilot);
    submit_sign_in(window);
    for (int i = 0; i < 1000 && window.pending; ++i) {
        receive_result(window, WindowClock::now());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(window.pending);
    EXPECT_EQ(window.status.pilot, pilot);
    ASSERT_TRUE(indexable(frame(FrameView{true, false, false, false})));
    EXPECT_TRUE(beginning_of(drawn_text(TextStyle::pilot_name)->text, pilot));
    EXPECT_LT(body_height(), 620.0f);
}

// A million characters pasted into a field: ImGui's field draws only what it shows.
TEST_F(LongTextFrames, AMillionCharactersPastedIntoAField) {
    start(1.0f);
    const std::string pasted(1000000, 'p');
    ImGui::SetClipboardText(pasted.c_str());
    ImGuiIO& io = ImGui::GetIO();
    key_frame();
    for (std::string* field : {&window.username, &window.password}) {
        key_frame(FocusKeys{{1}, false});  // Tab to the next field
        key_frame();                       // which takes the typing focus
        io.KeyCtrl = true;
        io.KeysDown['V'] = true;
        ASSERT_TRUE(indexable(key_frame()));
        io.KeysDown['V'] = false;
        io.KeyCtrl = false;
        ASSERT_TRUE(indexable(key_frame()));
        EXPECT_EQ(*field, pasted);
    }
    key_frame(FocusKeys{{1}, false});  // on to the button: both fields drawn at rest
    ASSERT_TRUE(indexable(key_frame()));
    EXPECT_EQ(window.username, pasted);
    EXPECT_EQ(window.password, pasted);
}

}  // namespace
}  // namespace quarrydon
