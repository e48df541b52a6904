// The window's drawing without a window: ImGui runs whole frames once the display size is set and
// the font atlas is built, so every screen's draw path runs here, and the frame skip's comparison
// of draw data is checked on real frames.
#include <gtest/gtest.h>
#include <imgui.h>

#include <thread>

#include "support/fake_account_service.hpp"
#include "support/state_fixture.hpp"
#include "ui/action_worker.hpp"
#include "ui/draw_signature.hpp"
#include "ui/frame.hpp"
#include "ui/launcher_window.hpp"
#include "ui/screens.hpp"
#include "ui/theme.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;

class HeadlessFrames : public ::testing::Test {
protected:
    testing::FakeAccountService service;
    SharedState state = testing::make_shared_test_state(service.base_url());
    LauncherWindow window = LauncherWindow::create(state, nullptr, 1, nullptr, WindowClock::now());
    ImGuiContext* context = nullptr;
    WindowFonts fonts;

    void SetUp() override {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1080.0f, 680.0f);
        io.DeltaTime = 0.1f;
        apply_theme(ImGui::GetStyle());
        fonts = WindowFonts::add_to(*io.Fonts);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{2}));
    }

    void TearDown() override {
        for (int i = 0; i < 1000 && window.pending; ++i) {
            receive_result(window, WindowClock::now());
            std::this_thread::sleep_for(5ms);
        }
        ImGui::DestroyContext(context);
    }

    const ImDrawData& frame(const FrameView& view) {
        ImGui::NewFrame();
        draw_window(window, view, fonts);
        ImGui::Render();
        return *ImGui::GetDrawData();
    }
};

TEST_F(HeadlessFrames, FontsAreRasterisedAtEverySizeUsed) {
    for (int i = 0; i < static_cast<int>(TextStyle::count); ++i) {
        const auto style = static_cast<TextStyle>(i);
        SCOPED_TRACE(i);
        ASSERT_NE(fonts.font(style), nullptr);
        EXPECT_FLOAT_EQ(fonts.font(style)->FontSize, text_font(style).size);
    }
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fonts.font(TextStyle::body));
    // The ellipsis of "Working…" has a glyph of its own.
    EXPECT_NE(fonts.font(TextStyle::notice)->FindGlyphNoFallback(0x2026), nullptr);
}

// One drawn item as the tests write it: "T:text" for a text, "F:" a field, "B:" a button, "P:" a
// primary button, "I" the artwork, "S" the spinner; a trailing " (dimmed)" when drawn disabled.
std::string describe(const DrawnItem& item) {
    static const char* const k_kinds[] = {"T:", "F:", "B:", "P:", "I", "S"};
    std::string text = k_kinds[static_cast<int>(item.kind)] + item.text;
    if (!item.enabled) text += " (dimmed)";
    return text;
}

std::vector<std::string> describe(const DrawnItems& items, std::size_t from = 0) {
    std::vector<std::string> described;
    for (std::size_t i = from; i < items.size(); ++i) described.push_back(describe(items[i]));
    return described;
}

TEST_F(HeadlessFrames, EveryScreenShowsItsItemsAndDimsWhatItMust) {
    struct Case {
        const char* name;
        FrameView view;
        bool creating_account = false;
        bool changing_password = false;
        std::vector<std::string> account_column;  // everything after the hero column
    };
    const std::vector<std::string> ready_texts = {
        "T:PILOT ONLINE", "T:Kite", "T:Ready for deployment",
        "T:Updates install automatically when you play."};
    auto with = [](std::vector<std::string> items, std::initializer_list<std::string> more) {
        items.insert(items.end(), more);
        return items;
    };
    const Case cases[] = {
        {"sign in",
         {false, false, false, false},
         false,
         false,
         {"T:Welcome back, pilot", "T:Your hangar is waiting.", "T:USERNAME", "F:USERNAME",
          "T:PASSWORD", "F:PASSWORD", "P:Sign in", "B:New pilot? Create an account",
          "T:Sign in to deploy."}},
        {"create account",
         {false, false, false, false},
         true,
         false,
         {"T:Create your account", "T:Your hangar is waiting.", "T:USERNAME", "F:USERNAME",
          "T:PASSWORD", "F:PASSWORD", "T:CONFIRM PASSWORD", "F:CONFIRM PASSWORD",
          "P:Create account", "B:Already have an account? Sign in", "T:Sign in to deploy."}},
        {"sign in, busy",
         {false, false, true, false},
         false,
         false,
         {"T:Welcome back, pilot (dimmed)", "T:Your hangar is waiting. (dimmed)",
          "T:USERNAME (dimmed)", "F:USERNAME (dimmed)", "T:PASSWORD (dimmed)",
          "F:PASSWORD (dimmed)", "P:Sign in (dimmed)", "B:New pilot? Create an account (dimmed)",
          "S", "T:Sign in to deploy."}},
        {"ready",
         {true, false, false, false},
         false,
         false,
         with(ready_texts, {"P:PLAY", "B:Change password", "B:Sign out", "T:Sign in to deploy."})},
        {"game running",
         {true, true, false, false},
         false,
         false,
         with(ready_texts, {"P:Game running (dimmed)", "B:Change password (dimmed)",
                            "B:Sign out (dimmed)", "T:Sign in to deploy."})},
        {"ready, busy",
         {true, false, true, false},
         false,
         false,
         {"T:PILOT ONLINE (dimmed)", "T:Kite (dimmed)", "T:Ready for deployment (dimmed)",
          "T:Updates install automatically when you play. (dimmed)", "P:PLAY (dimmed)",
          "B:Change password (dimmed)", "B:Sign out (dimmed)", "S", "T:Sign in to deploy."}},
        {"change password",
         {true, false, false, false},
         false,
         true,
         {"T:Change password", "T:CURRENT PASSWORD", "F:CURRENT PASSWORD", "T:NEW PASSWORD",
          "F:NEW PASSWORD", "T:CONFIRM PASSWORD", "F:CONFIRM PASSWORD", "P:Save password",
          "B:Back to play", "T:Sign in to deploy."}},
    };
    const std::vector<std::string> header_and_hero = {
        "T:QUARRYDON", "T:EXTRACTION  /  MECH COMBAT", "T:YOUR MECH. YOUR SALVAGE.",
        "T:Drop in.\nMake it out.", "I",
        "T:Deploy your mech, recover salvage, and survive the extraction."};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window.creating_account = c.creating_account;
                window.changing_password = c.changing_password;
        window.status = StatusReply{};
        window.status.signed_in = c.view.signed_in;
        window.status.running = c.view.running;
        window.status.pilot = "Kite";
        frame(c.view);
        const auto drawn = describe(window.drawn);
        ASSERT_GE(drawn.size(), header_and_hero.size());
        EXPECT_EQ(std::vector<std::string>(drawn.begin(), drawn.begin() + 6), header_and_hero);
        EXPECT_EQ(describe(window.drawn, header_and_hero.size()), c.account_column);
        // The fonts of the window's own words hold ASCII only.
        for (const DrawnItem& item : window.drawn) {
            if (item.kind != DrawnKind::text || shows_outside_text(item.style)) continue;
            for (const char ch : item.text)
                EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << item.text;
        }
    }
    // A window smaller than its content still draws (the body scrolls).
    ImGui::GetIO().DisplaySize = ImVec2(800.0f, 580.0f);
    EXPECT_GT(frame(FrameView{}).TotalVtxCount, 0);
}

TEST_F(HeadlessFrames, EnterOnTheSignInScreenSubmitsWithoutFocus) {
    service.answer_sign_in("/v1/auth/login", "tok", "Kite");
    window.username = "vesna";
    window.password = "pw";
    frame(FrameView{false, false, false, true});
    EXPECT_TRUE(window.pending);
    EXPECT_EQ(window.password, "");
    // Enter while busy is ignored: nothing is dropped, no field is cleared.
    window.password = "again";
    frame(FrameView{false, false, true, true});
    EXPECT_EQ(window.password, "again");
}

// The window's own frame cycle, with keys, then the drawing.
class KeyboardFrames : public HeadlessFrames {
protected:
    void key_frame(FocusKeys keys = {}, bool enter = false) {
        FrameEvents events;
        events.enter_pressed = enter;
        events.focus_keys = std::move(keys);
        const FramePlan plan = on_frame(window, std::move(events), WindowClock::now());
        ASSERT_TRUE(plan.draw);
        frame(*plan.draw);
    }
    void tab(int direction = 1) { key_frame(FocusKeys{{direction}, false}); }
    void type(const char* text) {
        key_frame();  // the field takes the typing focus ImGui was asked for
        ImGui::GetIO().AddInputCharactersUTF8(text);
        key_frame();
    }
    // A key ImGui sees go down in one frame and up before the next, as the GLFW back end feeds it.
    void imgui_key_frame(ImGuiKey_ key, FocusKeys keys = {}, bool enter = false) {
        ImGuiIO& io = ImGui::GetIO();
        const int slot = 300 + key;  // an unused place in KeysDown, one per key
        io.KeyMap[key] = slot;
        io.KeysDown[slot] = true;
        key_frame(std::move(keys), enter);
        io.KeysDown[slot] = false;
        key_frame();
    }
    // Return: the press of a focused button, Enter anywhere in the window, and the key that ends
    // ImGui's editing of a text field.
    void press_return() { imgui_key_frame(ImGuiKey_Enter, FocusKeys{{}, true}, true); }
    void press_backspace() { imgui_key_frame(ImGuiKey_Backspace); }
    void press_space() { key_frame(FocusKeys{{}, true}, false); }

    void wait_for_result() {
        for (int i = 0; i < 1000 && window.pending; ++i) {
            receive_result(window, WindowClock::now());
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(window.pending);
    }
    // Frames drawn until the worker's result is in, as the window draws them meanwhile.
    void frames_until_result() {
        for (int i = 0; i < 1000 && window.pending; ++i) {
            key_frame();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(window.pending);
    }
    int requests_to(const std::string& path) const {
        int count = 0;
        for (const auto& request : service.requests()) count += request.path == path ? 1 : 0;
        return count;
    }
};

TEST_F(KeyboardFrames, SignInWithTheKeyboardAlone) {
    service.answer_sign_in("/v1/auth/login", "tok", "Kite");
    key_frame();
    tab();
    type("vesna");
    tab();
    type("pw 1");
    EXPECT_EQ(window.username, "vesna");
    EXPECT_EQ(window.password, "pw 1");

    tab();  // to "Sign in": Space is no longer typed into the password
    std::vector<std::string> focused;
    for (const DrawnItem& item : window.drawn)
        if (item.focused) focused.push_back(item.text);
    EXPECT_EQ(focused, std::vector<std::string>{"Sign in"});  // the ring is on it alone
    press_space();
    EXPECT_EQ(window.password, "");
    wait_for_result();
    ASSERT_EQ(requests_to("/v1/auth/login"), 1);
    EXPECT_EQ(service.requests().back().body, R"({"password":"pw 1","username":"vesna"})");
    EXPECT_EQ(window.notice, "Ready to play.");

    // The ready screen: Tab reaches PLAY, Change password, Sign out; Return presses Sign out.
    service.answer("/v1/auth/logout", testing::ScriptedAnswer{});
    key_frame();
    tab(-1);
    press_return();
    wait_for_result();
    EXPECT_EQ(requests_to("/v1/auth/logout"), 1);
    EXPECT_EQ(window.notice, "Signed out.");
}

TEST_F(KeyboardFrames, ReturnOnAButtonPressesItInsteadOfSubmittingTheForm) {
    window.username = "vesna";
    window.password = "pw";
    key_frame();
    tab(-1);  // "New pilot? Create an account"
    press_return();
    EXPECT_TRUE(window.creating_account);
    EXPECT_FALSE(window.pending);
    EXPECT_EQ(window.username, "vesna");

    // With a field focused, Return is the form's Enter again.
    service.answer_sign_in("/v1/auth/register", "tok", "Kite");
    key_frame();
    tab();
    type("");
    window.password = window.confirm_password = "pw";
    press_return();
    EXPECT_TRUE(window.pending);
    wait_for_result();
    EXPECT_EQ(requests_to("/v1/auth/register"), 1);
}

// Return ends ImGui's editing of a field, the window empties the passwords and dims the panel while
// the action runs; still, once the refusal is in, typing goes to the ringed field again, without
// Tab or the pointer.
TEST_F(KeyboardFrames, AfterARefusalTheRingedFieldTakesTypingAgain) {
    const testing::ScriptedAnswer refused{
        401, R"({"error":"Wrong username or password."})", "application/json", {}, 300ms};
    struct Case {
        const char* name;
        bool creating_account;
        std::vector<const char*> before;  // Tab steps ("\t") and typing up to the first Return
        const char* refusal;
        bool sent_first;                 // the first Return reached the service
        std::vector<const char*> after;  // "\b" is Backspace
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"password field",
         false,
         {"\t", "ada", "\t", "wrong"},
         "Wrong username or password.",
         true,
         {"right"},
         "/v1/auth/login",
         R"({"password":"right","username":"ada"})"},
        {"username field",
         false,
         {"\t", "adx"},
         "Wrong username or password.",
         true,
         {"\b", "a", "\t", "right"},
         "/v1/auth/login",
         R"({"password":"right","username":"ada"})"},
        {"confirmation",
         true,
         {"\t", "ada", "\t", "pw 1", "\t", "pw 2"},
         "Passwords do not match.",
         false,
         {"\b", "1"},
         "/v1/auth/register",
         R"({"password":"pw 1","username":"ada"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        service.answer(c.path, refused);
        // Signed out again, with nothing focused.
        state = testing::make_shared_test_state(service.base_url());
        window = LauncherWindow::create(state, nullptr, 1, nullptr, WindowClock::now());
        window.creating_account = c.creating_account;
        key_frame();
        auto play = [&](const std::vector<const char*>& steps) {
            for (const std::string step : steps) {
                if (step == "\t")
                    tab();
                else if (step == "\b")
                    press_backspace();
                else
                    type(step.c_str());
            }
        };
        play(c.before);
        const std::string username = window.username;
        press_return();
        if (c.sent_first) {
            // While the action runs the fields are dimmed: typing reaches none of them.
            ASSERT_TRUE(window.pending);
            type("zz");
            EXPECT_EQ(window.username, username);
            EXPECT_EQ(window.password, "");
        }
        frames_until_result();
        key_frame();
        EXPECT_EQ(window.notice, c.refusal);
        EXPECT_EQ(service.requests().size(), c.sent_first ? 1u : 0u);

        service.clear_requests();
        service.answer_sign_in(c.path, "t", "Ada");
        play(c.after);
        press_return();
        frames_until_result();
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(window.notice, "Ready to play.");
    }
}

TEST_F(HeadlessFrames, SignatureTellsIdenticalFramesFromChangedOnes) {
    DrawSignature signature;
    const FrameView idle{false, false, false, false};
    EXPECT_FALSE(signature.same_as_before(frame(idle)));  // nothing on screen yet
    EXPECT_TRUE(signature.same_as_before(frame(idle)));
    EXPECT_TRUE(signature.same_as_before(frame(idle)));

    window.notice = "Sign in to deploy!";  // one character differs
    EXPECT_FALSE(signature.same_as_before(frame(idle)));
    EXPECT_TRUE(signature.same_as_before(frame(idle)));

    ImGui::GetIO().DisplaySize = ImVec2(1081.0f, 680.0f);
    EXPECT_FALSE(signature.same_as_before(frame(idle)));

    signature.forget();
    EXPECT_FALSE(signature.same_as_before(frame(idle)));

    // The spinner turns, so a busy window keeps drawing.
    ImGui::GetIO().DeltaTime = 0.1f;
    const FrameView busy{false, false, true, false};
    signature.same_as_before(frame(busy));
    EXPECT_FALSE(signature.same_as_before(frame(busy)));
}

}  // namespace
}  // namespace quarrydon
