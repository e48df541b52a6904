// Absolute URL parsing by the WHATWG URL rules, without a base URL and without a state override.
// The input is walked byte by byte: every delimiter the parser looks for is ASCII, and every byte
// of a multi-byte UTF-8 sequence is percent-encoded by all encode sets, so working on bytes gives
// the same result as working on code points once the input is known to be valid UTF-8.
//
// Domains go through libidn2 for the UTS #46 mapping (non-transitional, no STD3 rules). libidn2
// also applies IDNA2008's stricter rules (symbols and emoji refused, hyphen positions checked, 63
// and 255 length limits) that browsers do not apply; when it refuses a domain for one of those
// reasons, the domain is mapped again label by label in the way described at to_ascii_relaxed.
#include "platform/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarrydon {
namespace {

constexpr int k_eof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != prefix[i]) return false;
    return true;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// ---- UTF-8 -------------------------------------------------------------------------------------

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1Fu;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0Fu;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07u;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (s.size() - i < len) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0u) != 0x80u) return std::nullopt;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

// ---- percent-encoding --------------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    const auto in = [b](std::string_view chars) {
        return chars.find(static_cast<char>(b)) != std::string_view::npos;
    };
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return in(" \"<>`");
    case EncodeSet::query:
        return in(" \"#<>");
    case EncodeSet::special_query:
        return in(" \"#<>'");
    case EncodeSet::path:
        return in(" \"#<>?^`{}");
    case EncodeSet::userinfo:
        return in(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
    const auto b = static_cast<unsigned char>(c);
    if (!needs_encoding(b, set)) {
        out.push_back(c);
        return;
    }
    constexpr std::string_view digits = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- Punycode (RFC 3492) -----------------------------------------------------------------------

constexpr std::uint64_t k_puny_base = 36;
constexpr std::uint64_t k_puny_tmin = 1;
constexpr std::uint64_t k_puny_tmax = 26;
constexpr std::uint64_t k_puny_limit =
    0x7FFFFFFF;  // far above any code point; stops overflow early

std::uint64_t puny_adapt(std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((k_puny_base - k_puny_tmin) * k_puny_tmax) / 2) {
        delta /= k_puny_base - k_puny_tmin;
        k += k_puny_base;
    }
    return k + (k_puny_base - k_puny_tmin + 1) * delta / (delta + 38);
}

std::uint64_t puny_threshold(std::uint64_t k, std::uint64_t bias) {
    if (k <= bias) return k_puny_tmin;
    if (k >= bias + k_puny_tmax) return k_puny_tmax;
    return k - bias;
}

char puny_digit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t cp : input)
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
    const std::uint64_t basic = out.size();
    std::uint64_t handled = basic;
    if (basic > 0) out.push_back('-');
    // The code points to encode, smallest first; each costs one pass over the input, which is
    // what keeps Punycode quadratic in the number of distinct code points.
    std::u32string pending;
    for (char32_t cp : input)
        if (cp >= 0x80) pending.push_back(cp);
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    std::uint64_t n = 0x80;
    std::uint64_t delta = 0;
    std::uint64_t bias = 72;
    for (char32_t next : pending) {
        const std::uint64_t m = next;
        delta += (m - n) * (handled + 1);
        if (delta > k_puny_limit) return std::nullopt;
        n = m;
        for (char32_t cp : input) {
            if (cp < n && ++delta > k_puny_limit) return std::nullopt;
            if (cp != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = k_puny_base;; k += k_puny_base) {
                const std::uint64_t t = puny_threshold(k, bias);
                if (q < t) break;
                out.push_back(puny_digit(t + (q - t) % (k_puny_base - t)));
                q = (q - t) / (k_puny_base - t);
            }
            out.push_back(puny_digit(q));
            bias = puny_adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    std::size_t pos = 0;
    if (const auto dash = input.rfind('-'); dash != std::string_view::npos) {
        for (std::size_t i = 0; i < dash; ++i) {
            if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
            out.push_back(static_cast<unsigned char>(input[i]));
        }
        pos = dash + 1;
    }
    std::uint64_t n = 0x80;
    std::uint64_t i = 0;
    std::uint64_t bias = 72;
    while (pos < input.size()) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint64_t k = k_puny_base;; k += k_puny_base) {
            if (pos >= input.size()) return std::nullopt;
            const char c = input[pos++];
            std::uint64_t digit = 0;
            if (c >= 'a' && c <= 'z')
                digit = static_cast<std::uint64_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z')
                digit = static_cast<std::uint64_t>(c - 'A');
            else if (c >= '0' && c <= '9')
                digit = static_cast<std::uint64_t>(c - '0') + 26;
            else
                return std::nullopt;
            i += digit * w;
            if (i > k_puny_limit) return std::nullopt;
            const std::uint64_t t = puny_threshold(k, bias);
            if (digit < t) break;
            w *= k_puny_base - t;
            if (w > k_puny_limit) return std::nullopt;
        }
        const std::uint64_t points = out.size() + 1;
        bias = puny_adapt(i - old_i, points, old_i == 0);
        n += i / points;
        i %= points;
        // A basic code point may only appear before the delimiter.
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// ---- domain to ASCII ---------------------------------------------------------------------------

struct IdnFree {
    void operator()(char* p) const { idn2_free(p); }
};

// One libidn2 lookup; the return code is kept because the caller tells apart the refusals that
// browsers share from those that are libidn2's own.
struct IdnResult {
    int rc = IDN2_OK;
    std::string text;
};

IdnResult idn_lookup(const std::string& domain, int flags) {
    char* raw = nullptr;
    IdnResult result;
    result.rc = idn2_to_ascii_8z(domain.c_str(), &raw, flags);
    const std::unique_ptr<char, IdnFree> owned(raw);
    if (result.rc == IDN2_OK && raw != nullptr) result.text = raw;
    return result;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

bool is_label_separator(char32_t cp) {
    return cp == U'.' || cp == U'\u3002' || cp == U'\uFF0E' || cp == U'\uFF61';
}

bool has_non_ascii(std::u32string_view s) {
    return std::any_of(s.begin(), s.end(), [](char32_t cp) { return cp >= 0x80; });
}

// libidn2 refuses, beyond what the browsers' mapping refuses: hyphens at the start or end of a
// label or in its third and fourth place, code points IDNA2008 disallows (symbols, emoji), the
// IDNA2008 context rules for other code points, code points unassigned in its IDNA2008 tables,
// and long labels or domains. For these the domain gets a second, relaxed look.
bool is_idna2008_only_refusal(int rc) {
    switch (rc) {
    case IDN2_DISALLOWED:
    case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE:
    case IDN2_UNASSIGNED:
    case IDN2_2HYPHEN:
    case IDN2_HYPHEN_STARTEND:
    case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN:
    case IDN2_PUNYCODE_BIG_OUTPUT:
    case IDN2_ALABEL_ROUNDTRIP_FAILED:  // also given for labels with ASCII symbols such as "+é"
        return true;
    default:
        return false;
    }
}

// Maps a piece of one label through libidn2's UTS #46 table and returns the mapped Unicode text
// (which may hold dots: a few code points map to several labels). libidn2's transitional mode is
// the one that skips the IDNA2008 checks, but it also rewrites the four "deviation" code points
// (sharp s, final sigma, ZWNJ, ZWJ) and still checks hyphen positions, so those five are swapped
// for stand-ins before the call and swapped back after. The stand-ins are CJK ideographs, which
// are valid, never combine with a neighbour, and map to themselves; a set with a stand-in that is
// in the piece already, or that shows up in the mapped text for another reason (found by
// counting), is passed over for the next.
std::optional<std::u32string> uts46_map_piece(std::u32string_view piece) {
    constexpr char32_t originals[] = {U'-', U'\u00DF', U'\u03C2', U'\u200C', U'\u200D'};
    constexpr std::size_t kinds = std::size(originals);
    for (std::size_t first = 0x4E00; first < 0x4E00 + 64 * kinds; first += kinds) {
        const auto stand_in = [first](std::size_t kind) {
            return static_cast<char32_t>(first + kind);
        };
        bool clash = false;
        std::size_t counts[kinds] = {};
        std::u32string probe;
        for (char32_t cp : piece) {
            bool swapped = false;
            // The small and full-width hyphen-minus map to "-" and get its stand-in too.
            const char32_t as = cp == U'\uFE63' || cp == U'\uFF0D' ? U'-' : cp;
            for (std::size_t k = 0; k < kinds; ++k) {
                if (cp == stand_in(k)) clash = true;
                if (as == originals[k]) {
                    probe.push_back(stand_in(k));
                    ++counts[k];
                    swapped = true;
                }
            }
            if (!swapped) probe.push_back(cp);
        }
        if (clash) continue;
        const IdnResult mapped =
            idn_lookup(encode_utf8(probe), IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
        if (mapped.rc != IDN2_OK) return std::nullopt;
        std::u32string out;
        bool first_label = true;
        for (std::string_view part : split(mapped.text, '.')) {
            if (!first_label) out.push_back(U'.');
            first_label = false;
            if (starts_with_ci(part, "xn--")) {
                auto decoded = punycode_decode(part.substr(4));
                if (!decoded) return std::nullopt;
                out += *decoded;
            } else {
                for (char c : part) out.push_back(static_cast<unsigned char>(c));
            }
        }
        std::size_t seen[kinds] = {};
        for (char32_t& cp : out) {
            for (std::size_t k = 0; k < kinds; ++k) {
                if (cp == stand_in(k)) {
                    cp = originals[k];
                    ++seen[k];
                }
            }
        }
        if (std::equal(std::begin(counts), std::end(counts), std::begin(seen))) return out;
    }
    return std::nullopt;
}

// A label may be cut before these code points and its pieces mapped and normalised one by one:
// each is a starter that is never the second half of a canonical composition, so NFC never joins
// or reorders across the cut.
bool is_safe_cut(char32_t cp) {
    return cp < 0x80 || (cp >= 0xC0 && cp <= 0x24F) || (cp >= 0x410 && cp <= 0x44F) ||
           (cp >= 0x5D0 && cp <= 0x5EA) || (cp >= 0x621 && cp <= 0x64A) ||
           (cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3);
}

// Maps one label. libidn2 cannot hold a label whose Punycode form passes 63 bytes, while browsers
// put no limit on label length, so a long label is mapped in pieces cut at safe points.
std::optional<std::u32string> uts46_map(std::u32string_view label) {
    constexpr std::size_t k_piece = 16;
    std::u32string out;
    std::size_t start = 0;
    while (start < label.size()) {
        std::size_t end = std::min(label.size(), start + k_piece);
        while (end < label.size() && !is_safe_cut(label[end])) ++end;
        auto mapped = uts46_map_piece(label.substr(start, end - start));
        if (!mapped) return std::nullopt;
        out += *mapped;
        start = end;
    }
    return out;
}

bool is_idna2008_only_check(int rc) {
    return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE ||
           rc == IDN2_UNASSIGNED;
}

// What libidn2 checks in place of a code point it refuses for an IDNA2008-only reason, or the code
// point itself when libidn2 takes it. A refused combining mark becomes U+0359, a combining mark
// IDNA2008 allows and that composes with nothing. Outside the Hebrew and Arabic blocks the other
// refused code points are symbols and punctuation: U+02B9 MODIFIER LETTER PRIME, which IDNA2008
// allows and which does not join, has their bidi class (other neutral), which counts the same as a
// symbol's or a hyphen's in every bidi condition. Inside those blocks they are mostly right-to-left
// themselves (the Hebrew punctuation marks, the Arabic tatweel and signs), so a letter of the block
// stands in.
char32_t idna2008_stand_in(char32_t cp) {
    const int alone = idn_lookup(encode_utf8(std::u32string(1, cp)),
                                 IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP)
                          .rc;
    if (alone == IDN2_LEADING_COMBINING) {
        const int after_letter = idn_lookup(encode_utf8(std::u32string{U'a', cp}),
                                            IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP)
                                     .rc;
        return is_idna2008_only_check(after_letter) ? U'\u0359' : cp;
    }
    if (!is_idna2008_only_check(alone)) return cp;
    if ((cp >= 0x590 && cp <= 0x5FF) || (cp >= 0xFB1D && cp <= 0xFB4F)) return U'\u05D0';
    if ((cp >= 0x600 && cp <= 0x6FF) || (cp >= 0x750 && cp <= 0x77F) ||
        (cp >= 0x8A0 && cp <= 0x8FF) || (cp >= 0xFB50 && cp <= 0xFDFF) ||
        (cp >= 0xFE70 && cp <= 0xFEFF))
        return U'\u0628';
    return U'\u02B9';
}

// The joiner context rules and the bidi rule, which libidn2 does right but checks only after its
// IDNA2008-only checks. So libidn2 sees a stand-in label, in which hyphens (whose positions
// libidn2 also checks) and IDNA2008-refused code points are replaced as above.
// libidn2 takes at most 254 code points, so a longer label goes unchecked here.
bool passes_joiner_and_bidi_rules(std::u32string_view label) {
    if (label.size() >= IDN2_DOMAIN_MAX_LENGTH) return true;
    std::map<char32_t, char32_t> stand_ins;
    std::u32string probe;
    probe.reserve(label.size());
    for (char32_t cp : label) {
        if (cp == U'-') {
            probe.push_back(U'\u02B9');
        } else if (cp >= 0x80 && cp != U'\u200C' && cp != U'\u200D') {
            auto [it, added] = stand_ins.try_emplace(cp, cp);
            if (added) it->second = idna2008_stand_in(cp);
            probe.push_back(it->second);
        } else {
            probe.push_back(cp);
        }
    }
    const int rc =
        idn_lookup(encode_utf8(probe), IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP).rc;
    return rc != IDN2_CONTEXTJ && rc != IDN2_CONTEXTJ_NO_RULE && rc != IDN2_BIDI;
}

// Turns one mapped Unicode label into its ASCII form.
std::optional<std::string> label_to_ascii(std::u32string_view label) {
    if (!has_non_ascii(label)) return encode_utf8(label);
    if (!passes_joiner_and_bidi_rules(label)) return std::nullopt;
    auto encoded = punycode_encode(label);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

// An ASCII label that starts with "xn--" must decode to a non-empty, non-ASCII label that the
// mapping leaves as it is.
std::optional<std::string> check_a_label(std::string_view label) {
    const std::string lower = ascii_lowercase(label);
    auto decoded = punycode_decode(std::string_view(lower).substr(4));
    if (!decoded || decoded->empty() || !has_non_ascii(*decoded)) return std::nullopt;
    if (decoded->size() >= 4 && decoded->compare(0, 4, U"xn--") == 0) return std::nullopt;
    auto mapped = uts46_map(*decoded);
    if (!mapped || *mapped != *decoded) return std::nullopt;
    return label_to_ascii(*decoded);
}

// The relaxed look: split at the label separators (mapping never joins across them), keep ASCII
// labels as they are, check A-labels, and map the rest one label at a time, so that no libidn2
// call sees a whole long domain or an IDNA2008-only refusal.
std::optional<std::string> to_ascii_relaxed(std::u32string_view domain) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < domain.size() && !is_label_separator(domain[end])) ++end;
        const std::u32string_view chunk = domain.substr(start, end - start);
        if (start != 0) out.push_back('.');
        if (!has_non_ascii(chunk)) {
            const std::string ascii = ascii_lowercase(encode_utf8(chunk));
            if (starts_with_ci(ascii, "xn--")) {
                auto checked = check_a_label(ascii);
                if (!checked) return std::nullopt;
                out += *checked;
            } else {
                out += ascii;
            }
        } else {
            auto mapped = uts46_map(chunk);
            if (!mapped) return std::nullopt;
            bool first = true;
            for (std::size_t at = 0; at <= mapped->size();) {
                auto dot = mapped->find(U'.', at);
                if (dot == std::u32string::npos) dot = mapped->size();
                if (!first) out.push_back('.');
                first = false;
                const std::u32string_view label = std::u32string_view(*mapped).substr(at, dot - at);
                std::optional<std::string> ascii;
                if (label.size() >= 4 && label.substr(0, 4) == U"xn--")
                    ascii = has_non_ascii(label) ? std::nullopt : check_a_label(encode_utf8(label));
                else
                    ascii = label_to_ascii(label);
                if (!ascii) return std::nullopt;
                out += *ascii;
                at = dot + 1;
            }
        }
        if (end == domain.size()) return out;
        start = end + 1;
    }
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    const auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// domain is valid UTF-8.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    std::string result;
    const auto labels = split(domain, '.');
    const bool needs_idna =
        !is_ascii(domain) || std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
            return starts_with_ci(label, "xn--");
        });
    if (!needs_idna) {
        result = ascii_lowercase(domain);
    } else {
        // libidn2 reads a C string; a NUL would cut the domain short, and it is forbidden anyway.
        if (domain.find('\0') != std::string::npos) return std::nullopt;
        IdnResult idn = idn_lookup(domain, IDN2_NONTRANSITIONAL);
        if (idn.rc == IDN2_OK) {
            result = std::move(idn.text);
        } else if (is_idna2008_only_refusal(idn.rc)) {
            auto decoded = decode_utf8(domain);
            if (!decoded) return std::nullopt;
            auto relaxed = to_ascii_relaxed(*decoded);
            if (!relaxed) return std::nullopt;
            result = std::move(*relaxed);
        } else {
            return std::nullopt;
        }
    }
    if (result.empty() || std::any_of(result.begin(), result.end(), is_forbidden_domain_code_point))
        return std::nullopt;
    return result;
}

// ---- hosts -------------------------------------------------------------------------------------

struct Host {
    UrlHostKind kind = UrlHostKind::none;
    std::string text;  // domain or opaque host
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
};

// Returns the number, or nullopt for failure. Values past 2^32 are held at 2^32: every caller
// refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    std::uint64_t radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        const bool ok = radix == 16   ? is_ascii_hex(c)
                        : radix == 10 ? is_ascii_digit(c)
                                      : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + static_cast<std::uint64_t>(hex_value(c)),
                                        1ull << 32);
    }
    return value;
}

bool ends_in_number(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<Host> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    Host host;
    host.kind = UrlHostKind::ipv4;
    host.ipv4 = static_cast<std::uint32_t>(ipv4);
    return host;
}

std::optional<Host> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : k_eof;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != k_eof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != k_eof) {
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                std::optional<unsigned> v4;
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = number;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + number;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == k_eof) return std::nullopt;
        } else if (at(p) != k_eof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    Host host;
    host.kind = UrlHostKind::ipv6;
    host.ipv6 = address;
    return host;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
    Host host;
    host.kind = input.empty() ? UrlHostKind::empty : UrlHostKind::opaque;
    for (char c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        append_encoded(host.text, c, EncodeSet::c0_control);
    }
    return host;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(input);
    const std::string domain = percent_decode(input);
    // A domain whose bytes are not UTF-8 decodes with U+FFFD in it, which the mapping refuses.
    if (!decode_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    Host host;
    host.kind = UrlHostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

std::string serialize_host(const Host& host) {
    switch (host.kind) {
    case UrlHostKind::ipv4:
        return std::to_string(host.ipv4 >> 24) + '.' + std::to_string((host.ipv4 >> 16) & 0xFF) +
               '.' + std::to_string((host.ipv4 >> 8) & 0xFF) + '.' +
               std::to_string(host.ipv4 & 0xFF);
    case UrlHostKind::ipv6: {
        // The first longest run of two or more zero pieces is written as "::".
        std::optional<std::size_t> compress;
        std::size_t best = 1;
        for (std::size_t i = 0; i < 8;) {
            if (host.ipv6[i] != 0) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < 8 && host.ipv6[j] == 0) ++j;
            if (j - i > best) {
                best = j - i;
                compress = i;
            }
            i = j;
        }
        constexpr std::string_view digits = "0123456789abcdef";
        std::string out = "[";
        bool ignore_zero = false;
        for (std::size_t i = 0; i < 8; ++i) {
            if (ignore_zero && host.ipv6[i] == 0) continue;
            ignore_zero = false;
            if (compress == i) {
                out += i == 0 ? "::" : ":";
                ignore_zero = true;
                continue;
            }
            std::string hex;
            for (unsigned v = host.ipv6[i];; v >>= 4) {
                hex.insert(hex.begin(), digits[v & 0xF]);
                if (v < 16) break;
            }
            out += hex;
            if (i != 7) out += ':';
        }
        return out + "]";
    }
    case UrlHostKind::domain:
    case UrlHostKind::opaque:
        return host.text;
    case UrlHostKind::empty:
    case UrlHostKind::none:
        return "";
    }
    return "";
}

// ---- the parser --------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && starts_with_ci(s, "%2e"));
}

bool is_double_dot(std::string_view s) {
    const std::string lower = ascii_lowercase(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string opaque;             // the path when opaque_path
    std::vector<std::string> path;  // the segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }
};

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Runs the state machine over input, which has already lost its surrounding C0 controls and
// spaces and all its tabs and newlines. Returns nullopt for failure.
std::optional<UrlRecord> run_parser(std::string_view input) {
    UrlRecord url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto at = [&](std::size_t i) {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : k_eof;
    };
    const auto remaining_starts_with = [&](std::size_t p, std::string_view s) {
        return p < input.size() && input.substr(p + 1).starts_with(s);
    };

    std::size_t p = 0;
    for (;;) {
        const int c = at(p);
        bool advance = true;  // false: run the next state on this same c
        switch (state) {
        case State::scheme_start:
            if (!is_ascii_alpha(c))
                return std::nullopt;  // no scheme, and there is no base URL to fall back on
            buffer.push_back(ascii_lower(static_cast<char>(c)));
            state = State::scheme;
            break;

        case State::scheme:
            if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(ascii_lower(static_cast<char>(c)));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (url.special()) {
                    state = State::special_authority_slashes;
                } else if (remaining_starts_with(p, "/")) {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    state = State::opaque_path;
                }
            } else {
                return std::nullopt;
            }
            break;

        case State::special_authority_slashes:
            if (c == '/' && remaining_starts_with(p, "/")) {
                ++p;
            } else {
                advance = false;
            }
            state = State::special_authority_ignore_slashes;
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                advance = false;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                advance = false;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, b,
                                   EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                       (url.special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return std::nullopt;
                // Go back to the start of the host and read it again in the host state.
                p -= buffer.size();
                buffer.clear();
                state = State::host;
                advance = false;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return std::nullopt;
                auto host = parse_host(buffer, !url.special());
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                       (url.special() && c == '\\')) {
                if (url.special() && buffer.empty()) return std::nullopt;
                auto host = parse_host(buffer, !url.special());
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::path_start;
                advance = false;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::port:
            if (is_ascii_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' ||
                       (url.special() && c == '\\')) {
                if (!buffer.empty()) {
                    unsigned long port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<unsigned long>(d - '0');
                        if (port > 65535) return std::nullopt;
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                advance = false;
            } else {
                return std::nullopt;
            }
            break;

        case State::file:
            url.scheme = "file";
            url.host = Host{UrlHostKind::empty, {}, 0, {}};
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else {
                state = State::path;
                advance = false;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                state = State::path;
                advance = false;
            }
            break;

        case State::file_host:
            if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                advance = false;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x" names a drive, not a host; the buffer carries over into the
                    // path.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host = Host{UrlHostKind::empty, {}, 0, {}};
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return std::nullopt;
                    if (host->kind == UrlHostKind::domain && host->text == "localhost")
                        host = Host{UrlHostKind::empty, {}, 0, {}};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::path_start:
            if (url.special()) {
                state = State::path;
                if (c != '/' && c != '\\') advance = false;
            } else if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != k_eof) {
                state = State::path;
                if (c != '/') advance = false;
            }
            break;

        case State::path:
            if (c == k_eof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (url.special() && c == '\\');
                if (is_double_dot(buffer)) {
                    url.shorten_path();
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                }
            } else {
                append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c == ' ') {
                // A space right before the query or fragment is encoded, so that the path keeps
                // its last space when the query or fragment is later removed.
                url.opaque +=
                    remaining_starts_with(p, "?") || remaining_starts_with(p, "#") ? "%20" : " ";
            } else if (c != k_eof) {
                append_encoded(url.opaque, static_cast<char>(c), EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (c == '#' || c == k_eof) {
                const EncodeSet set = url.special() ? EncodeSet::special_query : EncodeSet::query;
                for (char b : buffer) append_encoded(*url.query, b, set);
                buffer.clear();
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::fragment:
            if (c != k_eof)
                append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
            break;
        }
        if (advance) {
            if (c == k_eof) break;
            ++p;
        }
    }
    return url;
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

Url serialize(const UrlRecord& record) {
    Url url;
    url.protocol = record.scheme + ":";
    url.username = record.username;
    url.password = record.password;
    if (record.host) {
        url.host_kind = record.host->kind;
        url.ipv4 = record.host->ipv4;
        url.ipv6 = record.host->ipv6;
        url.hostname = serialize_host(*record.host);
        url.host = url.hostname;
        if (record.port) {
            url.port = std::to_string(*record.port);
            url.host += ":" + url.port;
        }
    }
    if (record.opaque_path) {
        url.pathname = record.opaque;
    } else {
        for (const auto& segment : record.path) url.pathname += "/" + segment;
    }
    url.has_query = record.query.has_value();
    url.has_fragment = record.fragment.has_value();
    if (record.query && !record.query->empty()) url.search = "?" + *record.query;
    if (record.fragment && !record.fragment->empty()) url.hash = "#" + *record.fragment;

    url.href = url.protocol;
    if (record.host) {
        url.href += "//";
        if (!url.username.empty() || !url.password.empty()) {
            url.href += url.username;
            if (!url.password.empty()) url.href += ":" + url.password;
            url.href += "@";
        }
        url.href += url.host;
    } else if (!record.opaque_path && record.path.size() > 1 && record.path[0].empty()) {
        // Without this, a path starting with "//" would read back as a host.
        url.href += "/.";
    }
    url.href += url.pathname;
    if (record.query) url.href += "?" + *record.query;
    if (record.fragment) url.href += "#" + *record.fragment;
    return url;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
    if (!decode_utf8(input)) return fail("Invalid URL");
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    auto record = run_parser(cleaned);
    if (!record) return fail("Invalid URL");
    return serialize(*record);
}

}  // namespace quarrydon
