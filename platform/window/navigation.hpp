#pragma once

// Where the window's page may go: only within the program's own origin. A link the user clicks
// to a web page, a mail address or a phone number opens in the system's handler instead; every
// other navigation is refused.

#include <string_view>

namespace mirrowlane::platform::window {

enum class NavigationVerdict { follow, open_outside, refuse };

// `uri` as WebKit reports it (scheme and host in lower case). `new_window`: the page asked for
// a new window (a "_blank" target, a modifier click, window.open), which the program never opens.
NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture);

// True for the program's own pages: "mirrowlane-app://main" and every path below it.
bool is_own_page(std::string_view uri);

}  // namespace mirrowlane::platform::window
