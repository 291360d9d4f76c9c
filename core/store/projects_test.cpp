/*
 * Runs the import and the project list against a real database in a temporary folder. Maps go in
 * through the fixture's import helper or the store's own calls, and the tests then compare the
 * answered view, the raw table rows and the operation history. Between steps they write rows with
 * direct SQL to set up states such as a removed id, a fixed edit time or revoked access, so the
 * order of statements within a test matters. The listing tests reuse the import fixture, since a
 * list needs imported maps first.
 */
#include "core/store/projects.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/history/json_forms.hpp"
#include "core/model/digests.hpp"
#include "core/model/json_forms.hpp"
#include "core/store/history.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::card;
using testing::count;
using testing::exec;
using testing::rows;
using testing::scalar;
using testing::small_map;
using testing::TempDir;

class ImportTest : public ::testing::Test {
protected:
    // Declared before the store: members are destroyed in reverse order, so the folder outlives
    // the store whose database lies in it.
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // Imports without a base. A failure is reported with EXPECT, because a fatal ASSERT cannot be
    // used in a function that returns a value; the caller then goes on with an empty view.
    ProjectView import(const Project& project, std::optional<std::string> import_path = std::nullopt,
                       std::optional<std::string> repository = std::nullopt) {
        std::optional<std::filesystem::path> a, b;
        if (import_path) a = *import_path;
        if (repository) b = *repository;
        auto view = import_project_call(store, project, a, b);
        EXPECT_TRUE(view) << view.error().joined();
        return view ? *view : ProjectView{};
    }
    // Joins the history rows and the edit stamps into one list, so a single comparison shows that
    // an import touched neither.
    std::vector<std::vector<std::string>> history_and_stamps() {
        auto all = rows(store, "SELECT seq, op_id, value FROM project_history ORDER BY seq");
        auto stamps = rows(store, "SELECT * FROM local_project_edits");
        all.insert(all.end(), stamps.begin(), stamps.end());
        return all;
    }
};

// The first import records one operation and clears the removal mark. Repeating it with equal
// content must add no operation and move no stamp.
TEST_F(ImportTest, ANewProjectAndTheSameMapAgain) {
    exec(store, "INSERT INTO removed_projects(id) VALUES ('p')");
    ProjectView first = import(small_map("p"), "/maps/p.json");
    EXPECT_EQ(first.project, small_map("p"));
    EXPECT_EQ(first.importPath, "/maps/p.json");
    auto operations = list_operations(store, "p");
    ASSERT_TRUE(operations);
    ASSERT_EQ(operations->size(), 1u);
    EXPECT_EQ((*operations)[0].kind, OperationKind::import);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM removed_projects"), 0);

    // The mark is put back because the first import cleared it. It must go again even though the
    // second import has no change to record.
    exec(store, "INSERT INTO removed_projects(id) VALUES ('p')");
    const auto before = history_and_stamps();
    ProjectView second = import(small_map("p"), "/maps/p.json");
    EXPECT_EQ(second, first);
    EXPECT_EQ(history_and_stamps(), before);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM removed_projects"), 0);
}

// A new map's operation is written from its cards' texts: the same bytes as the operation of a
// diff against no map, ids in byte order, with the dependency hashes the store fills in. A large
// map's operation is built on another thread while its row goes in.
TEST_F(ImportTest, ANewMapIsRecordedAsTheDiffFromNoMap) {
    // The second round adds 1200 bodies of 1000 characters, 1,200,000 in all. Each round has its
    // own id, p0 or p1200, so the history query by project finds that round's row.
    for (const std::size_t filler : {0, 1200}) {
        SCOPED_TRACE(filler);
        const std::string id = "p" + std::to_string(filler);
        Project incoming = small_map(id);
        // The tab, the quotes and the accented letter put the text writer's escaping to the test.
        // The id starts with a capital, which sorts before small letters in byte order, although
        // the card is added after the map's own.
        incoming.cards.push_back(model::Card{.id = "B-2", .title = "Tab\there", .body = "\"quoted\" \u00e9"});
        incoming.cards.push_back(model::Card{.id = "Zz", .title = "Z", .body = "", .dependsOn = {"a", "b"}});
        // One of the two dependencies arrives with a hash. It must be kept as given, while the
        // missing one for "a" is filled in.
        incoming.cards.back().dependencyHashes["b"] = std::string(64, 'f');
        for (std::size_t i = 0; i < filler; ++i)
            incoming.cards.push_back(
                model::Card{.id = "f" + std::to_string(i), .title = "F", .body = std::string(1000, 'x')});
        ProjectView view = import(incoming);

        Project expected = incoming;
        // Sets the one difference expected between the incoming map and the stored one: the hash
        // of card "a", taken from that card's content.
        model::find_card(expected, "Zz")->dependencyHashes["a"] =
            model::card_content_hash(*model::find_card(expected, "a"));
        EXPECT_EQ(view.project, expected);
        EXPECT_EQ(scalar(store, "SELECT value FROM projects WHERE id = ?1", {id}), model::project_to_json(expected));
        auto loaded = load_project(store, id);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, view);

        const std::string stored =
            scalar(store, "SELECT value FROM project_history WHERE project_id = ?1", {id}).value_or("");
        auto operation = history::read_operation(stored);
        ASSERT_TRUE(operation) << operation.error().joined();
        // The id and the time are taken over from the stored operation, as the test cannot know
        // them beforehand. What remains is built from the diff alone, so the texts can be compared
        // byte for byte.
        history::Operation diff =
            history::diff_cards({operation->id, OperationKind::import, std::nullopt}, nullptr, expected);
        diff.at = operation->at;
        EXPECT_EQ(stored, history::operation_to_json(diff));
        EXPECT_EQ(operation->cards.begin()->first, "B-2");
    }
}

// Both cards differ in the incoming map, but "b" was stored as edited by the user. Its stored body
// stays and the new title of "a" is taken.
TEST_F(ImportTest, TheUsersEditedCardsWinOverTheImport) {
    Project stored = small_map("p");
    card(stored, "b")->body = "My own words.";
    card(stored, "b")->edited = true;
    import(stored);

    Project incoming = small_map("p");
    card(incoming, "a")->title = "A from the file";
    card(incoming, "b")->body = "The file's words.";
    ProjectView view = import(incoming);
    EXPECT_EQ(card(view.project, "b")->body, "My own words.");
    EXPECT_EQ(card(view.project, "a")->title, "A from the file");

    auto operations = list_operations(store, "p");
    ASSERT_TRUE(operations);
    ASSERT_EQ(operations->size(), 2u);
    EXPECT_EQ((*operations)[0].kind, OperationKind::import);
    // Operations are listed newest first, so index 0 is the second import. It names "a" alone: "b"
    // kept its stored text and so did not change.
    EXPECT_EQ((*operations)[0].cardIds, (std::vector<std::string>{"a"}));
}

TEST_F(ImportTest, PathsAloneStampButRecordNothing) {
    import(small_map("p"), "/maps/p.json");
    // An old stamp of 1 lets the new one be told apart without waiting for the clock to move on.
    exec(store, "UPDATE local_project_edits SET edited_at = 1");
    // The import path is left out here and must survive, while the repository is new. With the
    // cards unchanged, the history stays at the one operation of the first import.
    ProjectView view = import(small_map("p"), std::nullopt, "/src/p");
    EXPECT_EQ(view.importPath, "/maps/p.json");
    EXPECT_EQ(view.repository, "/src/p");
    EXPECT_EQ(view.folders, (std::vector<ProjectFolder>{{"primary", "p", "/src/p"}}));
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);
    EXPECT_NE(scalar(store, "SELECT edited_at FROM local_project_edits"), "1");
}

// Nothing is stored under this id, so measuring from the store would record both cards as new.
// Measured from the base, the operation holds just the retitled "b".
TEST_F(ImportTest, AWithABaseTheChangeIsManualAndMeasuredFromTheBase) {
    Project base = small_map("p");
    Project incoming = small_map("p");
    card(incoming, "b")->title = "B2";
    auto view = import_project(store, incoming, std::nullopt, std::nullopt, &base);
    ASSERT_TRUE(view) << view.error().joined();
    auto operations = list_operations(store, "p");
    ASSERT_TRUE(operations);
    ASSERT_EQ(operations->size(), 1u);
    EXPECT_EQ((*operations)[0].kind, OperationKind::manual);
    EXPECT_EQ((*operations)[0].cardIds, (std::vector<std::string>{"b"}));
}

TEST_F(ImportTest, RefusedImportsLeaveTheStoreAlone) {
    import(small_map("p"));
    // Taken once before both refusals, so the comparison at the end covers the two of them.
    const auto before = rows(store, "SELECT * FROM projects");
    Project broken = small_map("p");
    // No card has this id, so validation fails. The project is still writable at this point, which
    // keeps the access check out of this first refusal.
    broken.rootCardId = "zzz";
    auto invalid = import_project_call(store, broken, std::nullopt, std::nullopt);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "Стартовая карточка отсутствует");

    exec(store, "INSERT INTO project_access(id, value) VALUES ('p', 'revoked')");
    // A valid map with a new title and a new path: had the import gone through, the stored row
    // would differ.
    Project changed = small_map("p");
    card(changed, "a")->title = "A2";
    auto refused = import_project_call(store, changed, std::string("/maps/x.json"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "У вас есть доступ только для просмотра");
    EXPECT_EQ(rows(store, "SELECT * FROM projects"), before);
}

class ListingTest : public ImportTest {};

TEST_F(ListingTest, NewestEditFirstThenLowerCasedTitleThenId) {
    import(small_map("s5", "Five"));
    import(small_map("s9", "Nine"));
    import(small_map("p2", "Alpha"));
    import(small_map("p1", "alpha"));
    import(small_map("p3", "Бета"));
    // Without stamps these three come after the stamped ones and are ordered by title.
    exec(store, "DELETE FROM local_project_edits WHERE project_id IN ('p1', 'p2', 'p3')");
    exec(store, "UPDATE local_project_edits SET edited_at = 5 WHERE project_id = 's5'");
    exec(store, "UPDATE local_project_edits SET edited_at = 9 WHERE project_id = 's9'");
    auto listed = list_project_rows_with(store);
    ASSERT_TRUE(listed) << listed.error().joined();
    std::vector<std::string> ids;
    for (const auto& s : *listed) ids.push_back(s.id);
    // Stamp 9 comes before stamp 5. "Alpha" and "alpha" are equal once lower-cased, so the id
    // decides and p1 precedes p2, although p2 was imported first. The Cyrillic title sorts after
    // the Latin ones.
    EXPECT_EQ(ids, (std::vector<std::string>{"s9", "s5", "p1", "p2", "p3"}));
}

// Three maps hold a lone root card and differ in its position, body or icon, which shows when such
// a card counts as work. The fourth is an ordinary map with two cards.
TEST_F(ListingTest, WhatASummaryShows) {
    Project placed;
    placed.projectId = "fresh";
    placed.title = "Fresh";
    placed.rootCardId = "r";
    placed.cards = {model::Card{.id = "r", .title = "Fresh", .body = "", .position = model::Position{0, 0, false}}};
    Project unplaced = placed;
    unplaced.projectId = "unplaced";
    // Taking the position away is the whole difference from the placed map, yet it raises the card
    // count from 0 to 1.
    unplaced.cards[0].position.reset();
    Project hint = placed;
    hint.projectId = "hint";
    // A placed root card with this invitation text counts as 0, just like one with an empty body.
    hint.cards[0].body = "Начните исследование, чтобы построить карту проекта.";
    hint.cards[0].layerIcon = "rocket";
    for (const Project& p : {placed, unplaced, hint, small_map("full")}) import(p);
    exec(store, "UPDATE projects SET repository = '/src' WHERE id = 'full'");
    // A "primary" row in the folder table does not give the project a repository here, as its
    // project row has none. The "folder-1" row below does count for its project.
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('fresh', 'primary', '/kept')");
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('unplaced', 'folder-1', '/docs')");
    exec(store, "INSERT INTO project_access(id, value) VALUES ('hint', 'view')");
    // Stamps 4, 3, 2 and 1 fix the order, so the whole list can be compared at once.
    exec(store,
         "UPDATE local_project_edits SET edited_at = CASE project_id WHEN 'fresh' THEN 4 WHEN 'unplaced' THEN 3 "
         "WHEN 'hint' THEN 2 ELSE 1 END");

    auto listed = list_project_rows(store, std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<ProjectSummary>{
                           {"fresh", "Fresh", std::nullopt, 0, false, ProjectAccess::owner},
                           {"unplaced", "Fresh", std::nullopt, 1, true, ProjectAccess::owner},
                           {"hint", "Fresh", "rocket", 0, false, ProjectAccess::view},
                           {"full", "Map", std::nullopt, 2, true, ProjectAccess::owner},
                       }));
    EXPECT_EQ(project_summary_to_json((*listed)[2]),
              R"({"id":"hint","title":"Fresh","icon":"rocket","cardCount":0,"hasRepository":false,"access":"view"})");
}

// The list reads a map only while it does not know its row: a change made through any of the
// store's connections is seen by the next listing, whichever operation made it.
TEST_F(ListingTest, AMapIsReadAgainOnlyAfterItsRowChanged) {
    for (const char* id : {"a", "b", "c"}) import(small_map(id, std::string("Title ") + id));
    // Sorts its lines so that edit times play no part, and marks a project with a repository by a
    // plus sign.
    const auto titles = [&] {
        std::vector<std::string> out;
        auto listed = list_project_rows_with(store);
        EXPECT_TRUE(listed) << listed.error().joined();
        if (listed)
            for (const auto& s : *listed) out.push_back(s.id + "=" + s.title + (s.hasRepository ? "+" : ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"a=Title a", "b=Title b", "c=Title c"}));

    // Written past the store's connections, the row is not read again: what the list shows was kept.
    {
        // Opened straight from the database path, not through the store, so the store is not told
        // of this write. The text is no valid map: had the list read the row again, it would have
        // failed.
        auto outside = Connection::open(store.database_path, kBusyTimeoutMs, 1000);
        ASSERT_TRUE(outside);
        auto write = outside->prepare("UPDATE projects SET value = 'nonsense' WHERE id = 'c'");
        ASSERT_TRUE(write && write->execute());
    }
    EXPECT_EQ(titles(), (std::vector<std::string>{"a=Title a", "b=Title b", "c=Title c"}));
    // Puts a readable map back before the steps, this time through the store, since from here on
    // the row is read again.
    exec(store, "UPDATE projects SET value = ?1 WHERE id = 'c'", {model::project_to_json(small_map("c", "Title c"))});

    // One change and the full list expected after it. The steps share one store, so each
    // expectation includes the effects of the steps before it and their order cannot be changed
    // freely.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> listed;
    };
    const std::vector<Step> steps = {
        {"save",
         [&] {
             // An ASSERT inside a step leaves just that lambda; the loop still compares the list
             // and names the step.
             auto view = load_project(store, "a");
             ASSERT_TRUE(view);
             view->project.title = "Saved";
             ASSERT_TRUE(save_project(store, *view));
         },
         {"a=Saved", "b=Title b", "c=Title c"}},
        {"import",
         [&] { import(small_map("b", "Imported"), std::nullopt, "/src"); },
         {"a=Saved", "b=Imported+", "c=Title c"}},
        {"removal", [&] { ASSERT_TRUE(remove_project_rows(store, "c")); }, {"a=Saved", "b=Imported+"}},
        {"a new row where a removed one was",
         [&] { import(small_map("c", "Again")); },
         {"a=Saved", "b=Imported+", "c=Again"}},
        {"a write of any operation (sync, history)",
         [&] {
             exec(store, "UPDATE projects SET value = ?1 WHERE id = 'a'",
                  {model::project_to_json(small_map("a", "Synced"))});
         },
         {"a=Synced", "b=Imported+", "c=Again"}},
        {"a rolled back change",
         [&] {
             auto connection = connect(store);
             ASSERT_TRUE(connection);
             auto failed = in_transaction(*connection, [](Transaction& tx) -> Result<void> {
                 auto write = TRY(tx.connection().prepare("UPDATE projects SET value = 'x' WHERE id = 'b'"));
                 TRY(write.execute());
                 // Returning an error after the update has run makes the transaction roll back.
                 // The list must go on showing the earlier title of "b", not the unreadable 'x'.
                 return Error("given up");
             });
             ASSERT_FALSE(failed);
         },
         {"a=Synced", "b=Imported+", "c=Again"}},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(titles(), step.listed) << step.what;
    }
}

// "own" has no link, while the other two were joined through accounts u1 and u2. Signed in as u1,
// the list leaves out "theirs"; signed out, it leaves out both.
TEST_F(ListingTest, ProjectsOfOtherAccountsLinks) {
    for (const char* id : {"own", "mine", "theirs"}) import(small_map(id));
    exec(store, "INSERT INTO project_link_accounts(id, account) VALUES ('mine', 'u1'), ('theirs', 'u2')");
    const auto listed_ids = [&](std::optional<std::string_view> account) {
        std::vector<std::string> ids;
        auto listed = list_project_rows(store, account);
        EXPECT_TRUE(listed);
        if (listed)
            for (const auto& s : *listed) ids.push_back(s.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(listed_ids("u1"), (std::vector<std::string>{"mine", "own"}));
    EXPECT_EQ(listed_ids(std::nullopt), (std::vector<std::string>{"own"}));

    // One unreadable map fails the whole listing instead of being skipped. The text starts with
    // "n" as null does and departs from it at the second letter, hence column 2.
    exec(store, "UPDATE projects SET value = 'nonsense' WHERE id = 'own'");
    auto broken = list_project_rows(store, "u1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "expected ident at line 1 column 2");
}

}  // namespace
}  // namespace mirrowlane::store
