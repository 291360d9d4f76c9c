#pragma once

// Opening a card's web source in the system browser.

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kInvalidWebLink = "Некорректная веб-ссылка";

// An absolute http or https URL with a host and no user name or password, in its normalised
// form (scheme and host lower-cased, "/" for an empty path); none otherwise.
std::optional<std::string> normalized_web_link(std::string_view url);

// Hands the link to the application's opener (the system's when the handle has none).
Result<void> open_web_source(const AppHandle& app, std::string_view url);

}  // namespace mirrowlane::app
