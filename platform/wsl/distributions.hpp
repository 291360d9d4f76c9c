#pragma once

// WSL distribution names as the assistant's diagnostics check them. WSL exists only on
// Windows: on Linux no distribution is ever running, and nothing here lists or starts one.

#include <string_view>

namespace mirrowlane::platform {

// True when `name` passes the distribution name rule: 1 to 80 bytes of ASCII letters, digits,
// blanks, "-", "." and "_", starting with a letter or digit.
bool is_distribution_name(std::string_view name);

}  // namespace mirrowlane::platform
