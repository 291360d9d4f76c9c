#pragma once

// What the assistant's diagnostics know as "WSL distributions" on this system. On Linux there is
// no WSL: the machine itself is the one running distribution, named from its os-release file,
// and a command "inside" it runs directly here.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

// True when `name` passes the distribution name rule: 1 to 80 bytes of ASCII letters, digits,
// blanks, "-", "." and "_", starting with a letter or digit.
bool is_distribution_name(std::string_view name);

// This machine's name as a distribution: os-release's NAME when it passes the name rule, else
// its ID, else "Linux". MIRROWLANE_OS_RELEASE may name another os-release file (the tests').
std::string running_distribution_name();
std::string distribution_name_from(const std::filesystem::path& os_release);

// What "wsl.exe --list --running --quiet" prints here: the one running name and a line feed.
std::string running_distribution_list();

// The program a command inside the distribution starts with, and its arguments before the
// catalogued program's path: /usr/bin/env LC_ALL=C on Linux.
std::filesystem::path distribution_launcher();
std::string distribution_launcher_prefix();

}  // namespace mirrowlane::platform
