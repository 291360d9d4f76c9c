/*
 * Runs saves against a fresh database in a temporary directory and checks the rows they leave in
 * project_history and local_project_edits. Cases go through save_project, with or without a Change
 * from begin_change, and read the result back by SQL or through list_operations,
 * get_history_operation and pending_operations. Between saves some rows are rewritten by SQL to
 * set up what saves alone wouldn't give: a known time, an unreadable text, a stamp ahead of the
 * clock. The `seq` column orders the history, so several tests pick operations by position, the
 * first save of the map being at 0.
 */
#include "core/store/history.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/history/json_forms.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using model::Card;
using testing::card;
using testing::count;
using testing::exec;
using testing::rows;
using testing::scalar;
using testing::small_map;
using testing::TempDir;

class HistoryTest : public ::testing::Test {
protected:
    // Declared before `store`: members are built in this order and destroyed in reverse, so the
    // directory exists before the database opens in it and outlives the Store.
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // A failed ASSERT here returns from this helper only; the calling test goes on and its own
    // checks run against whatever was stored. A null `change` doesn't rule out a change: the save
    // then joins one the store has open, if there is one.
    void save(const Project& project, const Change* change = nullptr) {
        auto saved = save_project(store, ProjectView{.project = project}, change);
        ASSERT_TRUE(saved) << saved.error().joined();
    }
    // Oldest first by `seq`, over every project in the store. An unreadable row fails the test and
    // is left out, so the positions of later operations would shift by one.
    std::vector<Operation> stored_operations() {
        std::vector<Operation> out;
        for (const auto& row : rows(store, "SELECT value FROM project_history ORDER BY seq")) {
            auto operation = history::read_operation(row[0]);
            EXPECT_TRUE(operation) << operation.error().joined();
            if (operation) out.push_back(std::move(*operation));
        }
        return out;
    }
    // Ids come in the iteration order of the operation's cards, and the expected lists below are
    // written in that order.
    std::vector<std::string> card_ids(const Operation& operation) {
        std::vector<std::string> ids;
        ids.reserve(operation.cards.size());
        for (const auto& [id, change] : operation.cards) ids.push_back(id);
        return ids;
    }
};

// Each case saves the map once outside any change, then runs its saves under one change.
TEST_F(HistoryTest, SavesUnderOneChangeMergeIntoOneOperation) {
    struct Case {
        std::string name;
        std::function<void(std::vector<Project>&)> edits;  // the maps saved under the change, in order
        std::vector<std::string> cards;                    // card ids left in the change's operation
    };
    // Works on a copy, so `start` keeps its first values and can serve later as the expected
    // "before" of each card.
    const auto edit = [](const Project& from, const std::function<void(Project&)>& f) {
        Project p = from;
        f(p);
        return p;
    };
    const Project start = small_map("p");
    const std::vector<Case> cases = {
        {"A then B",
         [&](std::vector<Project>& maps) {
             maps.push_back(edit(start, [](Project& p) { card(p, "a")->title = "A2"; }));
             // Built on the previous map, so it holds A2 and B2 together. The edited copy is
             // complete before push_back can reallocate, so the reference from maps.back() isn't
             // used after the vector grows.
             maps.push_back(edit(maps.back(), [](Project& p) { card(p, "b")->title = "B2"; }));
         },
         {"a", "b"}},
        {"A changed and changed back, then B",
         [&](std::vector<Project>& maps) {
             maps.push_back(edit(start, [](Project& p) { card(p, "a")->title = "A2"; }));
             maps.push_back(edit(maps.back(), [](Project& p) {
                 // Card a is now equal to its state before the change, A -> A2 -> A, so merging
                 // must drop its entry and leave b alone.
                 card(p, "a")->title = "A";
                 card(p, "b")->title = "B2";
             }));
         },
         {"b"}},
        {"A changed and changed back alone",
         [&](std::vector<Project>& maps) {
             maps.push_back(edit(start, [](Project& p) { card(p, "a")->title = "A2"; }));
             // The only card touched returns to its first state, which leaves the merged operation
             // with no cards; its row must then disappear.
             maps.push_back(start);
         },
         {}},
        {"a card created and deleted again",
         [&](std::vector<Project>& maps) {
             maps.push_back(edit(start, [](Project& p) { p.cards.push_back(Card{.id = "c", .title = "C"}); }));
             // Built from `start` and not from the map above, so card c is missing here and the
             // save counts as its deletion. Added and then deleted comes to nothing, which leaves
             // a, whose body alone changed.
             maps.push_back(edit(start, [](Project& p) { card(p, "a")->body = "See [B](card:b) again."; }));
         },
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied so that saving `start` is again the first save of a new map,
        // giving exactly one operation ahead of the change's.
        exec(store, "DELETE FROM projects");
        exec(store, "DELETE FROM project_history");
        save(start);
        std::vector<Project> maps;
        c.edits(maps);
        // Read before the change begins, as the lower bound for the merged operation's time.
        const std::int64_t before_change = static_cast<std::int64_t>(now_millis());
        // Lives for one round of the loop. A save given no change joins the open one, so the next
        // case's first save has to come after this one has ended.
        Change change = begin_change(store, OperationKind::manual, Author{"u1", "Ann"});
        for (const Project& map : maps) save(map, &change);

        auto operations = stored_operations();
        ASSERT_GE(operations.size(), 1u);
        // No cards left means no second row, so the checks below, which read operations[1], must
        // be skipped.
        if (c.cards.empty()) {
            EXPECT_EQ(operations.size(), 1u) << "only the first save's operation is left";
            continue;
        }
        // Two rows whatever the number of maps saved: one for `start`, one for all the saves under
        // the change.
        ASSERT_EQ(operations.size(), 2u);
        const Operation& merged = operations[1];
        EXPECT_EQ(merged.id, change.context.operationId);
        EXPECT_EQ(merged.author, (Author{"u1", "Ann"}));
        EXPECT_EQ(card_ids(merged), c.cards);
        EXPECT_GE(merged.at, before_change);
        // The first before and the last after of every card.
        for (const auto& [id, entry] : merged.cards) {
            // The ids that can remain are a and b, both present in `start`, so find_card has a
            // card to answer. In the first case a has "A" before and "A2" after, even though the
            // second save saw A2 on both sides.
            EXPECT_EQ(entry.before ? entry.before->title : "", model::find_card(start, id)->title);
            EXPECT_EQ(entry.after, *model::find_card(maps.back(), id));
        }
        EXPECT_EQ(scalar(store, "SELECT pending FROM project_history WHERE op_id = ?1", {merged.id}), "1");
    }
}

TEST_F(HistoryTest, TheOperationKeepsTheTimeOfItsFirstSave) {
    Project p = small_map("p");
    save(p);
    Change change = begin_change(store, OperationKind::manual, std::nullopt);
    card(p, "a")->title = "A2";
    save(p, &change);
    // Puts a value in the stored text that no current clock reading would give. If merging took
    // the time of the second save, 7 would be overwritten.
    exec(store, "UPDATE project_history SET value = json_set(value, '$.at', 7) WHERE op_id = ?1",
         {change.context.operationId});
    card(p, "b")->title = "B2";
    save(p, &change);
    auto operation = get_history_operation(store, "p", change.context.operationId);
    ASSERT_TRUE(operation);
    EXPECT_EQ(operation->at, 7);
    EXPECT_EQ(card_ids(*operation), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryTest, IdentityOfEachSave) {
    Project p = small_map("p");
    save(p);
    // Without a change every save is an operation of its own.
    card(p, "a")->title = "A2";
    // Three saves with no change open give three operations: the new map, A -> A2 and A2 -> A3.
    // Merged, the last two would have been one.
    save(p);
    card(p, "a")->title = "A3";
    save(p);
    auto operations = stored_operations();
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_NE(operations[1].id, operations[2].id);
    EXPECT_EQ(operations[2].kind, OperationKind::manual);
    EXPECT_FALSE(operations[2].author);

    // A save under an assistant change records assistant even though the save itself says manual.
    {
        // The inner scope ends the change with the block, so it is open just for the save inside.
        Change change = begin_change(store, OperationKind::assistant, Author{"bot", "Bot"});
        card(p, "b")->title = "B2";
        // No change is passed: the save finds the open one through the store and takes its id and
        // kind.
        save(p);
        EXPECT_EQ(stored_operations().back().id, change.context.operationId);
        EXPECT_EQ(stored_operations().back().kind, OperationKind::assistant);
    }
}

TEST_F(HistoryTest, TwoOpenChangesAreNeverAttributedToEachOther) {
    Project first = small_map("p1");
    Project second = small_map("p2");
    save(first);
    save(second);
    Change one = begin_change(store, OperationKind::manual, Author{"u1", "Ann"});
    // Opened while `one` is still open, so from here a save that named no change would be credited
    // to this one. That is why both saves below pass theirs.
    Change two = begin_change(store, OperationKind::assistant, Author{"u2", "Bob"});
    // The shared cell now names the second change; the first one's writes still carry their own.
    card(first, "a")->title = "A2";
    save(first, &one);
    card(second, "a")->title = "A2";
    save(second, &two);
    auto of_first = get_history_operation(store, "p1", one.context.operationId);
    ASSERT_TRUE(of_first) << of_first.error().joined();
    EXPECT_EQ(of_first->author, (Author{"u1", "Ann"}));
    auto of_second = get_history_operation(store, "p2", two.context.operationId);
    ASSERT_TRUE(of_second) << of_second.error().joined();
    EXPECT_EQ(of_second->kind, OperationKind::assistant);
    // The lookup goes by project and operation id together, so the second change's id finds
    // nothing under p1.
    EXPECT_FALSE(get_history_operation(store, "p1", two.context.operationId));
}

// The clock is put one day (86'400'000 ms) behind the highest stamp, so a stamp taken from the
// clock alone would be lower than the one already stored.
TEST_F(HistoryTest, StampsIncreaseStrictlyEvenAgainstTheClock) {
    // A stamp far ahead of the clock, as after the clock was set back.
    const std::int64_t ahead = static_cast<std::int64_t>(now_millis()) + 86'400'000;
    // The row belongs to another project id, which shows that the next stamp is measured against
    // the whole table and not only the project's own row.
    exec(store, "INSERT INTO local_project_edits(project_id, edited_at) VALUES ('elsewhere', ?1)",
         {std::to_string(ahead)});
    std::int64_t last = ahead;
    for (int i = 0; i < 5; ++i) {
        // Alternates p0, p1, p0, p1, p0. The title set below differs each round, so a repeated
        // project is changed too and gets a new stamp.
        Project p = small_map("p" + std::to_string(i % 2));
        card(p, "a")->title = "A" + std::to_string(i);
        save(p);
        const std::int64_t stamp =
            count(store, "SELECT edited_at FROM local_project_edits WHERE project_id = ?1", {p.projectId});
        // With the clock behind, each stamp is the highest so far plus one: ahead + 1 in the first
        // round, ahead + 5 in the last.
        EXPECT_EQ(stamp, last + 1);
        last = stamp;
    }
    // One row for each project, overwritten by later saves: elsewhere, p0 and p1.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM local_project_edits"), 3);
}

TEST_F(HistoryTest, WhatIsStampedAndWhatIsRecorded) {
    Project p = small_map("p");
    save(p);
    // Queries again at each call, so the checks below see the row as the latest save left it.
    const auto stamp = [&] {
        return scalar(store, "SELECT edited_at FROM local_project_edits WHERE project_id = 'p'");
    };
    const auto history_rows = [&] { return count(store, "SELECT COUNT(*) FROM project_history"); };
    ASSERT_TRUE(stamp());
    EXPECT_EQ(history_rows(), 1);

    // The same map again: neither.
    exec(store, "UPDATE local_project_edits SET edited_at = 1");
    // The stamp was just set to 1, so a new one would show even if both saves fell within the same
    // millisecond.
    save(p);
    EXPECT_EQ(stamp(), "1");
    EXPECT_EQ(history_rows(), 1);

    // The title alone: a stamp and no operation.
    p.title = "Renamed";
    // Operations hold cards, and a title belongs to the map itself, so there is nothing to record.
    // The stamp is still needed, since the map did change.
    save(p);
    EXPECT_NE(stamp(), "1");
    EXPECT_EQ(history_rows(), 1);
}

TEST_F(HistoryTest, ListingNewestFirstAndByCard) {
    Project p = small_map("p");
    save(p);
    card(p, "a")->title = "A2";
    save(p);
    card(p, "b")->title = "B2";
    save(p);
    auto all = list_operations(store, "p");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Newest first reverses the order of the saves: b's edit, a's edit, then the new map, whose
    // operation lists both cards as added.
    EXPECT_EQ((*all)[0].cardIds, (std::vector<std::string>{"b"}));
    EXPECT_EQ((*all)[1].cardIds, (std::vector<std::string>{"a"}));
    EXPECT_EQ((*all)[2].cardIds, (std::vector<std::string>{"a", "b"}));

    auto of_a = list_operations(store, "p", "a");
    ASSERT_TRUE(of_a);
    ASSERT_EQ(of_a->size(), 2u);
    // The operation on b drops out of the filtered list, so its two entries are the second and
    // third of the full one.
    EXPECT_EQ((*of_a)[0].id, (*all)[1].id);
    EXPECT_EQ((*of_a)[1].id, (*all)[2].id);

    // An unknown project is an error, not an empty list.
    auto missing = list_operations(store, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Проект не найден");
    // With the project known and only the operation missing, the message is the other one.
    auto unknown = get_history_operation(store, "p", "no-such-operation");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Изменение не найдено");
}

TEST_F(HistoryTest, UnreadableStoredOperationFailsTheSaveThatWouldMergeIntoIt) {
    Project p = small_map("p");
    save(p);
    Change change = begin_change(store, OperationKind::manual, std::nullopt);
    card(p, "a")->title = "A2";
    save(p, &change);
    // A lone brace is JSON cut short. The next save under the change must read this text to merge
    // into it, and the parser's own message comes out as the save's error.
    exec(store, "UPDATE project_history SET value = '{' WHERE op_id = ?1", {change.context.operationId});
    const auto stored = scalar(store, "SELECT value FROM projects");
    card(p, "a")->title = "A3";
    auto saved = save_project(store, ProjectView{.project = p}, &change);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "EOF while parsing an object at line 1 column 1");
    // The map still has A2: the failed history step kept the new map text from being stored as
    // well.
    EXPECT_EQ(scalar(store, "SELECT value FROM projects"), stored);
}

TEST_F(HistoryTest, RemoteOperationsAreConfirmedAndMoveToTheEnd) {
    Project p = small_map("p");
    save(p);
    Change change = begin_change(store, OperationKind::manual, std::nullopt);
    card(p, "a")->title = "A2";
    save(p, &change);
    // Without its own change a save joins the one the store has open.
    card(p, "b")->title = "B2";
    save(p);

    auto connection = connect(store);
    ASSERT_TRUE(connection);
    auto pending = pending_operations(*connection, "p");
    ASSERT_TRUE(pending);
    // The new map's operation and the change's. The last save added b to the change's operation
    // instead of making a third.
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ(card_ids((*pending)[1]), (std::vector<std::string>{"a", "b"}));
    // The oldest one confirmed moves behind the newer one.
    const Operation first = (*pending)[0];
    // Stored order goes from first, merged to merged, first, so the newest-first listing below
    // starts with the confirmed one.
    EXPECT_EQ(record_remote_operation(*connection, "p", first), true);
    // An operation without cards answers false, which is not an error, and leaves no row.
    EXPECT_EQ(record_remote_operation(*connection, "p", Operation{.id = "empty"}), false);
    auto listed = list_operations(store, "p");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front().id, first.id);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history WHERE pending = 0"), 1);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history WHERE op_id = 'empty'"), 0);

    // A confirmed operation changed again under its change waits for upload again.
    ASSERT_TRUE(record_remote_operation(*connection, "p", (*pending)[1]));
    // The operation has just been confirmed, so its row isn't pending. Merging A3 into it makes
    // its text differ from the confirmed one, and the save must set the flag back.
    card(p, "a")->title = "A3";
    save(p, &change);
    EXPECT_EQ(scalar(store, "SELECT pending FROM project_history WHERE op_id = ?1", {change.context.operationId}), "1");
}

}  // namespace
}  // namespace mirrowlane::store
