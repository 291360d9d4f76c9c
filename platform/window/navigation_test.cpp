#include "platform/window/navigation.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace mirrowlane::platform::window {
namespace {

TEST(Navigation, StaysWithinTheProgramsOrigin) {
    using enum NavigationVerdict;
    struct Case {
        std::string_view uri;
        bool new_window;
        bool gesture;
        NavigationVerdict verdict;
    };
    for (auto [uri, new_window, gesture, verdict] : std::initializer_list<Case>{
             {"mirrowlane-app://main/", false, false, follow},
             {"mirrowlane-app://main", false, false, follow},
             {"mirrowlane-app://main/projects/7?view=chat#top", false, true, follow},
             // The program opens no second window, not even of its own page.
             {"mirrowlane-app://main/", true, true, refuse},
             // Look-alike origins are other origins.
             {"mirrowlane-app://main.example/", false, true, refuse},
             {"mirrowlane-app://main:8080/", false, true, refuse},
             {"mirrowlane-app://other/", false, true, refuse},
             // Links the user follows go to the system's handler, whether or not they ask for a new window.
             {"https://example.org/docs", false, true, open_outside},
             {"https://example.org/docs", true, true, open_outside},
             {"http://example.org/", true, true, open_outside},
             {"HTTPS://example.org/", true, true, open_outside},
             {"mailto:someone@example.org", false, true, open_outside},
             {"tel:+100200300", true, true, open_outside},
             // A script alone cannot send the user anywhere.
             {"https://example.org/docs", false, false, refuse},
             {"https://example.org/docs", true, false, refuse},
             // Everything else stays out.
             {"file:///etc/passwd", false, true, refuse},
             {"about:blank", false, true, refuse},
             {"javascript:alert(1)", false, true, refuse},
             {"data:text/html,<p>x</p>", false, true, refuse},
             {"ftp://example.org/", false, true, refuse},
             {"httpsx://example.org/", false, true, refuse},
             {"", false, true, refuse},
         }) {
        EXPECT_EQ(judge_navigation(uri, new_window, gesture), verdict)
            << uri << " new window " << new_window << " gesture " << gesture;
    }
}

}  // namespace
}  // namespace mirrowlane::platform::window
