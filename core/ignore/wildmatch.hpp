#pragma once

// Shell-style matching of one ignore pattern against a path, with git's own rules: "*", "?",
// "[...]" with ranges, "!"/"^" negation and [:class:] names, "\" escapes, and "**" across "/".

namespace mirrowlane::ignore {

// True when the NUL-terminated `pattern` matches all of the NUL-terminated `text`. With
// `pathname`, "*", "?" and classes never match "/", and only "**" between separators does.
// Letters compare case-sensitively, bytes as bytes.
bool wildmatch(const char* pattern, const char* text, bool pathname);

}  // namespace mirrowlane::ignore
