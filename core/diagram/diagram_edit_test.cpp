/*
 * Checks what a batch does to a map, what removing cards leaves behind, how suggested flags are
 * set and which edits a branch request accepts. The tests that change a map build a small one,
 * apply one edit or removal, and compare either the message or the resulting cards. A failed batch
 * may leave part of its changes in the project, so the table tests build a new map for each row.
 * Taken together the cases fix an order: the layout check, the count limits, card entries,
 * removals, then relations, with map validation at the end.
 */
#include "core/diagram/diagram_edit.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/model/validation.hpp"

namespace mirrowlane::diagram {
namespace {

using model::Card;
using model::Direction;
using model::Position;
using model::Project;
using model::Relation;
using model::RelationKind;

constexpr std::string_view kLayoutChanged =
    "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение.";
constexpr std::string_view kTooManyChanges = "Слишком много изменений схемы за один раз";
// The text is written out again instead of using `kEnterCardTitle` from the header, so a change to
// that constant fails the title tests here.
constexpr std::string_view kEnterTitle = "Введите заголовок карточки";
constexpr std::string_view kCardNotFound = "Карточка не найдена";
constexpr std::string_view kChooseTwoCards = "Выберите две разные карточки для связи";

// The root links to a and b in its body; a is placed and carries a layer, b is not placed.
Project small_map() {
    // Many cases depend on details of this map. `children` is unset on the root, so its children
    // come from the links in its body, a before b. Card a has a layer title, a layer icon and a
    // suggested position; card b has none of these, so the pair shows both sides of a rule.
    Project p{.projectId = "p", .title = "Map", .rootCardId = "r"};
    p.cards = {
        Card{.id = "r", .title = "Root", .body = "See [A](card:a) and [B](card:b).", .position = Position{0, 0}},
        Card{.id = "a",
             .title = "A",
             .body = "",
             .position = Position{10, 20, true},
             .layerTitle = "Layer A",
             .layerIcon = "book"},
        Card{.id = "b", .title = "B", .body = ""},
    };
    return p;
}

// A new map: nothing but the root with its start hint.
Project new_map() {
    // The root has no position and its body is the start hint. Changing the hint text here would
    // make the map one with content, and the blank canvas tests would no longer test what they
    // say.
    Project p{.projectId = "p", .title = "Fresh", .rootCardId = "root"};
    p.cards = {Card{.id = "root", .title = "Fresh", .body = "Начните исследование, чтобы построить карту проекта."}};
    return p;
}

// Reduces a result to text so that a table can hold success and each refusal in one column.
std::string outcome(const Result<void>& r) { return r ? std::string("ok") : r.error().joined(); }

// Returns a reference into the project, so it must not be kept across an edit that may add or
// remove cards. A missing id fails the test and yields an empty card, which lets the comparison
// after it run without a null pointer.
const Card& card_of(const Project& p, std::string_view id) {
    const Card* card = model::find_card(p, id);
    if (card == nullptr) ADD_FAILURE() << "no card " << id;
    static const Card none;
    return card != nullptr ? *card : none;
}

// Keeps the order of the cards, since the tests check where new cards go as well as which cards
// exist.
std::vector<std::string> ids_of(const Project& p) {
    std::vector<std::string> ids;
    ids.reserve(p.cards.size());
    for (const Card& c : p.cards) ids.push_back(c.id);
    return ids;
}

// When expectations are sent, they must name the same cards as `positions` and match each card's
// present place in full, the suggested flag included. An empty `expectedPositions` turns the check
// off.
TEST(ApplyDiagramEdit, LayoutCheckComesFirst) {
    struct Case {
        std::string_view name;
        DiagramEdit edit;
        std::string_view result;
    };
    // One more than `kMaxCardEdits`, for the row that breaks both the layout check and the limit
    // and must report the layout.
    std::vector<DiagramCardEdit> too_many(61, DiagramCardEdit{.id = "a"});
    // Card a stands at 10, 20 with `suggested` true. Expecting exactly that passes, even though
    // the batch then takes its position away; expecting 10, 20 with false is refused. Expecting no
    // position fits b, which is unplaced, but not zzz, because a card that does not exist is not
    // the same as one without a place.
    for (const auto& [name, edit, result] : std::initializer_list<Case>{
             {"positions without expectations are not checked", {.positions = {{"a", Position{5, 5}}}}, "ok"},
             {"an unplaced card expected unplaced",
              {.positions = {{"b", Position{1, 1}}}, .expectedPositions = {{"b", std::nullopt}}},
              "ok"},
             {"a placed card expected where it stands",
              {.positions = {{"a", std::nullopt}}, .expectedPositions = {{"a", Position{10, 20, true}}}},
              "ok"},
             {"positions for one card more than expected",
              {.positions = {{"a", Position{2, 2}}, {"b", Position{1, 1}}}, .expectedPositions = {{"b", std::nullopt}}},
              kLayoutChanged},
             {"expectation for a card that does not exist",
              {.positions = {{"zzz", Position{1, 1}}}, .expectedPositions = {{"zzz", std::nullopt}}},
              kLayoutChanged},
             {"the suggested flag differs",
              {.positions = {{"a", Position{1, 1}}}, .expectedPositions = {{"a", Position{10, 20, false}}}},
              kLayoutChanged},
             {"expected unplaced but placed",
              {.positions = {{"a", Position{1, 1}}}, .expectedPositions = {{"a", std::nullopt}}},
              kLayoutChanged},
             {"layout before limits",
              {.cards = too_many, .positions = {{"a", Position{1, 1}}}, .expectedPositions = {{"b", std::nullopt}}},
              kLayoutChanged},
         }) {
        Project p = small_map();
        EXPECT_EQ(outcome(apply_diagram_edit(p, edit)), result) << name;
    }
}

// Each limit is met exactly and then passed by one: 60 and 61 cards, 120 and 121 relations, 60 and
// 61 removals. The accepted rows also show that repeats are harmless: 60 removals of b remove it
// once without a "not found" error.
TEST(ApplyDiagramEdit, LimitsCountEntriesAsReceived) {
    struct Case {
        std::size_t cards, relations, removals;
        bool accepted;
    };
    for (auto [cards, relations, removals, accepted] : std::initializer_list<Case>{
             {60, 0, 0, true},
             {61, 0, 0, false},
             {0, 120, 0, true},
             {0, 121, 0, false},
             {0, 0, 60, true},
             {0, 0, 61, false},
         }) {
        // Every entry names the same card, so only the count can refuse the batch.
        DiagramEdit edit{.cards = std::vector<DiagramCardEdit>(cards, {.id = "a"}),
                         .relations = std::vector<RelationEdit>(relations, {"a", "b", RelationKind::flow}),
                         .removeIds = std::vector<std::string>(removals, "b")};
        Project p = small_map();
        EXPECT_EQ(outcome(apply_diagram_edit(p, edit)), accepted ? "ok" : kTooManyChanges)
            << cards << " " << relations << " " << removals;
    }
}

// Each row sends one card entry and states the difference it should make to the card. The
// comparison covers the whole card, so a side effect on another field fails too.
TEST(ApplyDiagramEdit, CardEntries) {
    struct Case {
        std::string_view name;
        DiagramCardEdit entry;
        std::string_view result;
        std::function<void(Card&)> expect;  // applied to the card as it stood before
    };
    // For an entry that should leave the card alone, or that is refused. In a refused row the
    // result is the message, and the card is not compared.
    auto unchanged = [](Card&) {};
    // The title row begins with a no-break space, so trimming must cover more than ASCII blanks.
    // The title reaches `layerTitle` only where the card already has one: a has, b has not. An
    // entry with just a position moves the card but leaves `edited` false. A new body for the root
    // must first store a and b as explicit children, or they would be lost with the links; sending
    // the same body again leaves `children` unset but still counts as an edit.
    const std::vector<Case> cases = {
        {"only an id changes nothing", {.id = "a"}, "ok", unchanged},
        {"a title is trimmed and carried to the layer title",
         {.id = "a", .title = " \u00a0New title\t"},
         "ok",
         [](Card& c) {
             c.title = "New title";
             c.layerTitle = "New title";
             c.edited = true;
         }},
        {"a title without a layer title",
         {.id = "b", .title = "Bee"},
         "ok",
         [](Card& c) {
             c.title = "Bee";
             c.edited = true;
         }},
        {"a blank title", {.id = "a", .title = "  "}, kEnterTitle, unchanged},
        {"an empty icon removes the layer icon",
         {.id = "a", .icon = ""},
         "ok",
         [](Card& c) {
             c.layerIcon.reset();
             c.edited = true;
         }},
        {"an icon",
         {.id = "b", .icon = "star"},
         "ok",
         [](Card& c) {
             c.layerIcon = "star";
             c.edited = true;
         }},
        {"a position alone is not an edit",
         {.id = "b", .position = Position{3, 4}},
         "ok",
         [](Card& c) { c.position = Position{3, 4}; }},
        {"a new body pins the children its old body linked",
         {.id = "r", .body = "Nothing linked."},
         "ok",
         [](Card& c) {
             c.children = std::vector<std::string>{"a", "b"};
             c.body = "Nothing linked.";
             c.edited = true;
         }},
        {"the same body leaves the children to the body",
         {.id = "r", .body = "See [A](card:a) and [B](card:b)."},
         "ok",
         [](Card& c) { c.edited = true; }},
    };
    for (const Case& c : cases) {
        Project p = small_map();
        // A copy taken before the edit, to which the row's function applies the expected change; a
        // reference would show the edited card and compare it with itself.
        Card expected = card_of(p, c.entry.id);
        c.expect(expected);
        EXPECT_EQ(outcome(apply_diagram_edit(p, {.cards = {c.entry}})), c.result) << c.name;
        // After a refusal the map may hold part of the batch, so only successful rows compare
        // cards and their order.
        if (c.result == "ok") {
            EXPECT_EQ(card_of(p, c.entry.id), expected) << c.name;
            EXPECT_EQ(ids_of(p), (std::vector<std::string>{"r", "a", "b"})) << c.name;
        }
    }
}

// An id that no card has creates a card at the end of the list, provided the entry has a title.
TEST(ApplyDiagramEdit, NewCards) {
    Project p = small_map();
    EXPECT_EQ(outcome(apply_diagram_edit(p, {.cards = {{.id = "n"}}})), kEnterTitle);

    p = small_map();
    // Created, then placed, related and edited again in the same batch.
    DiagramEdit edit{.cards = {{.id = "n", .title = " New "}, {.id = "n", .body = "text"}},
                     .relations = {{"n", "a", RelationKind::association}},
                     .positions = {{"n", Position{7, 8}}}};
    // The second entry for n finds the card that the first one made, so it needs no title. The
    // position and the relation in the same batch find it as well.
    ASSERT_EQ(outcome(apply_diagram_edit(p, edit)), "ok");
    EXPECT_EQ(ids_of(p), (std::vector<std::string>{"r", "a", "b", "n"}));
    // A new card gets an empty list of children, not an unset one, so links in its body do not
    // become children by themselves.
    EXPECT_EQ(card_of(p, "n"), (Card{.id = "n",
                                     .title = "New",
                                     .body = "text",
                                     .position = Position{7, 8},
                                     .children = std::vector<std::string>{},
                                     .edited = true}));
    // The entry ran from n to a, but a relation is stored on the card with the smaller id. It
    // therefore stands on a, points at n, and its forward direction has become reverse.
    EXPECT_EQ(card_of(p, "a").relations, (std::vector<Relation>{{"n", RelationKind::association, Direction::reverse}}));

    // Created and removed again: a relation to it no longer finds it.
    p = small_map();
    // Removals come after card entries, so n exists by the time it is removed and the batch
    // succeeds without changing the list.
    EXPECT_EQ(outcome(apply_diagram_edit(p, {.cards = {{.id = "n", .title = "N"}}, .removeIds = {"n"}})), "ok");
    EXPECT_EQ(ids_of(p), (std::vector<std::string>{"r", "a", "b"}));
    p = small_map();
    EXPECT_EQ(outcome(apply_diagram_edit(p, {.cards = {{.id = "n", .title = "N"}},
                                             .relations = {{"a", "n", RelationKind::flow}},
                                             .removeIds = {"n"}})),
              kChooseTwoCards);
}

// An entry without a position takes the card off its place, and the suggested flag is stored as
// sent. Moving or unplacing a card does not mark it as edited.
TEST(ApplyDiagramEdit, Positions) {
    Project p = small_map();
    ASSERT_EQ(outcome(apply_diagram_edit(p, {.positions = {{"a", std::nullopt}, {"b", Position{1, 2, true}}}})), "ok");
    EXPECT_EQ(card_of(p, "a").position, std::nullopt);
    EXPECT_EQ(card_of(p, "b").position, (Position{1, 2, true}));
    EXPECT_FALSE(card_of(p, "a").edited || card_of(p, "b").edited);

    p = small_map();
    // One unknown id refuses the batch, though the entry for a is valid. Unlike a card entry, a
    // position entry cannot create a card.
    EXPECT_EQ(outcome(apply_diagram_edit(p, {.positions = {{"a", Position{}}, {"zzz", Position{}}}})), kCardNotFound);
}

// Two cards share at most one relation, and it is kept on the card with the smaller id whichever
// way round the entry names them. Each row gives the relations that card a should hold after all
// its entries have been applied in order.
TEST(ApplyDiagramEdit, Relations) {
    struct Case {
        std::string_view name;
        std::vector<RelationEdit> entries;
        std::string_view result;
        std::vector<Relation> on_a;
    };
    const Relation flow_b{"b", RelationKind::flow, Direction::forward};
    // Turning an entry round swaps forward and reverse: b to a, forward, is stored on a as b,
    // reverse. Both and none read the same from either end and stay as they are. A missing
    // direction is taken as forward before the turn, so b to a without one also ends as reverse.
    // An entry without a kind finds the relation by the pair, even when it was added the other way
    // round.
    for (const auto& [name, entries, result, on_a] : std::initializer_list<Case>{
             {"kept on the smaller id, turned round",
              {{"b", "a", RelationKind::flow, Direction::forward}},
              "ok",
              {{"b", RelationKind::flow, Direction::reverse}}},
             {"no direction is forward",
              {{"a", "b", RelationKind::dependency}},
              "ok",
              {{"b", RelationKind::dependency, Direction::forward}}},
             {"no direction turned round",
              {{"b", "a", RelationKind::dependency}},
              "ok",
              {{"b", RelationKind::dependency, Direction::reverse}}},
             {"both stays both",
              {{"b", "a", RelationKind::flow, Direction::both}},
              "ok",
              {{"b", RelationKind::flow, Direction::both}}},
             {"label trimmed",
              {{"a", "b", RelationKind::flow, std::nullopt, "  uses "}},
              "ok",
              {{"b", RelationKind::flow, Direction::forward, "uses"}}},
             {"blank label is none", {{"a", "b", RelationKind::flow, std::nullopt, " "}}, "ok", {flow_b}},
             {"a later entry replaces an earlier one",
              {{"a", "b", RelationKind::flow}, {"b", "a", RelationKind::association, Direction::none}},
              "ok",
              {{"b", RelationKind::association, Direction::none}}},
             {"without kind only removes", {{"a", "b", RelationKind::flow}, {"b", "a"}}, "ok", {}},
             {"sorted by target",
              {{"a", "r", RelationKind::flow}, {"a", "b", RelationKind::flow}},
              "ok",
              {flow_b, {"r", RelationKind::flow, Direction::forward}}},
             {"to itself", {{"a", "a", RelationKind::flow}}, kChooseTwoCards, {}},
             {"to a missing card", {{"a", "zzz", RelationKind::flow}}, kChooseTwoCards, {}},
         }) {
        Project p = small_map();
        EXPECT_EQ(outcome(apply_diagram_edit(p, {.relations = entries})), result) << name;
        if (result != "ok") continue;
        EXPECT_EQ(card_of(p, "a").relations, on_a) << name;
        // If the relation were also stored on b, the pair would have two records that could come
        // to disagree. Adding a relation does not mark either card as edited.
        EXPECT_TRUE(card_of(p, "b").relations.empty()) << name;
        EXPECT_FALSE(card_of(p, "a").edited || card_of(p, "b").edited) << name;
    }
}

// When the root goes, the first of its children that stays takes over; with no such child it is
// the first remaining card in list order.
TEST(RemoveCards, NewRoot) {
    struct Case {
        std::string_view name;
        std::optional<std::vector<std::string>> root_children;
        std::vector<std::string> removed;
        std::string_view root;
    };
    // With children a and b, removing r and a leaves b as the first child that stays. With
    // `children` unset the body links decide, and a comes first. With an explicitly empty list the
    // links do not count, so b is chosen as the first card left. The last row names a twice, which
    // counts as one removal.
    for (const auto& [name, root_children, removed, root] : std::initializer_list<Case>{
             {"first child that stays", std::vector<std::string>{"a", "b"}, {"r", "a"}, "b"},
             {"children from the body", std::nullopt, {"r"}, "a"},
             {"no children: first card that stays", std::vector<std::string>{}, {"r", "a"}, "b"},
             {"root stays", std::nullopt, {"a", "a"}, "r"},
         }) {
        Project p = small_map();
        p.cards[0].children = root_children;
        ASSERT_EQ(outcome(remove_cards(p, removed)), "ok") << name;
        EXPECT_EQ(p.rootCardId, root) << name;
        EXPECT_EQ(model::find_card(p, removed.front()), nullptr) << name;
    }
}

// All ids are checked before anything changes: a exists, but zzz does not, so a stays too. A
// project without cards reports the missing card and does not get a blank one.
TEST(RemoveCards, MissingCardRemovesNothing) {
    Project p = small_map();
    EXPECT_EQ(outcome(remove_cards(p, {"a", "zzz"})), kCardNotFound);
    EXPECT_EQ(p, small_map());
    Project empty{.projectId = "p", .title = "Map", .rootCardId = "r"};
    EXPECT_EQ(outcome(remove_cards(empty, {"r"})), kCardNotFound);
}

// The ids are given in another order than the cards, and the root is among them. A map must keep a
// root, so the last removal is answered with a new card that becomes it.
TEST(RemoveCards, EveryCardLeavesAFreshCanvas) {
    Project p = small_map();
    ASSERT_EQ(outcome(apply_diagram_edit(p, {.removeIds = {"b", "r", "a"}})), "ok");
    ASSERT_EQ(p.cards.size(), 1u);
    const Card& canvas = p.cards[0];
    ASSERT_TRUE(canvas.id.starts_with("canvas-"));
    // Seven characters for the prefix "canvas-" and 36 for the generated part.
    EXPECT_EQ(canvas.id.size(), 7u + 36u);
    // The search starts at 7 because the prefix itself has letters outside the allowed set.
    EXPECT_EQ(canvas.id.find_first_not_of("0123456789abcdef-", 7), std::string::npos);
    EXPECT_EQ(p.rootCardId, canvas.id);
    // The id differs from run to run, so it is copied from the card under test. The title comes
    // from the project, not from the old root.
    EXPECT_EQ(canvas, (Card{.id = canvas.id,
                            .title = "Map",
                            .body = "",
                            .position = Position{0, 0, false},
                            .children = std::vector<std::string>{}}));
}

// References to b are placed in every list and map that can name a card, each time beside one to a
// card that stays. That way a removal that clears too much fails as well as one that clears too
// little.
TEST(RemoveCards, DropsEveryReference) {
    const std::string hash(64, 'c');
    Project p = small_map();
    // The children are explicit and the body has no links, which keeps this test to the stored
    // fields; links are covered by the next test.
    p.cards[0].children = std::vector<std::string>{"a", "b"};
    p.cards[0].body = "Plain.";
    p.cards[0].sequence = {"b", "a"};
    p.cards[0].dependsOn = {"b", "a"};
    p.cards[0].dependencyHashes = {{"a", hash}, {"b", hash}};
    p.cards[1].relations = {{"b", RelationKind::flow, Direction::forward}, {"r", RelationKind::flow, Direction::both}};
    // A question must have a parent card, so when b goes the whole origin is dropped, not just its
    // `parentId`.
    p.cards[1].origin = model::Question{.parentId = "b", .selection = "s", .question = "q"};
    ASSERT_EQ(outcome(remove_cards(p, {"b"})), "ok");

    // The expected cards are built anew from the starting map and not from `p`. They leave
    // `edited` false, so cleaning up references does not count as an edit.
    Card root = small_map().cards[0];
    root.children = std::vector<std::string>{"a"};
    root.body = "Plain.";
    root.sequence = {"a"};
    root.dependsOn = {"a"};
    root.dependencyHashes = {{"a", hash}};
    Card a = small_map().cards[1];
    a.relations = {{"r", RelationKind::flow, Direction::both}};
    EXPECT_EQ(p.cards, (std::vector<Card>{root, a}));
}

// A link to a removed card is replaced by its label, and the rest of the body keeps its exact
// characters.
TEST(RemoveCards, LinksToRemovedCardsBecomeTheirLabels) {
    struct Case {
        std::string_view body;
        std::string_view after;
    };
    // Formatting inside a label is flattened, so bold and code become plain words, but backslash
    // escapes stay so that brackets do not turn into markup. For a reference link the use is
    // replaced and the definition line remains. Text in code spans and in image descriptions is
    // not treated as a link and keeps `card:b`.
    for (auto [body, after] : std::initializer_list<Case>{
             {"Go [**bold** `code`](card:b) now.", "Go bold code now."},
             {"[B](card:b), [A](card:a) and [B again](card:b).", "B, [A](card:a) and B again."},
             {"[a \\[b\\] c\\\\d](card:b)", "a \\[b\\] c\\\\d"},
             {"<card:b>", "card:b"},
             {"Ref [label][x].\n\n[x]: card:b", "Ref label.\n\n[x]: card:b"},
             {"An image ![see [B](card:b)](pic.png) stays, [B](card:b) goes.",
              "An image ![see [B](card:b)](pic.png) stays, B goes."},
             {"Not a link: `[B](card:b)`.", "Not a link: `[B](card:b)`."},
         }) {
        Project p = small_map();
        p.cards[0].children = std::vector<std::string>{"a", "b"};
        p.cards[0].body = body;
        ASSERT_EQ(outcome(remove_cards(p, {"b"})), "ok") << body;
        EXPECT_EQ(card_of(p, "r").body, after) << body;
        EXPECT_FALSE(card_of(p, "r").edited) << body;
    }
}

// Opening the canvas on a map that has just its start hint clears the hint, places the root at 0,
// 0 and gives it an empty list of children. The card keeps its id and title and is not marked as
// edited.
TEST(ApplyDiagramEdit, BlankCanvas) {
    Project p = new_map();
    ASSERT_EQ(outcome(apply_diagram_edit(p, {.openCanvas = true})), "ok");
    EXPECT_EQ(p.cards, (std::vector<Card>{Card{.id = "root",
                                               .title = "Fresh",
                                               .body = "",
                                               .position = Position{0, 0, false},
                                               .children = std::vector<std::string>{}}}));

    // A map with content is left as it is.
    p = small_map();
    ASSERT_EQ(outcome(apply_diagram_edit(p, {.openCanvas = true})), "ok");
    EXPECT_EQ(p, small_map());
}

// A blank root is dropped when the batch adds cards and nothing needs it, and the first new card
// becomes the root. Any use of the old root in the same batch keeps it.
TEST(ApplyDiagramEdit, BlankRootGivesWayToNewCards) {
    struct Case {
        std::string_view name;
        DiagramEdit edit;
        std::vector<std::string> cards;
        std::string_view root;
    };
    std::vector<DiagramCardEdit> two = {{.id = "x", .title = "X"}, {.id = "n", .title = "N"}};
    // In the first row x precedes n in the entries, so x becomes the root although n sorts before
    // it. A relation to the root, a body link to it or a new title for it each keep it in front of
    // the new cards.
    for (const auto& [name, edit, cards, root] : std::initializer_list<Case>{
             {"nothing refers to it", {.cards = two, .openCanvas = true}, {"x", "n"}, "x"},
             {"a new card relates to it",
              {.cards = two, .relations = {{"root", "n", RelationKind::flow}}, .openCanvas = true},
              {"root", "x", "n"},
              "root"},
             {"a new card links to it",
              {.cards = {{.id = "x", .title = "X", .body = "Back to [root](card:root)"}, two[1]}, .openCanvas = true},
              {"root", "x", "n"},
              "root"},
             {"it was edited in the batch",
              {.cards = {{.id = "root", .title = "Named"}, two[0]}, .openCanvas = true},
              {"root", "x"},
              "root"},
         }) {
        Project p = new_map();
        ASSERT_EQ(outcome(apply_diagram_edit(p, edit)), "ok") << name;
        EXPECT_EQ(ids_of(p), cards) << name;
        EXPECT_EQ(p.rootCardId, root) << name;
    }

    // A root never placed is no blank canvas.
    Project p = new_map();
    // The body is empty as on a blank canvas, but the position is still missing and the batch does
    // not ask for the canvas. The root stays and the new cards follow it.
    p.cards[0].body = "";
    ASSERT_EQ(outcome(apply_diagram_edit(p, {.cards = two})), "ok");
    EXPECT_EQ(ids_of(p), (std::vector<std::string>{"root", "x", "n"}));
}

// An icon is not checked by the card entry itself; the bad name is stored and refused by the
// validation of the whole map.
TEST(ApplyDiagramEdit, EndsInMapValidation) {
    Project p = small_map();
    auto result = apply_diagram_edit(p, {.cards = {{.id = "a", .icon = "Not An Icon"}}});
    ASSERT_FALSE(result);
    // Works because the failed edit leaves the bad icon in `p`: validating the same project again
    // must give the same message.
    auto check = model::validate_project(p);
    ASSERT_FALSE(check);
    EXPECT_EQ(result.error().joined(), check.error().joined());
}

// The flag sent with an entry is overwritten in both directions: true becomes false for r, whose
// own position is not suggested, and false becomes true for a, whose position is. Cards without a
// place, such as b, and new ones, such as n, get true. An entry without a position is not given
// one.
TEST(MarkSuggestedPositions, FollowsTheCardsCurrentPlace) {
    Project p = small_map();
    p.cards[0].position = Position{0, 0, false};
    DiagramEdit edit{.cards = {{.id = "r", .position = Position{1, 1, true}},
                               {.id = "a", .position = Position{2, 2, false}},
                               {.id = "b", .position = Position{3, 3, false}},
                               {.id = "n", .title = "N", .position = Position{4, 4, false}},
                               {.id = "a"}},
                     .positions = {{"b", Position{5, 5, false}}}};
    mark_suggested_positions(edit, p);
    EXPECT_EQ(edit.cards[0].position, (Position{1, 1, false}));
    EXPECT_EQ(edit.cards[1].position, (Position{2, 2, true}));
    EXPECT_EQ(edit.cards[2].position, (Position{3, 3, true}));
    EXPECT_EQ(edit.cards[3].position, (Position{4, 4, true}));
    EXPECT_EQ(edit.cards[4].position, std::nullopt);
    // b would have received true as a card entry, so the unchanged false shows that the
    // `positions` map was not touched.
    EXPECT_EQ(edit.positions.at("b"), (Position{5, 5, false}));

    Project no_cards;
    DiagramEdit fresh{.cards = {{.id = "n", .position = Position{}}}};
    mark_suggested_positions(fresh, no_cards);
    // The fallback has `suggested` false, so a position lost on the way fails here as well.
    EXPECT_TRUE(fresh.cards[0].position.value_or(Position{}).suggested);
}

// The request has two refusals: one for an edit that contains anything besides relations, or no
// relations at all, and one for a relation whose cards do not lie in different branches.
TEST(BranchRelationRequest, OnlyRelationsAcrossBranches) {
    constexpr std::string_view kRelationsOnly = "This request can only add relationships between the selected branches";
    constexpr std::string_view kDifferent = "Choose two cards that belong to different selected branches";
    // The card "shared" lies in two branches at once, which leaves it without one branch of its
    // own.
    const std::vector<std::set<std::string>> branches = {{"a", "a1"}, {"b", "shared"}, {"c", "shared"}};
    const RelationEdit across{"a1", "b", RelationKind::flow};
    struct Case {
        std::string_view name;
        DiagramEdit edit;
        std::string_view result;
    };
    // The accepted row joins a1 of the first branch to b of the second, and c of the third to a of
    // the first. A relation from a to shared is refused even though neither branch of shared
    // contains a. An entry without a kind would remove a relation, so it is refused too. The rows
    // with an extra field keep a valid relation, so that field alone causes the refusal.
    for (const auto& [name, edit, result] : std::initializer_list<Case>{
             {"across two branches", {.relations = {across, {"c", "a", RelationKind::dependency}}}, "ok"},
             {"no relations", {}, kRelationsOnly},
             {"with a card entry", {.cards = {{.id = "a"}}, .relations = {across}}, kRelationsOnly},
             {"with positions", {.relations = {across}, .positions = {{"a", std::nullopt}}}, kRelationsOnly},
             {"with expected positions",
              {.relations = {across}, .expectedPositions = {{"a", std::nullopt}}},
              kRelationsOnly},
             {"with removals", {.relations = {across}, .removeIds = {"a"}}, kRelationsOnly},
             {"with a blank canvas", {.relations = {across}, .openCanvas = true}, kRelationsOnly},
             {"without kind", {.relations = {{"a", "b"}}}, kDifferent},
             {"inside one branch", {.relations = {{"a", "a1", RelationKind::flow}}}, kDifferent},
             {"a card in two branches", {.relations = {{"a", "shared", RelationKind::flow}}}, kDifferent},
             {"a card in none", {.relations = {{"a", "z", RelationKind::flow}}}, kDifferent},
         }) {
        EXPECT_EQ(outcome(branch_relation_request(edit, branches)), result) << name;
    }
}

}  // namespace
}  // namespace mirrowlane::diagram
