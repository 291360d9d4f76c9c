#include "core/model/hierarchy.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::model {
namespace {

using Ids = std::vector<std::string>;
using Walk = std::vector<std::pair<std::string, std::uint64_t>>;

Card card(std::string id, std::string body = "") { return Card{.id = std::move(id), .title = "T", .body = std::move(body)}; }

TEST(CardLinks, WhatCounts) {
    struct Case {
        std::string_view destination;
        std::optional<std::string> id;
    };
    for (const auto& [destination, id] : std::initializer_list<Case>{{"card:a", "a"},
                                                                     {"card:-a", "-a"},
                                                                     {"card:a.b_c-9", "a.b_c-9"},
                                                                     {"Card:a", std::nullopt},
                                                                     {"card:", std::nullopt},
                                                                     {"card:a/b", std::nullopt},
                                                                     {"card:a b", std::nullopt},
                                                                     {"card:é", std::nullopt}}) {
        EXPECT_EQ(parse_card_link(destination), id) << destination;
    }
}

TEST(CardLinks, EventsInTextOrderWithRanges) {
    std::string_view body = "See [one](card:a), <card:b> and [ref][r].\n\n![pic [x](card:c)](card:d)\n\n[r]: card:e\n";
    auto links = card_links(body);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].id, "a");
    EXPECT_EQ(body.substr(links[0].range.begin, links[0].range.end - links[0].range.begin), "[one](card:a)");
    EXPECT_EQ(links[1].id, "b");
    EXPECT_EQ(body.substr(links[1].range.begin, links[1].range.end - links[1].range.begin), "<card:b>");
    EXPECT_EQ(links[2].id, "e");
    EXPECT_EQ(body.substr(links[2].range.begin, links[2].range.end - links[2].range.begin), "[ref][r]");
}

TEST(CardHierarchy, ChildrenAndReferences) {
    Card c = card("x", "[a](card:a) [a](card:a) [b](card:b)");
    EXPECT_EQ(card_child_ids(c), (Ids{"a", "a", "b"}));
    c.children = Ids{};
    EXPECT_EQ(card_child_ids(c), Ids{});
    c.children = Ids{"k"};
    c.dependsOn = {"d"};
    c.relations = {Relation{"r", RelationKind::flow, Direction::none}};
    c.origin = Question{"p", "", std::nullopt, "q"};
    EXPECT_EQ(card_references(c), (Ids{"a", "a", "b", "k", "d", "r", "p"}));
    EXPECT_TRUE(card_refers_to(c, "b"));
    EXPECT_TRUE(card_refers_to(c, "p"));
    EXPECT_FALSE(card_refers_to(c, "x"));
}

Project tree_map() {
    Card root = card("root", "[a](card:a) [b](card:b)");
    Card a = card("a", "[c](card:c) [back](card:root) [ghost](card:ghost)");
    Card q = card("q");
    q.origin = Question{"a", "", std::nullopt, "why?"};
    Card sequenced_q = card("sq");
    sequenced_q.origin = Question{"a", "", std::nullopt, "how?"};
    Card b = card("b");
    b.children = Ids{"sq"};
    b.sequence = {"sq"};
    Card orphan_q = card("oq");
    orphan_q.origin = Question{"nobody", "", std::nullopt, "?"};
    return Project{.projectId = "p", .title = "t", .rootCardId = "root",
                   .cards = {root, a, card("c"), q, sequenced_q, b, card("loose"), orphan_q}};
}

TEST(CardTree, BuildsChildListsAndDepths) {
    Project p = tree_map();
    CardTree with = card_tree(p, true);
    EXPECT_EQ(tree_value(with, "a"), (Ids{"c", "root", "ghost", "q"}));
    EXPECT_EQ(tree_value(with, "nowhere"), Ids{});
    EXPECT_EQ(with.depths.at("root"), 0u);
    EXPECT_EQ(with.depths.at("c"), 2u);
    EXPECT_EQ(with.depths.at("q"), 2u);
    EXPECT_EQ(with.depths.at("loose"), 0u);
    EXPECT_EQ(with.depths.at("oq"), 0u);  // its parent is no card, so it is a root
    EXPECT_EQ(card_tree_depth(with), 3u);

    CardTree without = card_tree(p, false);
    EXPECT_FALSE(without.child_ids.contains("q"));
    EXPECT_FALSE(without.depths.contains("q"));
    EXPECT_FALSE(without.depths.contains("oq"));
    EXPECT_EQ(tree_value(without, "a"), (Ids{"c", "root", "ghost", "q"}));
}

TEST(CardTree, Walks) {
    CardTree tree = card_tree(tree_map(), false);
    EXPECT_EQ(cards_near(tree, "root", 0), (Walk{{"root", 0}}));
    EXPECT_EQ(cards_near(tree, "root", 1), (Walk{{"root", 0}, {"a", 1}, {"b", 1}}));
    // From a, the link back to the root is followed only when walking both ways.
    EXPECT_EQ(cards_near(tree, "a", 5), (Walk{{"a", 0}, {"c", 1}}));
    EXPECT_EQ(walk_card_tree(tree, "a", 1, false), (Walk{{"a", 0}, {"c", 1}, {"root", 1}}));
    EXPECT_EQ(cards_near(tree, "ghost", 3), (Walk{{"ghost", 0}}));

    CardTree single = card_tree(Project{.rootCardId = "r", .cards = {card("r")}}, true);
    EXPECT_EQ(card_tree_depth(single), 1u);
}

TEST(CardLinks, DeepNestingDoesNotOverflow) {
    std::string brackets(100000, '[');
    brackets += "x](card:a)";
    EXPECT_NO_FATAL_FAILURE(card_links(brackets));
    std::string quotes;
    for (int i = 0; i < 100000; ++i) quotes += "> ";
    quotes += "[a](card:a)";
    auto links = card_links(quotes);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].id, "a");
}

}  // namespace
}  // namespace mirrowlane::model
