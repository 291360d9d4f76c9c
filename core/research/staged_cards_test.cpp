/*
 * Covers the path of staged cards from argument text to the answer: parsing, the id rules, merging
 * into the staged list, the check against layered and single-card plans, and the JSON output.
 * Small builders make cards with filler text, and printers flatten results into strings, so most
 * tests are tables of inputs and exact expected texts. The refusals also pin down which rule wins
 * when several are broken.
 */
#include "core/research/staged_cards.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::research {
namespace {

// Title and body are fixed filler. The parent comes before the step, so a card with a step but no
// parent needs an explicit std::nullopt.
StagedCard card(std::string id, std::optional<std::string> parent = std::nullopt,
                std::optional<std::uint64_t> step = std::nullopt) {
    StagedCard s;
    s.card.id = std::move(id);
    s.card.title = "T";
    s.card.body = "B";
    s.parentId = std::move(parent);
    s.step = step;
    return s;
}

// Keeps the order of the list, so a comparison also shows whether a card was replaced in place or
// appended.
std::vector<std::string> ids_of(const std::vector<StagedCard>& staged) {
    std::vector<std::string> ids;
    ids.reserve(staged.size());
    for (const auto& s : staged) ids.push_back(s.card.id);
    return ids;
}

std::string outcome(const Result<void>& r) { return r ? "<ok>" : r.error().joined(); }

TEST(SaveCards, ReadsTheArguments) {
    // Card keys and staging keys share one flat object; `note` belongs to neither and is ignored,
    // while an unknown key beside `cards` is refused below.
    auto cards = read_save_cards(
        R"({"cards":[{"id":"a","title":"T","body":"B","parentId":"root","step":2,"parentMention":"the a","note":1,
        "layerTitle":"L","sources":[{"path":"x.rs","startLine":1,"endLine":3}]}]})");
    ASSERT_TRUE(cards) << cards.error().joined();
    ASSERT_EQ(cards->size(), 1u);
    const StagedCard& s = cards->front();
    EXPECT_EQ(s.parentId, "root");
    EXPECT_EQ(s.step, 2u);
    EXPECT_EQ(s.parentMention, "the a");
    EXPECT_EQ(s.card.layerTitle, "L");
    ASSERT_EQ(s.card.sources.size(), 1u);
    EXPECT_EQ(s.card.sources[0].endLine, 3u);

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Positions point at the end of the offending token: column 19 is the closing quote of
    // "extra", column 32 the brace that closes the card without a body, and column 52 the last
    // digit of -1. Null for parentId or step is the same as leaving it out.
    for (auto [text, error] : std::initializer_list<Case>{
             {R"({"cards":[],"extra":1})", "unknown field `extra`, expected `cards` at line 1 column 19"},
             {R"({})", "missing field `cards` at line 1 column 2"},
             {R"({"cards":[{"id":"a","title":"T"}]})", "missing field `body` at line 1 column 32"},
             {R"({"cards":[{"id":"a","title":"T","body":"B","step":-1}]})",
              "invalid value: integer `-1`, expected u64 at line 1 column 52"},
             {R"({"cards":[{"id":"a","title":"T","body":"B","parentId":null,"step":null}]})", "<ok>"},
         }) {
        auto read = read_save_cards(text);
        EXPECT_EQ(read ? std::string("<ok>") : read.error().joined(), error) << text;
    }
}

TEST(SaveCards, IdentifierRules) {
    const IdSet existing{"root", "old"};
    struct Case {
        std::vector<std::string> ids;
        std::string error;
    };
    // Exactly kMaxCardIdLength; one more character is refused below.
    const std::string long_id(96, 'a');
    // Ids are checked in byte order, not batch order, and the first failure is reported. '-' sorts
    // before the letters, so "-bad" is reported before "old"; "old" sorts before "zz bad", so
    // there the clash with the map wins. An id must begin with a letter or digit, though '-', '.'
    // and '_' may follow.
    for (const auto& [ids, error] : std::vector<Case>{
             {{}, "Provide cards with distinct IDs."},
             {{"a", "a"}, "Provide cards with distinct IDs."},
             {{"b", "old", "-bad"}, "Invalid card ID: -bad"},  // "-bad" sorts first
             {{"zz bad", "old"}, "Card old is already in the map. Use a new ID."},
             {{long_id}, "<ok>"},
             {{long_id + "a"}, "Invalid card ID: " + long_id + "a"},
             {{".a"}, "Invalid card ID: .a"},
             {{"_a"}, "Invalid card ID: _a"},
             {{"a b"}, "Invalid card ID: a b"},
             {{"é"}, "Invalid card ID: é"},
             {{"a-b.c_D9"}, "<ok>"},
         }) {
        // One card is staged beforehand, so a refusal that touched the list would show.
        std::vector<StagedCard> staged{card("kept")};
        std::vector<StagedCard> batch;
        batch.reserve(ids.size());
        for (const auto& id : ids) batch.push_back(card(id));
        EXPECT_EQ(outcome(save_cards(staged, batch, existing, false)), error);
        if (error != "<ok>") {
            EXPECT_EQ(ids_of(staged), std::vector<std::string>{"kept"});
        }
    }
}

TEST(SaveCards, ReplacesInPlaceAppendsOrReplacesAll) {
    std::vector<StagedCard> staged{card("a"), card("b")};
    auto replacement = card("a");
    replacement.card.title = "new";
    // The new card comes first in the batch, yet "a" keeps place 0 with its new title and "c" goes
    // after "b".
    ASSERT_TRUE(save_cards(staged, {card("c"), replacement}, {}, false));
    EXPECT_EQ(ids_of(staged), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(staged[0].card.title, "new");
    // With replace_all the three earlier cards are dropped, although none of them shares an id
    // with the batch.
    ASSERT_TRUE(save_cards(staged, {card("z")}, {}, true));
    EXPECT_EQ(ids_of(staged), std::vector<std::string>{"z"});
}

// `ready` is a set and prints in sorted order, hence "a b root" for an overview staged first;
// nextParents print in the order of the summary.
std::string summary(const Result<StageSummary>& r) {
    if (!r) return "error: " + r.error().joined();
    std::string text = "next:";
    for (const auto& id : r->nextParents) text += " " + id;
    text += " ready:";
    for (const auto& id : r->ready) text += " " + id;
    return text + " pending: " + std::to_string(r->pendingBranches);
}

TEST(CheckStagedCards, LayeredPlans) {
    struct Case {
        std::string_view name;
        ResearchPlan plan;
        std::vector<StagedCard> staged;
        IdSet leaves;
        std::string expected;
    };
    // Plans are filled by position: starting ids, levels, emptyMap, wider, singleCard.
    const ResearchPlan one{{"s"}, 1};
    const ResearchPlan two{{"s"}, 2};
    // In the wider case s needs only one child, so a is ready, but a needs two in the second layer
    // and has only c. So a is the next parent, and c is neither ready nor counted as pending. In
    // the two-level case a and b are both ready and still open: being ready means a card's own
    // layer is complete, not the one below it.
    for (const auto& c : std::vector<Case>{
             {"nothing yet", one, {}, {}, "next: s ready: pending: 1"},
             {"one child is not a layer", one, {card("a", "s")}, {}, "next: s ready: pending: 1"},
             {"two children make the layer", one, {card("a", "s"), card("b", "s")}, {}, "next: ready: a b pending: 0"},
             {"a grandchild is too deep",
              one,
              {card("a", "s"), card("b", "s"), card("c", "a")},
              {},
              "error: Добавлено слишком много слоёв в ветке a"},
             {"two levels: the children still need theirs",
              two,
              {card("a", "s"), card("b", "s")},
              {},
              "next: a b ready: a b pending: 2"},
             {"a completed leaf without children is done",
              ResearchPlan{{"s", "t"}, 1},
              {card("a", "t"), card("b", "t")},
              {"s"},
              "next: ready: a b pending: 0"},
             {"a completed leaf with one child is still missing",
              one,
              {card("a", "s")},
              {"s"},
              "next: s ready: pending: 1"},
             {"wider: one card is the first layer",
              ResearchPlan{{"s"}, 2, false, true},
              {card("a", "s"), card("c", "a")},
              {},
              "next: a ready: a pending: 1"},
             {"outside the branches",
              one,
              {card("a", "other")},
              {},
              "error: Добавляйте карточки только в выбранные ветки исследования"},
             {"no parent on a map that is not empty",
              one,
              {card("a")},
              {},
              "error: Добавляйте карточки только в выбранные ветки исследования"},
             {"the staged overview of an empty map",
              ResearchPlan{{"root"}, 1, true},
              {card("root"), card("a", "root"), card("b", "root")},
              {},
              "next: ready: a b root pending: 0"},
             {"levels 0", ResearchPlan{{"s"}, 0}, {}, {}, "next: ready: pending: 0"},
         }) {
        EXPECT_EQ(summary(check_staged_cards(c.plan, c.staged, c.leaves)), c.expected) << c.name;
    }
}

TEST(CheckStagedCards, SingleCardPlans) {
    // On a filled map the answer goes under the target "t"; on an empty one the answer is the
    // target card itself, "root".
    const ResearchPlan on_card{{"t"}, 1, false, false, true};
    const ResearchPlan on_empty{{"root"}, 1, true, false, true};
    struct Case {
        ResearchPlan plan;
        std::vector<StagedCard> staged;
        std::string expected;
    };
    // A missing target is refused before the staged cards are looked at. A step and a wrong parent
    // get the same message, while a second card gets its own, even though both cards are placed
    // correctly.
    for (const auto& [plan, staged, expected] : std::vector<Case>{
             {ResearchPlan{{}, 1, false, false, true}, {}, "error: Укажите карточку для исследования"},
             {on_card, {}, "next: t ready: pending: 1"},
             {on_card, {card("a", "t")}, "next: ready: a pending: 0"},
             {on_card,
              {card("a", "t", 1)},
              "error: При глубине 1 используйте указанную карточку для ответа без отдельных шагов"},
             {on_card,
              {card("a", "u")},
              "error: При глубине 1 используйте указанную карточку для ответа без отдельных шагов"},
             {on_card, {card("a", "t"), card("b", "t")}, "error: При глубине 1 сохраните весь ответ в одной карточке"},
             {on_empty, {card("root")}, "next: ready: root pending: 0"},
             {on_empty,
              {card("root", std::nullopt, 1)},
              "error: При глубине 1 используйте указанную карточку для ответа без отдельных шагов"},
         }) {
        EXPECT_EQ(summary(check_staged_cards(plan, staged, {})), expected);
    }
}

TEST(SaveCards, OutputListsThirtyBranches) {
    StageSummary summary;
    // One more than kNextParentsShown. Counting starts at p0, so the last id shown is p29.
    for (int i = 0; i < 31; ++i) summary.nextParents.push_back("p" + std::to_string(i));
    summary.ready = {"a"};
    summary.pendingBranches = 31;
    // The number of staged cards is passed in, not derived from the summary, which is why 4 can
    // stand beside a single ready card.
    const json::Value out = save_cards_output(4, summary);
    EXPECT_EQ(out["nextParents"].size(), 30u);
    EXPECT_EQ(out["nextParents"].back(), "p29");
    EXPECT_EQ(out["pendingBranches"], 31);
    EXPECT_EQ(out["readyCards"], 1);
    EXPECT_EQ(out["stagedCards"], 4);
}

}  // namespace
}  // namespace mirrowlane::research
