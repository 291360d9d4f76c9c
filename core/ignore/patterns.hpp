#pragma once

// The patterns of one ignore file (".gitignore", ".ignore", a repository's "info/exclude", the
// user's global excludes file), read and matched with git's meaning.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowlane::ignore {

struct Pattern {
    std::string text;                // without a leading "!" or a trailing "/"
    std::size_t literal_prefix = 0;  // bytes before the first glob character
    bool negated = false;            // "!pattern": keeps what an earlier pattern ignored
    bool directory_only = false;     // "pattern/"
    bool basename_only = false;      // no "/" inside: matches the last name at any depth
    bool ends_with = false;          // "*literal": a suffix test is enough
};

// The patterns of one file, and the folder they are relative to: a path from the common origin
// every path of a walk is written from, ending with "/", or empty for the origin itself.
struct PatternList {
    std::string base;
    std::vector<Pattern> patterns;
};

enum class Verdict : std::uint8_t { none, ignored, kept };

// Reads an ignore file's text: a UTF-8 byte-order mark is skipped; lines end at "\n" (a "\r"
// before it is dropped); lines starting with "#" and empty lines are skipped; unescaped trailing
// spaces are trimmed.
PatternList parse_ignore_file(std::string_view text, std::string base);

// The verdict of the list's last pattern that matches `path` (written from the common origin,
// no leading "/"), or none when no pattern matches. `basename` is the offset of the last name.
Verdict match_path(const PatternList& list, std::string_view path, std::size_t basename, bool is_dir);

}  // namespace mirrowlane::ignore
