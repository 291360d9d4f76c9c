#include "core/base/web_host.hpp"

#include <gtest/gtest.h>

namespace mirrowlane {
namespace {

TEST(WebHost, WrittenAsBrowsersWriteIt) {
    struct Case {
        std::string_view text;
        std::optional<std::string> written;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"EXAMPLE.com", "example.com"},
             {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
             {"XN--E1AFMKFD.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
             // IPv4 numbers in decimal, octal and hexadecimal, one to four of them, the last
             // filling the bytes that remain.
             {"127.1", "127.0.0.1"},
             {"0x7f.0.0.1", "127.0.0.1"},
             {"2130706433", "127.0.0.1"},
             {"0177.0.0.1", "127.0.0.1"},
             {"127.0.0x1", "127.0.0.1"},
             {"127.0.0.1.", "127.0.0.1"},
             {"%31%32%37.0.0.1", "127.0.0.1"},
             {"0x7f000001", "127.0.0.1"},
             {"127.attacker.com1", "127.attacker.com1"},
             {"[0:0:0:0:0:0:0:1]", "[::1]"},
             {"[::FFFF:127.0.0.1]", "[::ffff:7f00:1]"},
             // Not hosts: an IPv4 number out of range, a bad octal digit, empty or extra parts.
             {"1.2.3.256", std::nullopt},
             {"4294967296", std::nullopt},
             {"09.0.0.1", std::nullopt},
             {"127..0.1", std::nullopt},
             {"1.2.3.4.5", std::nullopt},
             {"exa mple.com", std::nullopt},
             {"a%2fb", std::nullopt},
             {"xn--a", std::nullopt},
             {"[::1", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(parse_web_host(c.text), c.written) << c.text;
    }
}

TEST(LoopbackHost, OnlyTheThreeWrittenNamesOfThisMachine) {
    struct Case {
        std::string_view host;
        bool loopback;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"localhost", true},
             {"LocalHost", true},
             {"127.0.0.1", true},
             {"[::1]", true},
             {"127.1", true},
             {"0x7f.0.0.1", true},
             {"2130706433", true},
             {"0177.0.0.1", true},
             {"[0:0:0:0:0:0:0:1]", true},
             // Names a resolver would look up, however much they look like this machine.
             {"127.attacker.com1", false},
             {"127.0.0.1.nip.io", false},
             {"localhost.evil", false},
             {"localhost.", false},
             {"127.0.0.1x", false},
             // Other addresses of this machine are not the rule's.
             {"127.0.0.2", false},
             {"127.255.3.4", false},
             {"0.0.0.0", false},
             {"[::ffff:127.0.0.1]", false},
             {"[::2]", false},
             {"127.0.0.256", false},
             {"128.0.0.1", false},
             {"", false},
         }) {
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    }
}

TEST(FormDecode, PlusEscapesAndStrayPercents) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%2B", "+"},
        {"%e2%82%ac", "\xe2\x82\xac"},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(form_decode(text), decoded) << text;
}

}  // namespace
}  // namespace mirrowlane
