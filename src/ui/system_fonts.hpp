// Characters the embedded DejaVu Sans lacks (CJK, Thai, ...) come from the system's fonts: for each
// one, fontconfig's best sans-serif match that really holds it, if the system has one. Files that
// ImGui cannot read (bitmap and Type 1 fonts) are passed over. The answers are kept, so each
// character is looked up once per run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/glyph_set.hpp"

namespace quarrydon {

// One face of a font file (a collection holds several).
struct FontFace {
    std::filesystem::path file;
    int index = 0;

    bool operator<(const FontFace& other) const {
        return file == other.file ? index < other.index : file < other.file;
    }
    bool operator==(const FontFace& other) const = default;
};

// True when the embedded regular DejaVu Sans has a glyph for the character.
bool embedded_font_has(char32_t code_point);

class SystemFonts {
public:
    SystemFonts() = default;
    ~SystemFonts();
    SystemFonts(const SystemFonts&) = delete;
    SystemFonts& operator=(const SystemFonts&) = delete;

    // The face that draws the character, or nothing when no usable font has it (or fontconfig
    // cannot be set up; the character is then drawn as a box).
    std::optional<FontFace> face_for(char32_t code_point);

private:
    bool ready();

    void* config_ = nullptr;  // FcConfig
    bool tried_ = false;
    std::map<char32_t, std::optional<FontFace>> known_;
};

// A system face merged into every text style's font for the characters it draws.
struct FallbackFont {
    FontFace face;
    std::vector<std::uint16_t> ranges;  // ImGui's glyph ranges: pairs, then 0
    std::vector<unsigned char> data;    // the font file, read for one atlas build
};

// The characters of glyphs that the embedded font lacks, grouped by the system face that has
// them, each face's file read in. Characters no usable font has are left out (they are drawn as
// a box); so is a face whose file cannot be read.
std::vector<FallbackFont> fallback_fonts(const GlyphSet& glyphs, SystemFonts& system);

}  // namespace quarrydon
