/*
 * Finds installed fonts for characters the launcher's embedded font cannot draw, and reads their
 * files into memory for an ImGui atlas. The code walks the wanted characters, skips those with an
 * embedded glyph, and asks fontconfig for a face for each of the rest. Characters that share a
 * face are gathered into one entry, so its file is read once per call. The fontconfig
 * configuration and the answers per character are kept in the SystemFonts object, so passing the
 * same one again saves repeated matching.
 */
#include "ui/system_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <cstring>
#include <string_view>

#include "platform/files.hpp"

// ImGui's own copy of stb_truetype, with private (static) functions: only the embedded font's
// character map is read here.
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <imstb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quarrydon {

extern const unsigned char k_font_regular[];
extern const std::size_t k_font_regular_size;

// The font header is parsed on the first call and reused afterwards. Glyph index 0 is the font's
// missing-glyph entry, so any other index means the character is present.
bool embedded_font_has(char32_t code_point) {
    static const stbtt_fontinfo info = [] {
        stbtt_fontinfo made{};
        stbtt_InitFont(&made, k_font_regular, stbtt_GetFontOffsetForIndex(k_font_regular, 0));
        return made;
    }();
    return stbtt_FindGlyphIndex(&info, static_cast<int>(code_point)) != 0;
}

SystemFonts::~SystemFonts() {
    if (config_ != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config_));
}

// Loads fontconfig on first need, as scanning the installed fonts can be slow. A failed load is
// remembered too and not tried again.
bool SystemFonts::ready() {
    if (!tried_) {
        tried_ = true;
        config_ = FcInitLoadConfigAndFonts();
    }
    return config_ != nullptr;
}

std::optional<FontFace> SystemFonts::face_for(char32_t code_point) {
    // A stored empty optional is also an answer: a character without a usable font is not matched
    // twice.
    if (const auto found = known_.find(code_point); found != known_.end()) return found->second;
    std::optional<FontFace> face;
    if (ready()) {
        auto* config = static_cast<FcConfig*>(config_);
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
        FcCharSet* wanted = FcCharSetCreate();
        if (pattern != nullptr && wanted != nullptr && FcCharSetAddChar(wanted, code_point) &&
            FcPatternAddCharSet(pattern, FC_CHARSET, wanted) &&
            FcConfigSubstitute(config, pattern, FcMatchPattern)) {
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            // FcFontMatch returns the nearest font even if it lacks the character, so the
            // character set is checked below.
            if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
                FcCharSet* held = nullptr;
                FcChar8* file = nullptr;
                FcChar8* format = nullptr;
                int index = 0;
                const bool has_it =
                    FcPatternGetCharSet(match, FC_CHARSET, 0, &held) == FcResultMatch &&
                    FcCharSetHasChar(held, code_point);
                // ImGui reads TrueType and OpenType (CFF) outlines only.
                const bool readable =
                    FcPatternGetString(match, FC_FONTFORMAT, 0, &format) == FcResultMatch &&
                    (std::strcmp(reinterpret_cast<const char*>(format), "TrueType") == 0 ||
                     std::strcmp(reinterpret_cast<const char*>(format), "CFF") == 0);
                if (has_it && readable &&
                    FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
                    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
                    // The file string belongs to match, so it is used before match is destroyed.
                    face = FontFace{reinterpret_cast<const char*>(file), index};
                }
                FcPatternDestroy(match);
            }
        }
        // The pattern holds its own reference to the set, so both are released here, whichever
        // step failed.
        if (wanted != nullptr) FcCharSetDestroy(wanted);
        if (pattern != nullptr) FcPatternDestroy(pattern);
    }
    known_.emplace(code_point, face);
    return face;
}

namespace {

// Past this a file is not a font worth holding in memory for an atlas build.
constexpr std::size_t k_max_font_file = std::size_t{64} << 20;

std::vector<unsigned char> read_font_file(const std::filesystem::path& file) {
    const auto text = read_file(file, k_max_font_file);
    if (!text) return {};
    return {text->begin(), text->end()};
}

}  // namespace

std::vector<FallbackFont> fallback_fonts(const GlyphSet& glyphs, SystemFonts& system) {
    std::map<FontFace, GlyphSet> by_face;
    // Characters above 0xFFFF get no fallback.
    for (char32_t c = 0x20; c <= 0xFFFF; ++c) {
        if (!glyphs.contains(c) || embedded_font_has(c)) continue;
        if (const auto face = system.face_for(c))
            by_face.try_emplace(*face, GlyphSet::none()).first->second.add(c);
    }
    std::vector<FallbackFont> fonts;
    for (auto& [face, chars] : by_face) {
        FallbackFont font{face, chars.ranges(), read_font_file(face.file)};
        // A face whose file gave no data is dropped, and its characters go without a fallback.
        if (!font.data.empty()) fonts.push_back(std::move(font));
    }
    return fonts;
}

}  // namespace quarrydon
