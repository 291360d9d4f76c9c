#include "app/sources/web_source.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

TEST(WebSource, OnlyPlainHttpLinks) {
    struct Case {
        std::string_view url;
        std::optional<std::string> normalized;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://Example.COM", "https://example.com/"},
             {"HTTP://example.com:8080/a?b#c", "http://example.com:8080/a?b#c"},
             {"https://example.com?q=1", "https://example.com/?q=1"},
             {"https://[::1]:9/x", "https://[::1]:9/x"},
             {"https://user:pw@example.com/", std::nullopt},
             {"https://user@example.com/", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"javascript:alert(1)", std::nullopt},
             {"https:///path", std::nullopt},
             {"https://exa mple.com/", std::nullopt},
             {"https://example.com:80x/", std::nullopt},
             {"/relative", std::nullopt}}) {
        EXPECT_EQ(normalized_web_link(c.url), c.normalized) << c.url;
    }
}

TEST(WebSource, HandsTheNormalizedLinkToTheOpener) {
    std::vector<std::string> opened;
    AppHandle app{.open_url = [&](const std::string& url) -> Result<void> {
        opened.push_back(url);
        return {};
    }};
    ASSERT_TRUE(open_web_source(app, "https://Example.com"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
    auto refused = open_web_source(app, "ftp://example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "Некорректная веб-ссылка");
    EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace mirrowlane::app
