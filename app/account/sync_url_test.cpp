#include "app/account/sync_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane::app {
namespace {

constexpr std::string_view kEnterAddress = "Укажите адрес сервера синхронизации";
constexpr std::string_view kNeedsHttps = "Для удалённого сервера нужен адрес HTTPS. HTTP доступен на этом компьютере";
constexpr std::string_view kOnlySchemeHostPath = "Адрес сервера должен содержать только протокол, хост и путь";

TEST(SyncUrl, AcceptedAddressesAreNormalised) {
    struct Case {
        std::string_view text;
        std::string_view normalised;
    };
    const Case cases[] = {
        {"https://sync.example.com", "https://sync.example.com/"},
        {"  https://sync.example.com/api  \n", "https://sync.example.com/api/"},
        {"\u00A0\u3000https://sync.example.com\u2029", "https://sync.example.com/"},
        {"http://localhost:8080/api", "http://localhost:8080/api/"},
        {"http://127.0.0.1", "http://127.0.0.1/"},
        {"http://[::1]:9000/v1/", "http://[::1]:9000/v1/"},
        // Local as the URL standard writes the host, and kept in that form.
        {"http://127.1:8080", "http://127.0.0.1:8080/"},
        {"http://0x7f.0.0.1/api", "http://127.0.0.1/api/"},
        {"http://127.0.0.1./", "http://127.0.0.1/"},
        // Scheme and host compare after the parser has lower-cased them.
        {"HTTP://LocalHost:8080/x", "http://localhost:8080/x/"},
        {"HTTPS://Sync.Example.COM/", "https://sync.example.com/"},
        // Every trailing "/" gives way to exactly one.
        {"https://sync.example.com/a///", "https://sync.example.com/a/"},
        {"https://sync.example.com//", "https://sync.example.com/"},
        {"https://sync.example.com/a//b", "https://sync.example.com/a//b/"},
        // The port is kept unless it is the scheme's own.
        {"https://sync.example.com:8443/v1", "https://sync.example.com:8443/v1/"},
        {"https://sync.example.com:443/v1", "https://sync.example.com/v1/"},
        {"https://sync.example.com/a/../b/./c", "https://sync.example.com/b/c/"},
        {"https://sync.example.com/a b", "https://sync.example.com/a%20b/"},
        {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/"},
        // An empty user name is no user name.
        {"https://@sync.example.com/", "https://sync.example.com/"},
    };
    for (const Case& c : cases) {
        auto url = validate_sync_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().joined();
        EXPECT_EQ(*url, c.normalised) << c.text;
    }
}

TEST(SyncUrl, RefusedAddressesSayWhy) {
    struct Case {
        std::string_view text;
        std::string joined;
    };
    const std::string enter(kEnterAddress);
    const Case cases[] = {
        {"", enter + ": Bad scheme"},
        {"   ", enter + ": Bad scheme"},
        {"sync.example.com", enter + ": Bad scheme"},
        {"/relative/path", enter + ": Bad scheme"},
        {"https://", enter + ": No host part in the URL"},
        {"https://sync example.com/", enter + ": Bad hostname"},
        {"https://sync.example.com:99999/", enter + ": Port number was not a decimal number between 0 and 65535"},
        {std::string_view("https://sync.example.com/\0evil", 30), enter + ": Malformed input to a URL function"},
        {"http://sync.example.com/", std::string(kNeedsHttps)},
        {"http://localhost.example.com/", std::string(kNeedsHttps)},
        {"http://127.0.0.2/", std::string(kNeedsHttps)},
        {"http://[::2]/", std::string(kNeedsHttps)},
        {"http://127.attacker.com1/", std::string(kNeedsHttps)},
        {"http://127.0.0.1.nip.io/", std::string(kNeedsHttps)},
        {"http://localhost.evil/", std::string(kNeedsHttps)},
        {"ftp://sync.example.com/", std::string(kNeedsHttps)},
        {"ws://localhost/", std::string(kNeedsHttps)},
        {"file:///srv/sync", std::string(kNeedsHttps)},
        // The scheme is checked before the other parts.
        {"http://user@sync.example.com/", std::string(kNeedsHttps)},
        {"https://user@sync.example.com/", std::string(kOnlySchemeHostPath)},
        {"https://:secret@sync.example.com/", std::string(kOnlySchemeHostPath)},
        {"https://user:secret@sync.example.com/", std::string(kOnlySchemeHostPath)},
        {"https://sync.example.com/?q=1", std::string(kOnlySchemeHostPath)},
        {"https://sync.example.com/?", std::string(kOnlySchemeHostPath)},
        {"https://sync.example.com/#top", std::string(kOnlySchemeHostPath)},
        {"https://sync.example.com/#", std::string(kOnlySchemeHostPath)},
        {"http://localhost:8080/api?x", std::string(kOnlySchemeHostPath)},
    };
    for (const Case& c : cases) {
        auto url = validate_sync_url(c.text);
        ASSERT_FALSE(url) << c.text << " gave " << *url;
        EXPECT_EQ(url.error().joined(), c.joined) << c.text;
    }
}

TEST(NonEmptyTrimmed, TrimsUnicodeWhiteSpaceAndDropsEmptyTexts) {
    struct Case {
        std::string text;
        std::optional<std::string> trimmed;
    };
    const Case cases[] = {
        {"word", "word"},
        {"  two  words \n", "two  words"},
        {"\u3000\u00A0название\u2029\t", "название"},
        {"\u200Bkept\u200B", "\u200Bkept\u200B"},
        {"", std::nullopt},
        {" \t\r\n\u00A0\u3000 ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(non_empty_trimmed(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace mirrowlane::app
