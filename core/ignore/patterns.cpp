/*
 * Parses ignore files into patterns and decides whether a path is ignored or kept. Parsing
 * classifies each pattern once, so that `match_path` can settle plain names and "*literal" forms
 * by string comparison and leave the rest to `wildmatch`. Patterns without an inner slash are
 * tested against the last name, the others against the path below the list's folder.
 */
#include "core/ignore/patterns.hpp"

#include <cstring>

#include "core/ignore/wildmatch.hpp"

namespace mirrowlane::ignore {
namespace {

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

std::size_t literal_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_glob_char(text[i])) ++i;
    return i;
}

// Trailing spaces go unless a backslash escapes them; a line ending in a lone backslash is kept
// as it is.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        switch (line[i]) {
        case ' ':
            if (last_space == std::string_view::npos) last_space = i;
            break;
        case '\\':
            if (++i == line.size()) return line;
            [[fallthrough]];
        default: last_space = std::string_view::npos;
        }
    }
    return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

// The markers must go before the slash test: "!/build/" becomes the negated, directory-only text
// "/build", whose remaining slash anchors it to the list's folder.
Pattern parse_pattern(std::string_view p) {
    Pattern pattern;
    if (!p.empty() && p.front() == '!') {
        pattern.negated = true;
        p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
        pattern.directory_only = true;
        p.remove_suffix(1);
    }
    pattern.basename_only = p.find('/') == std::string_view::npos;
    pattern.text = std::string(p);
    pattern.literal_prefix = literal_length(p);
    // "*.log" qualifies because the 4 bytes after the star are all literal; "*a*" does not.
    pattern.ends_with = !p.empty() && p.front() == '*' && literal_length(p.substr(1)) == p.size() - 1;
    return pattern;
}

bool match_basename(const Pattern& pattern, std::string_view basename, const char* basename_c) {
    const std::string& text = pattern.text;
    if (pattern.literal_prefix == text.size()) return text == basename;
    if (pattern.ends_with) {
        const std::string_view tail = std::string_view(text).substr(1);
        return tail.size() <= basename.size() && basename.ends_with(tail);
    }
    return wildmatch(text.c_str(), basename_c, false);
}

// The pattern is anchored at the list's folder; `path` must lie below it.
bool match_pathname(const Pattern& pattern, std::string_view base, std::string_view path, const char* path_c) {
    const char* p = pattern.text.c_str();
    std::size_t length = pattern.text.size();
    std::size_t prefix = pattern.literal_prefix;
    // The leading slash only anchors the pattern. It was counted as literal, so `prefix` is at
    // least 1 here and cannot wrap around.
    if (*p == '/') {
        ++p;
        --length;
        --prefix;
    }
    if (!path.starts_with(base) || path.size() <= base.size()) return false;
    std::string_view name = path.substr(base.size());
    const char* name_c = path_c + base.size();
    // Comparing the literal start first rejects most paths cheaply; both pointers then advance
    // together, so `wildmatch` sees only what remains.
    if (prefix > 0) {
        if (prefix > name.size()) return false;
        if (std::memcmp(p, name.data(), prefix) != 0) return false;
        if (prefix == length && name.size() == prefix) return true;
        p += prefix;
        name_c += prefix;
    }
    return wildmatch(p, name_c, true);
}

}  // namespace

PatternList parse_ignore_file(std::string_view text, std::string base) {
    PatternList list{std::move(base), {}};
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // A NUL ends a line's pattern, as it would in a C string.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        // The "\r" goes before the spaces are trimmed, since it would otherwise hide them from the
        // trimming.
        if (line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, line.find('\0'));
        line = trim_trailing_spaces(line);
        list.patterns.push_back(parse_pattern(line));
    }
    return list;
}

Verdict match_path(const PatternList& list, std::string_view path, std::size_t basename, bool is_dir) {
    // `path` views a string's end in every caller, so it is NUL-terminated for wildmatch.
    const char* path_c = path.data();
    const std::string_view name = path.substr(basename);
    // Going backwards lets the last matching pattern decide: with "*.log" followed by "!keep.log",
    // keep.log is kept at once, while a.log falls through to the first pattern and is ignored.
    for (auto it = list.patterns.rbegin(); it != list.patterns.rend(); ++it) {
        const Pattern& pattern = *it;
        if (pattern.directory_only && !is_dir) continue;
        const bool hit = pattern.basename_only ? match_basename(pattern, name, path_c + basename)
                                               : match_pathname(pattern, list.base, path, path_c);
        if (hit) return pattern.negated ? Verdict::kept : Verdict::ignored;
    }
    return Verdict::none;
}

}  // namespace mirrowlane::ignore
