// A save killed in the middle of its transaction must leave the previous project as it was.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"
#include "core/store/history.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::count;
using testing::large_map;
using testing::scalar;
using testing::TempDir;

// About 4 MiB of map text: far more than the page cache holds, so an open transaction has
// already written pages into the log when the child is killed.
constexpr std::size_t kCards = 2000;
constexpr std::size_t kBody = 2000;

// Each test starts with project "p" saved once and forks a child that writes to the same database.
// The parent kills the child and then looks at what is left on disk.
class CrashTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    const Project original = large_map("p", kCards, kBody, 'a');

    // This save leaves one operation in the history, which the count in the first test relies on.
    void SetUp() override { ASSERT_TRUE(save_project(store, ProjectView{.project = original})); }

    // Waits for the child's signal, kills it and reaps it.
    void kill_when_ready(pid_t child, int ready_fd, std::chrono::milliseconds delay) {
        char byte = 0;
        // Blocks until the child writes its byte. If the child exits first, the pipe closes and
        // read returns 0, which fails here instead of waiting on.
        ASSERT_EQ(read(ready_fd, &byte, 1), 1) << "the child died before it was ready";
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child is reaped its process is gone, and its file locks with it, so the checks
        // that follow do not compete with it.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }

    void expect_intact_database() {
        EXPECT_EQ(scalar(store, "PRAGMA integrity_check"), "ok");
        auto view = load_project(store, "p");
        ASSERT_TRUE(view) << view.error().joined();
    }
};

TEST_F(CrashTest, KilledInsideTheTransaction) {
    // The raw stored text is kept, so the later comparison is byte for byte and does not depend on
    // how a map is parsed.
    const auto stored = scalar(store, "SELECT value FROM projects WHERE id = 'p'");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, which skips destructors and exit handlers. Returning
    // would run the rest of the test and its cleanup a second time.
    if (child == 0) {
        // The save's own steps, stopped before its commit.
        Project changed = large_map("p", kCards, kBody, 'k');
        auto connection = connect(store);
        if (!connection) _exit(2);
        // With room for just 16 pages, SQLite has to move changed pages to the log before the
        // commit, which is the state this test needs.
        if (!connection->execute_script("PRAGMA cache_size = 16")) _exit(3);
        auto tx = Transaction::begin(*connection);
        if (!tx) _exit(4);
        if (!save_project_value(*connection, changed)) _exit(5);
        if (!record_operation(store, *connection, &original, nullptr, changed, OperationKind::manual)) _exit(6);
        if (write(ready[1], "x", 1) != 1) _exit(7);
        // Stays here with the transaction open, so that it is neither committed nor rolled back
        // when the signal arrives.
        for (;;) pause();
    }
    // The parent has to close its own writing end, or its read would never see the end of the pipe
    // if the child died early.
    close(ready[1]);
    kill_when_ready(child, ready[0], std::chrono::milliseconds(0));
    close(ready[0]);

    // Half of 2000 cards times 2000 bytes is 2,000,000 bytes, which shows that the child really
    // was deep in its writing.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "fernhold.db-wal"), kCards * kBody / 2)
        << "the killed transaction should have left pages in the log";
    expect_intact_database();
    EXPECT_EQ(scalar(store, "SELECT value FROM projects WHERE id = 'p'"), stored);
    // Only the operation from the set-up remains; the one recorded by the child went with its
    // transaction.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);
}

TEST_F(CrashTest, KilledWhileSavingOverAndOver) {
    const Project other = large_map("p", kCards, kBody, 'k');
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0;; ++i) {
            // Round 0 saves the other map, so every save replaces one map with a different one and
            // never repeats what is stored.
            if (!save_project(store, ProjectView{.project = i % 2 == 0 ? other : original})) _exit(2);
            // The byte goes out after the first full save, so the kill falls during or between
            // later saves.
            if (i == 0 && write(ready[1], "x", 1) != 1) _exit(3);
        }
    }
    close(ready[1]);
    kill_when_ready(child, ready[0], std::chrono::milliseconds(150));
    close(ready[0]);

    expect_intact_database();
    auto view = load_project(store, "p");
    ASSERT_TRUE(view);
    // Either map will do, depending on the moment of the kill, but a mixture of the two equals
    // neither.
    EXPECT_TRUE(view->project == original || view->project == other);
    // The map and its newest operation were committed together.
    auto operations = list_operations(store, "p");
    ASSERT_TRUE(operations);
    auto newest = get_history_operation(store, "p", operations->front().id);
    ASSERT_TRUE(newest);
    ASSERT_TRUE(newest->cards.contains("c0"));
    // Had the map been committed without its operation, or the reverse, the text after the newest
    // operation would belong to the other map.
    EXPECT_EQ(newest->cards.at("c0").after, view->project.cards.front());
}

}  // namespace
}  // namespace mirrowlane::store
