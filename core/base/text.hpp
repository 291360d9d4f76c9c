#pragma once

#include <string>
#include <string_view>

namespace mirrowlane {

// True when `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Paths are refused, not cut short, when they hold a NUL byte: the system reads a path only up
// to the first one.
inline constexpr std::string_view kPathHoldsNul = "Путь содержит нулевой байт";
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// `utf8` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8);

// Full, context-sensitive lower-casing in the root locale; invalid UTF-8 is
// lower-cased after lossy decoding.
std::string to_lower_full(std::string_view utf8);

// Full default case folding (U+1E9E and "ss" fold alike), for caseless matching of labels;
// invalid UTF-8 is folded after lossy decoding.
std::string fold_case_full(std::string_view utf8);

}  // namespace mirrowlane
