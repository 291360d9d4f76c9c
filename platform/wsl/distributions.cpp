/*
 * Checks a name byte by byte against fixed ASCII ranges, whatever the locale.
 */
#include "platform/wsl/distributions.hpp"

namespace mirrowlane::platform {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_distribution_name(std::string_view name) {
    // The empty test must come before front(), which is undefined on an empty view.
    if (name.empty() || name.size() > 80 || !ascii_alnum(name.front())) return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

}  // namespace mirrowlane::platform
