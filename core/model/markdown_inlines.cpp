/*
 * Turns the gathered text of one block into inline events with source ranges, and parses link
 * definitions into the table that references use. A single left-to-right scan builds a linked list
 * of nodes; a closing bracket that makes a link or image moves the nodes since its opener beneath
 * it and pairs the emphasis inside, and the rest is paired at the end of the scan. The finished
 * tree is then walked to emit events, mapping each offset back to the source. Definitions and
 * their expansion budget are shared by all calls given the same table, so definitions must be
 * parsed before the text that refers to them is scanned.
 */
#include "core/model/markdown_inlines.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

namespace mirrowlane::model {
namespace markdown_detail {

// Records one source position per byte, so `bytes` and `source` always grow together: "ab" from
// position 10 adds 10 and 11. Ranges are looked up by byte index, so adding to one without the
// other would shift every later range.
void BlockContent::append(std::string_view piece, std::size_t source_begin) {
    bytes.append(piece);
    for (std::size_t i = 0; i < piece.size(); ++i) source.push_back(source_begin + i);
}

// Adds spaces that are not in the source as such, all mapped to one position. Three spaces at 7
// add 7, 7, 7, and a range over them still covers just the source byte 7.
void BlockContent::append_fill(std::size_t spaces, std::size_t source_at) {
    bytes.append(spaces, ' ');
    source.insert(source.end(), spaces, source_at);
}

// Copies bytes and puts U+FFFD, three bytes in UTF-8, in place of each NUL. The result can
// therefore be longer than its source, and offsets into it are not offsets into the content.
void append_text(std::string& out, std::string_view bytes) {
    for (;;) {
        const std::size_t nul = bytes.find('\0');
        if (nul == std::string_view::npos) break;
        out.append(bytes.substr(0, nul));
        out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(nul + 1);
    }
    out.append(bytes);
}

}  // namespace markdown_detail

namespace {

using markdown_detail::append_text;
using markdown_detail::BlockContent;
using markdown_detail::clean_destination;
using markdown_detail::LinkDefinition;
using markdown_detail::LinkDefinitions;

// A label of more bytes than this is no label; libcmark counts bytes, not characters.
constexpr std::size_t kMaxLabelBytes = 1000;
// A bare destination nesting parentheses deeper than this ends unparsed, as in libcmark.
constexpr std::size_t kMaxDestinationParens = 32;
// Longer backtick runs never open a code span, as in libcmark.
constexpr std::size_t kMaxBacktickRun = 1000;
// The longest entity name ("CounterClockwiseContourIntegral").
constexpr std::size_t kMaxEntityName = 31;

// The name is kept without "&" and ";", which decode_entity checks itself.
struct Entity {
    std::string_view name;
    std::string_view text;
};

// Must be sorted by name in byte order, since decode_entity finds names by binary search.
constexpr Entity kEntities[] = {
#include "core/model/html_entities.inc"
};

using Byte = unsigned char;

// Gives 0 past the end, so looking ahead needs no bounds check. A NUL byte in the text also gives
// 0; loops that must tell the two apart compare the index with the size.
Byte at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<Byte>(s[i]) : 0; }

bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_line_end(Byte c) { return c == '\n' || c == '\r'; }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_alpha(Byte c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(Byte c) { return is_alpha(c) || is_digit(c); }
bool is_hex(Byte c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The four ranges are the ASCII punctuation characters, which are also the ones a backslash can
// escape.
bool is_ascii_punct(Byte c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Crosses line endings, unlike skip_spaces_tabs. Use this one where a construct may run over
// several lines.
std::size_t skip_spacechars(std::string_view s, std::size_t p) {
    while (p < s.size() && is_space(at(s, p))) ++p;
    return p;
}

std::size_t skip_spaces_tabs(std::string_view s, std::size_t p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    return p;
}

std::string_view trim_spacechars(std::string_view s) {
    while (!s.empty() && is_space(at(s, 0))) s.remove_prefix(1);
    while (!s.empty() && is_space(at(s, s.size() - 1))) s.remove_suffix(1);
    return s;
}

// ----- characters around emphasis delimiters

bool is_unicode_space(char32_t c) {
    // Narrower than is_space in ASCII, as a vertical tab does not count here, but it includes
    // Unicode space separators such as the no-break space.
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool is_unicode_punct(char32_t c) {
    // ASCII has its own table because u_ispunct knows only the punctuation categories, while "$"
    // and "+" are symbols in Unicode and must count here.
    return c < 128 ? is_ascii_punct(static_cast<Byte>(c)) : static_cast<bool>(u_ispunct(static_cast<UChar32>(c)));
}

// NUL stands for U+FFFD; malformed bytes and the edges of the content count as a line
// ending, as libcmark has it.
char32_t decode_one(std::string_view s, std::size_t begin, std::size_t end) {
    if (begin >= end) return '\n';
    if (s[begin] == '\0') return begin + 1 == end ? char32_t{0xFFFD} : char32_t{'\n'};
    std::int32_t i = 0;
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data() + begin), i, static_cast<std::int32_t>(end - begin), c);
    // A sequence that ends before `end` is refused too, so a valid character followed by stray
    // continuation bytes counts as a line ending and not as that character.
    if (c < 0 || begin + static_cast<std::size_t>(i) != end) return '\n';
    return static_cast<char32_t>(c);
}

char32_t char_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return '\n';
    // Steps back over continuation bytes to the lead byte. For "é", bytes C3 A9, the search starts
    // on A9 and stops at C3.
    std::size_t start = pos - 1;
    while (start > 0 && (at(s, start) & 0xC0) == 0x80) --start;
    return decode_one(s, start, pos);
}

char32_t char_after(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return '\n';
    if (s[pos] == '\0') return 0xFFFD;
    // A UTF-8 character takes at most four bytes, so ICU is shown no more than four. That also
    // keeps the length well within its 32-bit argument.
    std::int32_t i = 0;
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data() + pos), i,
            static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - pos)), c);
    return c < 0 ? char32_t{'\n'} : static_cast<char32_t>(c);
}

// ----- entities, escapes, destinations, titles, labels

// Appends the text of the entity at s[p] == '&' and gives its length, or 0 when none stands there.
std::size_t decode_entity(std::string_view s, std::size_t p, std::string& out) {
    std::size_t i = p + 1;
    if (at(s, i) == '#') {
        ++i;
        const bool hex = at(s, i) == 'x' || at(s, i) == 'X';
        if (hex) ++i;
        const std::size_t digits_begin = i;
        std::uint32_t value = 0;
        while (i < s.size() && (hex ? is_hex(at(s, i)) : is_digit(at(s, i)))) {
            const Byte c = at(s, i);
            // Setting bit 0x20 turns "F" into "f", so both cases give 15.
            const std::uint32_t digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            // Clamped just past the last code point at each step, so a long row of digits cannot
            // wrap round to a valid character. The largest product, 0x110000 * 16 + 15, still fits
            // in 32 bits.
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
            ++i;
        }
        const std::size_t digits = i - digits_begin;
        // At most six hexadecimal or seven decimal digits, leading zeros included. Anything longer
        // is no entity and stays literal text.
        if (digits == 0 || digits > (hex ? 6u : 7u) || at(s, i) != ';') return 0;
        // Zero, surrogates and values past the last code point are still entities, but decode to
        // U+FFFD; &#0; does so.
        if (value == 0 || (value >= 0xD800 && value < 0xE000) || value >= 0x110000) value = 0xFFFD;
        append_utf8(out, static_cast<char32_t>(value));
        return i + 1 - p;
    }
    while (i < s.size() && is_alnum(at(s, i)) && i - (p + 1) <= kMaxEntityName) ++i;
    // The closing semicolon is required, and "&;" has no name.
    if (at(s, i) != ';' || i == p + 1) return 0;
    const std::string_view name = s.substr(p + 1, i - p - 1);
    const auto* found = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                                         [](const Entity& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name that is not smaller, which need not be equal. Names are
    // matched with their case.
    if (found == std::end(kEntities) || found->name != name) return 0;
    out.append(found->text);
    return i + 1 - p;
}

// Decodes in one pass and never reads its own output again, so &amp;amp; becomes &amp; and no
// further.
std::string decode_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        const std::size_t length = decode_entity(s, amp, out);
        // An ampersand that starts no entity is kept, and the search goes on one byte later.
        if (length == 0) out.push_back('&');
        i = amp + std::max<std::size_t>(length, 1);
    }
    return out;
}

std::string remove_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skips the backslash and copies the byte after it unread, so two backslashes give one.
        // Before any other character, or at the end, the backslash itself is kept.
        if (s[i] == '\\' && is_ascii_punct(at(s, i + 1))) ++i;
        out.push_back(s[i]);
    }
    return out;
}

// The last step for destinations, titles, code and HTML, where NUL turns into U+FFFD. Earlier
// steps still see the raw byte.
std::string finish(std::string_view s) {
    std::string out;
    append_text(out, s);
    return out;
}

// Takes the title with its delimiters, as scan_title measures it, and strips them only as a
// matching pair. The size check keeps a lone quote from serving as both ends.
std::string clean_title(std::string_view raw) {
    if (raw.empty()) return {};
    const char first = raw.front();
    const char last = raw.back();
    if (raw.size() >= 2 &&
        ((first == '"' && last == '"') || (first == '\'' && last == '\'') || (first == '(' && last == ')')))
        raw = raw.substr(1, raw.size() - 2);
    // Entities are decoded before escapes are removed, so an entity that spells a backslash can
    // escape what follows it: &#92;* becomes \* and then *. The other order would leave the
    // backslash in.
    return finish(remove_escapes(decode_entities(raw)));
}

// The end of the destination at s[p], or none. Pointed destinations may hold spaces; bare ones
// balance their parentheses.
std::optional<std::size_t> scan_destination(std::string_view s, std::size_t p) {
    const std::size_t n = s.size();
    std::size_t i = p;
    if (at(s, i) == '<') {
        ++i;
        for (;;) {
            if (i >= n) return std::nullopt;
            const Byte c = at(s, i);
            if (c == '>') {
                ++i;
                break;
            }
            if (c == '\\') {
                // An escaped ">" does not close. The step may pass the end, which the check at the
                // top of the loop catches.
                i += 2;
            } else if (c == '\n' || c == '<') {
                return std::nullopt;
            } else {
                ++i;
            }
        }
        // libcmark wants something after the destination, which a block always has.
        if (i >= n) return std::nullopt;
        return i;
    }
    // Counts open parentheses. In /p(q)r) the first ")" closes the inner pair, and the second, met
    // at depth 0, ends the destination before it.
    std::size_t depth = 0;
    while (i < n) {
        const Byte c = at(s, i);
        if (c == '\\' && is_ascii_punct(at(s, i + 1))) {
            i += 2;
        } else if (c == '(') {
            if (++depth > kMaxDestinationParens) return std::nullopt;
            ++i;
        } else if (c == ')') {
            if (depth == 0) break;
            --depth;
            ++i;
        } else if (is_space(c)) {
            // White space at once means there is no destination. A ")" at once is different: it
            // leaves the loop with an empty destination, which is how [e]() becomes a link.
            if (i == p) return std::nullopt;
            break;
        } else {
            ++i;
        }
    }
    // The text must go on after a bare destination too, and an open parenthesis left unmatched
    // makes the whole destination invalid.
    if (i >= n || depth != 0) return std::nullopt;
    return i;
}

// The length of the title at s[p], or 0. libcmark matches titles with a longest-match scanner,
// so a closing quote after a backslash may also be stepped over when a later one closes.
std::size_t scan_title(std::string_view s, std::size_t p) {
    const Byte open = at(s, p);
    if (open != '"' && open != '\'' && open != '(') return 0;
    const Byte close = open == '(' ? ')' : open;
    std::size_t best = 0;
    for (std::size_t i = p + 1; i < s.size(); ++i) {
        const Byte c = at(s, i);
        // Looks only at the byte before, not at whether that backslash is itself escaped. The
        // opening delimiter at p is never taken for a backslash.
        const bool escaped = i - 1 > p && s[i - 1] == '\\';
        if (c == close) {
            if (!escaped) return i + 1 - p;
            // Kept as a fallback. In "a\" b" the inner quote gives 4, then the last quote is
            // unescaped and gives 7; without that last quote the result would stay 4.
            best = i + 1 - p;
        } else if (open == '(' && c == '(' && !escaped) {
            // An unescaped "(" cannot stand inside a title in parentheses, so only a closer
            // already seen can count.
            return best;
        }
    }
    return best;
}

struct Label {
    std::string_view raw;  // trimmed
    std::size_t end = 0;   // after the closing bracket
};

// Reads a label whose "[" stands at p. An unescaped bracket of either kind ends the loop, but only
// "]" makes a label, so labels never contain other brackets unless escaped.
std::optional<Label> scan_label(std::string_view s, std::size_t p) {
    if (at(s, p) != '[') return std::nullopt;
    std::size_t i = p + 1;
    std::size_t length = 0;
    while (i < s.size() && s[i] != '[' && s[i] != ']') {
        if (s[i] == '\\') {
            ++i;
            ++length;
            // Steps over the escaped character as well, so \] stays inside the label. The
            // backslash is kept in `raw`, so a reference and its definition must both write it.
            if (is_ascii_punct(at(s, i))) {
                ++i;
                ++length;
            }
        } else {
            ++i;
            ++length;
        }
        // Counts the bytes between the brackets before trimming, so padding uses up the limit too.
        if (length > kMaxLabelBytes) return std::nullopt;
    }
    if (at(s, i) != ']' || i >= s.size()) return std::nullopt;
    return Label{trim_spacechars(s.substr(p + 1, i - p - 1)), i + 1};
}

// Looks up a label in its normalized form. The pointer leads into the table and is good only while
// that entry stays there.
const LinkDefinition* find_definition(LinkDefinitions& defs, std::string_view raw) {
    if (raw.empty() || raw.size() > kMaxLabelBytes) return nullptr;
    const std::string key = normalize_link_label(raw);
    if (key.empty()) return nullptr;
    const auto found = defs.by_label.find(key);
    if (found == defs.by_label.end()) return nullptr;
    const std::size_t size = found->second.destination.size() + found->second.title.size();
    // Each use of a definition costs the size of its destination and title. When the budget cannot
    // cover that, the reference counts as undefined and stays text, which bounds the output from
    // many short references to one long definition.
    if (size > defs.expansion_left) return nullptr;
    // The budget is part of the table, so it goes on shrinking across all blocks scanned with the
    // same one.
    defs.expansion_left -= size;
    return &found->second;
}

// ----- autolinks and raw HTML, each from s[p] == '<'; each gives the end or none

std::optional<std::size_t> scan_uri_autolink(std::string_view s, std::size_t p) {
    std::size_t i = p + 1;
    if (!is_alpha(at(s, i))) return std::nullopt;
    const std::size_t scheme_begin = i;
    while (i < s.size() && (is_alnum(at(s, i)) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
    // A scheme has 2 to 32 characters, so <A:b> is not an autolink while <ab:> is, with nothing
    // after the colon.
    if (i - scheme_begin < 2 || i - scheme_begin > 32 || at(s, i) != ':') return std::nullopt;
    ++i;
    while (i < s.size()) {
        const Byte c = at(s, i);
        if (c == '>') return i + 1;
        // NUL stands for U+FFFD, which is allowed.
        if ((c <= 0x20 && c != 0) || c == '<') return std::nullopt;
        ++i;
    }
    return std::nullopt;
}

std::optional<std::size_t> scan_email_autolink(std::string_view s, std::size_t p) {
    static constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
    std::size_t i = p + 1;
    const std::size_t local_begin = i;
    while (i < s.size() && (is_alnum(at(s, i)) || kLocal.find(s[i]) != std::string_view::npos)) ++i;
    if (i == local_begin || at(s, i) != '@') return std::nullopt;
    ++i;
    for (;;) {
        const std::size_t label_begin = i;
        if (!is_alnum(at(s, i))) return std::nullopt;
        while (i < s.size() && (is_alnum(at(s, i)) || s[i] == '-')) ++i;
        // Each part of the domain holds at most 63 characters and does not end in "-", so <a@b-.c>
        // is refused. At least one character was read, which makes s[i - 1] valid.
        if (i - label_begin > 63 || s[i - 1] == '-') return std::nullopt;
        if (at(s, i) == '>') return i + 1;
        if (at(s, i) != '.') return std::nullopt;
        ++i;
    }
}

// Remembers where the last search for a closing sequence ended, so that many openers without a
// closer cost one scan rather than one scan each.
class CloserSearch {
public:
    // The pattern is held as a view, so it has to outlive the search; the ones used here are
    // string literals.
    explicit CloserSearch(std::string_view pattern) : pattern_(pattern) {}
    std::size_t find(std::string_view s, std::size_t from) {
        // The last result holds if the new start is not before the last one and the closer found
        // is not behind it. After a search from 2 that found 50, a call from 10 returns 50 at once
        // and one from 60 searches again. The first call always searches, as no start reaches
        // npos. Each object must be used with one text only.
        if (!(from >= searched_from_ && (found_ == std::string_view::npos || found_ >= from))) {
            found_ = s.find(pattern_, from);
            searched_from_ = from;
        }
        return found_;
    }

private:
    std::string_view pattern_;
    std::size_t searched_from_ = std::string_view::npos;
    std::size_t found_ = std::string_view::npos;
};

// One memory for each kind of HTML that runs to a closing sequence. They belong to a single
// scanner, because the remembered positions mean nothing in another text.
struct HtmlClosers {
    CloserSearch instruction{"?>"};
    CloserSearch cdata{"]]>"};
    CloserSearch declaration{">"};
};

// Returns the start unchanged when no letter stands there; callers compare the two to see that a
// name is missing.
std::size_t scan_tag_name(std::string_view s, std::size_t i) {
    if (!is_alpha(at(s, i))) return i;
    ++i;
    while (i < s.size() && (is_alnum(at(s, i)) || s[i] == '-')) ++i;
    return i;
}

std::optional<std::size_t> scan_attribute_value(std::string_view s, std::size_t i) {
    const Byte quote = at(s, i);
    if (quote == '"' || quote == '\'') {
        const std::size_t close = s.find(static_cast<char>(quote), i + 1);
        // A quoted value may hold anything up to the next quote of the same kind, line endings and
        // ">" included. Backslashes have no meaning here.
        if (close == std::string_view::npos) return std::nullopt;
        return close + 1;
    }
    static constexpr std::string_view kNotUnquoted = "\"'=<>`";
    const std::size_t begin = i;
    while (i < s.size() && !is_space(at(s, i)) && kNotUnquoted.find(s[i]) == std::string_view::npos) ++i;
    if (i == begin) return std::nullopt;
    return i;
}

std::optional<std::size_t> scan_open_tag(std::string_view s, std::size_t p) {
    std::size_t i = scan_tag_name(s, p + 1);
    if (i == p + 1) return std::nullopt;
    for (;;) {
        const std::size_t name = skip_spacechars(s, i);
        const Byte c = at(s, name);
        // An attribute needs white space before it. Without that, or without a valid first
        // character, the loop ends and only an optional "/" and the ">" may follow.
        if (name == i || !(is_alpha(c) || c == '_' || c == ':')) break;
        std::size_t k = name + 1;
        while (k < s.size() && (is_alnum(at(s, k)) || s[k] == '_' || s[k] == '.' || s[k] == ':' || s[k] == '-')) ++k;
        i = k;
        const std::size_t equals = skip_spacechars(s, k);
        if (at(s, equals) == '=') {
            // With a bad value `i` stays after the attribute name. For <a b= > the check after the
            // loop then meets "=" where it wants ">", and the tag is refused.
            if (auto value = scan_attribute_value(s, skip_spacechars(s, equals + 1))) i = *value;
        }
    }
    i = skip_spacechars(s, i);
    if (at(s, i) == '/') ++i;
    if (at(s, i) != '>') return std::nullopt;
    return i + 1;
}

// The second character decides the form: "/" a closing tag, "?" an instruction, "!" a comment,
// CDATA or declaration, and anything else an opening tag. When one form fails, no other is tried.
std::optional<std::size_t> scan_html(std::string_view s, std::size_t p, HtmlClosers& closers) {
    const Byte c = at(s, p + 1);
    if (c == '/') {
        const std::size_t name_end = scan_tag_name(s, p + 2);
        if (name_end == p + 2) return std::nullopt;
        const std::size_t i = skip_spacechars(s, name_end);
        if (at(s, i) != '>') return std::nullopt;
        return i + 1;
    }
    if (c == '?') {
        const std::size_t close = closers.instruction.find(s, p + 2);
        if (close == std::string_view::npos) return std::nullopt;
        return close + 2;
    }
    if (c == '!') {
        if (s.substr(p, 4) == "<!--") {
            // The comment text may not start with ">" or "->", nor hold "--", so the first "--"
            // must close it.
            if (at(s, p + 4) == '>' || s.substr(p + 4, 2) == "->") return std::nullopt;
            const std::size_t dashes = s.find("--", p + 4);
            if (dashes == std::string_view::npos || at(s, dashes + 2) != '>') return std::nullopt;
            return dashes + 3;
        }
        if (s.substr(p, 9) == "<![CDATA[") {
            const std::size_t close = closers.cdata.find(s, p + 9);
            if (close == std::string_view::npos) return std::nullopt;
            return close + 3;
        }
        std::size_t i = p + 2;
        while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
        // A declaration needs at least one capital letter and then white space, and runs to the
        // next ">".
        if (i == p + 2 || !is_space(at(s, i))) return std::nullopt;
        const std::size_t close = closers.declaration.find(s, i);
        if (close == std::string_view::npos) return std::nullopt;
        return close + 1;
    }
    return scan_open_tag(s, p);
}

// ----- the scanner

enum class NodeKind : std::uint8_t { text, code, html, soft_break, hard_break, emphasis, strong, link, image };

// Nodes, delimiters and strings refer to one another by index, and this stands for no link.
constexpr std::int32_t kNone = -1;

struct Node {
    NodeKind kind = NodeKind::text;
    LinkForm form = LinkForm::inline_link;
    // Text whose decoded form is its bytes after the first `skip` (a backslash escape).
    std::uint8_t skip = 0;
    // Offsets into the scanned text, not the source. For delimiter runs they move as marks are
    // used up, and a text node with both equal is skipped when events are written.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::int32_t prev = kNone;
    std::int32_t next = kNone;
    std::int32_t first = kNone;
    std::int32_t last = kNone;
    // Decoded text, code content or HTML; for links the destination, with the title after it.
    std::int32_t str = kNone;
};

struct Delimiter {
    // The text node that shows the run. Marks that find no partner stay in it as plain text.
    std::int32_t node = kNone;
    std::size_t position = 0;  // where the run starts
    Byte ch = '*';
    std::size_t length = 0;  // of the whole run as written
    // Marks not yet used. `length` keeps the written size, since the rule of three goes by that
    // even after some marks are gone.
    std::size_t remaining = 0;
    bool can_open = false;
    bool can_close = false;
    // Neighbours in the list of delimiters still in play. Unlinked entries stay in the vector, so
    // indexes held elsewhere remain correct.
    std::int32_t prev = kNone;
    std::int32_t next = kNone;
};

struct Bracket {
    std::int32_t node = kNone;
    // The last delimiter before this bracket. When the bracket makes a link, only delimiters after
    // it are paired, so emphasis cannot cross the link's edge.
    std::int32_t delimiters_below = kNone;
    std::size_t text_begin = 0;
    bool image = false;
    // Turned off once a link has formed after this bracket, as its own link would then contain
    // another.
    bool active = true;
    // Another bracket opened after this one, so its text cannot be a label.
    bool bracket_after = false;
};

// The bytes at which plain text stops. Each one needs a case in Scanner::run; without it
// plain_text would be called on the byte, consume nothing and loop forever.
bool is_special(Byte c) {
    switch (c) {
    case '\n':
    case '\r':
    case '\\':
    case '`':
    case '&':
    case '<':
    case '*':
    case '_':
    case '[':
    case ']':
    case '!': return true;
    default: return false;
    }
}

class Scanner {
public:
    // Keeps views of the text and a reference to the table, so both must outlive the scanner. The
    // backtick runs are indexed here because code_span looks ahead in them.
    Scanner(std::string_view s, LinkDefinitions& defs) : s_(s), defs_(defs) { index_backtick_runs(); }

    void run() {
        while (pos_ < s_.size()) {
            switch (at(s_, pos_)) {
            case '\n':
            case '\r': line_break(); break;
            case '`': code_span(); break;
            case '\\': backslash(); break;
            case '&': entity(); break;
            case '<': pointy(); break;
            case '*':
            case '_': delimiter_run(); break;
            case '[': open_bracket(false, 1); break;
            case '!':
                if (at(s_, pos_ + 1) == '[') {
                    open_bracket(true, 2);
                } else {
                    add_text(pos_, pos_ + 1);
                    ++pos_;
                }
                break;
            case ']': close_bracket(); break;
            default: plain_text(); break;
            }
        }
        // What is left after the links have paired their own emphasis. Brackets still open are
        // text nodes already and need no work.
        process_emphasis(kNone, 0);
    }

    void emit(const BlockContent& content, std::size_t offset, std::vector<MarkdownEvent>& out) const;

private:
    MarkdownEvent container_event(MarkdownEventKind kind, const Node& node, ByteRange range) const {
        MarkdownEvent event{.kind = kind, .range = range};
        switch (node.kind) {
        case NodeKind::emphasis: event.tag = MarkdownTag::emphasis; break;
        case NodeKind::strong: event.tag = MarkdownTag::strong; break;
        case NodeKind::link: event.tag = MarkdownTag::link; break;
        default: event.tag = MarkdownTag::image; break;
        }
        if (node.kind == NodeKind::link || node.kind == NodeKind::image) {
            // A link or image always has two strings side by side, the destination at `str` and
            // the title right after it.
            event.destination = pool_[node.str];
            event.title = pool_[node.str + 1];
            event.link_form = node.form;
        }
        return event;
    }

    // Stores a node without linking it into any list. The vector may move as it grows, so indexes
    // are kept, not references.
    std::int32_t new_node(Node node) {
        nodes_.push_back(node);
        return static_cast<std::int32_t>(nodes_.size() - 1);
    }

    // Puts a node at the end of the top-level list. Everything is first added there, and links and
    // emphasis later take over parts of it.
    void append_top(std::int32_t index) {
        nodes_[index].prev = tail_;
        nodes_[index].next = kNone;
        if (tail_ != kNone) nodes_[tail_].next = index;
        else head_ = index;
        tail_ = index;
    }

    std::int32_t add(Node node) {
        const std::int32_t index = new_node(node);
        append_top(index);
        return index;
    }

    // Without a string of its own, the node reads its text from the content when events are
    // written.
    std::int32_t add_text(std::size_t begin, std::size_t end) { return add({.begin = begin, .end = end}); }

    std::int32_t add_string(std::string text) {
        pool_.push_back(std::move(text));
        return static_cast<std::int32_t>(pool_.size() - 1);
    }

    void plain_text() {
        std::size_t end = pos_;
        while (end < s_.size() && !is_special(at(s_, end))) ++end;
        std::size_t trimmed = end;
        // White space before a line ending belongs to the break.
        if (is_line_end(at(s_, end)))
            while (trimmed > pos_ && is_space(at(s_, trimmed - 1))) --trimmed;
        if (trimmed > pos_) add_text(pos_, trimmed);
        // Moves past the trimmed white space too; line_break then reaches back and takes it into
        // the range of the break.
        pos_ = end;
    }

    void line_break() {
        const std::size_t newline = pos_;
        if (at(s_, pos_) == '\r') ++pos_;
        if (at(s_, pos_) == '\n') ++pos_;
        // Exactly the two bytes before the line ending must be spaces, so a tab there leaves the
        // break soft. `newline` was taken before a "\r\n" pair was stepped over.
        const bool hard = newline >= 2 && s_[newline - 1] == ' ' && s_[newline - 2] == ' ';
        // The break's range must not reach into the node before it. For "a  \nb" it covers 1 to 4,
        // the two spaces and the newline.
        const std::size_t floor = tail_ != kNone ? nodes_[tail_].end : 0;
        std::size_t begin = newline;
        while (begin > floor && is_space(at(s_, begin - 1))) --begin;
        add({.kind = hard ? NodeKind::hard_break : NodeKind::soft_break, .begin = begin, .end = pos_});
        // Spaces and tabs at the start of the next line belong to no node and so are dropped.
        pos_ = skip_spaces_tabs(s_, pos_);
    }

    void index_backtick_runs() {
        for (std::size_t i = 0; i < s_.size();) {
            if (s_[i] != '`') {
                ++i;
                continue;
            }
            const std::size_t start = i;
            while (i < s_.size() && s_[i] == '`') ++i;
            // Maximal runs in order of their start, which the binary search in closing_backticks
            // depends on.
            backtick_runs_.emplace_back(start, i - start);
        }
    }

    // The start of the run that closes a code span opened by `length` backticks ending at
    // `from`, or none. This keeps libcmark's memory of runs seen so far, and with it its
    // blind spot: a later scan overwrites a remembered run with an earlier one, after which
    // libcmark finds no closer past that point.
    std::optional<std::size_t> closing_backticks(std::size_t length, std::size_t from) {
        // Also guards the array below, which is indexed by run length.
        if (length > kMaxBacktickRun) return std::nullopt;
        // After one scan has reached the end, the remembered positions answer alone. A length
        // never seen holds 0, which is never past `from`, so it gives none without another scan.
        if (scanned_all_backticks_ && last_run_of_length_[length] <= from) return std::nullopt;
        // The first run that starts at or after `from`, that is, behind the opening backticks.
        auto run = std::lower_bound(backtick_runs_.begin(), backtick_runs_.end(),
                                    std::pair<std::size_t, std::size_t>{from, 0});
        for (; run != backtick_runs_.end(); ++run) {
            if (run->second <= kMaxBacktickRun) last_run_of_length_[run->second] = run->first;
            if (run->second == length) return run->first;
        }
        scanned_all_backticks_ = true;
        return std::nullopt;
    }

    void code_span() {
        std::size_t open_end = pos_;
        while (at(s_, open_end) == '`') ++open_end;
        const std::size_t length = open_end - pos_;
        const auto closer = closing_backticks(length, open_end);
        if (!closer) {
            // The whole run becomes text at once, so a shorter part of it is not tried as an
            // opener.
            add_text(pos_, open_end);
            pos_ = open_end;
            return;
        }
        const std::size_t close = *closer;
        std::string content;
        for (std::size_t i = open_end; i < close; ++i) {
            const Byte c = at(s_, i);
            // A "\r\n" pair becomes one space: the "\r" is dropped and the "\n" replaced.
            if (c == '\r' && at(s_, i + 1) == '\n') continue;
            content.push_back(is_line_end(c) ? ' ' : static_cast<char>(c));
        }
        // Takes off one space at each end, and only when there is something besides spaces. " a "
        // becomes "a", which lets a span start or end with a backtick, while two spaces stay two.
        if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
            content.find_first_not_of(' ') != std::string::npos)
            content = content.substr(1, content.size() - 2);
        add({.kind = NodeKind::code, .begin = pos_, .end = close + length, .str = add_string(finish(content))});
        pos_ = close + length;
    }

    void backslash() {
        const Byte next = at(s_, pos_ + 1);
        if (pos_ + 1 < s_.size() && is_ascii_punct(next)) {
            // The node covers both bytes, but `skip` leaves the backslash out of its text.
            add({.skip = 1, .begin = pos_, .end = pos_ + 2});
            pos_ += 2;
        } else if (is_line_end(next)) {
            // The break starts at the backslash, which therefore shows up in no text.
            const std::size_t begin = pos_++;
            if (at(s_, pos_) == '\r') ++pos_;
            if (at(s_, pos_) == '\n') ++pos_;
            add({.kind = NodeKind::hard_break, .begin = begin, .end = pos_});
        } else {
            add_text(pos_, pos_ + 1);
            ++pos_;
        }
    }

    void entity() {
        std::string decoded;
        const std::size_t length = decode_entity(s_, pos_, decoded);
        if (length == 0) {
            add_text(pos_, pos_ + 1);
            ++pos_;
            return;
        }
        // The decoded text is stored with the node. Characters that come from an entity are never
        // scanned again, so &#42; cannot start emphasis.
        add({.begin = pos_, .end = pos_ + length, .str = add_string(std::move(decoded))});
        pos_ += length;
    }

    // Tries a URI autolink, then an email one, then raw HTML. If none fits, just the "<" becomes
    // text and scanning goes on right behind it.
    void pointy() {
        auto end = scan_uri_autolink(s_, pos_);
        const bool uri = end.has_value();
        if (!uri) end = scan_email_autolink(s_, pos_);
        if (end) {
            // Leaves out the "<" and the ">". Entities are decoded inside, but backslashes are
            // kept, as escapes do not work in autolinks.
            const std::string_view raw = trim_spacechars(s_.substr(pos_ + 1, *end - pos_ - 2));
            const std::string text = finish(decode_entities(raw));
            const std::int32_t link = add({.kind = NodeKind::link,
                                           .form = uri ? LinkForm::autolink : LinkForm::email_autolink,
                                           .begin = pos_,
                                           .end = *end,
                                           .str = add_string(uri ? text : "mailto:" + text)});
            // Fills the title's place, which container_event reads at `str` + 1. Adding the string
            // of the child first would make that the title.
            add_string({});
            // Made without being added to the top-level list, so that the link can hold it as its
            // only child.
            const std::int32_t child = new_node({.begin = pos_ + 1, .end = *end - 1, .str = add_string(text)});
            nodes_[link].first = nodes_[link].last = child;
            pos_ = *end;
            return;
        }
        if (auto html = scan_html(s_, pos_, html_closers_)) {
            add({.kind = NodeKind::html,
                 .begin = pos_,
                 .end = *html,
                 .str = add_string(finish(s_.substr(pos_, *html - pos_)))});
            pos_ = *html;
            return;
        }
        add_text(pos_, pos_ + 1);
        ++pos_;
    }

    void delimiter_run() {
        const Byte c = at(s_, pos_);
        std::size_t end = pos_;
        while (at(s_, end) == c && end < s_.size()) ++end;
        const char32_t before = char_before(s_, pos_);
        const char32_t after = char_after(s_, end);
        // Left-flanking: the run can stand before a word. In a*(b the next character is
        // punctuation and the one before is a letter, so the run is not; after a space or at the
        // start it would be.
        const bool left = !is_unicode_space(after) &&
                          (!is_unicode_punct(after) || is_unicode_space(before) || is_unicode_punct(before));
        const bool right = !is_unicode_space(before) &&
                           (!is_unicode_punct(before) || is_unicode_space(after) || is_unicode_punct(after));
        bool can_open = left;
        bool can_close = right;
        if (c == '_') {
            // An underscore run between letters is flanking on both sides and has no punctuation
            // next to it, so in foo_bar it can neither open nor close.
            can_open = left && (!right || is_unicode_punct(before));
            can_close = right && (!left || is_unicode_punct(after));
        }
        // Added as text in any case. A run that cannot open or close simply gets no delimiter and
        // stays as written.
        const std::int32_t node = add_text(pos_, end);
        if (can_open || can_close) {
            delimiters_.push_back({.node = node,
                                   .position = pos_,
                                   .ch = c,
                                   .length = end - pos_,
                                   .remaining = end - pos_,
                                   .can_open = can_open,
                                   .can_close = can_close,
                                   .prev = delimiter_top_});
            const auto index = static_cast<std::int32_t>(delimiters_.size() - 1);
            if (delimiter_top_ != kNone) delimiters_[delimiter_top_].next = index;
            else delimiter_head_ = index;
            delimiter_top_ = index;
        }
        pos_ = end;
    }

    void open_bracket(bool image, std::size_t width) {
        const std::int32_t node = add_text(pos_, pos_ + width);
        // Only the innermost open bracket needs the mark, as those further out got theirs when
        // this one was opened.
        if (!brackets_.empty()) brackets_.back().bracket_after = true;
        // Recording the top delimiter now fixes which ones lie before the bracket and must be left
        // alone when it closes.
        brackets_.push_back(
            {.node = node, .delimiters_below = delimiter_top_, .text_begin = pos_ + width, .image = image});
        pos_ += width;
    }

    struct Target {
        std::string destination;
        std::string title;
        LinkForm form = LinkForm::inline_link;
    };

    // Tries the parenthesized form right after the closing bracket. pos_ moves only on success,
    // past the ")".
    std::optional<Target> inline_target() {
        if (at(s_, pos_) != '(') return std::nullopt;
        const std::size_t dest_begin = skip_spacechars(s_, pos_ + 1);
        const auto dest_end = scan_destination(s_, dest_begin);
        if (!dest_end) return std::nullopt;
        const std::size_t title_begin = skip_spacechars(s_, *dest_end);
        // A title must be set off from the destination by white space.
        const std::size_t title_end =
            title_begin == *dest_end ? title_begin : title_begin + scan_title(s_, title_begin);
        // Anything but white space before the ")" fails here: in [c](<u>x) the "x" follows the
        // destination directly, so it is no title either.
        const std::size_t close = skip_spacechars(s_, title_end);
        if (at(s_, close) != ')' || close >= s_.size()) return std::nullopt;
        pos_ = close + 1;
        return Target{clean_destination(s_.substr(dest_begin, *dest_end - dest_begin)),
                      clean_title(s_.substr(title_begin, title_end - title_begin)), LinkForm::inline_link};
    }

    std::optional<Target> reference_target(const Bracket& opener, std::size_t after_text) {
        const auto label = scan_label(s_, after_text);
        std::string_view raw;
        LinkForm form = LinkForm::full_reference;
        bool found = label.has_value();
        if (found) {
            // Moves past the label even though the lookup may still fail; close_bracket sets pos_
            // back in that case.
            pos_ = label->end;
            raw = label->raw;
            if (raw.empty()) form = LinkForm::collapsed_reference;
        }
        // The bracket text serves as the label only when no label follows or it is empty. After
        // [foo][bar] with "bar" undefined, "foo" is not tried, so the result is text.
        if ((!found || raw.empty()) && !opener.bracket_after) {
            // after_text lies behind the "]", so one byte is taken off to leave the bracket out.
            raw = s_.substr(opener.text_begin, after_text - 1 - opener.text_begin);
            form = found ? LinkForm::collapsed_reference : LinkForm::shortcut_reference;
            found = true;
        }
        const LinkDefinition* def = found ? find_definition(defs_, raw) : nullptr;
        if (!def) return std::nullopt;
        if (!label) pos_ = after_text;
        return Target{def->destination, def->title, form};
    }

    void close_bracket() {
        const std::size_t after_text = ++pos_;
        if (brackets_.empty()) {
            add_text(after_text - 1, after_text);
            return;
        }
        // The opener is used up even though it gives no link, so that the next "]" meets the
        // bracket outside it.
        if (!brackets_.back().active) {
            brackets_.pop_back();
            add_text(after_text - 1, after_text);
            return;
        }
        // A copy, because `image` is still read after the bracket has been popped.
        const Bracket opener = brackets_.back();
        auto target = inline_target();
        // The inline form goes first, and a reference is tried only if that fails, starting again
        // right after the bracket.
        if (!target) {
            pos_ = after_text;
            target = reference_target(opener, after_text);
        }
        if (!target) {
            pos_ = after_text;
            brackets_.pop_back();
            add_text(after_text - 1, after_text);
            return;
        }

        // The opener's text gives way to the element, which takes every node after it.
        const std::int32_t element = new_node({.kind = opener.image ? NodeKind::image : NodeKind::link,
                                               .form = target->form,
                                               .begin = nodes_[opener.node].begin,
                                               .end = pos_,
                                               .str = add_string(std::move(target->destination))});
        // Must come directly after the destination, as the title is found at the next index.
        add_string(std::move(target->title));
        const std::int32_t first = nodes_[opener.node].next;
        if (first != kNone) {
            nodes_[element].first = first;
            nodes_[element].last = tail_;
            nodes_[first].prev = kNone;
            nodes_[opener.node].next = kNone;
            // The opener's node becomes the end of the list, so the element is appended right
            // behind it.
            tail_ = opener.node;
        }
        // Made empty instead of being removed; emit passes over empty text, and the list needs no
        // repair.
        nodes_[opener.node].end = nodes_[opener.node].begin;
        append_top(element);

        // Has to happen before more text is scanned, so that no delimiter inside the link is left
        // to pair with one outside.
        process_emphasis(opener.delimiters_below, opener.text_begin);
        brackets_.pop_back();
        // Links hold no links, so the brackets still open before this one can no longer make one.
        if (!opener.image) {
            // Goes outward and skips images, which may contain links. It can stop at the first
            // inactive bracket, since whatever turned that one off also turned off the non-image
            // ones around it.
            for (std::size_t i = brackets_.size(); i-- > 0;) {
                if (brackets_[i].image) continue;
                if (!brackets_[i].active) break;
                brackets_[i].active = false;
            }
        }
    }

    // Takes the entry out of the list only. Its own `next` and its place in the vector remain.
    void unlink_delimiter(std::int32_t index) {
        const Delimiter& d = delimiters_[index];
        if (d.prev != kNone) delimiters_[d.prev].next = d.next;
        else delimiter_head_ = d.next;
        if (d.next != kNone) delimiters_[d.next].prev = d.prev;
        else delimiter_top_ = d.prev;
    }

    // libcmark 0.30 keeps one lower bound for "_", and for "*" one per length modulo 3 and
    // ability to open; keyed otherwise, some runs would pair differently from it.
    static std::size_t bottom_slot(const Delimiter& closer) {
        // Slot 0 is for "_", 1 to 3 for "*" runs that only close and 4 to 6 for those that can
        // also open. These are the seven slots of openers_bottom in process_emphasis.
        return closer.ch == '_' ? 0 : 1 + (closer.can_open ? 3 : 0) + closer.length % 3;
    }

    // Matches the emphasis delimiters above `bottom` (all of them for kNone), which start at
    // `floor` or later, and drops them.
    void process_emphasis(std::int32_t bottom, std::size_t floor) {
        // Openers are looked for only from here on: a failed search is not repeated below it.
        // These are positions, so they hold when the delimiters they came from are gone.
        std::array<std::size_t, 7> openers_bottom;
        openers_bottom.fill(floor);
        // Starts right after `bottom`, so delimiters before a link's bracket are never taken as
        // closers.
        std::int32_t closer = bottom == kNone ? delimiter_head_ : delimiters_[bottom].next;
        while (closer != kNone) {
            if (!delimiters_[closer].can_close) {
                closer = delimiters_[closer].next;
                continue;
            }
            const std::size_t slot = bottom_slot(delimiters_[closer]);
            std::int32_t opener = delimiters_[closer].prev;
            bool found = false;
            while (opener != kNone && delimiters_[opener].position >= openers_bottom[slot]) {
                const Delimiter& o = delimiters_[opener];
                const Delimiter& c = delimiters_[closer];
                if (o.can_open && o.ch == c.ch) {
                    // The rule of three: a run that can both open and close pairs only when the
                    // two lengths do not add up to a multiple of three, unless both are one.
                    const bool odd_match = (o.can_close || c.can_open) && (o.length + c.length) % 3 == 0 &&
                                           !(o.length % 3 == 0 && c.length % 3 == 0);
                    // In *foo**bar* the inner run can open and close, and 2 + 1 is a multiple of
                    // three, so it pairs with neither end. The outer marks, which do just one
                    // each, pair and leave ** as text.
                    if (!odd_match) {
                        found = true;
                        break;
                    }
                }
                opener = o.prev;
            }
            if (!found) {
                // Later closers of this slot need not look before this point, as the same search
                // would fail again. That keeps long rows of unmatched marks from costing quadratic
                // time.
                openers_bottom[slot] = delimiters_[closer].position;
                const std::int32_t next = delimiters_[closer].next;
                // A run that could not close and cannot open has no further use. One that can open
                // stays for a later closer. `next` is read before the entry goes.
                if (!delimiters_[closer].can_open) unlink_delimiter(closer);
                closer = next;
                continue;
            }

            // Strong is preferred while both runs have two marks left. ***a*** first uses two on
            // each side and then one, which gives strong inside emphasis.
            const std::size_t use = delimiters_[closer].remaining >= 2 && delimiters_[opener].remaining >= 2 ? 2 : 1;
            const std::int32_t opener_node = delimiters_[opener].node;
            const std::int32_t closer_node = delimiters_[closer].node;
            // The marks are taken from the inner ends of both runs, so the range of the element
            // includes them and what is left lies outside.
            const std::int32_t emph = new_node({.kind = use == 2 ? NodeKind::strong : NodeKind::emphasis,
                                                .begin = nodes_[opener_node].end - use,
                                                .end = nodes_[closer_node].begin + use});
            nodes_[opener_node].end -= use;
            nodes_[closer_node].begin += use;
            const std::int32_t first = nodes_[opener_node].next;
            const std::int32_t last = nodes_[closer_node].prev;
            if (first != closer_node) {
                nodes_[emph].first = first;
                nodes_[emph].last = last;
                nodes_[first].prev = kNone;
                nodes_[last].next = kNone;
            }
            // The new element goes between the two run nodes, which stay in the list even when
            // empty. A link that already holds this list therefore keeps the right first and last
            // child.
            nodes_[emph].prev = opener_node;
            nodes_[emph].next = closer_node;
            nodes_[opener_node].next = emph;
            nodes_[closer_node].prev = emph;

            // Drops the delimiters between the two. They found no partner inside, and pairing them
            // later would cross this element; their marks stay as text.
            delimiters_[opener].next = closer;
            delimiters_[closer].prev = opener;
            delimiters_[opener].remaining -= use;
            delimiters_[closer].remaining -= use;
            if (delimiters_[opener].remaining == 0) unlink_delimiter(opener);
            // A closer with marks left goes round again and looks for another opener further back.
            if (delimiters_[closer].remaining == 0) {
                const std::int32_t next = delimiters_[closer].next;
                unlink_delimiter(closer);
                closer = next;
            }
        }
        // Whatever found no partner is forgotten. After a link only the delimiters from before its
        // bracket remain in play.
        if (bottom == kNone) {
            delimiter_head_ = delimiter_top_ = kNone;
        } else {
            delimiters_[bottom].next = kNone;
            delimiter_top_ = bottom;
        }
    }

    std::string_view s_;
    // Not const, because each resolved reference draws on the expansion budget.
    LinkDefinitions& defs_;
    std::size_t pos_ = 0;
    std::vector<Node> nodes_;
    std::vector<std::string> pool_;
    // Ends of the top-level list; nodes inside links and emphasis are reached through `first` and
    // `next`.
    std::int32_t head_ = kNone;
    std::int32_t tail_ = kNone;
    std::vector<Delimiter> delimiters_;
    std::int32_t delimiter_head_ = kNone;
    std::int32_t delimiter_top_ = kNone;
    std::vector<Bracket> brackets_;
    std::vector<std::pair<std::size_t, std::size_t>> backtick_runs_;  // (start, length)
    // Start of the last run seen, by length. 0 means none seen yet.
    std::array<std::size_t, kMaxBacktickRun + 1> last_run_of_length_{};
    bool scanned_all_backticks_ = false;
    HtmlClosers html_closers_;
};

void Scanner::emit(const BlockContent& content, std::size_t offset, std::vector<MarkdownEvent>& out) const {
    const auto range = [&](std::size_t begin, std::size_t end) {
        const std::size_t from = content.source[offset + begin];
        // The end comes from the last byte plus one, not from the byte after it, which may lie
        // past a line's "> " prefix or not exist. For "> a\n> b" the content bytes map to 2, 3 and
        // 6, and a range over "a\n" ends at 4.
        return ByteRange{from, end > begin ? content.source[offset + end - 1] + 1 : from};
    };
    const auto decoded = [&](const Node& node, std::string& text) {
        if (node.str != kNone) {
            text.append(pool_[node.str]);
        } else {
            append_text(text, s_.substr(node.begin + node.skip, node.end - node.begin - node.skip));
        }
    };

    // An explicit stack in place of recursion, so deeply nested input cannot exhaust the call
    // stack.
    std::vector<std::int32_t> open;  // containers whose end is still to come
    std::int32_t current = head_;
    for (;;) {
        // The end of a list of children closes the innermost container and goes on with its next
        // sibling. With no container open, the walk is done.
        if (current == kNone) {
            if (open.empty()) break;
            const Node& node = nodes_[open.back()];
            out.push_back(container_event(MarkdownEventKind::end, node, range(node.begin, node.end)));
            current = node.next;
            open.pop_back();
            continue;
        }
        const Node& node = nodes_[current];
        switch (node.kind) {
        case NodeKind::text: {
            // Emptied bracket openers and delimiter runs whose marks were all used.
            if (node.begin == node.end) {
                current = node.next;
                break;
            }
            // Neighbouring literal pieces read as one text.
            MarkdownEvent event{.kind = MarkdownEventKind::text};
            const std::size_t begin = node.begin;
            std::size_t end = node.end;
            decoded(node, event.text);
            current = node.next;
            while (current != kNone) {
                const Node& more = nodes_[current];
                if (more.kind != NodeKind::text) break;
                if (more.begin == more.end) {
                    current = more.next;
                    continue;
                }
                // Joined only if it starts exactly where the text so far ends, so that one range
                // covers it without a gap.
                if (more.begin != end) break;
                decoded(more, event.text);
                end = more.end;
                current = more.next;
            }
            event.range = range(begin, end);
            out.push_back(std::move(event));
            break;
        }
        case NodeKind::code:
        case NodeKind::html:
            out.push_back({.kind = node.kind == NodeKind::code ? MarkdownEventKind::code : MarkdownEventKind::html,
                           .range = range(node.begin, node.end),
                           .text = pool_[node.str]});
            current = node.next;
            break;
        case NodeKind::soft_break:
        case NodeKind::hard_break:
            out.push_back({.kind = node.kind == NodeKind::soft_break ? MarkdownEventKind::soft_break
                                                                     : MarkdownEventKind::hard_break,
                           .range = range(node.begin, node.end)});
            current = node.next;
            break;
        case NodeKind::emphasis:
        case NodeKind::strong:
        case NodeKind::link:
        case NodeKind::image: {
            out.push_back(container_event(MarkdownEventKind::start, node, range(node.begin, node.end)));
            open.push_back(current);
            // An element without children has kNone here, so the next round writes its end event
            // at once.
            current = node.first;
            break;
        }
        }
    }
}

}  // namespace

// Gives the form in which labels are compared, for definitions and references alike. Full case
// folding can change the length: [ẞ], [SS] and [ss] all become "ss".
std::string normalize_link_label(std::string_view label) {
    const std::string folded = fold_case_full(finish(label));
    std::string out;
    out.reserve(folded.size());
    // A run of white space is only noted and written as one space before the next character.
    // Leading and trailing space thus vanish, and "A\nB" becomes "a b".
    bool gap = false;
    for (const char c : folded) {
        if (is_space(static_cast<Byte>(c))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

namespace markdown_detail {

// Strips the pointed brackets only as a pair, then decodes entities before escapes, in the same
// order as clean_title.
std::string clean_destination(std::string_view raw) {
    raw = trim_spacechars(raw);
    if (raw.size() >= 2 && raw.front() == '<' && raw.back() == '>') raw = raw.substr(1, raw.size() - 2);
    return finish(remove_escapes(decode_entities(raw)));
}

// Parses one definition with its "[" at pos and returns the position after it, from which a caller
// can try the next one. On failure the table is left unchanged.
std::optional<std::size_t> parse_link_definition(std::string_view s, std::size_t pos, LinkDefinitions& defs) {
    const auto label = scan_label(s, pos);
    if (!label || label->raw.empty() || at(s, label->end) != ':') return std::nullopt;

    // Spaces, at most one line ending, spaces.
    const auto spnl = [&](std::size_t p) {
        p = skip_spaces_tabs(s, p);
        if (at(s, p) == '\r') ++p;
        if (at(s, p) == '\n') ++p;
        return skip_spaces_tabs(s, p);
    };
    // A line ending, or the end of the content.
    const auto line_end = [&](std::size_t& p) {
        if (p >= s.size()) return true;
        if (!is_line_end(at(s, p))) return false;
        if (at(s, p) == '\r') ++p;
        if (at(s, p) == '\n') ++p;
        return true;
    };

    const std::size_t dest_begin = spnl(label->end + 1);
    // scan_destination wants text after the destination, so a definition that ends the content
    // still needs its line ending there.
    const auto dest_end = scan_destination(s, dest_begin);
    if (!dest_end) return std::nullopt;
    const std::size_t before_title = *dest_end;
    const std::size_t title_begin = spnl(before_title);
    // With no white space after the destination there can be no title, and the rest of the line
    // then decides whether this is a definition.
    const std::size_t title_length = title_begin == before_title ? 0 : scan_title(s, title_begin);

    std::size_t p = title_length > 0 ? title_begin + title_length : before_title;
    p = skip_spaces_tabs(s, p);
    const std::string_view title = s.substr(title_begin, title_length);
    if (!line_end(p)) {
        // A title followed by more text on its line is not part of the definition, yet libcmark
        // keeps it as the definition's title; so do we, to agree with it.
        if (title_length == 0) return std::nullopt;
        // Tries again right after the destination. With the title on its own line, as in "[a]: /u"
        // followed by "'title' junk", the definition ends after the first line; with both on one
        // line it fails.
        p = skip_spaces_tabs(s, before_title);
        if (!line_end(p)) return std::nullopt;
    }

    std::string key = normalize_link_label(label->raw);
    // The first definition of a label wins. A repeated one is still consumed and its end returned,
    // so it does not turn up as text.
    if (!key.empty() && !defs.by_label.contains(key)) {
        defs.by_label.emplace(std::move(key),
                              LinkDefinition{clean_destination(s.substr(dest_begin, *dest_end - dest_begin)),
                                             clean_title(title)});
    }
    return p;
}

void scan_inlines(const BlockContent& content, std::size_t begin, LinkDefinitions& defs,
                  std::vector<MarkdownEvent>& out) {
    // A start beyond the content gives an empty view, where substr would otherwise throw.
    std::string_view subject = std::string_view(content.bytes).substr(std::min(begin, content.bytes.size()));
    while (!subject.empty() && is_space(at(subject, subject.size() - 1))) subject.remove_suffix(1);
    // Trailing white space is gone by now, so a block cannot end in a line break, and one of
    // nothing but white space gives no events.
    if (subject.empty()) return;
    Scanner scanner(subject, defs);
    scanner.run();
    // Gets the same `begin`, because the scanner's offsets count from there while `source` covers
    // the whole content. The content must not change between the scan and this call.
    scanner.emit(content, begin, out);
}

}  // namespace markdown_detail
}  // namespace mirrowlane::model
