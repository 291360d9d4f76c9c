/*
 * Runs tables of patterns through GlobPattern::compile and matches: pairs that must or must not
 * match, sets that must be refused with an exact message, and one long subject that makes the
 * stars retry often.
 */
#include "app/config/glob_pattern.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

TEST(GlobPattern, Matches) {
    struct Case {
        std::string_view pattern, subject;
        bool matches;
    };
    // The whole subject has to match, and "?" takes one UTF-8 character, so the two bytes of "é"
    // count once. Inside a set, a leading "]", a trailing "-" and a "*" stand for themselves.
    for (auto [pattern, subject, matches] : std::initializer_list<Case>{
             {"main", "main", true},
             {"main", "Main", false},
             {"main", "main2", false},
             {"main", "mai", false},
             {"main", "", false},
             {"", "", true},
             {"*", "", true},
             {"*", "anything", true},
             {"main-*", "main-1", true},
             {"main-*", "main", false},
             {"*-x", "a-b-x", true},
             {"*-x", "a-x-y", false},
             {"a*b*c", "aXbYc", true},
             {"a*b*c", "abcb", false},
             {"a**c", "abc", true},
             {"?", "a", true},
             {"?", "", false},
             {"?", "ab", false},
             {"?", "é", true},
             {"w?n", "wön", true},
             {"[abc]x", "bx", true},
             {"[abc]x", "dx", false},
             {"[a-c]", "b", true},
             {"[a-c]", "B", false},
             {"[!a-c]", "d", true},
             {"[!a-c]", "a", false},
             {"[]]", "]", true},
             {"[*]", "*", true},
             {"[*]", "a", false},
             {"[a-]", "-", true},
             {"https://*.example.org/*", "https://docs.example.org/a/b", true},
             {"https://*.example.org/*", "https://example.org/", false},
         }) {
        auto compiled = GlobPattern::compile(std::string(pattern));
        ASSERT_TRUE(compiled) << pattern;
        EXPECT_EQ(compiled->matches(subject), matches) << pattern << " ~ " << subject;
        // The text comes back as given: "a**c" keeps both stars although they compile to one
        // token.
        EXPECT_EQ(compiled->text(), pattern);
    }
}

TEST(GlobPattern, RefusesBrokenSets) {
    struct Case {
        std::string_view pattern, message;
    };
    // "[]" is unclosed because its "]" counts as the first member, which leaves nothing to end the
    // set.
    for (auto [pattern, message] :
         std::initializer_list<Case>{{"[main", "invalid pattern \"[main\": unclosed \"[\""},
                                     {"[]", "invalid pattern \"[]\": unclosed \"[\""},
                                     {"[z-a]", "invalid pattern \"[z-a]\": reversed range in a set"}}) {
        auto compiled = GlobPattern::compile(std::string(pattern));
        ASSERT_FALSE(compiled) << pattern;
        EXPECT_EQ(compiled.error().joined(), message);
    }
}

// Star retries are linear per star, so a long label cannot make a lookup slow.
TEST(GlobPattern, ManyStarsOnALongSubject) {
    auto compiled = GlobPattern::compile("*a*a*a*a*a*b");
    ASSERT_TRUE(compiled);
    // The first five stars take nothing and their "a" tokens use five characters. Only the last
    // star then moves on, through the remaining 19,995, without finding a "b".
    EXPECT_FALSE(compiled->matches(std::string(20000, 'a')));
}

}  // namespace
}  // namespace mirrowlane::config
