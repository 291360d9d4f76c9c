#pragma once

// Starting other programs on the user's behalf: a program with its arguments, never through a
// shell, and web links in the system's browser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

// Starts `program` (a path, or a bare name looked up in the absolute entries of PATH) with
// `args`, each passed as one argument, and returns without waiting for it; the child is reaped
// in the background. The error is the system's message.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The executable `name` in the absolute entries of PATH, or none. Relative entries are skipped
// so that the working folder can never supply the program.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// Hands a web link to the desktop's default handler (xdg-open). When MIRROWLANE_OPENER_LOG names
// a file, the link is appended to it as one line instead and nothing is started: the tests' hook.
Result<void> open_url(const std::string& url);

}  // namespace mirrowlane::platform
