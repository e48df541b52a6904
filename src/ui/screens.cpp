#include "ui/screens.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string_view>

#include "ui/action_worker.hpp"
#include "ui/bidi_text.hpp"
#include "ui/bounded_text.hpp"

namespace quarrydon {
namespace {

// Unicode White_Space, as UTF-8: a pasted no-break space trims like a typed space.
constexpr std::string_view k_white_space[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

std::size_t white_space_prefix(std::string_view text) {
    for (std::string_view space : k_white_space)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t white_space_suffix(std::string_view text) {
    for (std::string_view space : k_white_space)
        if (text.ends_with(space)) return space.size();
    return 0;
}

std::string trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return std::string(text);
}

void clear_field(LauncherWindow& window, std::string& field) {
    field.clear();
    window.drop_text_focus = true;
}

void passwords_do_not_match(LauncherWindow& window) {
    window.notice = "Passwords do not match.";
    window.notice_is_error = true;
}

Rgb lighter(Rgb c, int amount) {
    auto up = [&](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::clamp(v + amount, 0, 255));
    };
    return {up(c.r), up(c.g), up(c.b)};
}

// What every draw function works with: the fonts at the window's scale, the keyboard focus, the
// record of what this frame drew, and whether Return was pressed.
struct Canvas {
    const WindowFonts& fonts;
    KeyboardFocus& focus;
    DrawnItems& drawn;
    bool enter_pressed;  // Return or keypad Enter in this frame

    float px(float points) const { return fonts.px(points); }

    // Records the item just drawn; a caption loses its "##" identifier part.
    DrawnItem& record(DrawnKind kind, std::string_view text) {
        const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
        drawn.push_back({kind, std::string(text.substr(0, text.find("##"))), enabled, false});
        return drawn.back();
    }
};

// Space in addition to the usual spacing between items.
void add_space(const Canvas& ui, float points) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ui.px(points));
}

// How much of a text fits on one line at the cursor, broken where ImGui's wrapping would break it;
// nothing when the text does not wrap.
FirstLineFit fit_at_cursor() {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->DC.TextWrapPos < 0.0f) return {};
    const float width = ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos);
    const ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    return [=](std::string_view rest) -> std::size_t {
        const char* end =
            font->CalcWordWrapPositionA(scale, rest.data(), rest.data() + rest.size(), width);
        return static_cast<std::size_t>(end - rest.data());
    };
}

// The text is recorded as given and drawn in visual order (right-to-left runs reordered).
void label(Canvas& ui, TextStyle style, const Rgb* text_colour, std::string_view text) {
    ImGui::PushFont(ui.fonts.font(style));
    if (text_colour) ImGui::PushStyleColor(ImGuiCol_Text, colour(*text_colour));
    const std::string shown = visual_order(text, fit_at_cursor());
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    if (text_colour) ImGui::PopStyleColor();
    ImGui::PopFont();
    ui.record(DrawnKind::text, text).style = style;
}

// Texts from outside are drawn in at most this many wrapped lines, the last ending in "…" when
// the text is longer: a pilot's name takes a line or two, a message a few sentences.
constexpr int k_pilot_name_lines = 2;
constexpr int k_notice_lines = 6;

// A text from outside, cut to max_lines lines at the width it wraps in; the record keeps it whole.
void outside_label(Canvas& ui, TextStyle style, const Rgb* text_colour, std::string_view text,
                   int max_lines) {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float wrap_width =
        ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos);
    label(ui, style, text_colour,
          text_to_draw(text, *ui.fonts.font(style), wrap_width, max_lines));
}

// Reports the item just drawn to the keyboard focus, records it, and rings it when it has the
// focus. True when Space or Return pressed it.
bool under_focus(Canvas& ui, FocusKind kind, DrawnKind drawn_kind, std::string_view text) {
    DrawnItem& item = ui.record(drawn_kind, text);
    const auto reported = ui.focus.item(ImGui::GetItemID(), kind, item.enabled,
                                        ImGui::IsItemActivated());
    item.focused = reported.focused;
    if (reported.focused) {
        const ImVec2 pad(ui.px(3.0f), ui.px(3.0f));
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - pad.x, min.y - pad.y),
                                            ImVec2(max.x + pad.x, max.y + pad.y),
                                            ImGui::GetColorU32(colour(k_accent)), ui.px(4.0f), 0,
                                            ui.px(2.0f));
    }
    return reported.pressed;
}

bool drawn_disabled() { return (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0; }

// Whether the text field about to be drawn must take the typing focus. Besides a Tab onto it, the
// ringed field takes typing back whenever ImGui has let go of it: Return ends ImGui's editing and
// the window drops it when it empties fields. The ring marks where typing goes, so typing goes
// there again as soon as the field can take it. Return asks at once, since ImGui lets go later in
// this same frame and serves the request in the next, so no key typed after Return is lost.
bool takes_typing(const Canvas& ui, ImGuiID id) {
    if (ui.focus.take_text_focus(id)) return true;
    if (drawn_disabled() || ui.focus.focused() != id) return false;
    return ImGui::GetActiveID() == 0 || ui.enter_pressed;
}

// A label, then a one-line text field as wide as the column and 38 points high.
void labelled_field(Canvas& ui, const char* text, std::string& value, bool masked, float width) {
    label(ui, TextStyle::field_label, &k_muted, text);
    const float font_size = text_font(TextStyle::body).size;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ui.px(10.0f), ui.px(38.0f - font_size) / 2.0f));
    ImGui::SetNextItemWidth(width);
    const std::string id = std::string("##") + text;
    if (takes_typing(ui, ImGui::GetID(id.c_str()))) ImGui::SetKeyboardFocusHere();
    ImGuiInputTextFlags flags = masked ? ImGuiInputTextFlags_Password : 0;
    // ImGui lets a dimmed field that holds the typing focus go on taking keys. While an action
    // runs the field keeps that focus, so typing resumes the moment the result is in, but edits
    // nothing until then.
    if (drawn_disabled()) flags |= ImGuiInputTextFlags_ReadOnly;
    ImGui::InputText(id.c_str(), &value, flags);
    ImGui::PopStyleVar();
    (void)under_focus(ui, FocusKind::field, DrawnKind::field, text);
}

// A button at its natural size, clicked or pressed from the keyboard.
bool plain_button(Canvas& ui, const char* text) {
    const bool clicked = ImGui::Button(text);
    return under_focus(ui, FocusKind::button, DrawnKind::button, text) || clicked;
}

// A filled button as wide as the column and 50 points high.
bool primary_button(Canvas& ui, const char* text, float width) {
    ImGui::PushFont(ui.fonts.font(TextStyle::primary_button));
    ImGui::PushStyleColor(ImGuiCol_Button, colour(k_action_fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour(lighter(k_action_fill, 18)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour(lighter(k_action_fill, -18)));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(k_action_text));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, ui.px(3.0f));
    const bool clicked = ImGui::Button(text, ImVec2(width, ui.px(50.0f)));
    const bool pressed = under_focus(ui, FocusKind::button, DrawnKind::primary_button, text);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return clicked || pressed;
}

void spinner(Canvas& ui) {
    const float size = ui.px(18.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    ui.record(DrawnKind::spinner, "");
    const float turn = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(ImVec2(at.x + size / 2.0f, at.y + size / 2.0f), size / 2.0f - ui.px(2.0f),
                    turn, turn + 4.2f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, ui.px(2.0f));
}

// A top-to-bottom column exactly width wide and at least height high; texts wrap inside it.
template <class Draw>
void column(float width, float height, Draw draw) {
    ImGui::BeginGroup();
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::PushTextWrapPos(start.x + width);
    draw(width);
    ImGui::PopTextWrapPos();
    const ImVec2 end = ImGui::GetCursorPos();
    ImGui::SetCursorPos(start);
    ImGui::Dummy(ImVec2(width, height));
    ImGui::SetCursorPos(ImVec2(start.x, std::max(end.y, ImGui::GetCursorPosY())));
    ImGui::EndGroup();
}

void draw_header(Canvas& ui) {
    const ImVec2 row = ImGui::GetCursorPos();
    label(ui, TextStyle::brand, &k_accent, "QUARRYDON");
    const float row_height = ImGui::GetItemRectSize().y;
    constexpr std::string_view tagline = "EXTRACTION  /  MECH COMBAT";
    ImGui::PushFont(ui.fonts.font(TextStyle::tagline));
    const ImVec2 size = ImGui::CalcTextSize(tagline.data(), tagline.data() + tagline.size());
    ImGui::PopFont();
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - size.x,
                               row.y + (row_height - size.y) / 2.0f));
    label(ui, TextStyle::tagline, &k_muted, tagline);
    ImGui::SetCursorPos(ImVec2(row.x, row.y + row_height + ImGui::GetStyle().ItemSpacing.y));
}

void draw_hero(const LauncherWindow& window, Canvas& ui, float available_width) {
    label(ui, TextStyle::eyebrow, &k_accent, "YOUR MECH. YOUR SALVAGE.");
    label(ui, TextStyle::hero, nullptr, "Drop in.\nMake it out.");
    add_space(ui, 10.0f);
    const Size2 art = artwork_size(available_width, ui.fonts.scale());
    ImGui::Image(reinterpret_cast<ImTextureID>(window.artwork), ImVec2(art.width, art.height));
    ui.record(DrawnKind::image, "");
    add_space(ui, 10.0f);
    label(ui, TextStyle::blurb, &k_muted,
          "Deploy your mech, recover salvage, and survive the extraction.");
}

void draw_sign_in(LauncherWindow& window, const FrameView& view, Canvas& ui, float width) {
    const bool creating = window.creating_account;
    label(ui, TextStyle::sign_in_heading, nullptr,
          creating ? "Create your account" : "Welcome back, pilot");
    label(ui, TextStyle::body, &k_muted, "Your hangar is waiting.");
    add_space(ui, 8.0f);
    labelled_field(ui, "USERNAME", window.username, false, width);
    labelled_field(ui, "PASSWORD", window.password, true, width);
    if (creating) labelled_field(ui, "CONFIRM PASSWORD", window.confirm_password, true, width);
    // Enter anywhere in the window submits, unless it presses the focused button; while an action
    // runs it is ignored, so a dropped request never costs the typed passwords.
    const bool enter = view.enter_pressed && !view.busy && !ui.focus.button_has_focus();
    const bool clicked = primary_button(ui, creating ? "Create account" : "Sign in", width);
    if (clicked || enter) submit_sign_in(window);
    if (plain_button(ui, creating ? "Already have an account? Sign in"
                                  : "New pilot? Create an account"))
        toggle_creating_account(window);
}

void draw_ready(LauncherWindow& window, const FrameView& view, Canvas& ui, float width) {
    label(ui, TextStyle::eyebrow, &k_accent, "PILOT ONLINE");
    outside_label(ui, TextStyle::pilot_name, nullptr, window.status.pilot,
                  k_pilot_name_lines);
    add_space(ui, 22.0f);
    label(ui, TextStyle::ready, nullptr, "Ready for deployment");
    label(ui, TextStyle::body, &k_muted, "Updates install automatically when you play.");
    add_space(ui, 18.0f);
    ImGui::BeginDisabled(view.running);
    if (primary_button(ui, view.running ? "Game running###play" : "PLAY###play", width))
        press_play(window);
    ImGui::EndDisabled();
    add_space(ui, 20.0f);
    ImGui::BeginDisabled(view.running);
    if (plain_button(ui, "Change password")) open_change_password(window);
    if (plain_button(ui, "Sign out")) press_sign_out(window);
    ImGui::EndDisabled();
}

void draw_change_password(LauncherWindow& window, Canvas& ui, float width) {
    label(ui, TextStyle::heading, nullptr, "Change password");
    labelled_field(ui, "CURRENT PASSWORD", window.current_password, true, width);
    labelled_field(ui, "NEW PASSWORD", window.password, true, width);
    labelled_field(ui, "CONFIRM PASSWORD", window.confirm_password, true, width);
    if (primary_button(ui, "Save password", width)) submit_password_change(window);
    if (plain_button(ui, "Back to play")) back_to_play(window);
}

void draw_account_panel(LauncherWindow& window, const FrameView& view, Canvas& ui, float width) {
    add_space(ui, 22.0f);
    ImGui::BeginDisabled(view.busy);
    switch (choose_screen(window, view)) {
    case Screen::sign_in:
    case Screen::create_account:
        draw_sign_in(window, view, ui, width);
        break;
    case Screen::ready:
        draw_ready(window, view, ui, width);
        break;
    case Screen::change_password:
        draw_change_password(window, ui, width);
        break;
    }
    ImGui::EndDisabled();
    add_space(ui, 16.0f);
    if (view.busy) spinner(ui);
    const Rgb notice_rgb = notice_colour(window);
    outside_label(ui, TextStyle::notice, &notice_rgb, notice_text(window), k_notice_lines);
}

}  // namespace

Screen choose_screen(const LauncherWindow& window, const FrameView& view) {
    if (!view.signed_in) return window.creating_account ? Screen::create_account : Screen::sign_in;
    return window.changing_password ? Screen::change_password : Screen::ready;
}

void submit_sign_in(LauncherWindow& window) {
    if (window.creating_account && window.password != window.confirm_password) {
        passwords_do_not_match(window);
        return;
    }
    Credentials credentials{trim_white_space(window.username), window.password};
    if (window.creating_account)
        start_action(window, RegisterAction{std::move(credentials)});
    else
        start_action(window, LoginAction{std::move(credentials)});
    clear_field(window, window.password);
    clear_field(window, window.confirm_password);
}

void submit_password_change(LauncherWindow& window) {
    if (window.password != window.confirm_password) {
        passwords_do_not_match(window);
        return;
    }
    start_action(window, PasswordAction{window.current_password, window.password});
    clear_field(window, window.current_password);
    clear_field(window, window.password);
    clear_field(window, window.confirm_password);
}

void toggle_creating_account(LauncherWindow& window) {
    window.creating_account = !window.creating_account;
    clear_field(window, window.password);
    clear_field(window, window.confirm_password);
}

void open_change_password(LauncherWindow& window) { window.changing_password = true; }

void back_to_play(LauncherWindow& window) {
    window.changing_password = false;
    clear_field(window, window.current_password);
    clear_field(window, window.password);
    clear_field(window, window.confirm_password);
}

void press_play(LauncherWindow& window) {
    if (window.progress) window.progress->set(UpdateProgressValue{});
    start_action(window, PlayAction{});
}

void press_sign_out(LauncherWindow& window) { start_action(window, LogoutAction{}); }

std::string notice_text(const LauncherWindow& window) {
    if (window.pending && window.pending_action == LauncherAction::play && window.progress) {
        std::string progress = window.progress->text();
        if (!progress.empty()) return progress;
    }
    return window.notice;
}

Rgb notice_colour(const LauncherWindow& window) {
    return window.notice_is_error ? k_error_text : k_muted;
}

bool add_drawn_texts(const LauncherWindow& window, GlyphSet& glyphs) {
    // Typed text is drawn as typed and the field shows any part of it as it scrolls; of the
    // others only their beginning is ever drawn, shaped (Arabic presentation forms).
    auto drawn = [](std::string_view text) {
        return visual_order(cap_characters(text, k_drawn_text_characters));
    };
    bool grown = glyphs.add_text(window.username);
    grown = glyphs.add_text(drawn(window.notice)) || grown;
    grown = glyphs.add_text(drawn(window.status.pilot)) || grown;
    if (window.progress) grown = glyphs.add_text(drawn(window.progress->text())) || grown;
    return grown;
}

Size2 artwork_size(float available_width, float scale) {
    const float width = std::min(available_width * 0.54f, scale * 275.0f * 1600.0f / 1000.0f);
    return {width, width * 1000.0f / 1600.0f};
}

void draw_window(LauncherWindow& window, const FrameView& view, const WindowFonts& fonts) {
    if (window.drop_text_focus) {
        // The field being edited keeps its own copy of the text; letting go of it makes the field
        // show (and keep) what the window holds now.
        ImGui::ClearActiveID();
        window.drop_text_focus = false;
    }
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    constexpr ImGuiWindowFlags panel_flags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    window.drawn.clear();
    Canvas ui{fonts, window.focus, window.drawn, view.enter_pressed};
    ImGui::Begin("Quarrydon", nullptr, panel_flags);
    draw_header(ui);
    add_space(ui, 16.0f);
    ImGui::Separator();
    add_space(ui, 18.0f);
    const float available = ImGui::GetContentRegionAvail().x;
    ImGui::BeginChild("body", ImVec2(0.0f, 0.0f), false);
    column(available * 0.56f, ui.px(480.0f), [&](float) { draw_hero(window, ui, available); });
    ImGui::SameLine(0.0f, ui.px(20.0f));
    column(available * 0.39f, ui.px(480.0f),
           [&](float width) { draw_account_panel(window, view, ui, width); });
    ImGui::EndChild();
    ImGui::End();
}

}  // namespace quarrydon
