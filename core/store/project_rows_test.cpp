#include "core/store/project_rows.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/history/json_forms.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/study_links.hpp"
#include "core/model/validation.hpp"
#include "core/store/projects.hpp"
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

class ProjectRowsTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    void save(const ProjectView& view) {
        auto saved = save_project(store, view);
        ASSERT_TRUE(saved) << saved.error().joined();
    }
    // Everything the store keeps about one project, to compare before and after a failed call.
    std::vector<std::vector<std::string>> everything() {
        auto all = rows(store, "SELECT * FROM projects");
        for (const char* table : {"project_history", "local_project_edits", "card_prompts", "removed_projects"}) {
            auto more = rows(store, std::string("SELECT * FROM ") + table);
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
};

TEST_F(ProjectRowsTest, ANewProjectGetsItsRowOperationAndStamp) {
    save(ProjectView{.project = small_map("p"), .stale = {"b", "a"}});
    EXPECT_EQ(rows(store, "SELECT value, import_path, repository, route, stale FROM projects"),
              (std::vector<std::vector<std::string>>{
                  {model::project_to_json(small_map("p")), "NULL", "NULL", "[]", R"(["a","b"])"}}));
    auto operation = history::read_operation(scalar(store, "SELECT value FROM project_history").value_or(""));
    ASSERT_TRUE(operation);
    ASSERT_EQ(operation->cards.size(), 2u);
    for (const auto& [id, change] : operation->cards) {
        EXPECT_FALSE(change.before) << id;
        EXPECT_TRUE(change.after) << id;
    }
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM local_project_edits WHERE project_id = 'p'"), 1);
}

TEST_F(ProjectRowsTest, AnIdenticalSaveWritesNothing) {
    save(ProjectView{.project = small_map("p"), .stale = {"a"}});
    exec(store, "UPDATE local_project_edits SET edited_at = 1");
    const auto before = everything();
    save(ProjectView{.project = small_map("p"), .stale = {"a"}});
    EXPECT_EQ(everything(), before);
}

TEST_F(ProjectRowsTest, OnlyTheStaleListChanged) {
    save(ProjectView{.project = small_map("p")});
    exec(store, "UPDATE local_project_edits SET edited_at = 1");
    save(ProjectView{.project = small_map("p"), .stale = {"b", "a", "b"}});
    EXPECT_EQ(scalar(store, "SELECT stale FROM projects"), R"(["a","b"])");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);
    EXPECT_EQ(scalar(store, "SELECT edited_at FROM local_project_edits"), "1");
}

// The same list spelled otherwise (an older program, a hand edit) is rewritten as this program
// spells it, and as the list did not change nothing is recorded.
TEST_F(ProjectRowsTest, AStaleListSpelledOtherwiseIsRewrittenWithoutARecord) {
    save(ProjectView{.project = small_map("p"), .stale = {"a", "b"}});
    exec(store, R"(UPDATE projects SET stale = '["b", "a"]')");
    exec(store, "UPDATE local_project_edits SET edited_at = 1");
    save(ProjectView{.project = small_map("p"), .stale = {"a", "b"}});
    EXPECT_EQ(scalar(store, "SELECT stale FROM projects"), R"(["a","b"])");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);
    EXPECT_EQ(scalar(store, "SELECT edited_at FROM local_project_edits"), "1");
}

// SQLite zeroes the pages a value frees. A changed map must still reach the log once, not once
// as the new text and again as the old text's zeroed pages, and the file must not keep a spare
// copy of free pages.
TEST_F(ProjectRowsTest, AChangedLargeMapIsLoggedOnce) {
    const std::filesystem::path log = dir.path() / "fernhold.db-wal";
    struct Case {
        std::string name;
        std::function<void(const Project&)> write;
    };
    const std::vector<Case> cases = {
        {"save", [&](const Project& p) { save(ProjectView{.project = p}); }},
        {"import", [&](const Project& p) { ASSERT_TRUE(import_project_call(store, p, std::nullopt, std::nullopt)); }},
    };
    for (const Case& c : cases) {
        Project p = testing::large_map("big-" + c.name, 3000, 400);
        const std::uintmax_t pages = model::project_to_json(p).size() / kPageSize + 1;
        c.write(p);
        const std::size_t body = p.cards[1500].body.size();
        for (int round = 0; round < 4; ++round) {
            // The text grows and shrinks, so it never fits its old place exactly.
            p.cards[1500].body.resize(round % 2 == 0 ? body + 100 : body, 'x');
            const std::uintmax_t logged = std::filesystem::file_size(log);
            c.write(p);
            const std::uintmax_t frames = (std::filesystem::file_size(log) - logged) / (kPageSize + 24);
            EXPECT_GE(frames, pages) << c.name << " " << round;
            // Written twice it would take twice the pages; the rest is the history row and indexes.
            EXPECT_LT(frames, pages * 3 / 2) << c.name << " " << round;
        }
        EXPECT_LE(count(store, "PRAGMA freelist_count"), 8) << c.name;
    }
}

// A text that keeps its length is written over where it lies: the log takes the pages whose bytes
// changed, not the map, whether the map is saved whole or one card is edited on the kept map.
TEST_F(ProjectRowsTest, ATextOfTheSameLengthLogsOnlyThePagesItChanges) {
    const std::filesystem::path log = dir.path() / "fernhold.db-wal";
    Project p = testing::large_map("same", 3000, 400);
    const std::uintmax_t pages = model::project_to_json(p).size() / kPageSize + 1;
    ASSERT_GE(pages, 16u);
    save(ProjectView{.project = p});
    const auto logged_by = [&](const std::function<void()>& write) {
        const std::uintmax_t before = std::filesystem::file_size(log);
        write();
        return (std::filesystem::file_size(log) - before) / (kPageSize + 24);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string body = p.cards[1500].body;
        body[body.size() - 1] = round == 0 ? 'X' : 'Y';
        p.cards[1500].body = body;
        // The row's page, a page of the text, the history and the edit stamp, and their indexes.
        EXPECT_LE(logged_by([&] { save(ProjectView{.project = p}); }), 8u);
        body[body.size() - 2] = round == 0 ? 'Z' : 'W';
        p.cards[1500].body = body;
        const CardEdit edit = [&](const Project&, model::Card& card) -> Result<void> {
            card.body = body;
            return {};
        };
        std::optional<std::string> answer;
        EXPECT_LE(logged_by([&] { answer = edit_kept_card(store, "same", "c1500", edit).value_or(std::nullopt); }), 8u);
        EXPECT_TRUE(answer);
        EXPECT_EQ(scalar(store, "SELECT value FROM projects").value_or(""), model::project_to_json(p));
    }
}

// Each save is recorded against the map as stored, whether that is the map this store saved
// last (kept in memory and written over by the next save) or another one read back.
TEST_F(ProjectRowsTest, EachSaveIsMeasuredFromTheStoredMap) {
    auto last_change = [&] {
        auto operation =
            history::read_operation(*scalar(store, "SELECT value FROM project_history ORDER BY seq DESC LIMIT 1"));
        EXPECT_TRUE(operation);
        std::string out;
        for (const auto& [id, change] : operation->cards)
            out += id + ":" + (change.before ? change.before->title : "-") + ">" +
                   (change.after ? change.after->title : "-") + " ";
        return out;
    };
    Project p = small_map("p");
    save(ProjectView{.project = p});
    p.cards.push_back(model::Card{.id = "c", .title = "C", .body = ""});
    save(ProjectView{.project = p});
    EXPECT_EQ(last_change(), "c:->C ");
    save(ProjectView{.project = small_map("q")});
    card(p, "a")->body = "Plain.";
    p.cards.erase(p.cards.begin() + 1);
    card(p, "c")->title = "C2";
    save(ProjectView{.project = p});
    EXPECT_EQ(last_change(), "a:A>A b:B>- c:C>C2 ");
    p.cards.pop_back();
    save(ProjectView{.project = p});
    EXPECT_EQ(last_change(), "c:C2>- ");
    // A row changed behind the store's back is read back, not taken from memory.
    Project outside = p;
    card(outside, "a")->title = "Outside";
    exec(store, "UPDATE projects SET value = ?1 WHERE id = 'p'", {model::project_to_json(outside)});
    card(p, "a")->title = "Mine";
    save(ProjectView{.project = p});
    EXPECT_EQ(last_change(), "a:Outside>Mine ");
}

// A save is checked for the cards that differ from the map saved last, which the next save writes
// over; what each stores or refuses is what a check of the whole map gives.
TEST_F(ProjectRowsTest, SavesCheckedAgainstTheLastMapStoreWhatAWholeCheckWould) {
    Project p = small_map("p");
    for (int i = 0; i < 10; ++i)
        p.cards.push_back(model::Card{.id = "n" + std::to_string(i), .title = "N", .body = "Back to [A](card:a)."});
    card(p, "b")->body = "Next: [n0](card:n0).";
    const auto stored = [&] { return scalar(store, "SELECT value FROM projects WHERE id = 'p'").value_or(""); };
    const auto save_checked = [&](const std::string& step) {
        const auto whole = model::validated_project_text(p);
        const auto before = stored();
        auto saved = save_project(store, ProjectView{.project = p});
        ASSERT_EQ(saved ? std::string("ok") : saved.error().joined(), whole ? std::string("ok") : whole.error().joined())
            << step;
        EXPECT_EQ(stored(), whole ? *whole : before) << step;
    };
    save_checked("first save");
    card(p, "n3")->body = "Edited.";
    save_checked("one body");
    card(p, "n5")->title = "Five";
    save_checked("another card, against the map written over");
    card(p, "n5")->body = "[x](card:ghost)";
    save_checked("a link to a missing card");
    card(p, "n5")->body = "";
    card(p, "n2")->id = "x";
    card(p, "n3")->id = "n2";
    card(p, "x")->id = "n3";
    save_checked("two cards trade ids");
    card(p, "n4")->dependsOn = {"n3"};
    card(p, "n3")->dependsOn = {"n4"};
    save_checked("a dependency cycle");
    card(p, "n3")->dependsOn.clear();
    save_checked("the cycle undone");
    save(ProjectView{.project = small_map("q")});
    card(p, "n7")->title = "Seven";
    save_checked("after another project's save");
    p.cards.push_back(model::Card{.id = "n2", .title = "Again"});
    save_checked("a repeated id");
    p.cards.back().id = "z";
    save_checked("a card added");
    p.cards.erase(p.cards.begin() + 3);
    save_checked("a card removed");
    card(p, "z")->body = "[n9](card:n9)";
    save_checked("the last card");
    auto loaded = load_project(store, "p");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->project, p);
}

// A save handed its map's check writes the text that check made, as its own check would, and the
// map it remembers serves the next save's check; a check of a map with other cards is not taken.
TEST_F(ProjectRowsTest, ASaveHandedItsMapsCheckStoresWhatItsOwnCheckWould) {
    Project p = small_map("p");
    save(ProjectView{.project = p});
    const auto stored = [&] { return scalar(store, "SELECT value FROM projects WHERE id = 'p'").value_or(""); };
    for (int i = 0; i < 3; ++i)
        p.cards.push_back(model::Card{.id = "n" + std::to_string(i), .title = "N", .body = "Back to [A](card:a)."});
    card(p, "b")->body = "Next: [n0](card:n0).";
    auto checked = model::validated_edit_text(p, nullptr);
    ASSERT_TRUE(checked);
    ASSERT_TRUE(commit_project(store, ProjectView{.project = p}, std::nullopt, nullptr, nullptr, std::move(*checked)));
    EXPECT_EQ(stored(), *model::validated_project_text(p));
    EXPECT_EQ(count(store, "SELECT count(*) FROM project_history"), 2);

    card(p, "n1")->title = "One";
    ASSERT_TRUE(save_project(store, ProjectView{.project = p}));
    EXPECT_EQ(stored(), *model::validated_project_text(p));
    auto loaded = load_project(store, "p");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->project, p);

    const std::string before = stored();
    Project other = small_map("p");
    Project broken = p;
    broken.rootCardId = "zzz";
    auto saved = commit_project(store, ProjectView{.project = broken}, std::nullopt, nullptr, nullptr,
                                *model::validated_edit_text(other, nullptr));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Стартовая карточка отсутствует");
    EXPECT_EQ(stored(), before);
}

// A long run remembers the map it read; its save then stores and records what a save of a plain
// read would, and still refuses to write over a map saved by somebody else meanwhile.
TEST_F(ProjectRowsTest, ASaveOfARememberedReadStoresAndRefusesAsAPlainOne) {
    Store other = testing::open_or_die(dir.path() / "fernhold.db");
    ASSERT_TRUE(save_project(other, ProjectView{.project = small_map("p")}));
    const auto stored = [&] { return scalar(store, "SELECT value FROM projects WHERE id = 'p'").value_or(""); };

    // The ids of the cards the newest history operation records.
    const auto newest_cards = [&] {
        std::vector<std::string> ids;
        auto operation = history::read_operation(
            scalar(store, "SELECT value FROM project_history ORDER BY rowid DESC LIMIT 1").value_or(""));
        if (operation)
            for (const auto& [id, change] : operation->cards) ids.push_back(id);
        return ids;
    };

    // A read remembered, one card's title changed and saved: stored as a plain save stores it,
    // and recorded as a change of that card alone.
    const auto save_after_remembered_read = [&](const std::string& id, const std::string& title) {
        auto read = load_project(store, "p");
        ASSERT_TRUE(read);
        remember_loaded(store, *read);
        card(read->project, id)->title = title;
        save(*read);
        EXPECT_EQ(stored(), *model::validated_project_text(read->project));
        EXPECT_EQ(newest_cards(), std::vector<std::string>{id});
    };
    // Saved by the other store: nothing of it is remembered here yet.
    save_after_remembered_read("b", "Changed");
    ASSERT_EQ(count(store, "SELECT count(*) FROM project_history"), 2);
    // Read again after this store's own save, when that map is remembered already.
    save_after_remembered_read("a", "Again");

    auto late = load_project(store, "p");
    ASSERT_TRUE(late);
    remember_loaded(store, *late);
    auto theirs = load_project(other, "p");
    ASSERT_TRUE(theirs);
    card(theirs->project, "a")->title = "Theirs";
    ASSERT_TRUE(save_project(other, *theirs));
    const auto after_theirs = everything();
    card(late->project, "b")->title = "Ours";
    auto stale = save_project(store, *late);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), kStaleSave);
    EXPECT_EQ(everything(), after_theirs);
}

// A failed save leaves the stored project byte for byte as it was, whatever step fails.
TEST_F(ProjectRowsTest, AFailedSaveChangesNothing) {
    struct Case {
        std::string name;
        std::function<void(Project&)> change;
        std::optional<CardPromptInput> prompt;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing root", [](Project& p) { p.rootCardId = "zzz"; }, std::nullopt, "Стартовая карточка отсутствует"},
        {"duplicate ids", [](Project& p) { p.cards[1].id = "a"; }, std::nullopt, "ID карточек должны быть уникальными"},
        {"prompt for a card the map lacks", [](Project& p) { card(p, "a")->title = "Changed"; },
         CardPromptInput{"ghost", CardPromptKind::question, "Why?"}, "Карточка не найдена"},
    };
    save(ProjectView{.project = small_map("p"), .stale = {"a"}});
    const auto before = everything();
    for (const Case& c : cases) {
        Project p = small_map("p");
        c.change(p);
        auto saved = commit_project(store, ProjectView{.project = p, .stale = {"b"}}, c.prompt, nullptr);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().message(), c.message) << c.name;
        EXPECT_EQ(everything(), before) << c.name;
    }
}

// Two commands read the same map; the one that saves second started from a text that is no
// longer stored and must not overwrite the first one's change.
TEST_F(ProjectRowsTest, ASaveFromAnOlderReadIsRefused) {
    save(ProjectView{.project = small_map("p")});
    auto first = load_project(store, "p");
    auto second = load_project(store, "p");
    ASSERT_TRUE(first && second);
    card(first->project, "a")->title = "First";
    card(second->project, "b")->title = "Second";
    save(*first);
    const auto after_first = everything();

    auto stale = save_project(store, *second);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), kStaleSave);
    EXPECT_EQ(everything(), after_first);

    // The view that saved moves on with its text and can be saved again; so can a fresh read.
    card(first->project, "a")->body = "again";
    save(*first);
    auto fresh = load_project(store, "p");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(card(fresh->project, "a")->body, "again");
    card(fresh->project, "b")->title = "Second";
    save(*fresh);

    // A view made from scratch is written over whatever is stored, each time.
    const ProjectView blind{.project = small_map("p")};
    save(blind);
    fresh = load_project(store, "p");
    ASSERT_TRUE(fresh);
    card(fresh->project, "a")->title = "Between";
    save(*fresh);
    save(blind);
    EXPECT_EQ(*load_project(store, "p"), blind);

    // A read of a project removed since cannot bring it back.
    ASSERT_TRUE(remove_project_rows(store, "p"));
    auto gone = save_project(store, *fresh);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), kProjectNotFound);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM projects"), 0);
}

// The same with the other change made by another process on the same file, its own store
// and connections: the lost edit of two processes serving one store cannot happen here either.
TEST_F(ProjectRowsTest, ASaveOverANewerMapOfAnotherProcessIsRefused) {
    save(ProjectView{.project = small_map("p")});
    auto ours = load_project(store, "p");
    ASSERT_TRUE(ours);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto theirs = open_store(store.database_path);
        if (!theirs) _exit(2);
        auto view = load_project(*theirs, "p");
        if (!view) _exit(3);
        view->project.cards.front().title = "Theirs";
        _exit(save_project(*theirs, *view) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ours->project.cards.back().title = "Ours";
    auto stale = save_project(store, *ours);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), kStaleSave);
    auto stored = load_project(store, "p");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->project.cards.front().title, "Theirs");
    EXPECT_NE(stored->project.cards.back().title, "Ours");
}

TEST_F(ProjectRowsTest, ViewOnlyProjectsAreRefused) {
    save(ProjectView{.project = small_map("p")});
    for (std::string level : {"view", "revoked"}) {
        exec(store, "INSERT OR REPLACE INTO project_access(id, value) VALUES ('p', ?1)", {level});
        const auto before = everything();
        Project p = small_map("p");
        card(p, "a")->title = "Changed";
        auto saved = save_project(store, ProjectView{.project = p});
        ASSERT_FALSE(saved) << level;
        EXPECT_EQ(saved.error().message(), "У вас есть доступ только для просмотра");
        EXPECT_EQ(everything(), before) << level;
        auto editable = load_editable_project(store, "p");
        ASSERT_FALSE(editable);
        EXPECT_EQ(editable.error().message(), "У вас есть доступ только для просмотра");
        ASSERT_TRUE(load_project(store, "p"));
    }
}

TEST_F(ProjectRowsTest, APromptIsStoredWithItsSave) {
    save(ProjectView{.project = small_map("p")});
    // A prompt alone records the save even when the map did not change.
    ASSERT_TRUE(save_project_with_prompt(store, ProjectView{.project = small_map("p")},
                                         CardPromptInput{"b", CardPromptKind::regeneration, "Shorter"}));
    EXPECT_EQ(rows(store, "SELECT project_id, card_id, kind, text FROM card_prompts"),
              (std::vector<std::vector<std::string>>{{"p", "b", "regeneration", "Shorter"}}));
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);
}

TEST_F(ProjectRowsTest, LoadingAView) {
    save(ProjectView{.project = small_map("p"), .stale = {"b"}});
    exec(store, "UPDATE projects SET repository = '/src/main', import_path = '/maps/p.json'");
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('p', 'folder-2', '/docs/guide')");
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('p', 'primary', '/old/primary')");
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('p', 'folder-1', '/')");
    ASSERT_TRUE(set_route(store, "p", {"a", "b"}));
    ASSERT_TRUE(set_route(store, "nobody", {"a"}));
    exec(store, "INSERT INTO project_access(id, value) VALUES ('p', 'edit')");

    auto view = load_project(store, "p");
    ASSERT_TRUE(view) << view.error().joined();
    EXPECT_EQ(view->project, small_map("p"));
    EXPECT_EQ(view->importPath, "/maps/p.json");
    EXPECT_EQ(view->repository, "/src/main");
    // The primary folder first, then the others in row order; the one kept aside is not shown.
    EXPECT_EQ(view->folders, (std::vector<ProjectFolder>{{"primary", "main", "/src/main"},
                                                         {"folder-2", "guide", "/docs/guide"},
                                                         {"folder-1", "/", "/"}}));
    EXPECT_EQ(view->route, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(view->access, ProjectAccess::edit);
    EXPECT_EQ(
        project_view_to_json(*view),
        R"({"project":)" + model::project_to_json(small_map("p")) +
            R"(,"importPath":"/maps/p.json","repository":"/src/main","folders":[)"
            R"({"id":"primary","name":"main","path":"/src/main"},{"id":"folder-2","name":"guide","path":"/docs/guide"},)"
            R"({"id":"folder-1","name":"/","path":"/"}],"route":["a","b"],"stale":["b"],"access":"edit"})");

    auto missing = load_project(store, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Проект не найден");

    exec(store, "UPDATE projects SET route = '[1]'");
    auto broken = load_project(store, "p");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "invalid type: integer `1`, expected a string at line 1 column 2");
}

// Generated maps: Cyrillic texts, relations, sources, an icon on the root, a topic, and with
// `old_links` a body with a link trailer that reads migrate.
model::Project generated_map(const std::string& id, std::size_t cards, unsigned seed, bool old_links) {
    model::Project p{.projectId = id, .title = "Карта " + std::to_string(seed), .rootCardId = "c0"};
    if (seed % 2 == 0) p.topic = "Тема " + std::to_string(seed);
    for (std::size_t i = 0; i < cards; ++i) {
        model::Card c{.id = "c" + std::to_string(i), .title = "Узел " + std::to_string(i * seed)};
        c.body = "Текст " + std::to_string(i) + " «" + std::to_string(seed) + "»";
        if (i > 0 && i % 3 == 0) c.body += " [к корню](card:c0)";
        if ((i + seed) % 5 == 1 && i + 1 < cards) c.relations.push_back({.target = "c" + std::to_string(i + 1)});
        if (i % 4 == 2) c.sources.push_back({.path = "src/файл" + std::to_string(i) + ".cpp"});
        if (i % 7 == 3) c.position = model::Position{static_cast<int>(i), -static_cast<int>(seed)};
        p.cards.push_back(std::move(c));
    }
    p.cards[0].layerIcon = "folder";
    if (old_links && cards > 1) p.cards[0].body = "Обзор.\n\nRelated cards — [Узел](card:c1)";
    return p;
}

TEST_F(ProjectRowsTest, ReadsOfAMapTheStoreHoldsGiveWhatAFreshReadGives) {
    struct Case {
        std::size_t cards;
        unsigned seed;
        bool old_links;
    };
    const std::vector<Case> cases = {{1, 1, false}, {2, 2, true}, {40, 3, false}, {300, 4, true}, {1200, 5, false}};
    const std::filesystem::path path = dir.path() / "fernhold.db";
    // Another process's connection: changes through it are behind this store's back.
    Store other = testing::open_or_die(path);
    // What a store that holds nothing of any map reads and answers.
    auto fresh_view = [&](const std::string& id) {
        Store fresh = testing::open_or_die(path);
        return load_project(fresh, id);
    };
    auto fresh_listing = [&] {
        Store fresh = testing::open_or_die(path);
        return list_project_rows_with(fresh);
    };
    // A listing's summaries are forgotten by the store's own changes alone: it is compared where
    // the store changed the row itself, or read it first.
    auto expect_as_fresh = [&](const Store& reader, const std::string& id, const std::string& when,
                               bool listing = false) {
        SCOPED_TRACE(id + ", " + when);
        for (int again = 0; again < 2; ++again) {
            auto theirs = fresh_view(id);
            auto ours = load_project(reader, id);
            auto answer = load_project_json(reader, id);
            ASSERT_EQ(ours.has_value(), theirs.has_value());
            ASSERT_EQ(answer.has_value(), theirs.has_value());
            if (!theirs) {
                EXPECT_EQ(ours.error().joined(), theirs.error().joined());
                EXPECT_EQ(answer.error().joined(), theirs.error().joined());
            } else {
                EXPECT_EQ(ours->project, theirs->project);
                EXPECT_EQ(ours->loaded.digest, theirs->loaded.digest);
                EXPECT_EQ(project_view_to_json(*ours), project_view_to_json(*theirs));
                EXPECT_EQ(*answer, project_view_to_json(*theirs));
            }
            if (!listing) continue;
            auto listed = list_project_rows_with(reader);
            auto listed_fresh = fresh_listing();
            ASSERT_EQ(listed.has_value(), listed_fresh.has_value());
            if (listed) EXPECT_EQ(*listed, *listed_fresh);
            else EXPECT_EQ(listed.error().joined(), listed_fresh.error().joined());
        }
    };
    for (const Case& c : cases) {
        const std::string id = "g" + std::to_string(c.seed);
        const model::Project map = generated_map(id, c.cards, c.seed, c.old_links);
        save(ProjectView{.project = map});
        // The saving store holds the map it saved; another one reads it afresh and keeps it.
        expect_as_fresh(store, id, "saved", true);
        // As after the program sat idle: the saving store no longer holds the map's records.
        drop_kept_records(store);
        EXPECT_EQ(last_saved_map(store), nullptr);
        expect_as_fresh(store, id, "saved, its records let go", true);
        Store reader = testing::open_or_die(path);
        expect_as_fresh(reader, id, "read", true);

        // An edit of the read map saved by the reader, then read by both.
        {
            auto view = load_project(reader, id);
            ASSERT_TRUE(view);
            view->project.cards.back().body += " правка";
            view->project.title += " (правка)";
            ASSERT_TRUE(save_project(reader, *view));
            // The saved view answers as a fresh read of what it saved; changed after the save, as
            // its own map.
            auto fresh = fresh_view(id);
            ASSERT_TRUE(fresh);
            EXPECT_EQ(project_view_to_json(*view), project_view_to_json(*fresh));
            ProjectView changed_after = *view;
            changed_after.project.cards.front().title += "!";
            EXPECT_EQ(project_view_to_json(changed_after),
                      project_view_json_with(changed_after, model::project_to_json(changed_after.project)));
            EXPECT_NE(project_view_to_json(changed_after), project_view_to_json(*fresh));
        }
        expect_as_fresh(reader, id, "edited", true);
        expect_as_fresh(store, id, "edited elsewhere");

        // The same records spelled with white space, behind both stores' backs.
        const std::string stored = scalar(other, "SELECT value FROM projects WHERE id = ?1", {id}).value_or("");
        ASSERT_FALSE(stored.empty());
        exec(other, "UPDATE projects SET value = ?1 WHERE id = ?2", {"{ " + stored.substr(1), id});
        expect_as_fresh(reader, id, "spaced");
        expect_as_fresh(store, id, "spaced, the other store");

        // Another map.
        model::Project changed = map;
        changed.title = "Другая";
        changed.cards[0].body = "Иначе.";
        exec(other, "UPDATE projects SET value = ?1 WHERE id = ?2", {model::project_to_json(changed), id});
        expect_as_fresh(reader, id, "changed");
        expect_as_fresh(store, id, "changed, the other store");

        // The earlier text again: both still hold that map, and answer it as a fresh read would.
        exec(other, "UPDATE projects SET value = ?1 WHERE id = ?2", {stored, id});
        expect_as_fresh(reader, id, "back");
        expect_as_fresh(store, id, "back, the other store");

        // A text the reader refuses.
        exec(other, "UPDATE projects SET value = ?1 WHERE id = ?2", {stored.substr(0, stored.size() / 2), id});
        expect_as_fresh(reader, id, "refused");
        expect_as_fresh(store, id, "refused, the other store");
        // Refused in the listing too, once a store's own change made it look again.
        exec(store, "UPDATE projects SET value = ?1 WHERE id = ?2", {stored, id});
        expect_as_fresh(store, id, "stored again", true);
        exec(store, "UPDATE projects SET value = ?1 WHERE id = ?2", {stored.substr(0, stored.size() / 2), id});
        expect_as_fresh(store, id, "refused, the store's own change", true);
        exec(store, "UPDATE projects SET value = ?1 WHERE id = ?2", {stored, id});
    }
}

TEST_F(ProjectRowsTest, RemovingAProject) {
    save(ProjectView{.project = small_map("p")});
    save(ProjectView{.project = small_map("q")});
    exec(store, "INSERT INTO settings(id, value) VALUES (1, '{\"language\":\"ru\",\"lastProject\":\"p\"}')");
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('p', 'folder-1', '/x')");
    exec(store, "INSERT INTO card_prompts(project_id, card_id, kind, text) VALUES ('p', 'a', 'question', 'q')");
    exec(store, "INSERT INTO undone_card_prompts(prompt_id) SELECT id FROM card_prompts");
    exec(store, "INSERT INTO conflicts(scope, id, project_id, value) VALUES ('s', 'c', 'p', '{}')");
    exec(store, "INSERT INTO project_access(id, value) VALUES ('p', 'edit')");
    exec(store, "INSERT INTO remote_maps(scope, id, value) VALUES ('s', 'p', '{}')");

    ASSERT_TRUE(remove_project_rows(store, "p"));
    for (const char* sql :
         {"SELECT COUNT(*) FROM projects WHERE id = 'p'", "SELECT COUNT(*) FROM project_folders",
          "SELECT COUNT(*) FROM card_prompts", "SELECT COUNT(*) FROM undone_card_prompts",
          "SELECT COUNT(*) FROM conflicts", "SELECT COUNT(*) FROM project_history WHERE project_id = 'p'",
          "SELECT COUNT(*) FROM local_project_edits WHERE project_id = 'p'"})
        EXPECT_EQ(count(store, sql), 0) << sql;
    // Sync still needs these.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_access"), 1);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM remote_maps"), 1);
    EXPECT_EQ(scalar(store, "SELECT value FROM settings"), R"({"language":"ru","lastProject":null})");
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    EXPECT_EQ(is_removed_project(*connection, "p"), true);
    EXPECT_EQ(is_removed_project(*connection, "q"), false);

    // Another project leaves the settings alone.
    ASSERT_TRUE(remove_project_rows(store, "q"));
    EXPECT_EQ(scalar(store, "SELECT value FROM settings"), R"({"language":"ru","lastProject":null})");

    auto missing = remove_project_rows(store, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Проект не найден");
    EXPECT_EQ(is_removed_project(*connection, "nope"), false);
}

TEST_F(ProjectRowsTest, RemovingAProjectWhoseIdWasRemovedBefore) {
    // Saved again after a removal (as sync or a save may do), the id is still listed as removed.
    save(ProjectView{.project = small_map("p")});
    ASSERT_TRUE(remove_project_rows(store, "p"));
    save(ProjectView{.project = small_map("p")});
    auto removed = remove_project_rows(store, "p");
    ASSERT_TRUE(removed) << removed.error().joined();
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM removed_projects WHERE id = 'p'"), 1);
}

// A map for the card edit table: `cards` cards under "c0", Cyrillic text, a relation from every
// fifth card to the next, a source on every third, and "c2" depending on "c1".
model::Project edit_table_map(std::size_t cards, std::size_t body_size = 0) {
    model::Project p;
    p.projectId = "p";
    p.title = "Карта правок";
    p.rootCardId = "c0";
    for (std::size_t i = 0; i < cards; ++i) {
        model::Card c{.id = "c" + std::to_string(i), .title = "Карточка " + std::to_string(i)};
        c.body = "Текст «" + std::to_string(i) + "»";
        if (i + 1 < cards) c.body += " и [дальше](card:c" + std::to_string(i + 1) + ")";
        while (c.body.size() < body_size) c.body += "ж";
        if (i % 5 == 0 && i + 1 < cards && "c" + std::to_string(i) < "c" + std::to_string(i + 1))
            c.relations.push_back({.target = "c" + std::to_string(i + 1), .label = "поток"});
        if (i % 3 == 1) c.sources.push_back({.path = "src/модуль" + std::to_string(i) + ".cpp"});
        if (i == 2) c.dependsOn = {"c1"};
        p.cards.push_back(std::move(c));
    }
    return p;
}

// A map whose compact text is 100 bytes short of the size limit.
model::Project near_limit_map() {
    model::Project p = edit_table_map(1, 11000);
    const auto size = [&] { return model::validated_project_text(p)->size(); };
    const auto filler = [&](std::size_t k) {
        return model::Card{.id = "n" + std::to_string(10000 + k), .title = "Т", .body = std::string(10000, 'n')};
    };
    const std::size_t one = size();
    p.cards.push_back(filler(0));
    const std::size_t each = size() - one;
    const std::size_t more = (model::kMapFileLimit - 1100 - one) / each;
    for (std::size_t k = 1; k < more; ++k) p.cards.push_back(filler(k));
    p.cards.push_back({.id = "last", .title = "Т"});
    p.cards.back().body = std::string(model::kMapFileLimit - 100 - size(), 'n');
    return p;
}

// Everything a save leaves of a project, less what differs between two stores by nature (the
// operation's id and time): the row, the history's card changes, whether it was stamped.
std::vector<std::string> stored_state(const Store& store) {
    std::vector<std::string> out;
    for (const auto& row : rows(store, "SELECT value, stale, route FROM projects"))
        out.insert(out.end(), row.begin(), row.end());
    for (const auto& row : rows(store, "SELECT value FROM project_history ORDER BY rowid")) {
        auto operation = history::read_operation(row[0]);
        EXPECT_TRUE(operation);
        if (!operation) continue;
        operation->id.clear();
        operation->at = 0;
        out.push_back(history::operation_to_json(*operation));
    }
    out.push_back(std::to_string(count(store, "SELECT COUNT(*) FROM local_project_edits")));
    return out;
}

// One card edited on the map the store keeps and, in a second store of the same map, loaded and
// saved whole: both store and answer the same bytes, and refuse with the same message.
TEST(CardEditOnTheKeptMap, StoresAndAnswersWhatTheWholeSaveDoes) {
    struct Case {
        std::string_view name;
        std::function<model::Project()> map;
        std::string card_id;
        std::function<void(model::Card&)> edit;
        // Empty when the edit is stored.
        std::string_view error;
        // Whether the kept map takes the edit; else it is saved the whole way.
        bool kept = true;
    };
    const auto cards = [](std::size_t n) { return [n] { return edit_table_map(n); }; };
    const auto body = [](std::string text) { return [text](model::Card& c) { c.body = text; }; };
    const std::vector<Case> cases = {
        {"the one card of a map", cards(1), "c0", body("Новый текст"), ""},
        {"a card in the middle", cards(40), "c20", body("Середина [назад](card:c3)"), ""},
        {"the last card", cards(40), "c39", body("Последняя"), ""},
        {"the root, a layer and an icon", cards(40), "c0",
         [](model::Card& c) {
             c.layerTitle = "Слой";
             c.layerIcon = "database";
             c.edited = true;
         },
         ""},
        {"a relation and a source", cards(40), "c7",
         [](model::Card& c) {
             c.relations = {{.target = "c8", .kind = model::RelationKind::dependency, .label = "зависит"}};
             c.sources = {{.path = "docs/описание.md", .sha256 = std::string(64, 'a'), .startLine = 2, .endLine = 9}};
         },
         ""},
        {"a body of the same length, written over where it lies", cards(40), "c12",
         [](model::Card& c) { c.body.replace(0, std::string_view("Текст").size(), "Абвгд"); }, ""},
        {"a longer card shifts the cards after it", cards(40), "c10", body(std::string(3000, 'x') + " [c](card:c11)"),
         ""},
        {"a link to a missing card", cards(40), "c5", body("См. [x](card:ghost)"),
         "Карточка c5 ссылается на отсутствующую карточку ghost"},
        {"a relation to a missing card", cards(1), "c0", [](model::Card& c) { c.relations = {{.target = "ghost"}}; },
         "Карточка c0 ссылается на отсутствующую карточку ghost"},
        {"a relation repeated", cards(40), "c3",
         [](model::Card& c) { c.relations = {{.target = "c4"}, {.target = "c4"}}; }, "Некорректные связи карточки c3"},
        {"a dependency cycle", cards(40), "c1", [](model::Card& c) { c.dependsOn = {"c2"}; },
         "Зависимости содержат цикл"},
        {"a card depending on itself", cards(1), "c0", [](model::Card& c) { c.dependsOn = {"c0"}; },
         "Зависимости содержат цикл"},
        {"a body over the schema's limit", cards(40), "c9", body(std::string(12001, 'x')),
         "Некорректная карта (/cards/9/body)"},
        {"a map past its size limit", near_limit_map, "c0", [](model::Card& c) { c.body += std::string(200, 'y'); },
         "Карта превышает 12 МиБ"},
        {"an id of another card, whose card it replaces", cards(40), "c4", [](model::Card& c) { c.id = "c5"; }, "",
         false},
        {"an id of its own", cards(40), "c4", [](model::Card& c) { c.id = "c4a"; }, "", false},
        {"nothing changed", cards(40), "c4", [](model::Card&) {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const model::Project map = c.map();
        ASSERT_TRUE(model::validate_project(map)) << model::validate_project(map).error().joined();
        TempDir dir;
        Store kept = testing::open_or_die(dir.path() / "kept" / "fernhold.db");
        Store whole = testing::open_or_die(dir.path() / "whole" / "fernhold.db");
        for (Store* s : {&kept, &whole}) ASSERT_TRUE(save_project(*s, ProjectView{.project = map, .stale = {"c0"}}));
        // Twice: the second edit, with its title changed too, finds the map the first one left where
        // the store keeps it.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const auto change = [&](model::Card& card) {
                c.edit(card);
                if (round == 1) card.title += " снова";
            };
            const CardEdit edit = [&](const Project&, model::Card& card) -> Result<void> {
                change(card);
                return {};
            };
            auto fast = edit_kept_card(kept, "p", c.card_id, edit);
            std::string fast_outcome;
            if (!fast) fast_outcome = fast.error().joined();
            else if (*fast) fast_outcome = **fast;
            EXPECT_EQ(fast && fast->has_value(), c.kept && c.error.empty());
            if (fast && !*fast) {
                // Declined, nothing was stored: the whole way then, as edit_card does.
                auto view = load_project(kept, "p");
                ASSERT_TRUE(view);
                model::Card card = *model::find_card(view->project, c.card_id);
                change(card);
                model::upsert_card(view->project, std::move(card));
                auto saved = save_project(kept, *view);
                fast_outcome = saved ? project_view_to_json(*view) : saved.error().joined();
            }

            auto view = load_project(whole, "p");
            ASSERT_TRUE(view);
            model::Card card = *model::find_card(view->project, c.card_id);
            change(card);
            model::upsert_card(view->project, std::move(card));
            auto saved = save_project(whole, *view);
            const std::string whole_outcome = saved ? project_view_to_json(*view) : saved.error().joined();

            EXPECT_EQ(fast_outcome, whole_outcome);
            if (!c.error.empty()) {
                EXPECT_TRUE(fast_outcome.starts_with(c.error)) << fast_outcome;
            }
            EXPECT_EQ(stored_state(kept), stored_state(whole));
            EXPECT_EQ(load_project_json(kept, "p").value_or("none"), load_project_json(whole, "p").value_or("none"));
            if (!c.kept) break;
        }
        // A store opened afresh reads what the kept map says.
        Store reopened = testing::open_or_die(dir.path() / "kept" / "fernhold.db");
        EXPECT_EQ(load_project(reopened, "p")->project, load_project(kept, "p")->project);
    }
}

// Between two edits on the kept map, another writer commits: another process through a store of
// its own, or another connection of this one. The next edit takes the kept map only while the row
// still holds its text; else it declines and the whole way stores the edit over what the other
// wrote. Either way the row ends as the other's map with the edit, and reads give it.
TEST(CardEditOnTheKeptMap, AnotherWriterBetweenEditsIsSeen) {
    struct Case {
        std::string_view name;
        std::function<void(const Store&)> meddle;
        bool declines = false;
    };
    const auto in_another_process = [](std::function<bool(const Store&)> write) {
        return [write](const Store& store) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto theirs = open_store(store.database_path);
                _exit(theirs && write(*theirs) ? 0 : 2);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        };
    };
    const auto retitled = [](const Store& store) {
        auto view = load_project(store, "p");
        if (!view) return false;
        view->project.cards[3].title = "Чужая правка";
        return save_project(store, *view).has_value();
    };
    const std::vector<Case> cases = {
        {"another process saves the map", in_another_process(retitled), true},
        {"another process writes the same text again", in_another_process([](const Store& store) {
             auto connection = connect(store);
             return connection && connection->execute_script("UPDATE projects SET value = value || ''");
         }),
         false},
        // Saved through this store, the map it wrote is the one kept: the edit takes that.
        {"this process saves the map through its store", [&](const Store& store) { retitled(store); }, false},
        {"another connection writes the row's text under it",
         [](const Store& store) {
             model::Project other = *model::read_project_text(scalar(store, "SELECT value FROM projects").value_or(""));
             other.cards[3].body = "Написано мимо хранилища";
             testing::exec(store, "UPDATE projects SET value = ?1", {model::project_to_json(other)});
         },
         true},
        {"another connection changes the row's route only",
         [](const Store& store) { testing::exec(store, "UPDATE projects SET route = '[\"c1\"]'"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        TempDir dir;
        Store store = testing::open_or_die(dir.path() / "fernhold.db");
        ASSERT_TRUE(save_project(store, ProjectView{.project = edit_table_map(40)}));
        int turn = 0;
        const auto edit_c5 = [&]() -> Result<std::optional<std::string>> {
            const std::string body = "Правка " + std::to_string(++turn);
            return edit_kept_card(store, "p", "c5", [body](const Project&, model::Card& card) -> Result<void> {
                card.body = body;
                return {};
            });
        };
        ASSERT_TRUE(edit_c5().value_or(std::nullopt));
        c.meddle(store);
        model::Project expected = *model::read_project_text(scalar(store, "SELECT value FROM projects").value_or(""));
        expected.cards[5].body = "Правка 2";

        auto second = edit_c5();
        ASSERT_TRUE(second) << second.error().joined();
        EXPECT_EQ(!second->has_value(), c.declines);
        if (!second->has_value()) {
            auto view = load_project(store, "p");
            ASSERT_TRUE(view);
            view->project.cards[5].body = "Правка 2";
            ASSERT_TRUE(save_project(store, *view));
        } else {
            EXPECT_EQ(**second, load_project_json(store, "p").value_or("none"));
        }
        EXPECT_EQ(scalar(store, "SELECT value FROM projects"), model::project_to_json(expected));
        // And the edit after that is taken on the kept map again.
        auto third = edit_c5();
        ASSERT_TRUE(third && *third);
        expected.cards[5].body = "Правка 3";
        EXPECT_EQ(scalar(store, "SELECT value FROM projects"), model::project_to_json(expected));
        EXPECT_EQ(**third, load_project_json(store, "p").value_or("none"));
        Store reopened = testing::open_or_die(dir.path() / "fernhold.db");
        EXPECT_EQ(load_project(reopened, "p")->project, expected);
    }
}

// A large map read afresh, as after a start, is left as the kept map: the first edit after the read
// is taken on it and stores and answers what the whole way does. Not when the store keeps another
// project's map, nor for a map whose old card links a read folds in.
TEST(CardEditOnTheKeptMap, TheFirstEditAfterAReadOfALargeMap) {
    struct Case {
        std::string_view name;
        std::function<model::Project()> map;
        bool other_map_kept = false;
        bool kept = true;
    };
    const auto large = [] { return edit_table_map(120, 11000); };
    const std::vector<Case> cases = {
        {"nothing kept before", large},
        {"another project's map kept", large, true, false},
        {"old card links in a body",
         [&] {
             model::Project p = large();
             p.cards[7].body = "Related cards — [Alpha](card:c8)\n\nAbout Alpha.";
             return p;
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const model::Project map = c.map();
        ASSERT_GE(model::project_to_json(map).size(), std::size_t{1} << 20);
        ASSERT_EQ(model::card_links_need_migration(map), !c.kept && !c.other_map_kept);
        TempDir dir;
        for (const char* name : {"kept", "whole"}) {
            Store store = testing::open_or_die(dir.path() / name / "fernhold.db");
            ASSERT_TRUE(save_project(store, ProjectView{.project = map}));
        }
        Store kept = testing::open_or_die(dir.path() / "kept" / "fernhold.db");
        Store whole = testing::open_or_die(dir.path() / "whole" / "fernhold.db");
        if (c.other_map_kept) {
            ASSERT_TRUE(save_project(kept, ProjectView{.project = small_map("other")}));
        }
        const std::string read = load_project_json(kept, "p").value_or("none");
        EXPECT_EQ(read, load_project_json(whole, "p").value_or("none"));

        const auto change = [](model::Card& card) { card.body = "Первая правка после чтения"; };
        auto fast = edit_kept_card(kept, "p", "c60", [&](const Project&, model::Card& card) -> Result<void> {
            change(card);
            return {};
        });
        ASSERT_TRUE(fast) << fast.error().joined();
        EXPECT_EQ(fast->has_value(), c.kept);
        std::string fast_outcome = fast->value_or("");
        if (!*fast) {
            auto view = load_project(kept, "p");
            ASSERT_TRUE(view);
            change(*testing::card(view->project, "c60"));
            ASSERT_TRUE(save_project(kept, *view));
            fast_outcome = project_view_to_json(*view);
        }
        auto view = load_project(whole, "p");
        ASSERT_TRUE(view);
        change(*testing::card(view->project, "c60"));
        ASSERT_TRUE(save_project(whole, *view));
        EXPECT_EQ(fast_outcome, project_view_to_json(*view));
        EXPECT_EQ(stored_state(kept).front(), stored_state(whole).front());
        EXPECT_EQ(rows(kept, "SELECT value FROM project_history WHERE project_id = 'p' ORDER BY rowid").size(),
                  rows(whole, "SELECT value FROM project_history WHERE project_id = 'p' ORDER BY rowid").size());
        EXPECT_EQ(load_project_json(kept, "p").value_or("none"), load_project_json(whole, "p").value_or("none"));
    }
}

// A read holding the map saved last keeps seeing it as it was: the edit then goes into a copy.
// Once nobody holds it, the next edit changes the kept map where it is.
TEST(CardEditOnTheKeptMap, AMapHeldByAReadStaysAsItWas) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    ASSERT_TRUE(save_project(store, ProjectView{.project = edit_table_map(40)}));
    const auto body = [](std::string text) {
        return [text](const Project&, model::Card& card) -> Result<void> {
            card.body = text;
            return {};
        };
    };
    auto held = last_saved_map(store);
    ASSERT_TRUE(held);
    const std::string text = held->map.text;
    const model::Card card = held->map.project.cards[5];
    auto first = edit_kept_card(store, "p", "c5", body("Первая правка"));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(held->map.text, text);
    EXPECT_EQ(held->map.project.cards[5], card);
    EXPECT_EQ(held->index.at("c5"), 5u);
    const model::ValidatedBase* copy = last_saved_map(store).get();
    EXPECT_NE(copy, held.get());
    held.reset();

    auto second = edit_kept_card(store, "p", "c5", body("Вторая правка"));
    ASSERT_TRUE(second && *second);
    auto now = last_saved_map(store);
    EXPECT_EQ(now.get(), copy);
    EXPECT_EQ(now->map.project.cards[5].body, "Вторая правка");
    EXPECT_EQ(now->map.text, scalar(store, "SELECT value FROM projects").value_or(""));
    EXPECT_EQ(now->map.card_text(6), [&] {
        std::string out;
        model::write_card_json(now->map.project.cards[6], out);
        return out;
    }());
}

// Once the kept map's records are let go, as when the program sat idle, edits and saves store and
// answer what they would have with the records kept, and a read's view saves as before; a map held
// by a read stays.
TEST(CardEditOnTheKeptMap, RecordsLetGoWhenIdleChangeNoAnswer) {
    TempDir dir;
    Store dropped = testing::open_or_die(dir.path() / "dropped" / "fernhold.db");
    Store kept = testing::open_or_die(dir.path() / "kept" / "fernhold.db");
    for (Store* s : {&dropped, &kept}) ASSERT_TRUE(save_project(*s, ProjectView{.project = edit_table_map(40)}));
    const auto body = [](std::string text) {
        return [text](const Project&, model::Card& card) -> Result<void> {
            card.body = text;
            return {};
        };
    };
    // The edit_card way: on the kept map when it is at hand, else loaded and saved whole.
    const auto edit = [&](const Store& s, const std::string& card_id, const std::string& text) -> std::string {
        auto fast = edit_kept_card(s, "p", card_id, body(text));
        if (!fast) return fast.error().joined();
        if (*fast) return **fast;
        auto view = load_project(s, "p");
        if (!view) return view.error().joined();
        model::Card card = *model::find_card(view->project, card_id);
        card.body = text;
        model::upsert_card(view->project, std::move(card));
        auto saved = save_project(s, *view);
        return saved ? project_view_to_json(*view) : saved.error().joined();
    };
    const std::vector<std::pair<std::string, std::string>> edits = {{"c3", "Первая [дальше](card:c4)"},
                                                                    {"c3", "Вторая"},
                                                                    {"c39", "Ссылка на [нет](card:ghost)"},
                                                                    {"c0", "Корень"}};
    for (const auto& [card_id, text] : edits) {
        SCOPED_TRACE(card_id + ": " + text);
        drop_kept_records(dropped);
        EXPECT_EQ(last_saved_map(dropped), nullptr);
        EXPECT_EQ(load_project_json(dropped, "p").value_or("none"), load_project_json(kept, "p").value_or("none"));
        EXPECT_EQ(edit(dropped, card_id, text), edit(kept, card_id, text));
        EXPECT_EQ(stored_state(dropped), stored_state(kept));
        EXPECT_EQ(load_project_json(dropped, "p").value_or("none"), load_project_json(kept, "p").value_or("none"));
    }

    // A view read before the records went is saved as before; one read before another save is refused.
    auto before = load_project(dropped, "p");
    auto older = load_project(dropped, "p");
    ASSERT_TRUE(before && older);
    drop_kept_records(dropped);
    before->project.title = "Новое имя";
    ASSERT_TRUE(save_project(dropped, *before));
    drop_kept_records(dropped);
    older->project.title = "Старое имя";
    auto refused = save_project(dropped, *older);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), kStaleSave);

    // Held by a read, the map and its text stay where the store keeps them.
    Store fresh = testing::open_or_die(dir.path() / "dropped" / "fernhold.db");
    const std::string answered = edit(dropped, "c1", "Снова");
    EXPECT_EQ(answered, load_project_json(fresh, "p").value_or("none"));
    auto held = last_saved_map(dropped);
    ASSERT_TRUE(held);
    const std::string text = held->map.text;
    drop_kept_records(dropped);
    EXPECT_EQ(last_saved_map(dropped), held);
    EXPECT_EQ(held->map.text, text);
    held.reset();
    drop_kept_records(dropped);
    EXPECT_EQ(last_saved_map(dropped), nullptr);
    EXPECT_EQ(load_project_json(dropped, "p").value_or("none"), load_project_json(fresh, "p").value_or("none"));
}

}  // namespace
}  // namespace mirrowlane::store
