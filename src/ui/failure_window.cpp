/*
 * Decides whether a start-up failure gets a window, prepares its text, measures the window and
 * draws its panel. failure_surroundings gathers the facts that wants_failure_window combines.
 * failure_window_size and draw_failure_panel share button_size, the fonts and the spacing, so the
 * measured height matches the drawn layout only while both follow the same steps.
 */
#include "ui/failure_window.hpp"

#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "config/launch_options.hpp"
#include "platform/text.hpp"
#include "ui/bounded_text.hpp"

namespace quarrydon {
namespace {

constexpr float k_width_points = 480.0f;
constexpr float k_button_min_width_points = 120.0f;
// Between the text and the button, beyond the usual spacing between items.
constexpr float k_button_gap_points = 6.0f;
// Both measured by button_size and drawn by the panel, so a longer caption widens the button in
// both.
constexpr const char* k_button_text = "Close";

// The filled button at its natural size: its caption and the theme's padding.
ImVec2 button_size(const WindowFonts& fonts) {
    // The font is passed explicitly because the button's font need not be pushed yet. FLT_MAX and
    // 0.0f leave the caption unwrapped on one line.
    const ImGuiStyle& style = ImGui::GetStyle();
    ImFont* font = fonts.font(TextStyle::primary_button);
    const ImVec2 caption = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, k_button_text);
    return {std::max(caption.x + 2.0f * style.FramePadding.x, fonts.px(k_button_min_width_points)),
            caption.y + 2.0f * style.FramePadding.y};
}

// A negative amount darkens. The sum is an int, so it is clamped before it becomes a byte again:
// 250 + 18 gives 255 and not 12.
Rgb lighter(Rgb c, int amount) {
    auto up = [&](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::clamp(v + amount, 0, 255));
    };
    return {up(c.r), up(c.g), up(c.b)};
}

}  // namespace

bool asks_for_window(std::span<const std::string> args) {
    // Only whether the window opens matters here; a relative "--game" may resolve anywhere.
    const WorkingDirSource any_folder = [] {
        return Result<std::filesystem::path>(std::filesystem::path("/"));
    };
    if (auto parsed = parse_command_line(args, LaunchOptions{}, any_folder))
        return !parsed->show_help && parsed->options.open_window;
    // A refused line has no parsed options, so its words are compared whole and wherever they
    // stand.
    return std::none_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg == "--no-open" || arg == "--help";
    });
}

FailureSurroundings failure_surroundings(std::span<const std::string> args) {
    FailureSurroundings surroundings;
    surroundings.window_front_end = asks_for_window(args);
    const char* display = std::getenv("DISPLAY");
    // getenv gives null for an unset variable, so that test has to come before the look at the
    // first character.
    surroundings.display = display != nullptr && *display != '\0';
    surroundings.capture_mode = std::getenv("QUARRYDON_LAUNCHER_CAPTURE") != nullptr;
    // isatty gives 0 on an error too, so a closed standard error counts as no terminal.
    surroundings.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
    return surroundings;
}

bool wants_failure_window(const FailureSurroundings& surroundings) {
    return surroundings.window_front_end && surroundings.display && !surroundings.capture_mode &&
           !surroundings.stderr_is_terminal;
}

std::string failure_window_text(std::string_view message) {
    std::string line = to_printable_line(message);
    // The fonts have no glyph for a tab.
    std::replace(line.begin(), line.end(), '\t', ' ');
    // The cut comes last, so the limit counts the characters left by the steps above.
    return cap_characters(line, k_failure_text_limit, TextCut::middle);
}

FailureWindowSize failure_window_size(std::string_view text, const WindowFonts& fonts) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = fonts.px(k_width_points);
    ImFont* font = fonts.font(TextStyle::body);
    // Wraps at the width between the two side paddings, where the panel's wrap position breaks its
    // lines as well. Another font or width here would give a height that does not fit the drawn
    // text.
    const ImVec2 wrapped =
        font->CalcTextSizeA(font->FontSize, FLT_MAX, width - 2.0f * style.WindowPadding.x,
                            text.data(), text.data() + text.size());
    // Adds up, from top to bottom, what the panel stacks. A change to the layout in
    // draw_failure_panel has to be made here too.
    const float height = style.WindowPadding.y + wrapped.y + style.ItemSpacing.y +
                         fonts.px(k_button_gap_points) + button_size(fonts).y +
                         style.WindowPadding.y;
    // The sum is in pixels and the result in points, rounded up so that the last row fits: 301
    // pixels at a scale of 2 are 150.5 points and give 151.
    return {static_cast<int>(k_width_points), static_cast<int>(std::ceil(height / fonts.scale()))};
}

bool draw_failure_panel(std::string_view text, const WindowFonts& fonts) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    constexpr ImGuiWindowFlags panel_flags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("Quarrydon launcher", nullptr, panel_flags);

    ImGui::PushFont(fonts.font(TextStyle::body));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(k_error_text));
    ImGui::PushTextWrapPos(0.0f);  // the panel's right margin
    // Drawn unformatted, so a percent sign in the message stays plain text, and with an explicit
    // end, because a string_view need not be null-terminated.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();

    // The button sits in the bottom right corner, or under the text should the window be smaller
    // than asked for.
    const ImVec2 button = button_size(fonts);
    const float bottom = ImGui::GetWindowHeight() - style.WindowPadding.y - button.y;
    // The larger y wins. In a window 200 pixels high with a padding of 16 and a button of 30,
    // bottom is 154: a cursor at 100 leaves the button there, while one at 180 pushes it to 180
    // plus the gap.
    ImGui::SetCursorPos(
        ImVec2(ImGui::GetWindowContentRegionMax().x - button.x,
               std::max(ImGui::GetCursorPosY() + fonts.px(k_button_gap_points), bottom)));
    ImGui::PushFont(fonts.font(TextStyle::primary_button));
    ImGui::PushStyleColor(ImGuiCol_Button, colour(k_action_fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour(lighter(k_action_fill, 18)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour(lighter(k_action_fill, -18)));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(k_action_text));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, fonts.px(3.0f));
    const bool clicked = ImGui::Button(k_button_text, button);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    // The only control has the keyboard focus: Return and Space press it (the shell hears them).
    const ImVec2 pad(fonts.px(3.0f), fonts.px(3.0f));
    // GetItemRectMin and GetItemRectMax describe the last item submitted, so they have to be read
    // before another widget follows the button.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(
        ImVec2(min.x - pad.x, min.y - pad.y), ImVec2(max.x + pad.x, max.y + pad.y),
        ImGui::GetColorU32(colour(k_accent)), fonts.px(4.0f), 0, fonts.px(2.0f));
    ImGui::End();
    return clicked;
}

}  // namespace quarrydon
