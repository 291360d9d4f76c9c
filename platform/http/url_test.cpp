#include "platform/http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mirrowlane::platform::http {
namespace {

TEST(Url, PartsAreSplitAndNormalised) {
    struct Case {
        std::string_view text;
        Url parts;
        std::string_view written;
    };
    const Case cases[] = {
        {"HTTPS://User:Pa%3Ass@Example.COM:8443/a/../b/c?x=1&y#frag",
         {"https", "User", "Pa%3Ass", "example.com", 8443, "/b/c", "x=1&y", "frag"},
         "https://User:Pa%3Ass@example.com:8443/b/c?x=1&y#frag"},
        {"https://example.com",
         {"https", "", "", "example.com", std::nullopt, "/", std::nullopt, std::nullopt},
         "https://example.com/"},
        {"http://example.com:80/",
         {"http", "", "", "example.com", std::nullopt, "/", std::nullopt, std::nullopt},
         "http://example.com/"},
        {"https://example.com/?#",
         {"https", "", "", "example.com", std::nullopt, "/", "", ""},
         "https://example.com/?#"},
        {"http://[0:0:0:0:0:0:0:1]:8080/",
         {"http", "", "", "[::1]", 8080, "/", std::nullopt, std::nullopt},
         "http://[::1]:8080/"},
        {"http://[fe80::1%25eth0]/",
         {"http", "", "", "[fe80::1%25eth0]", std::nullopt, "/", std::nullopt, std::nullopt},
         "http://[fe80::1%25eth0]/"},
        {"http://0x7f.1/",
         {"http", "", "", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt},
         "http://127.0.0.1/"},
        {"https://пример.рф/путь",
         {"https", "", "", "xn--e1afmkfd.xn--p1ai", std::nullopt, "/%d0%bf%d1%83%d1%82%d1%8c", std::nullopt,
          std::nullopt},
         "https://xn--e1afmkfd.xn--p1ai/%d0%bf%d1%83%d1%82%d1%8c"},
        {"https://ПРИМЕР.Рф",
         {"https", "", "", "xn--e1afmkfd.xn--p1ai", std::nullopt, "/", std::nullopt, std::nullopt},
         "https://xn--e1afmkfd.xn--p1ai/"},
        {"file:///etc/hosts",
         {"file", "", "", "", std::nullopt, "/etc/hosts", std::nullopt, std::nullopt},
         "file:///etc/hosts"},
        {"custom://host:99/x", {"custom", "", "", "host", 99, "/x", std::nullopt, std::nullopt}, "custom://host:99/x"},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().joined();
        EXPECT_EQ(url->scheme, c.parts.scheme) << c.text;
        EXPECT_EQ(url->user, c.parts.user) << c.text;
        EXPECT_EQ(url->password, c.parts.password) << c.text;
        EXPECT_EQ(url->host, c.parts.host) << c.text;
        EXPECT_EQ(url->port, c.parts.port) << c.text;
        EXPECT_EQ(url->path, c.parts.path) << c.text;
        EXPECT_EQ(url->query, c.parts.query) << c.text;
        EXPECT_EQ(url->fragment, c.parts.fragment) << c.text;
        EXPECT_EQ(to_string(*url), c.written) << c.text;
    }
}

TEST(Url, RelativeAndMalformedAddressesGiveTheParsersReason) {
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    const Case cases[] = {
        {"", "Bad scheme"},
        {"example.com/path", "Bad scheme"},
        {"/path", "Bad scheme"},
        {"https:x", "Unsupported number of slashes following scheme"},
        {"https://", "No host part in the URL"},
        {"https://a b/", "Bad hostname"},
        // A joiner outside the context that allows it is no valid international name.
        {"https://a\u200Db.example/", "Bad hostname"},
        {"https://x:65536/", "Port number was not a decimal number between 0 and 65535"},
        {std::string_view("https://x/\0y", 12), "Malformed input to a URL function"},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error().joined(), c.reason) << c.text;
    }
}

}  // namespace
}  // namespace mirrowlane::platform::http
