/*
 * Drives apply_research_draft with small staged drafts and compares the resulting map, its level
 * count or the exact text of the refusal. The fixture writes one source file, collects it and
 * records which lines were read; extend() then hands these to the call together with a small map.
 * Tests edit the fixture's map, sources or reads before the call to set up a situation, and the
 * draft is applied to a copy, so the fixture's map can be compared afterwards. The last two tests
 * need no fixture and check the tree and Markdown helpers directly.
 */
#include "core/research/draft.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/sha256.hpp"
#include "core/model/digests.hpp"
#include "core/sources/test_tree.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::research {
namespace {

namespace fs = std::filesystem;
using model::Card;
using model::Project;
using sources::testing::TempTree;

std::string file_text() {
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// A minimal card that cites nothing. The spaces around the title are there to be trimmed: " Title
// s1 " must come out as "Title s1". With a folder in the run, a draft made only of such cards is
// refused at the latest by the citation check, which comes last.
StagedCard staged(std::string id, std::optional<std::string> parent, std::string layer = "Layer") {
    StagedCard s;
    s.card.id = std::move(id);
    s.card.title = " Title " + s.card.id + " ";
    s.card.body = "Body of " + s.card.id;
    s.card.layerTitle = std::move(layer);
    s.parentId = std::move(parent);
    return s;
}

// Sets only what a model supplies, a path and lines. The hashes stay unset because rebuilt_sources
// computes them from the collected file. The optionals let a case leave a bound out.
model::Source cite(std::string path, std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    model::Source source;
    source.path = std::move(path);
    source.startLine = start;
    source.endLine = end;
    return source;
}

StagedCard cited(std::string id, std::string parent) {
    StagedCard s = staged(std::move(id), std::move(parent));
    s.card.sources = {cite("src/a.rs", 10, 20)};
    return s;
}

// A map with an overview and two branches, a folder holding src/a.rs, and reads of lines 1-15
// and 16-30 of it (one joined range).
class Draft : public ::testing::Test {
protected:
    // The file has to exist before it is collected, since the collected lines and hash are what
    // later citations are checked against.
    void SetUp() override {
        tree.write("project/src/a.rs", file_text());
        ignore::WalkOptions options;
        options.environment = {tree.root() / "home", std::nullopt};
        auto collected = collect_repository_sources(tree.project(), options);
        ASSERT_TRUE(collected) << collected.error().joined();
        sources = std::move(*collected);
        record_read_range(reads["src/a.rs"], 1, 15);
        record_read_range(reads["src/a.rs"], 16, 30);

        map.projectId = "p";
        map.title = "Map";
        map.rootCardId = "root";
        // No card has a child list, so the overview's children come from the links in its body.
        // The overview stands at depth 0 and both branches at depth 1, which makes 2 levels.
        map.cards = {Card{.id = "root",
                          .title = "Overview",
                          .body = "See [One](card:one) and [Two](card:two).",
                          .layerTitle = "Обзор"},
                     Card{.id = "one", .title = "One", .body = "First", .layerTitle = "Part"},
                     Card{.id = "two", .title = "Two", .body = "Second", .layerTitle = "Part"}};
    }

    // An extension of the map (existing levels 2), with the folder.
    Result<AppliedDraft> extend(std::vector<StagedCard> cards, std::uint64_t limit = 5) {
        // Any existing level count above 0 means the map's cards are all kept. DraftRun holds
        // references to sources and reads, so changes a test makes to them after SetUp take effect
        // here. No tree is passed, so the call builds its own.
        return apply_research_draft(std::move(cards), map, {sources, reads, 2, limit, tree.project(), false});
    }

    TempTree tree;
    RepositorySources sources;
    ReadRanges reads;
    Project map;
};

// Success gets a text of its own, so a draft that wrongly passes shows up as a plain mismatch with
// the expected refusal.
std::string outcome(const Result<AppliedDraft>& r) { return r ? std::string("<ok>") : r.error().joined(); }

TEST_F(Draft, Refusals) {
    struct Case {
        std::string_view name;
        std::function<std::vector<StagedCard>()> cards;
        std::string error;
    };
    // The cases roughly follow the order of the checks: IDs, each card, placement, the map's
    // rules, levels, citations. A case must pass everything before its own check, which is why the
    // early ones can do without citations and the later ones use cited().
    const std::vector<Case> cases = {
        {"no cards", [] { return std::vector<StagedCard>{}; }, "В карте нет новых карточек"},
        {"an id of the map", [] { return std::vector{cited("one", "root")}; }, "Используйте новый ID вместо one"},
        {"the same id twice", [] { return std::vector{cited("n", "root"), cited("n", "one")}; },
         "Используйте новый ID вместо n"},
        {"a card without parent", [] { return std::vector{staged("n", std::nullopt)}; },
         "Укажите родительскую карточку для n. Только обзор может быть без родителя."},
        {"step 0",
         [] {
             auto s = cited("n", "one");
             s.step = 0;
             return std::vector{s};
         },
         "Номер шага допустим только у подэтапа и начинается с 1"},
        {"a blank layer", [] { return std::vector{staged("n", "one", "  ")}; }, "Назовите слой карточки n"},
        {"an empty body",
         [] {
             auto s = staged("n", "one");
             s.card.body = " \n ";
             return std::vector{s};
         },
         "Модель вернула пустую карточку"},
        {"an unknown file",
         [] {
             auto s = staged("n", "one");
             s.card.sources = {cite("src/b.rs", 1, 2)};
             return std::vector{s};
         },
         "Модель сослалась на неизвестный файл src/b.rs"},
        {"no line range",
         [] {
             auto s = staged("n", "one");
             s.card.sources = {cite("src/a.rs", 1, std::nullopt)};
             return std::vector{s};
         },
         "Модель не указала строки источника"},
        {"start line 0",
         [] {
             // The bounds are tested before lines[start - 1] is read; with a start of 0 that index
             // would fall outside the lines.
             auto s = staged("n", "one");
             s.card.sources = {cite("src/a.rs", 0, 3)};
             return std::vector{s};
         },
         "Строки src/a.rs:0–3 вне предоставленного фрагмента"},
        {"past the last line",
         [] {
             auto s = staged("n", "one");
             s.card.sources = {cite("src/a.rs", 20, 31)};
             return std::vector{s};
         },
         "Строки src/a.rs:20–31 вне предоставленного фрагмента"},
        {"a parent outside the tree", [] { return std::vector{cited("n", "ghost")}; },
         "Родительская карточка ghost отсутствует в дереве"},
        {"duplicate steps",
         [] {
             auto a = cited("n1", "one"), b = cited("n2", "one");
             a.step = b.step = 2;
             return std::vector{a, b};
         },
         "Повторяется номер шага 2 у карточки one"},
        {"too many branches",
         [] {
             // The overview's two linked children are put into its list first, so five more make
             // 7, over the limit of 6. A draft of a single card is exempt from this limit, so the
             // case needs several.
             std::vector<StagedCard> cards;
             cards.reserve(5);
             for (int i = 0; i < 5; ++i) cards.push_back(cited("n" + std::to_string(i), "root"));
             return cards;
         },
         "У карточки root больше 6 прямых веток. Объедините новые темы в общие категории или углубите существующую "
         "ветку."},
        {"the map's rules",
         [] {
             // The card itself is in order and gets placed; validate_project refuses the finished
             // copy because the dependency names no card.
             auto s = cited("n", "one");
             s.card.dependsOn = {"nowhere"};
             return std::vector{s};
         },
         ""},  // validate_project's own message, whatever it is
        {"a cycle of new cards", [] { return std::vector{cited("x", "y"), cited("y", "x")}; },
         "В карте есть новые карточки без пути из обзора. Проверьте parentId."},
        {"nothing cited", [] { return std::vector{staged("n", "one")}; },
         "Модель не привязала новые карточки к исходникам"},
    };
    // Several refusals come after the copy has already been changed, so each case also checks that
    // the caller's map stayed equal to this snapshot.
    const Project before = map;
    for (const Case& c : cases) {
        const std::string got = outcome(extend(c.cards()));
        // An empty expected error stands for a message owned by the model's validation, so only
        // its opening or the missing ID is checked.
        if (c.error.empty())
            EXPECT_TRUE(got.starts_with("Некорректн") || got.find("nowhere") != std::string::npos) << got;
        else EXPECT_EQ(got, c.error) << c.name;
        EXPECT_EQ(map, before) << c.name;
    }
    // Deeper than the limit: the map has 2 levels and a child of "one" makes 3.
    EXPECT_EQ(outcome(extend({cited("n", "one")}, 2)), "Карта глубже заданного уровня");
    // A gap in what was read: lines 10-20 span 1-15 and 17-30 only.
    reads["src/a.rs"] = {{1, 15}, {17, 30}};
    EXPECT_EQ(outcome(extend({cited("n", "one")})), "Строки src/a.rs:10–20 вне предоставленного фрагмента");
}

TEST_F(Draft, PlacesLinksAndCites) {
    // The draft order s3, s1, s2 differs from the step order on purpose. Children keep the draft
    // order while the sequence is sorted by step, so mixing up the two would show.
    StagedCard s3 = cited("s3", "one"), s1 = cited("s1", "one"), s2 = cited("s2", "one");
    s3.step = 3;
    s1.step = 1;
    s2.step = 2;
    // s2 is staged after s1 but already counts as known, because all IDs are gathered before any
    // card is prepared. ghost is unknown and must turn into code. The third is code already, so
    // the parser reports no link there.
    s1.card.body = "Goes to [s2](card:s2), not [ghost](card:ghost) nor `[x](card:nope)`.";
    // A staged card may not bring an origin or an edited mark of its own; both are set here to see
    // them cleared.
    s1.card.origin = model::Question{"one", "x", std::nullopt, "q"};
    s1.card.edited = true;
    // Both citations rebuild to equal sources, and only the first is kept.
    s1.card.sources = {cite("src/a.rs", 10, 20), cite("src/a.rs", 10, 20)};
    sources.folderId = "docs";
    Card dependant{.id = "dep", .title = "Dep", .body = "Uses one", .layerTitle = "Part", .dependsOn = {"one"}};
    // The recorded hash must match "one" as it is before the draft. Only a matching hash is moved
    // to the new body; one that was already out of date would be left alone.
    dependant.dependencyHashes["one"] = model::card_content_hash(map.cards[1]);
    // Gives dep a path from the overview, through "two".
    map.cards[2].body = "Second, see [Dep](card:dep)";
    map.cards.push_back(dependant);

    auto applied = extend({s3, s1, s2});
    ASSERT_TRUE(applied) << applied.error().joined();
    const Project& p = applied->project;
    ASSERT_EQ(p.cards.size(), 7u);
    const Card& one = *model::find_card(p, "one");
    EXPECT_EQ(one.children, (std::vector<std::string>{"s3", "s1", "s2"}));
    EXPECT_EQ(one.sequence, (std::vector<std::string>{"s1", "s2", "s3"}));
    // None of the staged cards names a mention in the parent's text, so the links are gathered in
    // a closing paragraph, in draft order and labelled with each card's layer title.
    EXPECT_EQ(one.body, "First\n\nПодробнее — [Layer](card:s3) · [Layer](card:s1) · [Layer](card:s2)");
    // The dependant's fingerprint of "one" follows the links added to its body.
    EXPECT_EQ(model::find_card(p, "dep")->dependencyHashes.at("one"), model::card_content_hash(one));

    const Card& first = *model::find_card(p, "s1");
    EXPECT_EQ(first.title, "Title s1");
    // The link holds no backtick, so a fence of one is enough; code_span puts a space on each side
    // of the text.
    EXPECT_EQ(first.body, "Goes to [s2](card:s2), not ` [ghost](card:ghost) ` nor `[x](card:nope)`.");
    EXPECT_FALSE(first.origin);
    EXPECT_FALSE(first.edited);
    ASSERT_EQ(first.sources.size(), 1u);  // the repeated citation once
    const model::Source& source = first.sources[0];
    EXPECT_EQ(source.sha256, sha256_hex(file_text()));
    std::string fragment;
    for (int i = 10; i <= 20; ++i) fragment += (i > 10 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(source.fragmentSha256, sha256_hex(fragment));
    EXPECT_EQ(source.fragmentAnchor, sha256_hex("line 10"));
    EXPECT_EQ(source.folderId, "docs");
    // The overview is at depth 0, "one" at 1 and the new cards at 2, so there are 3 levels.
    EXPECT_EQ(applied->levels, 3u);
}

// The missing list is first filled from the tree with "one" and "two", then n is added. Starting
// from an empty list would leave the two linked children out of it.
TEST_F(Draft, ParentWithoutChildListKeepsItsLinkedChildrenFirst) {
    auto applied = extend({cited("n", "root")});
    ASSERT_TRUE(applied) << applied.error().joined();
    EXPECT_EQ(model::find_card(applied->project, "root")->children, (std::vector<std::string>{"one", "two", "n"}));
}

// Maps whose cards list their children: the levels and the refusal of cards without a path
// are those of the new map's own tree, whatever the map names beforehand, and the same with
// the map's tree handed in.
TEST_F(Draft, LevelsFollowTheNewMapsTree) {
    // The child list is set even when empty. Placement then has no list to rebuild, which is a
    // condition for taking the levels from the map's own tree instead of building a new one.
    auto listed = [](std::string id, std::vector<std::string> children) {
        return Card{.id = id, .title = id, .body = "Body of " + id, .layerTitle = "Part", .children = children};
    };
    struct Case {
        std::string_view name;
        std::vector<Card> cards;
        std::vector<StagedCard> staged;
        std::string error;
    };
    const std::vector<Card> plain = {listed("root", {"one", "two"}), listed("one", {"deep"}), listed("two", {}),
                                     listed("deep", {})};
    // With n already in a list, its depth need not be one below its staged parent, so fresh_depths
    // declines if the tree's lists name it.
    std::vector<Card> names_new = plain;  // "two" already lists the card to come
    names_new[2].children = {"n"};
    // The question's parent is a fresh card, so adding n can move q and its branch. fresh_depths
    // declines here too, since it assumes the map's cards keep their depths.
    std::vector<Card> asked_under_new = plain;  // a question whose parent is the card to come, with a branch
    asked_under_new.push_back(
        Card{.id = "q", .title = "Q", .body = "Asked", .origin = model::Question{"n", "x", std::nullopt, "why"}});
    asked_under_new.back().children = {"q1"};
    asked_under_new.push_back(listed("q1", {"q2"}));
    asked_under_new.push_back(listed("q2", {}));
    std::vector<Card> asked = plain;  // a question under "one"
    asked.push_back(
        Card{.id = "q", .title = "Q", .body = "Asked", .origin = model::Question{"one", "x", std::nullopt, "why"}});
    // Without a list, placement rebuilds one for "two", and that alone makes draft_levels build
    // the copy's tree.
    std::vector<Card> linked = plain;  // "two" lists its child by a link only
    linked[2].children.reset();
    linked[2].body = "See [Deep](card:deep)";
    // In the branch of new cards, "two" is at depth 1, so n gets 2, m gets 3 and k gets 4, making
    // 5 levels. Parents are visited in byte order, m and n before "two", so fresh_depths needs
    // repeated passes: the first finds n, the second m, the third k. In the loops x and y wait for
    // each other and never get a depth, and one such card is enough to refuse the draft, even
    // though z has a path.
    const std::vector<Case> cases = {
        {"under a leaf", plain, {cited("n", "deep")}, ""},
        {"under the overview", plain, {cited("n", "root")}, ""},
        {"a branch of new cards", plain, {cited("n", "two"), cited("m", "n"), cited("k", "m")}, ""},
        {"a card the map already lists", names_new, {cited("n", "deep")}, ""},
        {"a question under a new card", asked_under_new, {cited("n", "deep")}, ""},
        {"beside a question", asked, {cited("n", "one")}, ""},
        {"under a linked list", linked, {cited("n", "two")}, ""},
        {"a loop of new cards",
         plain,
         {cited("x", "y"), cited("y", "x")},
         "В карте есть новые карточки без пути из обзора. Проверьте parentId."},
        {"a new card under a looped one",
         plain,
         {cited("x", "y"), cited("y", "x"), cited("z", "deep")},
         "В карте есть новые карточки без пути из обзора. Проверьте parentId."},
    };
    for (const Case& c : cases) {
        map.cards = c.cards;
        // Taken anew for each case, after the map's cards are replaced, because a tree handed in
        // must describe the very map passed with it.
        const model::CardTree before = model::card_tree(map, true);
        auto built = apply_research_draft(c.staged, map, {sources, reads, 2, 9, tree.project(), false});
        auto given = apply_research_draft(c.staged, map, {sources, reads, 2, 9, tree.project(), false, &before});
        ASSERT_EQ(outcome(built), outcome(given)) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(outcome(built), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(built) << c.name << ": " << built.error().joined();
        EXPECT_EQ(built->project, given->project) << c.name;
        // Built from the finished map, this tree gives a depth that does not rely on the shortcut
        // being tested.
        const model::CardTree after = model::card_tree(built->project, true);
        EXPECT_EQ(built->levels, model::card_tree_depth(after)) << c.name;
        EXPECT_EQ(given->levels, built->levels) << c.name;
        // The limit holds at the new map's depth, not one below it.
        EXPECT_EQ(outcome(apply_research_draft(c.staged, map,
                                               {sources, reads, 2, built->levels - 1, tree.project(), false, &before})),
                  "Карта глубже заданного уровня")
            << c.name;
    }
}

TEST_F(Draft, FileChangedDuringResearch) {
    // The collected lines and the recorded reads still describe the old text, so the range check
    // passes and only the fresh look at the file notices the change.
    tree.write("project/src/a.rs", "something else entirely\n");
    EXPECT_EQ(outcome(extend({cited("n", "one")})),
              "Файл src/a.rs изменился во время исследования. Запустите его снова.");
}

// Zero existing levels means a new build: the old overview is dropped from the copy, which frees
// its ID for the staged one. Without a folder, cards need no citations.
TEST_F(Draft, NewBuildWithoutFolder) {
    Project fresh;
    fresh.projectId = "p";
    fresh.title = "Новый проект";
    fresh.rootCardId = "root";
    fresh.cards = {
        Card{.id = "root",
             .title = "Новый проект",
             .body = "Начните исследование, чтобы построить карту проекта.",
             .layerTitle = "Обзор"},
        Card{.id = "q1", .title = "Q", .body = "Asked", .origin = model::Question{"root", "x", std::nullopt, "why"}}};
    // The staged layer is replaced by the old overview's. That label always becomes the topic, but
    // becomes the title only because the map still has a default one.
    auto overview = staged("root", std::nullopt, "ignored");
    auto child = staged("c1", "root");
    auto applied = apply_research_draft({overview, child}, fresh, {{}, {}, 0, 3, std::nullopt, false});
    ASSERT_TRUE(applied) << applied.error().joined();
    // The overview keeps the old root's layer, and the map takes it as title and topic.
    EXPECT_EQ(applied->project.title, "Обзор");
    EXPECT_EQ(applied->project.topic, "Обзор");
    // Kept cards are copied before staged ones are added, so the question comes first.
    EXPECT_EQ(applied->project.cards.front().id, "q1");  // question cards stay, the rest goes

    // The layer carried over is now itself a default title and cannot serve as a topic. Default
    // titles in both languages are recognised whatever the run's language, which only picks the
    // wording of the refusal.
    fresh.cards[0].layerTitle = "New project";
    EXPECT_EQ(outcome(apply_research_draft({overview}, fresh, {{}, {}, 0, 3, std::nullopt, true})),
              "Give the overview a title that describes the research topic");
    EXPECT_EQ(outcome(apply_research_draft({overview}, fresh, {{}, {}, 0, 3, std::nullopt, false})),
              "Назовите обзор по теме исследования");
    // The reverse of a branch without a parent: the overview may not have one. This is checked
    // before the parent is looked up, so "x" need not exist.
    auto with_parent = staged("root", "x");
    EXPECT_EQ(outcome(apply_research_draft({with_parent}, fresh, {{}, {}, 0, 3, std::nullopt, false})),
              "Укажите родительскую карточку для root. Только обзор может быть без родителя.");
}

// The bad card is already placed under "one" in the copy when validation fails. Comparing both the
// loaded map and the stored rows shows that neither picked up this half-finished work.
TEST_F(Draft, RefusedDraftLeavesTheStoredMapAsItWas) {
    auto store = store::testing::open_or_die(tree.root() / "fernhold.db");
    ASSERT_TRUE(store::save_project(store, store::ProjectView{.project = map}));
    const auto before = store::testing::rows(store, "SELECT * FROM projects");
    auto loaded = store::load_editable_project(store, "p");
    ASSERT_TRUE(loaded) << loaded.error().joined();
    // Passes every check of its own but breaks the map's rules: a dependency on no card.
    StagedCard bad = cited("n", "one");
    bad.card.dependsOn = {"nowhere"};
    auto applied = apply_research_draft({bad}, loaded->project, {sources, reads, 2, 5, tree.project(), false});
    ASSERT_FALSE(applied);
    EXPECT_EQ(loaded->project, map);
    EXPECT_EQ(store::testing::rows(store, "SELECT * FROM projects"), before);
}

TEST(CardLevel, ParentByDepth) {
    Project p;
    p.rootCardId = "r";
    // Links alone form the chain r, a, b at depths 0, 1 and 2. The card "lost" names only itself,
    // and nothing under r leads to it.
    p.cards = {
        Card{.id = "r", .title = "R", .body = "[a](card:a)"}, Card{.id = "a", .title = "A", .body = "[b](card:b)"},
        Card{.id = "b", .title = "B", .body = ""},
        Card{.id = "lost", .title = "L", .body = "[lost](card:lost)", .children = std::vector<std::string>{"lost"}}};
    const model::CardTree tree = model::card_tree(p, true);
    auto parent = card_level(p, tree, p.cards[2]);
    ASSERT_TRUE(parent);
    EXPECT_EQ((*parent)->id, "a");
    // A card at depth 0 skips the search for a parent, while the stray card below has no depth at
    // all and gets the other message.
    EXPECT_EQ(card_level(p, tree, p.cards[0]).error().joined(), "У карточки нет родительского этапа");
    Card stray{.id = "stray"};
    EXPECT_EQ(card_level(p, tree, stray).error().joined(), "У карточки нет уровня на карте");
}

TEST(UnknownCardLinks, SkipsKnownIdsAndImages) {
    // Only b should be reported: a is known, c sits inside an image's description, and the last
    // link does not point to a card.
    const std::string body = "[a](card:a) [b](card:b) ![x [c](card:c)](img.png) [web](https://x)";
    const auto ranges = unknown_card_links(body, {"a"});
    ASSERT_EQ(ranges.size(), 1u);
    // The range is in bytes, excludes its end and takes in the brackets and the destination, so a
    // caller can replace the link as a whole.
    EXPECT_EQ(body.substr(ranges[0].begin, ranges[0].end - ranges[0].begin), "[b](card:b)");
    EXPECT_TRUE(is_default_project_title("New project"));
    EXPECT_TRUE(is_default_project_title("Новый проект"));
    // Titles are compared exactly, without trimming, so a trailing space makes this an ordinary
    // title.
    EXPECT_FALSE(is_default_project_title("New project "));
}

}  // namespace
}  // namespace mirrowlane::research
