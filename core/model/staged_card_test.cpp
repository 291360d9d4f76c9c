#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"

namespace mirrowlane::model {
namespace {

// A research tool's staged card in miniature: two keys of its own, the card's keys set aside.
struct Staged {
    std::optional<std::string> parentId;
    std::optional<std::uint32_t> step;
    Card card;
    std::vector<json::HeldEntry> left;
};

Result<Staged> read_staged(std::string_view text) {
    TextReader r(text);
    Staged staged;
    auto own = [&](std::string_view key, TextReader& in) -> Result<bool> {
        if (key == "parentId") staged.parentId = TRY(in.read_string());
        else if (key == "step") staged.step = TRY(in.read_integer<std::uint32_t>("u32"));
        else return false;
        return true;
    };
    staged.left = TRY(json::read_object_setting_aside(r, "struct StagedCard", own));
    staged.card = TRY(read_card(staged.left, r));
    TRY(r.finish());
    return staged;
}

TEST(StagedCard, CardComesFromTheMembersSetAside) {
    auto staged = read_staged(R"({"id":"a","parentId":"root","title":"T","note":[1],"body":"B","step":2})");
    ASSERT_TRUE(staged) << staged.error().joined();
    EXPECT_EQ(staged->card, (Card{.id = "a", .title = "T", .body = "B"}));
    EXPECT_EQ(staged->parentId, "root");
    EXPECT_EQ(staged->step, 2u);
    // Keys that are neither the tool's nor the card's stay behind, unexamined.
    ASSERT_EQ(staged->left.size(), 1u);
    EXPECT_EQ(staged->left[0].key, "note");
}

TEST(StagedCard, EnumerationEntryMayHoldAnEmptyObject) {
    std::string_view text =
        R"({"id":"a","title":"T","body":"B","relations":[{"target":"b","kind":{"flow":{}},"direction":{"both":null}}]})";
    auto staged = read_staged(text);
    ASSERT_TRUE(staged) << staged.error().joined();
    ASSERT_EQ(staged->card.relations.size(), 1u);
    EXPECT_EQ(staged->card.relations[0].kind, RelationKind::flow);
    EXPECT_EQ(staged->card.relations[0].direction, Direction::both);

    // A card read as a parsed value keeps the stricter rule.
    auto value = json::parse_value(text);
    ASSERT_TRUE(value);
    auto card = read_card(*value);
    ASSERT_FALSE(card);
    EXPECT_EQ(card.error().joined(), "invalid type: map, expected unit");
}

TEST(StagedCard, Failures) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    for (auto [text, error] : std::initializer_list<Case>{
             // Card failures stand just after the staged card's closing brace.
             {R"({"id":"a","title":"T","title":"U","body":"B"})", "duplicate field `title` at line 1 column 45"},
             {R"({"id":"a","title":"T","parentId":"p"})", "missing field `body` at line 1 column 37"},
             {R"({"id":"a","title":null,"body":"B"})", "invalid type: null, expected a string at line 1 column 34"},
             {R"({"id":"a","title":"T","body":"B","position":[1,2,true,4]})",
              "invalid length 4, expected 3 elements in sequence at line 1 column 57"},
             {R"({"id":"a","title":"T","body":"B","position":[1]})",
              "invalid length 1, expected struct Position with 3 elements at line 1 column 48"},
             {R"({"id":"a","title":"T","body":"B","relations":[{"target":"b","kind":{"flow":1},"direction":"none"}]})",
              "invalid type: integer `1`, expected unit at line 1 column 99"},
             {R"({"id":"a","title":"T","body":"B","sources":[{"path":"p","startLine":1.5}]})",
              "invalid type: floating point `1.5`, expected usize at line 1 column 74"},
             // Document order, not byte order: `title` fails before `id` is looked at.
             {R"({"title":5,"id":7,"body":"B"})", "invalid type: integer `5`, expected a string at line 1 column 29"},
             // The tool's own keys fail first, where the text reader stands.
             {R"({"title":5,"step":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
             {R"({"id":"a","note":1,"note":2,"title":"T","body":"B"})", "<no error>"},
         }) {
        auto staged = read_staged(text);
        EXPECT_EQ(staged ? std::string("<no error>") : staged.error().joined(), error) << text;
    }
}

}  // namespace
}  // namespace mirrowlane::model
