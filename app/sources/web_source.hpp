#pragma once

// Opening a card's web source in the system browser.

#include <string_view>

#include "app/commands/shell.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kInvalidWebLink = "Некорректная веб-ссылка";

// Hands the link to the application's opener (the system's when the handle has none) in the
// normalised form of parse_web_url; anything that is not an http or https address with a host
// and without a user name or password fails with kInvalidWebLink.
Result<void> open_web_source(const AppHandle& app, std::string_view url);

}  // namespace mirrowlane::app
