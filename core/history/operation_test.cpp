/*
 * These tests pin down how an operation is built, merged and queried. `diff_cards` turns two maps
 * into entries, `merge_operation` folds a later operation into a stored one, and `outline_of`,
 * `touches_card` and `narrow_to_card` read the result. The tests build maps and operations with
 * small helpers and mostly compare them through `entries`, a one-line text form. That form shows
 * titles only, so identity, time and whole cards are checked separately where they matter.
 */
#include "core/history/operation.hpp"

#include <gtest/gtest.h>

#include "core/base/clock.hpp"

namespace mirrowlane::history {
namespace {

// Fields not named here keep their defaults, so two cards built from the same id and title compare
// equal and a test decides alone where they differ.
Card card(std::string id, std::string title) {
    return Card{.id = std::move(id), .title = std::move(title), .body = ""};
}

Project map_of(std::vector<Card> cards) {
    return Project{.projectId = "p", .title = "t", .rootCardId = "r", .cards = std::move(cards)};
}

// Entries as "id:before>after", a title standing for each card and "-" for none.
std::string entries(const Operation& operation) {
    // The entries come out in the map's key order, so comparing this string checks the byte order
    // of the ids as well as the changes.
    std::string out;
    for (const auto& [id, change] : operation.cards) {
        if (!out.empty()) out += ' ';
        out.append(id).append(":");
        out.append(change.before ? change.before->title : "-").append(">");
        out.append(change.after ? change.after->title : "-");
    }
    return out;
}

// The kind differs from the default `manual`, so a diff that forgot to copy it from the context
// would be noticed.
const ChangeContext kContext{"op-1", OperationKind::assistant, Author{"u1", "Ann"}};

TEST(DiffCards, YieldsOneEntryPerDifferingCardInByteOrder) {
    // The title stays "same" on both sides for these two cards, so only `edited` or
    // `dependencyHashes` can cause their entries. This is why the expected text reads
    // "e:same>same".
    Card edited_flag = card("e", "same");
    edited_flag.edited = true;
    Card hashed = card("h", "same");
    hashed.dependencyHashes = {{"x", "1"}};

    struct Case {
        std::string_view what;
        // No value means there was no earlier map at all, which is passed on as a null pointer; an
        // empty list would be an earlier map without cards.
        std::optional<std::vector<Card>> before;
        std::vector<Card> after;
        std::string_view entries;
    };
    // For repeated ids the last card of each list stands for the id. In the last case "a" goes
    // from 3 to 9, while changing its first occurrence from 1 to 9 yields nothing, because the
    // final "a" is 3 on both sides.
    const std::initializer_list<Case> cases = {
        {"identical maps", std::vector{card("a", "1"), card("b", "2")}, {card("a", "1"), card("b", "2")}, ""},
        {"reordered cards are not a change",
         std::vector{card("a", "1"), card("b", "2")},
         {card("b", "2"), card("a", "1")},
         ""},
        {"new project", std::nullopt, {card("r", "1"), card("c", "2")}, "c:->2 r:->1"},
        {"added, edited, removed",
         std::vector{card("a", "1"), card("b", "2")},
         {card("b", "3"), card("c", "4")},
         "a:1>- b:2>3 c:->4"},
        {"upper case sorts first", std::nullopt, {card("b", "1"), card("B", "2"), card("a", "3")}, "B:->2 a:->3 b:->1"},
        {"bytes beyond ASCII sort last", std::nullopt, {card("\xc3\xa9", "1"), card("z", "2")}, "z:->2 \xc3\xa9:->1"},
        {"the later of two equal ids counts", std::vector{card("a", "1"), card("a", "2")}, {card("a", "2")}, ""},
        {"the later of two equal ids counts, new side",
         std::vector{card("a", "1")},
         {card("a", "2"), card("a", "1")},
         ""},
        {"every field is compared",
         std::vector{card("e", "same"), card("h", "same")},
         {edited_flag, hashed},
         "e:same>same h:same>same"},
        {"all cards removed", std::vector{card("a", "1")}, {}, "a:1>-"},
        {"cards in place, one edited",
         std::vector{card("a", "1"), card("b", "2"), card("c", "3")},
         {card("a", "1"), card("b", "5"), card("c", "3")},
         "b:2>5"},
        {"in place, an earlier repeat edited",
         std::vector{card("a", "1"), card("b", "2"), card("a", "3")},
         {card("a", "9"), card("b", "2"), card("a", "3")},
         ""},
        {"in place, the later repeat edited",
         std::vector{card("a", "1"), card("b", "2"), card("a", "3")},
         {card("a", "1"), card("b", "2"), card("a", "9")},
         "a:3>9"},
    };
    for (const auto& c : cases) {
        std::optional<Project> before;
        if (c.before) before = map_of(*c.before);
        // The pointer is null exactly when the case has no earlier map.
        Operation op = diff_cards(kContext, before ? &*before : nullptr, map_of(c.after));
        EXPECT_EQ(entries(op), c.entries) << c.what;
    }
}

// Cards that stay in their places and cards that move are diffed alike, also when many differ
// and ids repeat.
TEST(DiffCards, CardsInPlaceGiveWhatMovedCardsGive) {
    std::vector<Card> old_cards, new_cards;
    // Sixty cards share forty ids, so c0 to c19 occur twice and their second card, from i = 40 on,
    // counts. Each third card is retitled: c5 ends with i = 45, which is retitled, but c0 ends
    // with i = 40, which is not.
    for (int i = 0; i < 60; ++i) {
        const std::string id = "c" + std::to_string(i % 40);
        old_cards.push_back(card(id, "old " + std::to_string(i)));
        new_cards.push_back(card(id, i % 3 == 0 ? "new " + std::to_string(i) : "old " + std::to_string(i)));
    }
    const Project before = map_of(old_cards), after = map_of(new_cards);
    // Another card in front moves every card out of its place; it is then an added card, and
    // "front" sorts after every "c…" id.
    std::vector<Card> shifted = new_cards;
    // Only the front card is added; the relative order of the others is unchanged, so the expected
    // entries differ by that one addition.
    shifted.insert(shifted.begin(), card("front", "f"));
    const std::string in_place = entries(diff_cards(kContext, &before, after));
    // The id c21 occurs once, at i = 21, and 21 is divisible by 3, so its edit must show.
    EXPECT_NE(in_place.find("c21:old 21>new 21"), std::string::npos);
    // The card at i = 0 was retitled, but the later c0 at i = 40 is equal in both maps. The colon
    // in the search keeps ids such as c10 from being mistaken for it.
    EXPECT_EQ(in_place.find("c0:"), std::string::npos);
    EXPECT_EQ(in_place + " front:->f", entries(diff_cards(kContext, &before, map_of(shifted))));
}

TEST(DiffCards, TakesIdentityFromContextAndTimeFromClock) {
    Project before = map_of({card("a", "1")});
    Project after = before;
    after.title = "renamed";
    after.topic = "new topic";
    after.cards.push_back(card("b", "2"));
    // Clock readings on both sides of the call bound the stamp, so the test needs no fixed time.
    auto earliest = static_cast<std::int64_t>(now_millis());
    Operation op = diff_cards(kContext, &before, after);
    auto latest = static_cast<std::int64_t>(now_millis());

    EXPECT_EQ(op.id, "op-1");
    EXPECT_EQ(op.kind, OperationKind::assistant);
    EXPECT_EQ(op.author, (Author{"u1", "Ann"}));
    EXPECT_GE(op.at, earliest);
    EXPECT_LE(op.at, latest);
    // The header change alone would have yielded nothing; the copy is the whole card.
    ASSERT_EQ(op.cards.size(), 1u);
    // Comparing the whole `CardChange` also covers the fields that `entries` leaves out.
    EXPECT_EQ(op.cards.at("b"), (CardChange{std::nullopt, card("b", "2")}));
}

// The id, time and author are fixed here so that the merge tests can tell whether a later write
// overwrote them.
Operation op_with(std::map<std::string, CardChange> cards) {
    return Operation{
        .id = "op", .kind = OperationKind::manual, .at = 10, .author = Author{"u", "U"}, .cards = std::move(cards)};
}

TEST(MergeOperation, LaterWritesFoldIntoTheStoredOperation) {
    using Cards = std::map<std::string, CardChange>;
    struct Case {
        std::string_view what;
        Cards stored;
        Cards later;
        std::string_view entries;
    };
    // Merging joins the stored `before` to the later `after`. In the second case "a" becomes none
    // to none and is dropped while "b" stays; in the third, 1>2 followed by 2>1 becomes 1>1, which
    // leaves nothing.
    const std::initializer_list<Case> cases = {
        {"edited twice keeps the first before", Cards{{"a", {card("a", "1"), card("a", "2")}}},
         Cards{{"a", {card("a", "2"), card("a", "3")}}}, "a:1>3"},
        {"added then removed disappears",
         Cards{{"a", {std::nullopt, card("a", "1")}}, {"b", {card("b", "1"), card("b", "2")}}},
         Cards{{"a", {card("a", "1"), std::nullopt}}}, "b:1>2"},
        {"edited and edited back disappears", Cards{{"a", {card("a", "1"), card("a", "2")}}},
         Cards{{"a", {card("a", "2"), card("a", "1")}}}, ""},
        {"removed then added again is an edit", Cards{{"a", {card("a", "1"), std::nullopt}}},
         Cards{{"a", {std::nullopt, card("a", "2")}}}, "a:1>2"},
        {"a card not yet present comes in whole", Cards{{"b", {card("b", "1"), card("b", "2")}}},
         Cards{{"a", {std::nullopt, card("a", "9")}}, {"c", {card("c", "1"), std::nullopt}}}, "a:->9 b:1>2 c:1>-"},
    };
    for (const auto& c : cases) {
        Operation stored = op_with(c.stored);
        // Kind, time and author all differ from those of `op_with`, so any of them leaking into
        // the stored operation fails the checks below.
        Operation later{.id = "op", .kind = OperationKind::import, .at = 99, .author = std::nullopt, .cards = c.later};
        bool remains = merge_operation(stored, later);
        EXPECT_EQ(entries(stored), c.entries) << c.what;
        // The return value must agree with the entries: false exactly when none are left.
        EXPECT_EQ(remains, !c.entries.empty()) << c.what;
        // The first write fixed the identity and the time.
        EXPECT_EQ(stored.kind, OperationKind::manual) << c.what;
        EXPECT_EQ(stored.at, 10) << c.what;
        EXPECT_EQ(stored.author, (Author{"u", "U"})) << c.what;
    }
}

TEST(MergeOperation, TwoSavesInOneSpanMatchOneDiffOverBoth) {
    // Across the three maps "a" goes 1, 2, 3, "b" never changes, and "c" exists only in the middle
    // one, so the merge has to cancel its addition against its removal.
    Project first = map_of({card("a", "1"), card("b", "1")});
    Project second = map_of({card("a", "2"), card("b", "1"), card("c", "1")});
    Project third = map_of({card("a", "3"), card("b", "1")});
    Operation stored = diff_cards(kContext, &first, second);
    ASSERT_TRUE(merge_operation(stored, diff_cards(kContext, &second, third)));
    EXPECT_EQ(entries(stored), entries(diff_cards(kContext, &first, third)));
    // The literal guards against both sides of the previous comparison being wrong in the same
    // way.
    EXPECT_EQ(entries(stored), "a:1>3");
}

TEST(Outline, ListsTheTouchedCardsAndNarrows) {
    Operation op = op_with({{"b", {card("b", "1"), std::nullopt}},
                            {"B", {std::nullopt, card("B", "1")}},
                            {"a", {card("a", "1"), card("a", "2")}}});
    OperationOutline outline = outline_of(op);
    // "B" comes before "a" because upper-case letters have smaller byte values.
    EXPECT_EQ(outline, (OperationOutline{"op", OperationKind::manual, 10, Author{"u", "U"}, {"B", "a", "b"}}));
    for (std::string_view id : {"B", "a", "b"}) EXPECT_TRUE(touches_card(outline, id)) << id;
    // These ids probe near misses: another case, the empty id, one past the last, and one that
    // merely starts with a touched id.
    for (std::string_view id : {"A", "", "c", "bb"}) EXPECT_FALSE(touches_card(outline, id)) << id;

    Operation narrowed = narrow_to_card(op, "a");
    EXPECT_EQ(entries(narrowed), "a:1>2");
    EXPECT_EQ(narrowed.id, "op");
    // An id that was not touched empties the entries but leaves the author in place. `op` is still
    // whole here because the earlier call worked on a copy.
    Operation untouched = narrow_to_card(op, "zz");
    EXPECT_TRUE(untouched.cards.empty());
    EXPECT_EQ(untouched.author, op.author);
}

}  // namespace
}  // namespace mirrowlane::history
