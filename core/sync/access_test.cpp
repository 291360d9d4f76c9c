/*
 * Checks both directions between levels and their texts, and the two ways an unknown text is
 * treated: an error when it comes from outside, the revoked level when it comes from the store.
 * Each table pairs a text with the level it must give, and the stored cases also carry whether
 * that level may change a project.
 */
#include "core/sync/access.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::sync {
namespace {

// The tail of the unknown-variant error, which lists the levels in table order.
constexpr std::string_view kUnknown = "expected one of `owner`, `edit`, `view`, `revoked`";

TEST(ProjectAccess, TextsFromOutsideAreExact) {
    struct Case {
        std::string_view text;
        std::optional<ProjectAccess> access;
    };
    // The near misses differ only in case or are empty, so they fail if matching ever ignores case
    // or accepts a blank text.
    for (auto [text, access] : std::initializer_list<Case>{
             {"owner", ProjectAccess::owner},
             {"edit", ProjectAccess::edit},
             {"view", ProjectAccess::view},
             {"revoked", ProjectAccess::revoked},
             {"Owner", std::nullopt},
             {"VIEW", std::nullopt},
             {"admin", std::nullopt},
             {"", std::nullopt},
         }) {
        auto matched = match_access(text);
        // A known text must also survive the way back through access_text.
        if (access) {
            ASSERT_TRUE(matched) << text;
            EXPECT_EQ(*matched, *access);
            EXPECT_EQ(access_text(*access), text);
        } else {
            ASSERT_FALSE(matched) << text;
            std::string expected = "unknown variant `";
            expected.append(text).append("`, ").append(kUnknown);
            EXPECT_EQ(matched.error().joined(), expected);
        }
    }
    // The reader for JSON values must give the same message as match_access.
    auto value = read_access(json::Value("admin"));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().joined(), "unknown variant `admin`, expected one of `owner`, `edit`, `view`, `revoked`");
    // The text reader also takes a variant written as an object whose one key is the name, with
    // null as its content.
    json::TextReader reader(R"({"view":null})");
    auto text = read_access(reader);
    ASSERT_TRUE(text) << text.error().joined();
    EXPECT_EQ(*text, ProjectAccess::view);
}

TEST(ProjectAccess, StoredRecord) {
    struct Case {
        std::optional<std::string_view> stored;
        ProjectAccess access;
        bool may_change;
    };
    for (auto [stored, access, changes] : std::initializer_list<Case>{
             // A project never shared with this user is their own.
             {std::nullopt, ProjectAccess::owner, true},
             {"owner", ProjectAccess::owner, true},
             {"edit", ProjectAccess::edit, true},
             {"view", ProjectAccess::view, false},
             {"revoked", ProjectAccess::revoked, false},
             // A text we never write must not unlock a shared project.
             {"Owner", ProjectAccess::revoked, false},
             {"admin", ProjectAccess::revoked, false},
             {"", ProjectAccess::revoked, false},
         }) {
        // The fallback text only labels a failure; the missing record itself is passed on as none.
        EXPECT_EQ(stored_access(stored), access) << stored.value_or("<no record>");
        EXPECT_EQ(may_change(stored_access(stored)), changes) << stored.value_or("<no record>");
    }
}

}  // namespace
}  // namespace mirrowlane::sync
