#include "core/model/hierarchy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirrowlane::model {
namespace {

using Ids = std::vector<std::string>;

Card card(std::string id, std::string body = {}, std::optional<Ids> children = std::nullopt) {
    Card c;
    c.id = std::move(id);
    c.body = std::move(body);
    c.children = std::move(children);
    return c;
}

Card question(std::string id, std::string parent) {
    Card c = card(std::move(id));
    c.origin = Question{.parentId = std::move(parent)};
    return c;
}

Project project(std::string root, std::vector<Card> cards) {
    Project p;
    p.rootCardId = std::move(root);
    p.cards = std::move(cards);
    return p;
}

TEST(CardLinks, DestinationsThatNameCards) {
    struct Case {
        std::string_view destination;
        std::optional<std::string_view> id;
    };
    for (const auto& [destination, id] : std::initializer_list<Case>{
             {"card:a", "a"},
             {"card:-a", "-a"},
             {"card:.x_Y-9", ".x_Y-9"},
             {"card:", std::nullopt},
             {"Card:a", std::nullopt},
             {"card:a/b", std::nullopt},
             {"card:a b", std::nullopt},
             {"card:é", std::nullopt},
             {" card:a", std::nullopt},
             {"https://card:a", std::nullopt},
         }) {
        EXPECT_EQ(parse_card_link(destination), id) << destination;
    }
}

TEST(CardLinks, WhichLinksCountAndTheirRanges) {
    struct Case {
        std::string_view body;
        std::vector<CardLink> links;
    };
    const Case cases[] = {
        {"[x](card:a) and <card:b>", {{"a", {0, 11}}, {"b", {16, 24}}}},
        {"[one](card:a) [two](card:a)", {{"a", {0, 13}}, {"a", {14, 27}}}},
        {"[r] [s][r]\n\n[r]: card:c", {{"c", {0, 3}}, {"c", {4, 10}}}},
        {"[x](card:a%20b) [y](</card:a>) [z](card:a \"t\")", {{"a", {31, 46}}}},
        // Escapes and entities are resolved before the destination is read.
        {"[x](card\\:a) [y](card&#58;b)", {{"a", {0, 12}}, {"b", {13, 28}}}},
        // Images are no card links, nor is anything inside them; a link around an image is.
        {"![i](card:a) ![see [b](card:b)](/i.png) [![i](/i.png)](card:c)", {{"c", {40, 62}}}},
        // An autolink inside a link's text is part of the outer link.
        {"[x <card:a>](card:b)", {{"b", {0, 20}}}},
        {"`[x](card:a)` \\[y](card:b)\n\n    [z](card:c)", {}},
        {"> - [a\n>   b](card:a)", {{"a", {4, 21}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(card_links(c.body), c.links) << c.body;
}

// Bodies of plain prose are read without the Markdown parser; whichever way a body goes, its links
// and their ranges are the ones the full walk finds.
TEST(CardLinks, PlainProseAsTheFullWalkReadsIt) {
    const std::string_view bodies[] = {
        "Back to [the branch](card:c1).",
        "One [a](card:a) two [b (see)](card:b-2.x) three.\nNext line [c](card:c)\n\nPara [d](card:d)",
        "Ends in a break  \nthen [e](card:e)",
        "\nLeading blank line [f](card:f)",
        "Текст [g](card:g) дальше",
        "Not a card [x](card:a b) and [y](card:)",
        "Other [x](https://example.org) [z](card:z)",
        "Reference [r]\n\n[r]: card:r",
        "Nested [[a](card:a)] and [b]",
        "Stray ] [c](card:c)",
        "Empty [](card:e)",
        "Split [over\nlines](card:s)",
        "Emphasis [*a*](card:a) and _[b](card:b)_",
        "Code `[a](card:a)` [b](card:b)",
        "Escaped \\[a](card:a) [b](card\\:b)",
        "Image ![a](card:a) and <card:b>",
        "Entity [a](card&#58;a)",
        "Tab\t[a](card:a)",
        "Titled [a](card:a \"t\")",
        "List\n- [a](card:a)\n1. [b](card:b)",
        "Heading\n=====\n[a](card:a)",
        "Quote\n> [a](card:a)",
        "Indented\n\n    [a](card:a)",
        "Spaces\n   \n[a](card:a)",
        "Crlf [a](card:a)\r\nnext [b](card:b)",
        // Backslash escapes, as study cards write the model's brackets: the escaped character is
        // plain text, and a backslash before anything else leaves the body to the parser.
        "See \\[it\\](x) \\<b\\> and [a](card:a)",
        "Bang \\![a](card:a) star \\*b\\* \\_c\\_ tick \\` amp \\&amp; [d](card:d)",
        "Double \\\\[a](card:a)",
        "Escaped close \\] [a](card:a)",
        "Not closed \\[a](card:a)",
        "Inside [a \\[ b](card:a) [c \\] d](card:c)",
        "Letter \\q [a](card:a)",
        "Break\\\nnext [a](card:a)",
        "Ends in a backslash \\",
        "Colon [a](card\\:a)",
    };
    for (std::string_view body : bodies) {
        const Card c = card("c", std::string(body));
        CardMarkdown walk = card_markdown(c);
        std::vector<CardLink> full;
        while (auto link = next_card_link(walk)) full.push_back(std::move(*link));
        EXPECT_EQ(card_links(body), full) << body;
    }
}

TEST(CardLinks, WalkStartsWithNoImageOpen) {
    const Card c = card("c", "![a [b](card:b)](/i) [c](card:c)");
    CardMarkdown walk = card_markdown(c);
    EXPECT_EQ(walk.image_depth, 0u);
    const auto first = next_card_link(walk);
    if (!first.has_value()) FAIL() << "first is empty";
    EXPECT_EQ(first->id, "c");
    EXPECT_EQ(walk.image_depth, 0u);
    EXPECT_FALSE(next_card_link(walk).has_value());
}

TEST(CardChildren, ListWhenPresentElseBodyLinks) {
    const std::string body = "[b](card:b) then [a](card:a) and [a again](card:a)";
    EXPECT_EQ(card_child_ids(card("x", body, Ids{})), Ids{});
    EXPECT_EQ(card_child_ids(card("x", body, Ids{"z"})), Ids{"z"});
    EXPECT_EQ(card_child_ids(card("x", body)), (Ids{"b", "a", "a"}));
}

TEST(CardReferencesTest, InTheDocumentedOrder) {
    Card c = card("c", "[l](card:link) [m](card:other)", Ids{"kid"});
    c.dependsOn = {"dep", "kid"};
    c.relations = {Relation{.target = "rel"}};
    c.origin = Question{.parentId = "parent"};
    const Ids expected{"link", "other", "kid", "dep", "kid", "rel", "parent"};
    EXPECT_EQ(card_references(c), expected);
    for (const std::string& id : expected) EXPECT_TRUE(card_refers_to(c, id)) << id;
    EXPECT_FALSE(card_refers_to(c, "c"));
    EXPECT_FALSE(card_refers_to(c, "lin"));

    const Card bare = card("b");
    EXPECT_EQ(card_references(bare), Ids{});
    EXPECT_FALSE(card_refers_to(bare, ""));
}

TEST(CardTreeTest, BuildsChildListsRootsAndDepths) {
    // Two cards besides the root that no one lists are roots too, at depth 0; a body that
    // links twice to the same card lists it twice.
    const Project p = project("root", {card("root", "[a](card:a) [a](card:a) [b](card:b)"), card("a"), card("b"),
                                       card("lone", "[c](card:c)"), card("c"), card("other")});
    const CardTree tree = card_tree(p, false);
    EXPECT_EQ(tree.child_ids.at("root"), (Ids{"a", "a", "b"}));
    EXPECT_EQ(tree.depths, (std::map<std::string, std::uint64_t>{
                               {"root", 0}, {"a", 1}, {"b", 1}, {"lone", 0}, {"c", 1}, {"other", 0}}));
    EXPECT_EQ(walk_card_tree(tree, "root", 5, false), (CardDistances{{"root", 0}, {"a", 1}, {"b", 1}}));
    EXPECT_EQ(card_tree_depth(tree), 2u);
}

TEST(CardTreeTest, LaterCardWithSameIdWinsAndMissingRootStillGetsDepth) {
    const Project p = project("gone", {card("x", {}, Ids{"a"}), card("x", {}, Ids{"b"}), card("b")});
    const CardTree tree = card_tree(p, false);
    EXPECT_EQ(tree.child_ids.at("x"), Ids{"b"});
    EXPECT_EQ(tree.depths.at("gone"), 0u);
    EXPECT_EQ(tree.depths.at("x"), 0u);
    EXPECT_EQ(tree.depths.at("b"), 1u);
}

TEST(CardTreeTest, QuestionCards) {
    Card sequenced = question("q2", "root");
    Card root = card("root", "[a](card:a)");
    root.sequence = {"q2"};
    const Project p = project("root", {root, card("a"), question("q1", "a"), sequenced, question("orphan", "nowhere")});

    const CardTree with = card_tree(p, true);
    // Attached at the end of the parent's list, unless some sequence names it.
    EXPECT_EQ(with.child_ids.at("a"), Ids{"q1"});
    EXPECT_EQ(with.child_ids.at("root"), Ids{"a"});
    EXPECT_EQ(with.depths.at("q1"), 2u);
    // An unattached question card whose parent does not exist is a root.
    EXPECT_EQ(with.depths.at("orphan"), 0u);
    EXPECT_EQ(with.depths.at("q2"), 0u);

    const CardTree without = card_tree(p, false);
    for (const char* q : {"q1", "q2", "orphan"}) {
        EXPECT_FALSE(without.child_ids.contains(q)) << q;
        EXPECT_FALSE(without.depths.contains(q)) << q;
    }
    EXPECT_EQ(without.child_ids.at("a"), Ids{"q1"});
    EXPECT_EQ(cards_near(without, "root", 10), (CardDistances{{"root", 0}, {"a", 1}}));
}

TEST(CardTreeTest, DepthOfSmallMaps) {
    EXPECT_EQ(card_tree_depth(card_tree(project("r", {card("r")}), false)), 1u);
    EXPECT_EQ(card_tree_depth(card_tree(project("r", {card("r", "[c](card:c)"), card("c")}), false)), 2u);
    EXPECT_EQ(card_tree_depth(CardTree{}), 1u);
}

TEST(CardTreeTest, WalksNearACard) {
    // c links back to the root and sideways to its sibling d; "x" names no card.
    const Project p = project("root", {card("root", {}, Ids{"c", "d"}), card("c", {}, Ids{"root", "d", "x", "e"}),
                                       card("d"), card("e", {}, Ids{"f"}), card("f")});
    const CardTree tree = card_tree(p, false);

    EXPECT_EQ(cards_near(tree, "c", 0), (CardDistances{{"c", 0}}));
    EXPECT_EQ(cards_near(tree, "c", 1), (CardDistances{{"c", 0}, {"e", 1}}));
    EXPECT_EQ(cards_near(tree, "c", 9), (CardDistances{{"c", 0}, {"e", 1}, {"f", 2}}));
    EXPECT_EQ(walk_card_tree(tree, "c", 1, false), (CardDistances{{"c", 0}, {"root", 1}, {"d", 1}, {"e", 1}}));

    // The start comes back even when the tree does not know it.
    EXPECT_EQ(cards_near(tree, "unknown", 3), (CardDistances{{"unknown", 0}}));
    EXPECT_EQ(tree_value(tree, "c"), (Ids{"root", "d", "x", "e"}));
    EXPECT_EQ(tree_value(tree, "x"), Ids{});
}

TEST(CardTreeTest, CyclesEndAtVisitedCards) {
    const Project p = project("a", {card("a", "[b](card:b)"), card("b", "[a](card:a) [b](card:b)")});
    const CardTree tree = card_tree(p, false);
    EXPECT_EQ(tree.depths, (std::map<std::string, std::uint64_t>{{"a", 0}, {"b", 1}}));
    EXPECT_EQ(walk_card_tree(tree, "b", 100, false), (CardDistances{{"b", 0}, {"a", 1}}));
}

}  // namespace
}  // namespace mirrowlane::model

namespace mirrowlane::model {
namespace {

// Bodies without the literal scheme skip the parse; spelled with an entity or an escape they
// must still be parsed, and a remembered body answers the same as a fresh parse.
TEST(CardLinks, SpelledWithoutTheLiteralSchemeAndRemembered) {
    struct Case {
        std::string_view body;
        std::vector<std::string> ids;
    };
    for (const auto& [body, ids] : std::initializer_list<Case>{{"[x](&#99;ard:a)", {"a"}},
                                                               {"[x](card\\:b)", {"b"}},
                                                               {"[x](car&#100;&#58;c)", {"c"}},
                                                               {"no links here: card is a word", {}},
                                                               {"[x](https://example.org)", {}}}) {
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> got;
            for (const CardLink& link : card_links(body)) got.push_back(link.id);
            EXPECT_EQ(got, ids) << body << " round " << round;
        }
        forget_card_links();
    }
}

}  // namespace
}  // namespace mirrowlane::model
