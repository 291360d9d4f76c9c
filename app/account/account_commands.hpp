#pragma once

// The account commands: sign-in and sign-out through the browser, the profile and its web page,
// and the chat backgrounds kept with the account.

#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

// The largest chat-background image sent to the service.
inline constexpr std::size_t kMaxBackgroundImage = 8 * 1024 * 1024;

inline constexpr std::string_view kBackgroundTooLarge = "BACKGROUND_TOO_LARGE";
inline constexpr std::string_view kBackgroundInvalidImage = "BACKGROUND_INVALID_IMAGE";

void register_account_commands(CommandTable& table);

}  // namespace mirrowlane::app
