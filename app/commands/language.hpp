#pragma once

// The interface language a command is told, for the texts it produces.

#include <array>
#include <string_view>

namespace mirrowlane::app {

enum class Language : unsigned char { ru, en };

// In the enumeration's order, as the page sends them.
inline constexpr std::array<std::string_view, 2> kLanguageNames{"ru", "en"};

inline std::string_view language_text(Language language) { return kLanguageNames[static_cast<std::size_t>(language)]; }

}  // namespace mirrowlane::app
