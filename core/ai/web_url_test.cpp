/*
 * Checks the address parser against a table of inputs with their exact normalised text and a list
 * of inputs that must give nothing. The other tests feed JSON objects of service names and origins
 * to parse_endpoint_overrides, and check which origins it takes, how it writes them back and the
 * exact message of each refusal.
 */
#include "core/ai/web_url.hpp"

#include <gtest/gtest.h>

#include "core/ai/endpoints.hpp"

namespace mirrowlane::ai {
namespace {

TEST(WebUrl, Normalises) {
    struct Case {
        std::string_view text, href;
    };
    // Some rows rest on less obvious rules: %2e%2E counts as ".." and takes the a before it away,
    // backslashes separate like slashes, and in 0x7f.1 the last number fills the remaining bytes,
    // which gives 127.0.0.1.
    for (const auto& c : std::initializer_list<Case>{
             {"HTTPS://EXAMPLE.COM", "https://example.com/"},
             {"https://example.com:443/a", "https://example.com/a"},
             {"http://example.com:80", "http://example.com/"},
             {"http://example.com:8080/x?y#z", "http://example.com:8080/x?y#z"},
             {"  https://example.com/a b\t", "https://example.com/a%20b"},
             {"https://example.com/a/./b/../c", "https://example.com/a/c"},
             {"https://example.com/a/%2e%2E/c", "https://example.com/c"},
             {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
             {"https:example.com", "https://example.com/"},
             {"https://example.com/путь?q=я#ф", "https://example.com/%D0%BF%D1%83%D1%82%D1%8C?q=%D1%8F#%D1%84"},
             {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/"},
             {"http://0x7f.1/", "http://127.0.0.1/"},
             {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
             {"https://@example.com/", "https://example.com/"},
             {"https://example.com/?a='b'", "https://example.com/?a=%27b%27"},
         }) {
        auto url = parse_web_url(c.text);
        // FAIL returns from the test, so the dereference below is not reached without a value.
        if (!url) FAIL() << c.text;
        EXPECT_EQ(url->href, c.href) << c.text;
    }
}

TEST(WebUrl, Refuses) {
    for (std::string_view text :
         {"", "example.com", "ftp://example.com/", "javascript:alert(1)", "https://user@example.com/",
          "https://:pw@example.com/", "https:///", "https://exa mple.com/", "http://1.2.3.256/",
          "https://example.com:99999/", "https://[::1/", "mailto:a@b.c", "file:///etc/passwd"})
        EXPECT_FALSE(parse_web_url(text)) << text;
}

TEST(Endpoints, LoopbackOverridesOnly) {
    auto ok = parse_endpoint_overrides(R"({"openai":"http://127.0.0.1:4010","claude":"http://localhost:9"})");
    ASSERT_TRUE(ok) << ok.error().joined();
    EXPECT_EQ(ok->origin("openai"), "http://127.0.0.1:4010");
    EXPECT_EQ(ok->origin("claude"), "http://localhost:9");
    // A service the JSON does not mention still has an origin.
    EXPECT_EQ(ok->origin("kimi"), "https://api.moonshot.ai");
    struct Case {
        std::string_view text, message;
    };
    // The second row names this computer but adds a path, so it gets the message about the form
    // and not the one about the address.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"openai":"https://evil.example"})",
              "Адрес службы openai можно заменить только адресом этого компьютера: https://evil.example"},
             {R"({"openai":"http://127.0.0.1:1/v1"})",
              "Адрес службы openai должен иметь вид http://127.0.0.1:ПОРТ: http://127.0.0.1:1/v1"},
             {R"({"nope":"http://127.0.0.1:1"})", "Неизвестная служба в MIRROWLANE_ENDPOINTS: nope"},
             {R"({"openai":1})", "Адрес службы openai должен быть строкой"},
             {R"([])", "Файл адресов служб (MIRROWLANE_ENDPOINTS) должен быть объектом JSON"},
         }) {
        auto r = parse_endpoint_overrides(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Endpoints, OverridesFollowTheLoopbackRule) {
    struct Case {
        std::string origin;
        std::optional<std::string_view> installed;  // none: refused
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://127.attacker.com1:4010", std::nullopt},
             {"http://127.0.0.1.nip.io:4010", std::nullopt},
             {"http://localhost.evil:4010", std::nullopt},
             {"http://127.0.0.2:4010", std::nullopt},
             {"http://127.1:4010", "http://127.0.0.1:4010"},
             {"http://0x7f.0.0.1:4010", "http://127.0.0.1:4010"},
             {"http://2130706433:4010", "http://127.0.0.1:4010"},
             {"https://[0::1]:4010", "https://[::1]:4010"},
         }) {
        auto r = parse_endpoint_overrides(R"({"openai":")" + c.origin + R"("})");
        if (c.installed) {
            ASSERT_TRUE(r) << c.origin << ": " << r.error().joined();
            EXPECT_EQ(r->origin("openai"), *c.installed);
        } else {
            ASSERT_FALSE(r) << c.origin;
            // The message repeats the origin as it was typed, not a normalised form.
            EXPECT_EQ(r.error().joined(),
                      "Адрес службы openai можно заменить только адресом этого компьютера: " + c.origin);
        }
    }
}

}  // namespace
}  // namespace mirrowlane::ai
