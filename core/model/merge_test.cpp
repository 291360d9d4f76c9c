/*
 * Merges small stored maps into imported ones and compares the resulting card ids in order, along
 * with chosen bodies. Order is part of what is checked: a carried card takes the place of the
 * import's card with its id or goes to the end, so the lists also show how the walk proceeds.
 */
#include "core/model/merge.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::model {
namespace {

// `id` is copied into the first field because the title still reads it.
Card card(std::string id, std::string body = "") { return Card{.id = id, .title = "T " + id, .body = std::move(body)}; }

Project map_of(std::vector<Card> cards) {
    return Project{.schemaVersion = 1, .projectId = "p", .title = "Map", .rootCardId = "a", .cards = std::move(cards)};
}

std::vector<std::string> ids(const Project& p) {
    std::vector<std::string> out;
    out.reserve(p.cards.size());
    for (const Card& c : p.cards) out.push_back(c.id);
    return out;
}

TEST(MergeImported, NothingToCarry) {
    Project imported = map_of({card("a"), card("b")});
    // Neither stored card is edited or has an origin, so the changed body of "a" and the extra "c"
    // are both left behind.
    Project stored = map_of({card("a", "old"), card("c")});
    auto merged = merge_imported(imported, stored);
    ASSERT_TRUE(merged) << merged.error().joined();
    EXPECT_EQ(*merged, imported);
}

TEST(MergeImported, EditedCardsReplaceInPlaceOrAppend) {
    Card edited_b = card("b", "mine");
    edited_b.edited = true;
    Card edited_x = card("x", "new of mine");
    edited_x.edited = true;
    Project stored = map_of({card("a"), edited_b, edited_x});
    auto merged = merge_imported(map_of({card("a"), card("b", "theirs"), card("c")}), stored);
    ASSERT_TRUE(merged) << merged.error().joined();
    // "b" keeps its slot at index 1 with the stored body, while "x", unknown to the import, is
    // appended.
    EXPECT_EQ(ids(*merged), (std::vector<std::string>{"a", "b", "c", "x"}));
    EXPECT_EQ(merged->cards[1].body, "mine");
}

TEST(MergeImported, QuestionCardsBringMissingParents) {
    Card q1 = card("q1");
    q1.origin = Question{"a", "", std::nullopt, "why?"};
    Card q2 = card("q2");
    q2.origin = Question{"gone", "", std::nullopt, "how?"};
    Project stored = map_of({card("a", "stored a"), card("gone"), q1, q2});
    auto merged = merge_imported(map_of({card("a", "imported a")}), stored);
    ASSERT_TRUE(merged) << merged.error().joined();
    // Both question cards are queued before the walk starts, so "gone", found through q2, lands
    // after them. The parent "a" is already imported and keeps its imported body.
    EXPECT_EQ(ids(*merged), (std::vector<std::string>{"a", "q1", "q2", "gone"}));
    EXPECT_EQ(merged->cards[0].body, "imported a");
    EXPECT_EQ(merged->cards[1].origin.value_or(Question{}).parentId, "a");
}

TEST(MergeImported, ReferencesFollowedTransitivelyOnce) {
    Card e = card("e", "[f](card:f) and again [f](card:f)");
    e.edited = true;
    Card e2 = card("e2", "[f](card:f)");
    e2.edited = true;
    Project stored = map_of({card("a"), e, card("f", "[g](card:g)"), card("g"), e2});
    auto merged = merge_imported(map_of({card("a")}), stored);
    ASSERT_TRUE(merged) << merged.error().joined();
    // "e" and "e2" both queue "f" before it is carried; the later entry is dropped, and "g" is
    // reached through "f".
    EXPECT_EQ(ids(*merged), (std::vector<std::string>{"a", "e", "e2", "f", "g"}));
}

TEST(MergeImported, DanglingReferenceFailsValidation) {
    Card e = card("e", "[nowhere](card:nowhere)");
    e.edited = true;
    auto merged = merge_imported(map_of({card("a")}), map_of({card("a"), e}));
    ASSERT_FALSE(merged);
    // The link's target is in neither map, so the walk adds nothing for it and validation names
    // both cards.
    EXPECT_EQ(merged.error().joined(), "Карточка e ссылается на отсутствующую карточку nowhere");
}

}  // namespace
}  // namespace mirrowlane::model
