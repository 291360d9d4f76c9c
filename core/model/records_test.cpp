/*
 * Checks the record helpers on small maps built in memory: lookup, upsert, header, renaming,
 * emptiness, layer labels, and the copying and comparing of records. Most tests start from
 * placeholder_map, which is_empty_map accepts as empty, and then change one thing to see whether
 * the answer changes. The table-driven tests build a new map or card for each row, so rows do not
 * affect one another, and print the row's name or input on failure.
 */
#include "core/model/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirrowlane::model {
namespace {

// Spelled out instead of taken from kNewProjectBodyEn, so rewording the constant alone makes the
// tests that expect an empty map fail.
constexpr std::string_view kEnglishHint = "Start research to build the project map.";

// Leaves origin absent, so is_empty_map counts such a card as content unless it is the root.
Card card(std::string id, std::string title, std::string body = "") {
    Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.body = std::move(body);
    return c;
}

Card question_card(std::string id, std::string parent) {
    Card c = card(std::move(id), "Why?", "Because.");
    // The origin alone is what makes this a question card to is_empty_map and layer_label; the
    // title and body play no part.
    c.origin = Question{.parentId = std::move(parent), .selection = "", .selectionOccurrence = {}, .question = "Why?"};
    return c;
}

// A freshly created map: its root still carries the title of the map and the start hint.
Project placeholder_map(std::string_view hint = kEnglishHint) {
    Project p;
    p.projectId = "p1";
    p.title = "Old name";
    p.rootCardId = "root";
    // The root title must equal p.title and edited must stay false, or rename_map would leave the
    // root alone.
    p.cards.push_back(card("root", "Old name", std::string(hint)));
    return p;
}

// Keeps the vector's order, so a comparison shows both which cards exist and where they stand.
std::vector<std::string> ids_of(const Project& p) {
    std::vector<std::string> ids;
    ids.reserve(p.cards.size());
    for (const Card& c : p.cards) ids.push_back(c.id);
    return ids;
}

TEST(FindCard, FirstOfDuplicatesByteForByte) {
    Project p;
    p.cards = {card("a", "first a"), card("b", "only b"), card("a", "second a")};

    const Card* found = find_card(std::as_const(p), "a");
    // Comparing addresses proves that the first duplicate itself is returned, not an equal copy.
    // The assertion also stops the test before a null pointer could be read.
    ASSERT_EQ(found, &p.cards[0]);
    EXPECT_EQ(found->title, "first a");

    // Ids are compared as bytes: no case folding, no prefix match, no trimming.
    for (std::string_view missing : {"A", "", "b ", "bb", " b"})
        EXPECT_EQ(find_card(std::as_const(p), missing), nullptr) << missing;

    // The mutable form hands out the card itself.
    Card* writable = find_card(p, "b");
    ASSERT_EQ(writable, &p.cards[1]);
    writable->title = "changed";
    EXPECT_EQ(p.cards[1].title, "changed");

    // The temporary binds to the const overload. With no cards to scan the result is null, so no
    // pointer outlives the project.
    EXPECT_EQ(find_card(Project{}, "a"), nullptr);
}

TEST(UpsertCard, ReplacesInPlaceOrAppends) {
    Project p;
    p.cards = {card("c1", "one"), card("c2", "two"), card("c3", "three"), card("c4", "four"), card("c5", "five")};
    const Project before = p;

    Card replacement = card("c3", "new three", "new body");
    replacement.edited = true;
    // Passed as a copy, so replacement stays intact for the comparison below.
    upsert_card(p, replacement);
    // The same five ids in the same order show that c3 was overwritten in its slot, not erased and
    // appended.
    EXPECT_EQ(ids_of(p), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    EXPECT_EQ(p.cards[2], replacement);
    for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(p.cards[i], before.cards[i]) << i;

    // An id that sorts before the others still goes to the end: position comes from insertion, not
    // from the id.
    upsert_card(p, card("c0", "zero"));
    EXPECT_EQ(ids_of(p), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c0"}));
    EXPECT_EQ(p.cards.back().title, "zero");

    // The header is untouched by either.
    EXPECT_EQ(project_header(p), project_header(before));
}

TEST(UpsertCard, ReplacesOnlyTheFirstOfDuplicates) {
    Project p;
    p.cards = {card("x", "first"), card("x", "second")};
    // The second x stays in the vector but remains unreachable through find_card while the first
    // one precedes it.
    upsert_card(p, card("x", "new"));
    ASSERT_EQ(p.cards.size(), 2u);
    EXPECT_EQ(p.cards[0].title, "new");
    EXPECT_EQ(p.cards[1].title, "second");
}

TEST(ProjectHeaderOf, CopiesHeaderFieldsWithTopicPresenceKept) {
    Project p = placeholder_map();
    p.schemaVersion = 7;
    EXPECT_EQ(project_header(p), (ProjectHeader{7, "Old name", "root", std::nullopt}));
    // An empty topic is present, so the header must hold an empty string here and not nullopt.
    p.topic = "";
    EXPECT_EQ(project_header(p), (ProjectHeader{7, "Old name", "root", std::string()}));
    p.topic = "How does it sync?";
    EXPECT_EQ(project_header(p).topic, "How does it sync?");
}

// Each row breaks at most one condition for the root to follow: the map being empty, the root
// title matching the old map title, or the root being unedited.
TEST(RenameMap, RootFollowsOnlyOnAnUntouchedPlaceholderMap) {
    struct Case {
        std::string_view name;
        std::function<void(Project&)> arrange;
        std::string_view root_title;
    };
    // A differing title or the edited flag leaves the map empty and stops only the root's
    // renaming. An extra card without origin or a changed body makes is_empty_map false, so the
    // root check is not reached.
    const std::vector<Case> cases = {
        {"placeholder map", [](Project&) {}, "New name"},
        {"placeholder map with question cards", [](Project& p) { p.cards.push_back(question_card("q1", "root")); },
         "New name"},
        {"root title differs from the map title", [](Project& p) { p.cards[0].title = "Overview"; }, "Overview"},
        {"root edited by hand", [](Project& p) { p.cards[0].edited = true; }, "Old name"},
        {"map with a researched card", [](Project& p) { p.cards.push_back(card("c1", "Old name")); }, "Old name"},
        {"root body no longer the hint", [](Project& p) { p.cards[0].body = "Notes."; }, "Old name"},
        {"hint with a trailing space", [](Project& p) { p.cards[0].body += ' '; }, "Old name"},
    };
    for (const Case& c : cases) {
        Project p = placeholder_map();
        c.arrange(p);
        rename_map(p, "New name");
        // The map's own title changes in every row, whatever happens to the root.
        EXPECT_EQ(p.title, "New name") << c.name;
        // Dereferencing is fine because no row removes the root card or changes its id.
        EXPECT_EQ(find_card(p, "root")->title, c.root_title) << c.name;
    }
}

TEST(RenameMap, LeavesOtherCardsAndMapsWithoutRootAlone) {
    Project p = placeholder_map();
    Card q = question_card("q1", "root");
    // Shares the map's old title, so a rename that matched cards by title instead of by root id
    // would change it too.
    q.title = "Old name";
    p.cards.push_back(q);
    rename_map(p, "New name");
    EXPECT_EQ(p.cards[1].title, "Old name");

    // The title is set untested; a map without its root card still gets it.
    Project orphan = placeholder_map();
    // No card has this id, so is_empty_map returns false and only the map title is set. The card
    // with id root still carries the hint and the old title, yet it is no longer the root and
    // keeps its name.
    orphan.rootCardId = "gone";
    rename_map(orphan, "");
    EXPECT_EQ(orphan.title, "");
    EXPECT_EQ(orphan.cards[0].title, "Old name");
}

// The body must equal one of the hints in full: added white space, other letter case, a missing
// full stop or following text each make the map count as filled.
TEST(IsEmptyMap, RootMustCarryAHintExactly) {
    struct Case {
        std::string body;
        bool empty;
    };
    const std::vector<Case> cases = {
        {"Начните исследование, чтобы построить карту проекта.", true},
        {"Start research to build the project map.", true},
        {"Запустите ресерч, чтобы построить карту проекта.", true},
        {"Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.", true},
        {"Start research to build the project map.\n", false},
        {"Start research to build the project map. ", false},
        {" Start research to build the project map.", false},
        {"start research to build the project map.", false},
        {"Start research to build the project map", false},
        {"Start research to build the project map.\nAnd more.", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_empty_map(placeholder_map(c.body)), c.empty) << c.body;
}

// Covers the cards around the root, and the maps where no root can be found.
TEST(IsEmptyMap, OtherCardsMustAllBeQuestionCards) {
    struct Case {
        std::string_view name;
        std::function<void(Project&)> arrange;
        bool empty;
    };
    const std::vector<Case> cases = {
        {"only question cards",
         [](Project& p) {
             p.cards.push_back(question_card("q1", "root"));
             // Moves the root to index 1, so the check has to find it by id instead of taking the
             // first card.
             p.cards.insert(p.cards.begin(), question_card("q0", "root"));
         },
         true},
        {"one card without origin among question cards",
         [](Project& p) {
             p.cards.push_back(question_card("q1", "root"));
             p.cards.push_back(card("c1", "Research result"));
         },
         false},
        {"second card under the root id without origin",
         [](Project& p) { p.cards.push_back(card("root", "Duplicate")); }, false},
        {"no cards", [](Project& p) { p.cards.clear(); }, false},
        {"root id names no card", [](Project& p) { p.rootCardId = "missing"; }, false},
        {"hint only on a card that is not the root",
         [](Project& p) {
             p.cards[0].body = "Notes.";
             Card q = question_card("q1", "root");
             // The hint counts only in the root's body, so this copy does not make up for the
             // root's own text.
             q.body = std::string(kEnglishHint);
             p.cards.push_back(q);
         },
         false},
    };
    for (const Case& c : cases) {
        Project p = placeholder_map();
        c.arrange(p);
        EXPECT_EQ(is_empty_map(p), c.empty) << c.name;
    }
}

// Two rules meet here. A card with an origin whose layer title is exactly one of the explanation
// words shows its own title; otherwise the trimmed layer title is used, falling back to the card
// title when nothing is left. The rows with a space before or after "Explanation" show that the
// exact match comes before trimming.
TEST(LayerLabel, TrimmedLayerTitleElseTitle) {
    struct Case {
        std::optional<std::string> layer_title;
        bool question;
        std::string_view label;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, "Card title"},
        {"Layer", false, "Layer"},
        {"  Layer  ", false, "Layer"},
        {" Two  words ", false, "Two  words"},
        {"\t\nLayer\r\n", false, "Layer"},
        // White space beyond ASCII: no-break, em and ideographic spaces.
        {"\u00a0Слой\u2003\u3000", false, "Слой"},
        {"   ", false, "Card title"},
        {"", false, "Card title"},
        {"\u00a0\u3000", false, "Card title"},
        {"Explanation", false, "Explanation"},
        {"Пояснение", false, "Пояснение"},
        {"Explanation", true, "Card title"},
        {"Пояснение", true, "Card title"},
        {" Explanation", true, "Explanation"},
        {"Explanation ", true, "Explanation"},
        {"explanation", true, "explanation"},
        {"Layer", true, "Layer"},
        {std::nullopt, true, "Card title"},
        {"  ", true, "Card title"},
    };
    for (const Case& c : cases) {
        Card k = c.question ? question_card("k", "root") : card("k", "");
        k.title = "Card title";
        // Assigning the optional keeps absence distinct from an empty string, though both lead to
        // the card title.
        k.layerTitle = c.layer_title;
        EXPECT_EQ(layer_label(k), c.label) << c.layer_title.value_or("<absent>") << " question=" << c.question;
    }
}

TEST(CloneProject, CopiesDeeplyAndComparesFieldByField) {
    Project p = placeholder_map();
    p.topic = "Topic";
    Card& root = p.cards[0];
    root.children = std::vector<std::string>{"q1"};
    root.dependencyHashes = {{"q1", std::string(64, 'a')}};
    // May reallocate the vector and leave the root reference dangling, so root must not be used
    // after this line.
    p.cards.push_back(question_card("q1", "root"));

    Project copy = clone_project(p);
    EXPECT_EQ(copy, p);

    // NOLINTBEGIN(bugprone-unchecked-optional-access): the cards built above have children and an origin
    copy.cards[0].children->push_back("q2");
    copy.cards[1].origin->question = "Other?";
    // NOLINTEND(bugprone-unchecked-optional-access)
    copy.cards[1].title = "Changed";
    // The list grew only in the copy. Had the two shared one vector, q2 would show up here as
    // well.
    EXPECT_EQ(p.cards[0].children, std::vector<std::string>{"q1"});
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): built with an origin above
    EXPECT_EQ(p.cards[1].origin->question, "Why?");
    EXPECT_EQ(p.cards[1].title, "Why?");
    EXPECT_NE(copy, p);

    // Absent and empty are different states.
    Project empty_topic = clone_project(p);
    empty_topic.topic = "";
    Project no_topic = clone_project(p);
    no_topic.topic.reset();
    EXPECT_NE(empty_topic, no_topic);
    Card no_children = card("a", "A");
    Card empty_children = no_children;
    // Creates a present but empty list, which must not compare equal to the absent one.
    empty_children.children.emplace();
    EXPECT_NE(no_children, empty_children);
}

// A field kept out of line copies deeply and compares as the std::optional it stands for.
TEST(OutOfLine, CopiesDeeplyAndComparesAsAnOptional) {
    Card a{.id = "a", .origin = Question{.parentId = "p", .selection = "Выбор", .question = "Зачем?"}};
    Card b = a;
    ASSERT_TRUE(b.origin);
    // Different addresses show that the copy allocated its own Question instead of sharing the
    // pointer.
    EXPECT_NE(&*b.origin, &*a.origin);
    b.origin->question = "Почему?";
    EXPECT_EQ(a.origin->question, "Зачем?");
    EXPECT_NE(a, b);
    // Copy assignment replaces the changed question with a new copy of a's, which makes the cards
    // equal again.
    b.origin = a.origin;
    EXPECT_EQ(a, b);
    // Uses the conversion to std::optional, which copies the question out.
    const std::optional<Question> same = a.origin;
    EXPECT_EQ(a.origin, same);
    b.origin = std::nullopt;
    EXPECT_NE(a, b);
    EXPECT_EQ(b.origin, std::nullopt);
    // Both sides are absent, which counts as equal without reading a value.
    EXPECT_EQ(b.origin, std::optional<Question>());
    b.editorialNote = "Заметка";
    EXPECT_EQ(b.editorialNote.value_or(""), "Заметка");
    EXPECT_EQ(a.editorialNote.value_or("нет"), "нет");
    // Moving hands over the stored note, so b must not be expected to hold it afterwards.
    Card moved = std::move(b);
    EXPECT_EQ(moved.editorialNote, std::string("Заметка"));
}

}  // namespace
}  // namespace mirrowlane::model
