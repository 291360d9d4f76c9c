/*
 * Pins the compiled-in policy both as a structure and as header text, then tests adding sources
 * and the errors for bad tables. The structure comparison covers the order of directives and
 * sources, since both are vectors. Changing a directive or source in the embedded table therefore
 * means changing the expected structure, the header text and its length together.
 */
#include "app/config/security_policy.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

constexpr std::string_view kPolicyText =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self'";

TEST(SecurityPolicy, CompiledInPolicy) {
    auto policy = build_security_policy();
    ASSERT_TRUE(policy) << policy.error().joined();
    EXPECT_EQ(*policy, (SecurityPolicy{{{"default-src", {"'self'"}},
                                        {"connect-src", {"ipc:", "http://ipc.localhost"}},
                                        {"style-src", {"'self'", "'unsafe-inline'"}},
                                        {"img-src", {"'self'", "data:", "blob:", "https:"}},
                                        {"font-src", {"'self'"}}}}));
    std::string text = render_security_policy(*policy);
    EXPECT_EQ(text, kPolicyText);
    EXPECT_EQ(text.size(), 143u);
}

TEST(SecurityPolicy, AddSource) {
    auto policy = *build_security_policy();
    ASSERT_TRUE(add_source(policy, "connect-src", "http://127.0.0.1:4312"));
    // The repeat succeeds but adds nothing; the expected text lists the origin once.
    ASSERT_TRUE(add_source(policy, "connect-src", "http://127.0.0.1:4312"));
    ASSERT_TRUE(add_source(policy, "media-src", "'self'"));
    EXPECT_EQ(render_security_policy(policy),
              "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:4312; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self'; media-src 'self'");

    // A source that would end its directive and start another changes nothing.
    auto before = policy;
    // In turn: a semicolon and spaces, an empty source, a newline (0x0A, below 0x21), and a space
    // in the directive name.
    for (auto [name, source] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"connect-src", "x; script-src *"}, {"connect-src", ""}, {"connect-src", "a\nb"}, {"a b", "x"}}) {
        auto r = add_source(policy, name, source);
        EXPECT_FALSE(r) << source;
    }
    EXPECT_EQ(policy, before);
}

TEST(SecurityPolicy, RefusesBrokenTables) {
    struct Case {
        std::string_view text, message;
    };
    // The second entry's empty source list is accepted, so the first case reaches the check for
    // repeats. The last table also lacks "content_security_policy", yet the unknown key is what
    // gets reported. The messages carry no context because the parser is called directly.
    for (auto [text, message] : std::initializer_list<Case>{
             {R"({"content_security_policy": [{"directive": "a", "sources": ["x"]}, {"directive": "a", "sources": []}]})",
              "directive \"a\" is given twice"},
             {R"({"content_security_policy": [{"directive": "a", "sources": ["x;y"]}]})",
              "source \"x;y\" is not one word"},
             {R"({"policy": []})", "unknown key \"policy\""}}) {
        auto policy = parse_security_policy(text);
        ASSERT_FALSE(policy) << text;
        EXPECT_EQ(policy.error().joined(), message);
    }
}

}  // namespace
}  // namespace mirrowlane::config
