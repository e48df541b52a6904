#include "ui/theme.hpp"

#include <imgui.h>

#include <type_traits>
#include <vector>

#include "ui/glyph_set.hpp"

namespace quarrydon {

extern const unsigned char k_launcher_artwork[];
extern const std::size_t k_launcher_artwork_size;
extern const unsigned char k_icon_48[];
extern const std::size_t k_icon_48_size;
extern const unsigned char k_icon_64[];
extern const std::size_t k_icon_64_size;
extern const unsigned char k_icon_128[];
extern const std::size_t k_icon_128_size;
extern const unsigned char k_icon_256[];
extern const std::size_t k_icon_256_size;
extern const unsigned char k_font_regular[];
extern const std::size_t k_font_regular_size;
extern const unsigned char k_font_bold[];
extern const std::size_t k_font_bold_size;

namespace {

// Spacing in points; apply_theme turns them into pixels at the window's scale.
constexpr float k_item_spacing_x = 12.0f;
constexpr float k_item_spacing_y = 14.0f;
constexpr float k_panel_margin = 28.0f;

}  // namespace

ImVec4 colour(Rgb c, float alpha) {
    return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
                  static_cast<float>(c.b) / 255.0f, alpha);
}

TextFont text_font(TextStyle style) {
    switch (style) {
    case TextStyle::body:
        return {14.0f, false};
    case TextStyle::brand:
        return {28.0f, true};
    case TextStyle::tagline:
        return {11.0f, false};
    case TextStyle::eyebrow:
        return {12.0f, false};
    case TextStyle::hero:
        return {42.0f, true};
    case TextStyle::blurb:
        return {15.0f, false};
    case TextStyle::sign_in_heading:
        return {25.0f, true};
    case TextStyle::field_label:
        return {12.0f, false};
    case TextStyle::pilot_name:
        return {30.0f, true};
    case TextStyle::ready:
        return {22.0f, false};
    case TextStyle::primary_button:
        return {19.0f, true};
    case TextStyle::notice:
        return {13.0f, false};
    case TextStyle::heading:
        return {20.0f, false};
    case TextStyle::count:
        break;
    }
    return {14.0f, false};
}

bool shows_outside_text(TextStyle style) {
    return style == TextStyle::body || style == TextStyle::pilot_name || style == TextStyle::notice;
}

WindowFonts WindowFonts::add_to(ImFontAtlas& atlas, const std::uint16_t* glyph_ranges,
                                std::span<const FallbackFont> fallbacks, float scale) {
    static_assert(std::is_same_v<ImWchar, std::uint16_t>, "ImGui is built with 16-bit ImWchar");
    static const std::vector<std::uint16_t> own_texts = GlyphSet().ranges();
    const ImWchar* ranges = glyph_ranges != nullptr ? glyph_ranges : own_texts.data();
    // The window's own words are printable ASCII: the large headings need no more glyphs, which
    // keeps the atlas (resident memory under software OpenGL) about half the size.
    static const ImWchar ascii[] = {0x20, 0x7E, static_cast<ImWchar>(k_missing_glyph),
                                    static_cast<ImWchar>(k_missing_glyph), 0};
    WindowFonts fonts;
    fonts.scale_ = scale;
    // The body font first: ImGui uses the atlas's first font as its default.
    const int order[] = {static_cast<int>(TextStyle::body)};
    auto add = [&](TextStyle style) -> ImFont* {
        const TextFont wanted = text_font(style);
        // One font per distinct size and weight, holding every character when any style that
        // shares it shows text from outside.
        bool outside = false;
        for (int i = 0; i < static_cast<int>(TextStyle::count); ++i) {
            const TextFont other = text_font(static_cast<TextStyle>(i));
            if (other.size != wanted.size || other.strong != wanted.strong) continue;
            if (fonts.fonts_[i]) return fonts.fonts_[i];
            outside = outside || shows_outside_text(static_cast<TextStyle>(i));
        }
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // the bytes are part of the executable
        // Each size is rasterised once, on whole pixels: sharp at the size it is drawn, and a small
        // atlas (under software OpenGL every texture byte is resident memory).
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.PixelSnapH = true;
        const unsigned char* data = wanted.strong ? k_font_bold : k_font_regular;
        const std::size_t size = wanted.strong ? k_font_bold_size : k_font_regular_size;
        // ImGui takes a non-const pointer but does not write through it when it does not own it.
        ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data),
                                                  static_cast<int>(size), wanted.size * scale,
                                                  &config, outside ? ranges : ascii);
        if (!outside) return font;
        for (const FallbackFont& fallback : fallbacks) {
            ImFontConfig merged = config;
            merged.MergeMode = true;
            merged.FontNo = fallback.face.index;
            atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(fallback.data.data()),
                                       static_cast<int>(fallback.data.size()), wanted.size * scale,
                                       &merged, fallback.ranges.data());
        }
        return font;
    };
    for (int i : order) fonts.fonts_[i] = add(static_cast<TextStyle>(i));
    for (int i = 0; i < static_cast<int>(TextStyle::count); ++i)
        if (!fonts.fonts_[i]) fonts.fonts_[i] = add(static_cast<TextStyle>(i));
    return fonts;
}

void WindowFonts::draw_missing_as_box(ImFontAtlas& atlas) {
    for (ImFont* font : atlas.Fonts) {
        if (font->FindGlyphNoFallback(static_cast<ImWchar>(k_missing_glyph)) == nullptr) continue;
        font->FallbackChar = static_cast<ImWchar>(k_missing_glyph);
        font->BuildLookupTable();
    }
}

void apply_theme(ImGuiStyle& style, float scale) {
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_WindowBg] = colour(k_background);
    colours[ImGuiCol_ChildBg] = colour(k_background, 0.0f);
    colours[ImGuiCol_FrameBg] = colour(k_control_fill);
    colours[ImGuiCol_FrameBgHovered] = colour(k_control_hover_fill);
    colours[ImGuiCol_FrameBgActive] = colour(k_control_hover_fill);
    colours[ImGuiCol_Button] = colour(k_control_fill);
    colours[ImGuiCol_ButtonHovered] = colour(k_control_hover_fill);
    colours[ImGuiCol_ButtonActive] = colour(k_control_hover_fill);
    // ImGui draws the selection over the text; see-through keeps the selected text readable.
    colours[ImGuiCol_TextSelectedBg] = colour(k_accent, 0.35f);
    style.ItemSpacing = ImVec2(k_item_spacing_x, k_item_spacing_y);
    style.FramePadding = ImVec2(20.0f, 12.0f);  // buttons: 20 left and right, 12 top and bottom
    style.WindowPadding = ImVec2(k_panel_margin, k_panel_margin);
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    style.ChildBorderSize = 0.0f;
    style.ChildRounding = 0.0f;
    style.ScaleAllSizes(scale);
}

std::array<std::span<const std::uint8_t>, 4> embedded_window_icons() {
    return {std::span<const std::uint8_t>(k_icon_48, k_icon_48_size),
            std::span<const std::uint8_t>(k_icon_64, k_icon_64_size),
            std::span<const std::uint8_t>(k_icon_128, k_icon_128_size),
            std::span<const std::uint8_t>(k_icon_256, k_icon_256_size)};
}

std::span<const std::uint8_t> embedded_artwork() {
    return {k_launcher_artwork, k_launcher_artwork_size};
}

}  // namespace quarrydon
