/*
 * Checks which addresses reach the opener and in what form. Each case installs an opener in the
 * application handle that records what it receives, so no browser starts, and then compares both
 * the result and the record. A further test lets the opener fail and expects its error back.
 */
#include "app/sources/web_source.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

TEST(WebSource, OpensTheNormalisedAddressOfHttpLinksOnly) {
    struct Case {
        std::string_view url;
        std::optional<std::string> opened;  // none: refused, nothing opened
    };
    // The host is lower-cased, the default port 443 dropped, 8080 kept, and an empty path becomes
    // "/". Backslashes and extra slashes after the scheme are read as the usual two. "%2E%2e" acts
    // as "..", so it removes "a". In "0x7f.1" the first part is 127 and the last fills the
    // remaining three bytes, giving 127.0.0.1.
    for (const Case& c :
         std::initializer_list<Case>{{"https://Example.COM", "https://example.com/"},
                                     {"HTTP://example.com:8080/a?b#c", "http://example.com:8080/a?b#c"},
                                     {"https://example.com:443/", "https://example.com/"},
                                     {"https://example.com?q=1", "https://example.com/?q=1"},
                                     {"https://[::1]:9/x", "https://[::1]:9/x"},
                                     {"https://пример.рф/путь",
                                      "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C"},
                                     {"https://example.com/a/./b/../c", "https://example.com/a/c"},
                                     {"https://example.com/a/%2E%2e/b", "https://example.com/b"},
                                     {"https://example.com/a b\"<x>", "https://example.com/a%20b%22%3Cx%3E"},
                                     {" https://example.com/\n", "https://example.com/"},
                                     {"https:\\\\example.com\\a", "https://example.com/a"},
                                     {"https:///example.com/a", "https://example.com/a"},
                                     {"http://0x7f.1/", "http://127.0.0.1/"},
                                     {"https://user:pw@example.com/", std::nullopt},
                                     {"https://user@example.com/", std::nullopt},
                                     {"ftp://example.com/", std::nullopt},
                                     {"mailto:someone@example.com", std::nullopt},
                                     {"file:///etc/passwd", std::nullopt},
                                     {"javascript:alert(1)", std::nullopt},
                                     {"https:///", std::nullopt},
                                     {"https://exa mple.com/", std::nullopt},
                                     {"https://example.com:80x/", std::nullopt},
                                     {"/relative", std::nullopt}}) {
        std::vector<std::string> opened;
        // The lambda captures the list by reference, so `opened` is declared first and made new
        // for each case.
        AppHandle app{.open_url = [&](const std::string& url) -> Result<void> {
            opened.push_back(url);
            return {};
        }};
        auto result = open_web_source(app, c.url);
        if (c.opened) {
            ASSERT_TRUE(result) << c.url << ": " << result.error().joined();
            EXPECT_EQ(opened, std::vector<std::string>{*c.opened}) << c.url;
        } else {
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error().joined(), "Некорректная веб-ссылка") << c.url;
            // A refusal must come before the opener is called, so the record has to stay empty as
            // well.
            EXPECT_EQ(opened, std::vector<std::string>{}) << c.url;
        }
    }
}

TEST(WebSource, TheOpenersFailureIsTheAnswer) {
    // The opener's own message is expected, not the one for an invalid link.
    AppHandle app{.open_url = [](const std::string&) -> Result<void> { return Error("no browser"); }};
    auto result = open_web_source(app, "https://example.com/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "no browser");
}

}  // namespace
}  // namespace mirrowlane::app
