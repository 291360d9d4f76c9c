/*
 * Checks parsing against one full version and a list of malformed ones, then checks ordering along
 * a sorted chain. Only neighbours in the chain are compared, in both directions, so a new entry
 * must go at its exact place.
 */
#include "app/config/version.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

TEST(SemanticVersion, Parses) {
    auto v = parse_semantic_version("1.20.3-beta.1+build.05");
    ASSERT_TRUE(v) << v.error().joined();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, "beta.1");
    EXPECT_EQ(v->build, "build.05");

    // "1.2.-3" is cut at the dash, leaving "1.2." with an empty third number; the last entry is 2
    // to the power 64 and overflows.
    for (auto text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                      "1.2.3-a_b", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
        auto bad = parse_semantic_version(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().joined(), "invalid version \"" + std::string(text) + "\"");
    }
}

TEST(SemanticVersion, PrecedenceOrder) {
    // Each below the next.
    const char* ordered[] = {"0.1.9",         "0.1.10-alpha",   "0.1.10-alpha.1", "0.1.10-alpha.beta",
                             "0.1.10-beta.2", "0.1.10-beta.11", "0.1.10-rc.1",    "0.1.10",
                             "0.2.0",         "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = *parse_semantic_version(ordered[i]);
        auto b = *parse_semantic_version(ordered[i + 1]);
        EXPECT_LT(a, b) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(b, a);
    }
    // Equality follows precedence, so differing build parts still compare equal.
    EXPECT_EQ(*parse_semantic_version("0.1.10+a"), *parse_semantic_version("0.1.10+b"));
}

}  // namespace
}  // namespace mirrowlane::config
