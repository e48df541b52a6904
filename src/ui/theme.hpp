// The window's look: the palette, the spacing mapped onto ImGui's dark style, the text styles with
// one font per size (each rasterised at its own size, so every text is sharp), and the embedded
// artwork.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ui/system_fonts.hpp"

struct ImFont;
struct ImFontAtlas;
struct ImGuiStyle;
struct ImVec4;

namespace quarrydon {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr Rgb k_background{11, 18, 23};
inline constexpr Rgb k_control_fill{25, 40, 48};
inline constexpr Rgb k_control_hover_fill{36, 61, 72};
inline constexpr Rgb k_accent{107, 219, 255};
inline constexpr Rgb k_muted{135, 157, 166};
inline constexpr Rgb k_error_text{255, 160, 130};
inline constexpr Rgb k_action_fill{155, 219, 102};
inline constexpr Rgb k_action_text{15, 28, 21};

// A palette colour as ImGui takes it.
ImVec4 colour(Rgb c, float alpha = 1.0f);

// Every kind of text the window draws. Sizes and weights are in text_font below.
enum class TextStyle {
    body,   // the default text: plain buttons, fields, "Your hangar is waiting."
    brand,  // "QUARRYDON"
    tagline,
    eyebrow,  // "YOUR MECH. YOUR SALVAGE.", "PILOT ONLINE"
    hero,     // "Drop in." / "Make it out."
    blurb,    // the line under the artwork
    sign_in_heading,
    field_label,
    pilot_name,
    ready,  // "Ready for deployment"
    primary_button,
    notice,
    heading,  // ImGui has no heading style; this is the window's plain heading
    count
};

struct TextFont {
    float size;
    bool strong;
};
TextFont text_font(TextStyle style);
// Whether a style draws text from outside (typed text, a pilot's name, the service's messages),
// which may hold any character; the others draw only the window's own words, all ASCII.
bool shows_outside_text(TextStyle style);

// The fonts of every text style, added to the atlas (not yet built). DejaVu Sans and DejaVu Sans
// Bold are embedded at build time.
class WindowFonts {
public:
    // Adds the fonts with the characters of glyph_ranges (ImGui's ranges: pairs, then 0), which
    // must stay valid until the atlas is built; the body font becomes the atlas's default font.
    // Without ranges: the characters of the window's own texts. Each fallback font is merged
    // into every style's font for its own characters; its data must stay valid until the atlas
    // is built.
    // scale: pixels per point (the monitor's content scale); each size is rasterised at its
    // size in pixels, so text stays sharp on a high-density screen.
    static WindowFonts add_to(ImFontAtlas& atlas, const std::uint16_t* glyph_ranges = nullptr,
                              std::span<const FallbackFont> fallbacks = {}, float scale = 1.0f);
    // Once the atlas is built: a character no font holds is drawn as a white square, never "?".
    static void draw_missing_as_box(ImFontAtlas& atlas);
    ImFont* font(TextStyle style) const { return fonts_[static_cast<int>(style)]; }
    float scale() const { return scale_; }
    // A length in points, in pixels at this scale.
    float px(float points) const { return points * scale_; }

private:
    ImFont* fonts_[static_cast<int>(TextStyle::count)] = {};
    float scale_ = 1.0f;
};

// ImGui's dark style with the launcher's colours and spacing, sized for scale pixels per point.
void apply_theme(ImGuiStyle& style, float scale = 1.0f);

// The artwork embedded in the executable (a 1600 x 1000 lossy WebP).
// The window's icons: PNG files cut from the artwork, 48, 64, 128 and 256 pixels square (the
// same files the packages install for the desktop's menu).
std::array<std::span<const std::uint8_t>, 4> embedded_window_icons();

std::span<const std::uint8_t> embedded_artwork();

}  // namespace quarrydon
