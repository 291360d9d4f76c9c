/*
 * Matches a pattern against a text byte by byte, going back over the text only where a star could
 * cover several lengths. The walk moves pattern and text forward in step and, at a star, calls
 * itself on the rest of the pattern for one text position after another. The result codes tell the
 * stars further up whether a later position can still help, which cuts off hopeless retries. Both
 * strings must end in NUL, as the walk has no other bound.
 */
#include "core/ignore/wildmatch.hpp"

#include <cstring>
#include <string_view>

namespace mirrowlane::ignore {
namespace {

// Outcomes of one step: a match, no match here, or no match possible at all (so the callers
// further up stop trying other splits).
constexpr int kMatch = 0;
constexpr int kNoMatch = 1;
constexpr int kAbortAll = -1;
// A star that cannot cross "/" has reached one, so only a star further up that can cross it may go
// on.
constexpr int kAbortToStarStar = -2;

using uchar = unsigned char;

// The classes are ASCII-only, as in git, so the answer never depends on a locale.
bool is_upper(uchar c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(uchar c) { return c >= 'a' && c <= 'z'; }
bool is_digit(uchar c) { return c >= '0' && c <= '9'; }
bool is_alpha(uchar c) { return is_upper(c) || is_lower(c); }
bool is_alnum(uchar c) { return is_alpha(c) || is_digit(c); }
bool is_space(uchar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_print(uchar c) { return c >= 0x20 && c <= 0x7e; }
bool is_graph(uchar c) { return is_print(c) && !is_space(c); }
bool is_punct(uchar c) { return is_graph(c) && !is_alnum(c); }
bool is_cntrl(uchar c) { return c < 0x20 || c == 0x7f; }
bool is_xdigit(uchar c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Whether `c` belongs to the named class; none for a name git does not know.
int in_class(std::string_view name, uchar c) {
    if (name == "alnum") return is_alnum(c);
    if (name == "alpha") return is_alpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return is_cntrl(c);
    if (name == "digit") return is_digit(c);
    if (name == "graph") return is_graph(c);
    if (name == "lower") return is_lower(c);
    if (name == "print") return is_print(c);
    if (name == "punct") return is_punct(c);
    if (name == "space") return is_space(c);
    if (name == "upper") return is_upper(c);
    if (name == "xdigit") return is_xdigit(c);
    return -1;
}

int dowild(const uchar* p, const uchar* text, bool pathname) {
    const uchar* const pattern = p;
    for (uchar p_ch; (p_ch = *p) != '\0'; ++text, ++p) {
        uchar t_ch = *text;
        // A star may still match nothing, but anything else needs a byte. A later start would
        // leave even less text, hence the abort.
        if (t_ch == '\0' && p_ch != '*') return kAbortAll;
        switch (p_ch) {
        case '\\':
            // The next character literally; a trailing backslash matches nothing.
            p_ch = *++p;
            [[fallthrough]];
        default:
            if (t_ch != p_ch) return kNoMatch;
            continue;
        case '?':
            if (pathname && t_ch == '/') return kNoMatch;
            continue;
        case '*': {
            bool match_slash;
            if (*++p == '*') {
                const uchar* prev_p = p - 2;
                while (*++p == '*') {
                }
                // A recursive call has its own `pattern` start. It can begin with a star only
                // after the "/" skipped below, so the start counts as a separator there too.
                if ((prev_p < pattern || *prev_p == '/') &&
                    (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                    // "**/" may match no folder at all: "a/**/b" matches "a/b".
                    if (p[0] == '/' && dowild(p + 1, text, pathname) == kMatch) return kMatch;
                    match_slash = true;
                } else {
                    // "**" not between separators is an ordinary "*".
                    match_slash = false;
                }
            } else {
                match_slash = !pathname;
            }
            if (*p == '\0') {
                if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
                return kMatch;
            }
            if (!match_slash && *p == '/') {
                // One "*" before "/" takes the rest of this folder name.
                const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                if (!slash) return kNoMatch;
                text = reinterpret_cast<const uchar*>(slash);
                // Both pointers now stand on "/"; leaving the switch lets the loop header step
                // over it in each.
                break;
            }
            for (;;) {
                if (t_ch == '\0') break;
                if (!is_glob_special(*p)) {
                    // Skip ahead to the next place the literal after "*" can start.
                    p_ch = *p;
                    while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                        if (t_ch == p_ch) break;
                        ++text;
                    }
                    if (t_ch != p_ch) return kNoMatch;
                }
                const int matched = dowild(p, text, pathname);
                if (matched != kNoMatch) {
                    // A match or a full abort ends every star's search. The "**" abort is passed
                    // up by a star bound to one folder and ignored by one that crosses "/", which
                    // then tries the next byte.
                    if (!match_slash || matched != kAbortToStarStar) return matched;
                } else if (!match_slash && t_ch == '/') {
                    // With `pathname`, "*?b" on "a/b" gets here: "?b" fails at "a" and again at
                    // "/", which this star may not take.
                    return kAbortToStarStar;
                }
                t_ch = *++text;
            }
            return kAbortAll;
        }
        case '[': {
            p_ch = *++p;
            if (p_ch == '^') p_ch = '!';
            const bool negated = p_ch == '!';
            if (negated) p_ch = *++p;
            uchar prev_ch = 0;
            bool matched = false;
            // The closing test comes after the body, so a "]" in first place is a member: "[]a]"
            // matches "]" or "a".
            do {
                if (!p_ch) return kAbortAll;
                if (p_ch == '\\') {
                    p_ch = *++p;
                    if (!p_ch) return kAbortAll;
                    if (t_ch == p_ch) matched = true;
                } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
                    // `prev_ch` is the low end. It is zero at the start and after a range, which
                    // makes "-" literal there: "[a-c-e]" holds a to c, "-" and "e".
                    p_ch = *++p;
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch) return kAbortAll;
                    }
                    if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                    p_ch = 0;  // a range ends the previous character
                } else if (p_ch == '[' && p[1] == ':') {
                    const uchar* s = p += 2;
                    while ((p_ch = *p) && p_ch != ']') ++p;
                    if (!p_ch) return kAbortAll;
                    const long length = p - s - 1;
                    // A negative length means the colon before "]" is the opening one, as in
                    // "[[:]".
                    if (length < 0 || p[-1] != ':') {
                        // No ":]": the "[" is an ordinary member.
                        p = s - 2;
                        p_ch = '[';
                        if (t_ch == p_ch) matched = true;
                        continue;
                    }
                    const int member =
                        in_class(std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(length)),
                                 t_ch);
                    // No other text position can cure an unknown name, so the whole match ends,
                    // whatever an earlier member or the negation would have given.
                    if (member < 0) return kAbortAll;
                    if (member) matched = true;
                    p_ch = 0;
                } else if (t_ch == p_ch) {
                    matched = true;
                }
            } while (prev_ch = p_ch, (p_ch = *++p) != ']');
            // With `pathname`, the second test keeps even a negated class such as "[!a]" from
            // taking "/".
            if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
            continue;
        }
        }
    }
    // Leftover text is a plain miss so that a star can try further on: for "*.c" on "a.c.c" the
    // first "." leaves ".c" over and the second one matches.
    return *text ? kNoMatch : kMatch;
}

}  // namespace

bool wildmatch(const char* pattern, const char* text, bool pathname) {
    return dowild(reinterpret_cast<const uchar*>(pattern), reinterpret_cast<const uchar*>(text), pathname) == kMatch;
}

}  // namespace mirrowlane::ignore
