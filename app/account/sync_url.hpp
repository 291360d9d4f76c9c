#pragma once

// Small text checks of the command layer.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::app {

// Checks the sync service's base address and normalises it: https (http only for a loopback
// host, is_loopback_host), no user, password, query or fragment, a path ending in exactly one "/".
Result<std::string> validate_sync_url(std::string_view text);

// The text trimmed of white space at both ends, or nothing when that leaves it empty.
std::optional<std::string> non_empty_trimmed(std::string text);

}  // namespace mirrowlane::app
