/*
 * Checks linking, remote maps, ownership and conflict choices against a real database in a
 * temporary directory. Rows that would come from syncing, such as conflicts, owners and remote
 * maps, are inserted by SQL, then the functions are called and both their answers and the table
 * contents are compared. Maps come from small_map, whose card b serves as the card in dispute.
 * Refused choices are checked twice: for their message, and for having left the conflict open.
 */
#include "core/store/links.hpp"

#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"
#include "core/store/history.hpp"
#include "core/store/test_support.hpp"
#include "core/sync/snapshot_json.hpp"

namespace mirrowlane::store {
namespace {

using testing::count;
using testing::exec;
using testing::scalar;
using testing::small_map;
using testing::TempDir;

class LinksTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // A conflict whose other version retitles card b.
    sync::Conflict conflict(std::string id, std::string project, std::string b_title = "Their B") {
        // Built before `project` is moved into the conflict below, after which the name can't be
        // relied on.
        Project p = small_map(project);
        model::Card b = *model::find_card(p, "b");
        b.title = std::move(b_title);
        sync::Conflict c{std::move(id), std::move(project), "B", {}};
        // Only card b goes into the alternative. The rest of the map has to come from the local
        // project when the version is applied, which is why the history below shows b alone as
        // changed.
        c.alternative.cards.emplace("b", b);
        return c;
    }
    // Stores the text in the form that read_conflict reads, directly in the table, so a test can
    // also place a conflict that is already resolved.
    void put_conflict(std::string_view scope, const sync::Conflict& c, bool resolved = false) {
        std::string text;
        sync::write_conflict(c, text);
        exec(store, "INSERT INTO conflicts(scope, id, project_id, value, resolved) VALUES (?1, ?2, ?3, ?4, ?5)",
             {std::string(scope), c.id, c.projectId, text, resolved ? "1" : "0"});
    }
    // On a load error the test fails and an empty title is returned, so the caller's comparison
    // fails as well instead of reading a missing view.
    std::string title_of_b(std::string_view project) {
        auto view = load_project(store, project);
        EXPECT_TRUE(view) << view.error().joined();
        return view ? model::find_card(view->project, "b")->title : "";
    }
};

TEST_F(LinksTest, LinkingWritesTheLevelAndKeepsTheFirstAccount) {
    struct Case {
        ProjectAccess given;
        const char* earlier;  // stored level before the link, or null
        const char* stored;   // stored level after it
        ProjectAccess read;
    };
    // Covers both ways the level can differ from the one given: revoked is stored and read as
    // view, and owner over an earlier "view" reads as view. Owner with no earlier row stays owner.
    const Case cases[] = {
        {ProjectAccess::edit, nullptr, "edit", ProjectAccess::edit},
        {ProjectAccess::view, "edit", "view", ProjectAccess::view},
        {ProjectAccess::revoked, nullptr, "view", ProjectAccess::view},
        {ProjectAccess::owner, "view", "view", ProjectAccess::view},
        {ProjectAccess::owner, nullptr, "NULL", ProjectAccess::owner},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A project of its own for each case, p0 to p4, so no case sees the rows of another. The
        // checks after the loop rely on these ids: p0 was linked with edit, p4 as owner.
        const std::string id = "p" + std::to_string(n++);
        if (c.earlier) exec(store, "INSERT INTO project_access(id, value) VALUES (?1, ?2)", {id, c.earlier});
        // Planted so that the last check of the round can show that linking takes the removal mark
        // away, for owner too.
        exec(store, "INSERT INTO removed_projects(id) VALUES (?1)", {id});
        auto view = link_project(store, small_map(id), c.given, "acc-1");
        ASSERT_TRUE(view) << view.error().joined();
        EXPECT_EQ(view->access, c.read) << id;
        EXPECT_EQ(view->project, small_map(id));
        // COALESCE turns a missing row into the text 'NULL', so "no level written" can be compared
        // like any other value.
        EXPECT_EQ(scalar(store, "SELECT COALESCE((SELECT value FROM project_access WHERE id = ?1), 'NULL')", {id}),
                  c.stored);
        EXPECT_EQ(count(store, "SELECT COUNT(*) FROM removed_projects WHERE id = ?1", {id}), 0);
    }

    // The second link succeeds and may replace the map, but the account check below must still
    // name acc-1.
    ASSERT_TRUE(link_project(store, small_map("p0", "Again"), ProjectAccess::edit, "acc-2"));
    EXPECT_EQ(scalar(store, "SELECT account FROM project_link_accounts WHERE id = 'p0'"), "acc-1");
    EXPECT_EQ(project_link_account(store, "p0", "acc-1"), true);
    EXPECT_EQ(project_link_account(store, "p0", "acc-2"), false);
    EXPECT_EQ(project_link_account(store, "p0", std::nullopt), false);
    EXPECT_EQ(project_link_account(store, "p4", std::nullopt), true);  // linked as owner: no account row
    // A project that was never stored counts as not linked, so any account may use it.
    EXPECT_EQ(project_link_account(store, "never", "acc-2"), true);
}

TEST_F(LinksTest, AnInvalidLinkedProjectTouchesNothing) {
    Project bad = small_map("p");
    // The root names a card the map doesn't have, which validation rejects before the first write.
    bad.rootCardId = "missing";
    EXPECT_FALSE(link_project(store, bad, ProjectAccess::edit, "acc"));
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_link_accounts"), 0);
}

TEST_F(LinksTest, RemoteMapsAndOwnership) {
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    EXPECT_EQ(*get_remote_map(*connection, "account:a", "p"), std::nullopt);
    exec(store, "INSERT INTO remote_maps(scope, id, value) VALUES ('account:a', 'p', ?1)",
         {model::project_to_json(small_map("p"))});
    EXPECT_EQ(*get_remote_map(*connection, "account:a", "p"), small_map("p"));
    EXPECT_EQ(*get_remote_map(*connection, "account:b", "p"), std::nullopt);
    // Not valid JSON: the row exists, so the answer must be an error and not "none".
    exec(store, "INSERT INTO remote_maps(scope, id, value) VALUES ('account:a', 'q', 'nope')");
    EXPECT_FALSE(get_remote_map(*connection, "account:a", "q"));

    exec(store, "INSERT INTO sync_project_owners(id, scope) VALUES ('p', 'account:a')");
    EXPECT_EQ(*is_own_project(*connection, "account:a", "p"), true);
    // The same project asked for by another scope is refused, while an id with no owner row is
    // open to either.
    EXPECT_EQ(*is_own_project(*connection, "account:b", "p"), false);
    EXPECT_EQ(*is_own_project(*connection, "account:b", "unowned"), true);
}

TEST_F(LinksTest, OpenConflictsListOnlyThisScopesOpenOnes) {
    // c2 goes in before c1, so the expected c1, c2 can only come from sorting by id. The other
    // three each miss one condition: c3 is resolved, c4 is in another scope, c5 is of another
    // project.
    put_conflict("account:a", conflict("c2", "p"));
    put_conflict("account:a", conflict("c1", "p"));
    put_conflict("account:a", conflict("c3", "p"), true);
    put_conflict("account:b", conflict("c4", "p"));
    put_conflict("account:a", conflict("c5", "q"));
    auto open = open_conflicts(store, "account:a", "p");
    ASSERT_TRUE(open) << open.error().joined();
    EXPECT_EQ(*open, (std::vector<sync::Conflict>{conflict("c1", "p"), conflict("c2", "p")}));

    // c1 is still readable, yet the whole list must fail, so a damaged conflict isn't silently
    // dropped.
    exec(store, "UPDATE conflicts SET value = 'broken' WHERE id = 'c2'");
    EXPECT_FALSE(open_conflicts(store, "account:a", "p"));
}

TEST_F(LinksTest, ChoosingTheAlternativeChangesTheProjectOnceAndRecordsIt) {
    ASSERT_TRUE(save_project(store, ProjectView{.project = small_map("p")}));
    // The first save has already recorded the new map, so the checks below count from here and not
    // from zero.
    const auto operations_before = count(store, "SELECT COUNT(*) FROM project_history");
    put_conflict("account:a", conflict("c1", "p"));

    auto chosen = resolve_conflict_rows(store, "account:a", "c1", true);
    ASSERT_TRUE(chosen) << chosen.error().joined();
    EXPECT_EQ(*chosen, "p");
    EXPECT_EQ(title_of_b("p"), "Their B");
    EXPECT_EQ(scalar(store, "SELECT resolved FROM conflicts WHERE id = 'c1'"), "1");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), operations_before + 1);
    auto log = list_operations(store, "p");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->front().kind, OperationKind::manual);
    // The local map and the chosen version differ in b's title only, so a isn't listed.
    EXPECT_EQ(log->front().cardIds, (std::vector<std::string>{"b"}));

    // The conflict is no longer open, so choosing again must neither apply the version nor add a
    // second operation.
    auto again = resolve_conflict_rows(store, "account:a", "c1", true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().joined(), kVersionAlreadyChosen);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), operations_before + 1);
}

TEST_F(LinksTest, ChoicesThatChangeNothingOrAreRefused) {
    ASSERT_TRUE(save_project(store, ProjectView{.project = small_map("p")}));
    const auto operations_before = count(store, "SELECT COUNT(*) FROM project_history");

    // An alternative equal to the local project only marks the conflict.
    put_conflict("account:a", conflict("same", "p", "B"));
    // Card b is titled "B" in both versions, so the save reports no change and the history count
    // stays as it was.
    ASSERT_TRUE(resolve_conflict_rows(store, "account:a", "same", true));
    EXPECT_EQ(scalar(store, "SELECT resolved FROM conflicts WHERE id = 'same'"), "1");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), operations_before);

    // Keeping the current version.
    put_conflict("account:a", conflict("keep", "p"));
    // The conflict's other title is "Their B"; the local "B" must survive.
    ASSERT_TRUE(resolve_conflict_rows(store, "account:a", "keep", false));
    EXPECT_EQ(title_of_b("p"), "B");

    struct Case {
        const char* conflict_id;
        const char* scope;
        bool alternative;
        std::string_view message;
    };
    put_conflict("account:a", conflict("view", "v"));
    ASSERT_TRUE(save_project(store, ProjectView{.project = small_map("v")}));
    exec(store, "INSERT INTO project_access(id, value) VALUES ('v', 'view')");
    put_conflict("account:b", conflict("foreign", "f"));
    // The conflict lies in account:b while the project belongs to account:a. The case below asks
    // to keep the current version, which shows that ownership is checked for that choice too.
    exec(store, "INSERT INTO sync_project_owners(id, scope) VALUES ('f', 'account:a')");
    // The last three share one message for different reasons: "keep" was resolved above, "view"
    // exists only in account:a, and "absent" was never stored.
    const Case cases[] = {
        {"view", "account:a", true, kViewOnly},
        {"foreign", "account:b", false, kOtherAccountProject},
        {"keep", "account:a", false, kVersionAlreadyChosen},
        {"view", "account:b", false, kVersionAlreadyChosen},
        {"absent", "account:a", true, kVersionAlreadyChosen},
    };
    for (const auto& c : cases) {
        auto r = resolve_conflict_rows(store, c.scope, c.conflict_id, c.alternative);
        ASSERT_FALSE(r) << c.conflict_id;
        EXPECT_EQ(r.error().joined(), c.message) << c.conflict_id;
    }
    // A refusal comes before the mark, so both conflicts still wait for a choice.
    EXPECT_EQ(scalar(store, "SELECT resolved FROM conflicts WHERE id = 'view'"), "0");
    EXPECT_EQ(scalar(store, "SELECT resolved FROM conflicts WHERE id = 'foreign'"), "0");
    EXPECT_EQ(title_of_b("v"), "B");
}

}  // namespace
}  // namespace mirrowlane::store
