// Domain to ASCII. libidn2 does the UTS #46 mapping (non-transitional, no STD3 rules). It also
// applies IDNA2008's stricter rules (symbols and emoji refused, hyphen positions checked, 63 and
// 255 length limits) that browsers do not apply; when it refuses a domain for one of those
// reasons, the domain is mapped again label by label in the way described at to_ascii_relaxed.
// Punycode (RFC 3492) is our own: the relaxed look encodes and decodes labels that libidn2's
// checks would refuse.
#include "platform/idna.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace quarrydon {
namespace {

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
    // libidn2's Punycode decoder takes only letters, digits and hyphens before the delimiter,
    // where RFC 3492 allows any ASCII: "xn--+-9nb" is the A-label of "+ϙ".
    case IDN2_PUNYCODE_BAD_INPUT:
        return true;
    default:
        return false;
    }
}

// libidn2's ASCII output with each "xn--" label decoded back to Unicode.
std::optional<std::u32string> decode_a_labels(std::string_view text) {
    std::u32string out;
    bool first_label = true;
    for (std::string_view part : split(text, '.')) {
        if (!first_label) out.push_back(U'.');
        first_label = false;
        if (starts_with_ignoring_ascii_case(part, "xn--")) {
            auto decoded = punycode_decode(part.substr(4));
            if (!decoded) return std::nullopt;
            out += *decoded;
        } else {
            for (char c : part) out.push_back(static_cast<unsigned char>(c));
        }
    }
    return out;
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
        auto out = decode_a_labels(mapped.text);
        if (!out) return std::nullopt;
        std::size_t seen[kinds] = {};
        for (char32_t& cp : *out) {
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
            if (starts_with_ignoring_ascii_case(ascii, "xn--")) {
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

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A domain that is ASCII with no A-label only needs lowercasing; the rest goes to libidn2 and, when
// libidn2 refuses it for an IDNA2008-only reason, to the relaxed look.
std::optional<std::string> to_ascii(const std::string& domain) {
    const auto labels = split(domain, '.');
    const bool needs_idna =
        !is_ascii(domain) || std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
            return starts_with_ignoring_ascii_case(label, "xn--");
        });
    if (!needs_idna) return ascii_lowercase(domain);
    // libidn2 reads a C string; a NUL would cut the domain short, and no host may hold one anyway.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    IdnResult idn = idn_lookup(domain, IDN2_NONTRANSITIONAL);
    if (idn.rc == IDN2_OK) return std::move(idn.text);
    if (!is_idna2008_only_refusal(idn.rc)) return std::nullopt;
    auto decoded = decode_utf8(domain);
    if (!decoded) return std::nullopt;
    return to_ascii_relaxed(*decoded);
}

}  // namespace

Result<std::string> domain_to_ascii(const std::string& domain) {
    auto ascii = to_ascii(domain);
    if (!ascii || ascii->empty()) return fail("Invalid domain");
    return std::move(*ascii);
}

}  // namespace quarrydon
