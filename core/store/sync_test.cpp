/*
 * Drives the store's half of map sync against a database file in a temporary folder. Most tests
 * save maps, collect an upload, play a hand-written server reply through apply_sync_reply and then
 * read the tables directly. A reply is always applied together with an upload, because the
 * upload's base revision is where the reply's events must start. Both account scopes work on the
 * same database, which lets a test check that one account's stream leaves the other's projects
 * alone.
 */
#include "core/store/sync.hpp"

#include <gtest/gtest.h>

#include "core/model/digests.hpp"
#include "core/model/json_forms.hpp"
#include "core/store/history.hpp"
#include "core/store/links.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::count;
using testing::exec;
using testing::scalar;
using testing::small_map;
using testing::TempDir;

// The "account:" prefix matters: uploads for such a scope claim projects in sync_project_owners,
// while the scope "device" used below claims none.
constexpr std::string_view kA = "account:a";
constexpr std::string_view kB = "account:b";

// The whole of a map as the server sends it for a project it does not have here yet.
sync::Delta full_delta(const Project& p) {
    // With the header and every card present, this delta can build a map without an earlier one to
    // start from.
    sync::Delta d;
    d.header = model::project_header(p);
    for (const auto& c : p.cards) d.cards.emplace(c.id, c);
    return d;
}

// Card b retitled.
sync::Delta retitle_b(std::string title) {
    // The id "x" never reaches the delta. Card b is copied whole and the header is left unset, so
    // this delta only makes sense on top of a map that already exists.
    Project p = small_map("x");
    model::Card b = *model::find_card(p, "b");
    b.title = std::move(title);
    sync::Delta d;
    d.cards.emplace("b", b);
    return d;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty database. dir
// is declared before store so that the store is destroyed first and its folder after it.
class SyncTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // ASSERT_TRUE returns from this helper only: a failed save marks the test as failed, but the
    // test body runs on.
    void save(const Project& p) {
        auto saved = save_project(store, ProjectView{.project = p});
        ASSERT_TRUE(saved) << saved.error().joined();
    }
    // Not a pure read: for an account scope the call also records claims, so calling it is a step
    // of the test.
    sync::Upload upload(std::string_view scope) {
        auto u = owned_projects(store, scope);
        EXPECT_TRUE(u) << u.error().joined();
        return u ? *u : sync::Upload{};
    }
    // 999 is a count no test expects, so a failed apply also fails the caller's comparison.
    std::uint64_t apply(std::string_view scope, const sync::Upload& u, const sync::Reply& reply) {
        auto n = apply_sync_reply(store, scope, u, reply);
        EXPECT_TRUE(n) << n.error().joined();
        return n ? *n : 999;
    }
    std::optional<std::string> stored(std::string_view id) {
        return scalar(store, "SELECT value FROM projects WHERE id = ?1", {std::string(id)});
    }
    // Sums the project's rows in three tables, so 0 means that none of them still holds anything
    // for this id.
    std::int64_t rows_of(std::string_view id) {
        const std::string p(id);
        return count(store, "SELECT COUNT(*) FROM projects WHERE id = ?1", {p}) +
               count(store, "SELECT COUNT(*) FROM project_history WHERE project_id = ?1", {p}) +
               count(store, "SELECT COUNT(*) FROM card_prompts WHERE project_id = ?1", {p});
    }
};

TEST_F(SyncTest, AnEmptyExchangeOnlyStoresTheCursor) {
    EXPECT_EQ(get_sync_revision(store, kA), 0u);
    EXPECT_EQ(apply(kA, {}, {}), 0u);
    // Read from the table because get_sync_revision answers 0 both for a missing row and for a
    // stored 0.
    EXPECT_EQ(scalar(store, "SELECT revision FROM sync_cursor WHERE scope = ?1", {std::string(kA)}), "0");

    // The column can hold a negative number but the cursor is unsigned; it must be reported as an
    // error, not wrapped to a huge revision.
    exec(store, "UPDATE sync_cursor SET revision = -1");
    EXPECT_FALSE(get_sync_revision(store, kA));
}

TEST_F(SyncTest, RepliesOutOfOrderOrIncompleteChangeNothing) {
    // Every event carries a whole map, so a reply applied even in part would leave rows behind.
    auto event = [](std::uint64_t revision, std::string id) {
        return sync::Event{.revision = revision, .projectId = std::move(id), .delta = full_delta(small_map("p"))};
    };
    struct Case {
        const char* name;
        std::uint64_t base;
        sync::Reply reply;
        std::string_view message;
    };
    // Revisions must rise strictly from the upload's base, and the cursor may not pass the last
    // event. Base 0 with events 4 and 2 fails because 2 is below 4; cursor 6 after event 4 leaves
    // 5 and 6 unexplained. 1ull << 63 is one more than SQLite's signed 64-bit integer can hold.
    const Case cases[] = {
        {"same revision twice", 0, {{event(3, "p"), event(3, "p")}, 3}, kInvalidChangeOrder},
        {"first equals base", 5, {{event(5, "p")}, 5}, kInvalidChangeOrder},
        {"going back", 0, {{event(4, "p"), event(2, "p")}, 4}, kInvalidChangeOrder},
        {"cursor past the last event", 0, {{event(4, "p")}, 6}, kIncompleteHistory},
        {"cursor without events", 2, {{}, 3}, kIncompleteHistory},
        {"revision too large to keep", 0, {{event(1ull << 63, "p")}, 1ull << 63}, kRevisionOutOfRange},
    };
    for (const auto& c : cases) {
        auto r = apply_sync_reply(store, kA, sync::Upload{{}, c.base}, c.reply);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().joined(), c.message) << c.name;
        // The cases share one store, so anything a rejected reply wrote, even a cursor row, would
        // show here.
        EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sync_cursor") + count(store, "SELECT COUNT(*) FROM remote_maps") +
                      count(store, "SELECT COUNT(*) FROM projects") +
                      count(store, "SELECT COUNT(*) FROM project_history"),
                  0)
            << c.name;
    }
}

TEST_F(SyncTest, TheUploadHoldsOnlyThisScopesChangedProjects) {
    // Only "mine" should be sent; each of the other four gets its own reason to be left out.
    for (const char* id : {"mine", "theirs", "linked", "viewed", "synced"}) save(small_map(id));
    exec(store, "INSERT INTO sync_project_owners(id, scope) VALUES ('theirs', ?1)", {std::string(kB)});
    exec(store, "INSERT INTO project_link_accounts(id, account) VALUES ('linked', ?1)", {std::string(kA)});
    exec(store, "INSERT INTO project_access(id, value) VALUES ('viewed', 'view')");
    // In step with the server: its map is the local one and nothing waits.
    exec(store, "INSERT INTO remote_maps(scope, id, value) VALUES (?1, 'synced', ?2)",
         {std::string(kA), model::project_to_json(small_map("synced"))});
    exec(store, "UPDATE project_history SET pending = 0 WHERE project_id = 'synced'");

    const sync::Upload u = upload(kA);
    ASSERT_EQ(u.patches.size(), 1u);
    const sync::Patch& patch = u.patches[0];
    EXPECT_EQ(patch.projectId, "mine");
    EXPECT_EQ(patch.delta, full_delta(small_map("mine")));
    EXPECT_EQ(patch.beforeHeader, std::nullopt);
    // The scope has no remote map for "mine", so each card sent is listed with no earlier value,
    // just as the header has none.
    EXPECT_EQ(patch.beforeCards, (std::map<std::string, std::optional<std::string>>{{"a", {}}, {"b", {}}}));
    ASSERT_EQ(patch.history.size(), 1u);
    // "synced" is free to claim but has nothing to send, so it gets no row.
    EXPECT_EQ(testing::rows(store, "SELECT id, scope FROM sync_project_owners ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"mine", std::string(kA)}, {"theirs", std::string(kB)}}));

    // A scope that is not an account's uploads but claims nothing.
    EXPECT_EQ(upload("device").patches.size(), 1u);  // "synced": no remote map in this scope
    // "mine" now belongs to account a, which is why the device scope did not send it.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sync_project_owners"), 2);
}

TEST_F(SyncTest, ARoundTripClearsPendingWorkAndRecordsOnlyOthersChanges) {
    Project p = small_map("p");
    save(p);
    const sync::Upload u = upload(kA);
    ASSERT_EQ(u.patches.size(), 1u);
    // Kept to check that the local operation survives the exchange and only stops being pending.
    const std::string local_op = u.patches[0].history.at(0).id;

    // The server sends our map back and adds another user's card c.
    Project theirs = p;
    theirs.cards.push_back(model::Card{.id = "c", .title = "C", .body = "Theirs."});
    const sync::Reply reply{{sync::Event{.revision = 7, .projectId = "p", .delta = full_delta(theirs)}}, 7};
    EXPECT_EQ(apply(kA, u, reply), 1u);

    EXPECT_EQ(stored("p"), model::project_to_json(theirs));
    EXPECT_EQ(get_sync_revision(store, kA), 7u);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history WHERE pending = 1"), 0);
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    // The operation's id is derived from scope, revision and project, so it can be computed here
    // and is the same on a replay.
    auto sync_op = find_operation(*connection, "p", model::triple_hash(kA, 7, "p"));
    ASSERT_TRUE(sync_op && *sync_op);
    EXPECT_EQ((*sync_op)->kind, OperationKind::sync);
    EXPECT_EQ((*sync_op)->author, std::nullopt);
    // Cards a and b came back as we sent them, so only c counts as someone else's change.
    EXPECT_EQ(history::outline_of(**sync_op).cardIds, (std::vector<std::string>{"c"}));
    EXPECT_TRUE(*find_operation(*connection, "p", local_op));

    // The same stream again replaces the sync operation instead of adding one.
    exec(store, "UPDATE sync_cursor SET revision = 0");
    exec(store, "DELETE FROM remote_maps");
    const auto operations = count(store, "SELECT COUNT(*) FROM project_history");
    // The local map already equals the server's, so nothing counts as changed.
    EXPECT_EQ(apply(kA, u, reply), 0u);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), operations);
    EXPECT_TRUE(upload(kA).patches.empty());
}

TEST_F(SyncTest, ConflictsAreKeptUntilTheServerResolvesThem) {
    save(small_map("p"));
    const sync::Upload first = upload(kA);
    sync::Conflict c{"c1", "p", "B", retitle_b("Their B")};
    ASSERT_EQ(
        apply(kA, first,
              {{sync::Event{.revision = 1, .projectId = "p", .delta = full_delta(small_map("p")), .conflicts = {c}}},
               1}),
        0u);
    // With false the local card stays as it is, so the next upload has only the choice to report.
    ASSERT_TRUE(resolve_conflict_rows(store, kA, "c1", false));
    // Reported again: the choice stays.
    ASSERT_EQ(apply(kA, {}, {{sync::Event{.revision = 2, .projectId = "p", .conflicts = {c}}}, 2}), 0u);
    const sync::Upload second = upload(kA);
    ASSERT_EQ(second.patches.size(), 1u);
    // A choice is reason enough for a patch, even with no card to send.
    EXPECT_EQ(second.patches[0].resolves, (std::vector<std::string>{"c1"}));
    EXPECT_TRUE(second.patches[0].delta.cards.empty());

    // The conflict row goes once the server lists its id as resolved.
    apply(kA, second, {{sync::Event{.revision = 3, .projectId = "p", .resolved = {"c1"}}}, 3});
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM conflicts"), 0);
}

TEST_F(SyncTest, RevokedAccessRemovesTheProjectForGood) {
    Project p = small_map("p");
    save(p);
    apply(kA, upload(kA), {{sync::Event{.revision = 1, .projectId = "p", .delta = full_delta(p)}}, 1});
    exec(store, "INSERT INTO conflicts(scope, id, project_id, value) VALUES (?1, 'c', 'p', '{}')", {std::string(kA)});

    // The same event also retitles card b; revocation wins and the project still goes.
    EXPECT_EQ(apply(kA, {},
                    {{sync::Event{
                         .revision = 2, .projectId = "p", .delta = retitle_b("Late"), .access = ProjectAccess::revoked}},
                     2}),
              1u);
    EXPECT_EQ(rows_of("p"), 0);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM remote_maps") + count(store, "SELECT COUNT(*) FROM conflicts"), 0);
    // The access row outlives the project.
    EXPECT_EQ(scalar(store, "SELECT value FROM project_access WHERE id = 'p'"), "revoked");

    EXPECT_EQ(apply(kA, upload(kA), {{}, 2}), 0u);
    EXPECT_EQ(stored("p"), std::nullopt);
}

TEST_F(SyncTest, AScopeNeverChangesAProjectThatIsNotItsOwn) {
    Project a = small_map("a-project");
    save(a);
    apply(kA, upload(kA), {{sync::Event{.revision = 1, .projectId = "a-project", .delta = full_delta(a)}}, 1});
    ASSERT_TRUE(link_project(store, small_map("link"), ProjectAccess::edit, "someone"));
    // Taken after the link is made, so any history or prompt row that account b's stream adds or
    // removes changes the sum.
    const auto before_a = rows_of("a-project");
    const auto before_link = rows_of("link");

    // Account b's server stream names both projects: new maps, new access, then revocation.
    Project other = small_map("a-project", "B's version");
    const sync::Reply reply{
        {sync::Event{.revision = 1, .projectId = "a-project", .delta = full_delta(other), .access = ProjectAccess::view},
         sync::Event{.revision = 2, .projectId = "link", .delta = full_delta(small_map("link", "X"))},
         sync::Event{.revision = 3, .projectId = "a-project", .access = ProjectAccess::revoked},
         sync::Event{.revision = 4, .projectId = "link", .access = ProjectAccess::revoked}},
        4};
    EXPECT_EQ(apply(kB, upload(kB), reply), 0u);

    EXPECT_EQ(stored("a-project"), model::project_to_json(a));
    EXPECT_EQ(stored("link"), model::project_to_json(small_map("link")));
    EXPECT_EQ(rows_of("a-project"), before_a);
    EXPECT_EQ(rows_of("link"), before_link);
    // Neither "view" nor "revoked" from account b's stream was written for account a's project.
    EXPECT_EQ(scalar(store, "SELECT value FROM project_access WHERE id = 'a-project'"), std::nullopt);
    EXPECT_EQ(scalar(store, "SELECT value FROM project_access WHERE id = 'link'"), "edit");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sync_project_owners WHERE scope = ?1", {std::string(kB)}), 0);
    // The cursor still moves past events that changed no local project.
    EXPECT_EQ(get_sync_revision(store, kB), 4u);
}

TEST_F(SyncTest, ARemovedProjectKeepsItsRemoteMapButIsNotRecreated) {
    Project p = small_map("p");
    save(p);
    apply(kA, upload(kA), {{sync::Event{.revision = 1, .projectId = "p", .delta = full_delta(p)}}, 1});
    ASSERT_TRUE(remove_project_rows(store, "p"));

    // The delta holds card b alone, so it can only be applied to the remote map kept from revision
    // 1.
    EXPECT_EQ(apply(kA, {}, {{sync::Event{.revision = 2, .projectId = "p", .delta = retitle_b("New")}}, 2}), 0u);
    EXPECT_EQ(stored("p"), std::nullopt);
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    auto remote = get_remote_map(*connection, kA, "p");
    ASSERT_TRUE(remote && *remote);
    EXPECT_EQ(model::find_card(**remote, "b")->title, "New");
}

}  // namespace
}  // namespace mirrowlane::store
