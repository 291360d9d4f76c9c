/*
 * Checks that markers become numbered links or vanish, and that a list of sources appears when no
 * new card cites one. The marker tests call replace_web_markers on plain strings; the footer test
 * runs a before and an after project through research_sources_footer and compares bodies exactly,
 * so separators and numbering are fixed here too.
 */
#include "core/research/web_sources.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirrowlane::research {
namespace {

const std::vector<ai::Citation> kTwo{{"One", "https://one.example/"}, {"Two", "http://two.example/page"}};

TEST(WebMarkers, LinkWhatTheyCanAndDropTheRest) {
    struct Case {
        const char* body;
        const char* rewritten;
        bool linked;
    };
    // A closed marker with no matching citation is removed, as with 3, 0 and the empty one; x and
    // -1 are not plain digits, so those texts stay. The very long number overflows and is dropped
    // like an unknown one.
    for (auto [body, rewritten, linked] : std::initializer_list<Case>{
             {"a{{web:1}} b{{web:2}}", "a[1](<https://one.example/>) b[2](<http://two.example/page>)", true},
             {"a{{web:3}} b{{web:0}} c{{web:}}", "a b c", false},
             {"{{web:x}} {{web:-1}}", "{{web:x}} {{web:-1}}", false},
             {"{{web:01}}", "[1](<https://one.example/>)", true},
             {"{{web:99999999999999999999999}}", "", false},
             {"no markers {{web", "no markers {{web", false},
         }) {
        std::string text = body;
        EXPECT_EQ(replace_web_markers(text, kTwo), linked) << body;
        EXPECT_EQ(text, rewritten) << body;
    }
}

TEST(WebMarkers, NeverGrowABodyPastItsLimit) {
    // The 11,990 characters plus the 9 of the marker leave room for 1. The link has 27, which is
    // 18 more than the marker, so the marker is dropped.
    std::string body = std::string(11'990, 'x') + "{{web:1}}";
    EXPECT_FALSE(replace_web_markers(body, kTwo));
    EXPECT_EQ(body, std::string(11'990, 'x'));
    // Only http and https targets become links.
    std::string script = "see {{web:1}}";
    EXPECT_FALSE(replace_web_markers(script, {{"Script", "javascript:alert(1)"}}));
    EXPECT_EQ(script, "see ");
}

model::Card card(std::string id, std::string body) {
    model::Card c;
    c.id = std::move(id);
    c.title = c.id;
    c.body = std::move(body);
    return c;
}

TEST(WebSourcesFooter, GoesUnderTheFirstNewCardWhenNoneCites) {
    // Five citations, one more than the footer shows.
    Evidence evidence{"notes",
                      {{"1", "https://a.example/"},
                       {"2", "https://b.example/"},
                       {"3", "https://c.example/"},
                       {"4", "https://d.example/"},
                       {"5", "https://e.example/"}}};
    model::Project before;
    before.rootCardId = "root";
    before.cards = {card("root", "Overview {{web:1}}")};
    // Starting from a copy puts root in both projects, so it counts as old and only the two cards
    // added next are new.
    model::Project after = before;
    after.cards.push_back(card("first", "First"));
    after.cards.push_back(card("second", "Second"));
    research_sources_footer(evidence, after, false, before, true);
    EXPECT_EQ(after.cards[0].body, "Overview {{web:1}}");  // existed before the run: untouched
    EXPECT_EQ(after.cards[1].body,
              "First\n\nSources — [1](<https://a.example/>) · [2](<https://b.example/>) · "
              "[3](<https://c.example/>) · [4](<https://d.example/>)");
    EXPECT_EQ(after.cards[2].body, "Second");

    // A marker linked anywhere among the new cards: no footer at all.
    model::Project cited = before;
    cited.cards.push_back(card("first", "First"));
    cited.cards.push_back(card("second", "Second {{web:2}}"));
    // The link in the second card rules the footer out for the first one as well.
    research_sources_footer(evidence, cited, false, before, false);
    EXPECT_EQ(cited.cards[1].body, "First");
    EXPECT_EQ(cited.cards[2].body, "Second [2](<https://b.example/>)");
}

}  // namespace
}  // namespace mirrowlane::research
