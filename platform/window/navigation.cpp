/*
 * Sorts an address into follow, open outside or refuse from its text alone: the own-origin test
 * runs first, then the scheme list, and whatever matches neither is refused.
 */
#include "platform/window/navigation.hpp"

#include <array>
#include <cctype>

#include "platform/shell/window_host.hpp"

namespace mirrowlane::platform::window {
namespace {

// Entries must be lower case: scheme_is folds only the address, so an upper-case entry would never
// match.
constexpr std::array<std::string_view, 4> kOutsideSchemes = {"http", "https", "mailto", "tel"};

bool scheme_is(std::string_view uri, std::string_view scheme) {
    // The size test keeps the index in range. The colon must directly follow the name: "https:"
    // fails for "http" because index 4 holds 's'.
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
    return true;
}

}  // namespace

bool is_own_page(std::string_view uri) {
    if (!uri.starts_with(kWindowOrigin)) return false;
    const auto rest = uri.substr(kWindowOrigin.size());
    // "mirrowlane-app://main.example/" or "…://main:8080/" is another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture) {
    if (is_own_page(uri)) return new_window ? NavigationVerdict::refuse : NavigationVerdict::follow;
    for (auto scheme : kOutsideSchemes) {
        // Only a link the user followed leaves the window; a script cannot open the browser.
        if (scheme_is(uri, scheme)) return user_gesture ? NavigationVerdict::open_outside : NavigationVerdict::refuse;
    }
    return NavigationVerdict::refuse;
}

}  // namespace mirrowlane::platform::window
