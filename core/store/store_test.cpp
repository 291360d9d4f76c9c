/*
 * Checks the SQLite-backed store against real database files: its schema, how a file is created,
 * opened and locked, the settings of its connections, and how transactions, statements and change
 * contexts behave. Each test makes its own temporary folder, usually opens a store there with
 * testing::open_or_die, acts on it through exec or a connection of its own, and reads the outcome
 * back with rows, count and scalar. Tests of failures call open_store or lock_store directly,
 * because the error text is the result they compare. Some tests change state of the whole process
 * (the default SQLite file system, the working folder, the umask) and put it back before they go
 * on.
 */
#include "core/store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::count;
using testing::exec;
using testing::rows;
using testing::scalar;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Rows of sqlite_master come back by rowid, so the expected list fixes the order of creation as
// well as the names. The filter on sqlite_ leaves out what SQLite adds by itself, such as the
// automatic indexes behind UNIQUE and primary keys.
TEST(Schema, TablesAndIndexesInCreationOrder) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    EXPECT_EQ(rows(store,
                   "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
              (Rows{{"table", "projects", "projects"},
                    {"table", "project_folders", "project_folders"},
                    {"table", "local_project_edits", "local_project_edits"},
                    {"table", "settings", "settings"},
                    {"table", "device_tool_access", "device_tool_access"},
                    {"table", "removed_projects", "removed_projects"},
                    {"table", "sync_cursor", "sync_cursor"},
                    {"table", "sync_project_owners", "sync_project_owners"},
                    {"table", "project_access", "project_access"},
                    {"table", "project_link_accounts", "project_link_accounts"},
                    {"table", "project_history", "project_history"},
                    {"index", "history_by_project", "project_history"},
                    {"table", "remote_maps", "remote_maps"},
                    {"table", "conflicts", "conflicts"},
                    {"table", "card_prompts", "card_prompts"},
                    {"table", "undone_card_prompts", "undone_card_prompts"},
                    {"index", "card_prompts_by_card", "card_prompts"}}));
    // AUTOINCREMENT keeps its counter here, which is why history sequence numbers are never reused.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), 1);
}

TEST(Schema, ColumnsKeysAndConstraints) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    // name, declared type, not null, default, position in the primary key
    const std::map<std::string, Rows> columns = {
        {"projects",
         {{"id", "TEXT", "0", "NULL", "1"},
          {"value", "TEXT", "1", "NULL", "0"},
          {"import_path", "TEXT", "0", "NULL", "0"},
          {"repository", "TEXT", "0", "NULL", "0"},
          {"route", "TEXT", "1", "'[]'", "0"},
          {"stale", "TEXT", "1", "'[]'", "0"}}},
        {"project_folders",
         {{"project_id", "TEXT", "1", "NULL", "1"},
          {"id", "TEXT", "1", "NULL", "2"},
          {"path", "TEXT", "1", "NULL", "0"}}},
        {"local_project_edits", {{"project_id", "TEXT", "0", "NULL", "1"}, {"edited_at", "INTEGER", "1", "NULL", "0"}}},
        {"settings", {{"id", "INTEGER", "0", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"}}},
        {"device_tool_access", {{"id", "INTEGER", "0", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"}}},
        {"removed_projects", {{"id", "TEXT", "0", "NULL", "1"}}},
        {"sync_cursor", {{"scope", "TEXT", "0", "NULL", "1"}, {"revision", "INTEGER", "1", "NULL", "0"}}},
        {"sync_project_owners", {{"id", "TEXT", "0", "NULL", "1"}, {"scope", "TEXT", "1", "NULL", "0"}}},
        {"project_access", {{"id", "TEXT", "0", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"}}},
        {"project_link_accounts", {{"id", "TEXT", "0", "NULL", "1"}, {"account", "TEXT", "1", "NULL", "0"}}},
        {"project_history",
         {{"seq", "INTEGER", "0", "NULL", "1"},
          {"project_id", "TEXT", "1", "NULL", "0"},
          {"op_id", "TEXT", "1", "NULL", "0"},
          {"value", "TEXT", "1", "NULL", "0"},
          {"pending", "INTEGER", "1", "NULL", "0"}}},
        {"remote_maps",
         {{"scope", "TEXT", "1", "NULL", "1"}, {"id", "TEXT", "1", "NULL", "2"}, {"value", "TEXT", "1", "NULL", "0"}}},
        {"conflicts",
         {{"scope", "TEXT", "1", "NULL", "1"},
          {"id", "TEXT", "1", "NULL", "2"},
          {"project_id", "TEXT", "1", "NULL", "0"},
          {"value", "TEXT", "1", "NULL", "0"},
          {"resolved", "INTEGER", "1", "0", "0"}}},
        {"card_prompts",
         {{"id", "INTEGER", "0", "NULL", "1"},
          {"project_id", "TEXT", "1", "NULL", "0"},
          {"card_id", "TEXT", "1", "NULL", "0"},
          {"kind", "TEXT", "1", "NULL", "0"},
          {"text", "TEXT", "1", "NULL", "0"}}},
        {"undone_card_prompts", {{"prompt_id", "INTEGER", "0", "NULL", "1"}}},
    };
    // table -> referenced table, column, referenced column, on delete
    const std::map<std::string, Rows> foreign_keys = {
        {"project_folders", {{"projects", "project_id", "id", "CASCADE"}}},
        {"undone_card_prompts", {{"card_prompts", "prompt_id", "id", "CASCADE"}}},
    };
    // table -> the columns of each UNIQUE constraint
    const std::map<std::string, Rows> uniques = {
        {"project_folders", {{"project_id,path"}}},
        {"project_history", {{"project_id,op_id"}}},
    };
    // A table with no entry in foreign_keys or uniques is compared with an empty list, so a
    // constraint added to it fails here until the maps are extended. The loop follows the columns
    // map; a new table needs an entry there to be checked at all.
    for (const auto& [table, expected] : columns) {
        // A column without a default gives SQL NULL, which COALESCE turns into the text NULL used
        // in the expected rows. A real default comes back as its SQL source, which is why '[]'
        // keeps its quotes. The name notnull is quoted because it is also an SQLite operator.
        EXPECT_EQ(
            rows(
                store,
                R"(SELECT name, type, "notnull", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info(?1) ORDER BY cid)",
                {table}),
            expected)
            << table;
        // The columns table, from and to share their names with SQL keywords and must stay quoted.
        EXPECT_EQ(rows(store, R"(SELECT "table", "from", "to", on_delete FROM pragma_foreign_key_list(?1))", {table}),
                  foreign_keys.contains(table) ? foreign_keys.at(table) : Rows{})
            << table;
        // Origin 'u' picks the indexes made by UNIQUE constraints and skips those of primary keys
        // and CREATE INDEX. The inner query sorts by seqno before group_concat joins the names, so
        // a constraint on project_id and then path reads "project_id,path".
        EXPECT_EQ(rows(store,
                       "SELECT (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(il.name) ORDER "
                       "BY seqno)) "
                       "FROM pragma_index_list(?1) AS il WHERE il.origin = 'u' ORDER BY il.name",
                       {table}),
                  uniques.contains(table) ? uniques.at(table) : Rows{})
            << table;
    }
    // Column order matters in an index: with project_id first and seq second, one project's
    // history can be read in sequence without a sort.
    EXPECT_EQ(rows(store, "SELECT name FROM pragma_index_info('history_by_project') ORDER BY seqno"),
              (Rows{{"project_id"}, {"seq"}}));
    // The trailing id keeps the prompts of one card in the order of their ids within the index.
    EXPECT_EQ(rows(store, "SELECT name FROM pragma_index_info('card_prompts_by_card') ORDER BY seqno"),
              (Rows{{"project_id"}, {"card_id"}, {"id"}}));

    // The single-row tables take only id 1.
    for (std::string table : {"settings", "device_tool_access"}) {
        auto connection = connect(store);
        ASSERT_TRUE(connection);
        // The row breaks only the CHECK on id, as it does supply the NOT NULL value. SQLite tests
        // a CHECK when the row is written, so prepare succeeds and the error comes from execute.
        auto insert = connection->prepare("INSERT INTO " + table + "(id, value) VALUES (2, '{}')");
        ASSERT_TRUE(insert);
        auto done = insert->execute();
        ASSERT_FALSE(done) << table;
        EXPECT_EQ(done.error().message(), "CHECK constraint failed: id = 1");
    }
}

// Neither a nor b exists beforehand, so opening has to make both folders before SQLite can create
// the file. A store just opened also has no change in progress.
TEST(OpenStore, CreatesTheFolderChainAndWriteAheadLogging) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "fernhold.db";
    Store store = testing::open_or_die(path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(store.database_path, path);
    EXPECT_FALSE(store.change_context->current());
    EXPECT_EQ(scalar(store, "PRAGMA journal_mode"), "wal");
}

TEST(OpenStore, ReopeningKeepsEveryRow) {
    TempDir dir;
    const auto path = dir.path() / "fernhold.db";
    {
        // The block closes this store before the file is opened again. Saving the project is
        // expected to leave one row in projects and one in project_history, which the counts below
        // rely on.
        Store store = testing::open_or_die(path);
        ASSERT_TRUE(save_project(store, ProjectView{.project = testing::small_map("p1")}));
        exec(store, "INSERT INTO settings(id, value) VALUES (1, '{\"lastProject\":\"p1\"}')");
    }
    Store again = testing::open_or_die(path);
    // Opened while the previous store is still alive, so two stores on one file have to get along.
    Store third = testing::open_or_die(path);
    EXPECT_EQ(count(third, "SELECT COUNT(*) FROM projects"), 1);
    EXPECT_EQ(count(third, "SELECT COUNT(*) FROM project_history"), 1);
    EXPECT_EQ(scalar(third, "SELECT value FROM settings"), R"({"lastProject":"p1"})");
    // Comparing with a newly made database shows that three openings added no table or index
    // twice. The total includes SQLite's own entries, which the fixed list in the schema test
    // leaves out.
    EXPECT_EQ(count(third, "SELECT COUNT(*) FROM sqlite_master"),
              count(testing::open_or_die(dir.path() / "other.db"), "SELECT COUNT(*) FROM sqlite_master"));
}

// A database file made by SQLite alone, as an older program would have left it.
void make_older_file(const std::filesystem::path& path, const char* script) {
    // Goes through Connection::open instead of open_store, so the script decides what the file
    // holds before a store first sees it. The connection closes on return; a change of journal
    // mode needs the file free of other users.
    auto connection = Connection::open(path, kBusyTimeoutMs, 1000);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_script(script));
}

TEST(OpenStore, SwitchesAFileInAnotherJournalModeToWriteAheadLogging) {
    TempDir dir;
    const auto path = dir.path() / "fernhold.db";
    // Creating a table makes SQLite write the file, so the store meets an existing database in
    // rollback-journal mode. The table must still be there afterwards, which shows that the file
    // was converted in place and not replaced.
    make_older_file(path, "PRAGMA journal_mode = DELETE; CREATE TABLE old(x);");
    Store store = testing::open_or_die(path);
    EXPECT_EQ(scalar(store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old'"), 1);
}

TEST(OpenStore, FailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    // The temporary store closes at the end of this statement and leaves x.db behind as a regular
    // file, which the next path then uses as if it were a folder.
    exec(testing::open_or_die(dir.path() / "x.db"), "SELECT 1");
    // A file stands where the folder should be.
    auto store = open_store(dir.path() / "x.db" / "fernhold.db");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().joined(),
              "Cannot create the data folder " + (dir.path() / "x.db").string() + ": not a directory");
}

TEST(Connect, SettingsOfEveryConnection) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(store, "PRAGMA busy_timeout"), "5000");
}

// A new file takes large pages; a file made with SQLite's default pages keeps them. Either way
// the log is copied into the database every 32 MiB, not every save of a large map.
TEST(Connect, PagesAndCheckpointsOfNewAndOlderFiles) {
    // The checkpoint threshold also belongs to a connection, so the store's long-lived keeper is
    // asked separately from the connection behind scalar. A failed query gives -1, which matches
    // neither expected value.
    auto keeper_checkpoint = [](const Store& store) -> std::int64_t {
        auto query = store.keeper->prepare("PRAGMA wal_autocheckpoint");
        if (!query || !query->step().value_or(false)) return -1;
        return query->column_int(0);
    };
    TempDir dir;
    Store fresh = testing::open_or_die(dir.path() / "fernhold.db");
    EXPECT_EQ(scalar(fresh, "PRAGMA page_size"), "65536");
    // The threshold counts pages, not bytes: 32 MiB is 33554432 bytes, and divided by 65536 that
    // makes 512 pages.
    EXPECT_EQ(scalar(fresh, "PRAGMA wal_autocheckpoint"), "512");
    EXPECT_EQ(keeper_checkpoint(fresh), 512);

    const auto older = dir.path() / "older.db";
    // The page size is settled once the database has content, so creating a table here fixes it at
    // 4096 before the store opens the file.
    make_older_file(older, "PRAGMA page_size = 4096; CREATE TABLE old(x);");
    Store kept = testing::open_or_die(older);
    EXPECT_EQ(scalar(kept, "PRAGMA page_size"), "4096");
    // The same 32 MiB in small pages: 33554432 / 4096 = 8192. A fixed page count for both kinds of
    // file would checkpoint this one sixteen times as often.
    EXPECT_EQ(scalar(kept, "PRAGMA wal_autocheckpoint"), "8192");
    EXPECT_EQ(keeper_checkpoint(kept), 8192);
}

// Counts the syncs SQLite asks of the files it opens through the default file system, which
// this shim stands in for while it lives.
class SyncCounter {
public:
    // Starts from a copy of the default file system, so everything except opening files keeps its
    // original function. Only connections opened after this point go through the shim, so the
    // counter has to exist before the store.
    SyncCounter() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "mirrowlane-sync-counter";
        // SQLite allocates this many bytes for each file it opens. The shim's header takes the
        // first part and the real file system's own structure the rest.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        // The static open function has no this pointer and finds its counter here.
        vfs_.pAppData = this;
        vfs_.xOpen = &SyncCounter::open;
        methods_ = {};
        // The 1 makes the shim the default, which is what connections that name no file system
        // get.
        sqlite3_vfs_register(&vfs_, 1);
    }
    // Stores opened through the shim must be closed first, because their files still point at
    // methods_ and at this object. Registering the real file system again with 1 makes it the
    // default once more.
    ~SyncCounter() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    // SQLite holds the addresses of vfs_ and methods_, and pAppData points back to this object, so
    // a copy would refer to the wrong counter.
    SyncCounter(const SyncCounter&) = delete;
    SyncCounter& operator=(const SyncCounter&) = delete;
    int syncs() const { return syncs_; }

private:
    // The base must stay the first member: SQLite passes a pointer to it, and the methods cast
    // that pointer to File. The real file begins right behind this header, in the extra room asked
    // for through szOsFile.
    struct File {
        sqlite3_file base;
        SyncCounter* counter;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        auto* self = static_cast<SyncCounter*>(vfs->pAppData);
        auto* shim = reinterpret_cast<File*>(file);
        shim->counter = self;
        // The real file system is passed its own structure, not the shim's, so it sees its own
        // pAppData.
        int rc = self->real_->xOpen(self->real_, name, shim->real(), flags, out_flags);
        // SQLite calls xClose whenever pMethods is set, even after a failed open. Passing a null
        // on keeps it from closing a file that was never opened, and a set pointer is wrapped
        // below whatever rc says.
        if (shim->real()->pMethods == nullptr) {
            shim->base.pMethods = nullptr;
            return rc;
        }
        // A version of 0 means the table is still empty, as real method tables start at 1. The
        // first file opened fills it, and later files share it.
        if (self->methods_.iVersion == 0) self->wrap(*shim->real()->pMethods);
        shim->base.pMethods = &self->methods_;
        return rc;
    }

    // Every method forwards to the real file's own methods (they differ between the database
    // and its journals); xSync counts first.
    void wrap(const sqlite3_io_methods& real) {
        // Copying the table also takes over iVersion, which tells SQLite how many of the later
        // methods it may call.
        methods_ = real;
        methods_.xClose = [](sqlite3_file* f) {
            auto* shim = reinterpret_cast<File*>(f);
            return shim->real()->pMethods->xClose(shim->real());
        };
// A generic lambda without captures converts to the function pointer type of each slot, and its
// argument types are deduced from that slot, so one macro fits methods with different parameters.
// The real method is looked up in the file at hand on every call.
#define MIRROWLANE_FORWARD(name, ...)                               \
    methods_.name = [](sqlite3_file* f, auto... args) {             \
        auto* shim = reinterpret_cast<File*>(f);                    \
        return shim->real()->pMethods->name(shim->real(), args...); \
    }
        MIRROWLANE_FORWARD(xRead);
        MIRROWLANE_FORWARD(xWrite);
        MIRROWLANE_FORWARD(xTruncate);
        MIRROWLANE_FORWARD(xFileSize);
        MIRROWLANE_FORWARD(xLock);
        MIRROWLANE_FORWARD(xUnlock);
        MIRROWLANE_FORWARD(xCheckReservedLock);
        MIRROWLANE_FORWARD(xFileControl);
        MIRROWLANE_FORWARD(xShmMap);
        MIRROWLANE_FORWARD(xShmLock);
        MIRROWLANE_FORWARD(xShmUnmap);
        MIRROWLANE_FORWARD(xFetch);
        MIRROWLANE_FORWARD(xUnfetch);
#undef MIRROWLANE_FORWARD
        methods_.xSectorSize = [](sqlite3_file* f) {
            auto* shim = reinterpret_cast<File*>(f);
            return shim->real()->pMethods->xSectorSize(shim->real());
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            auto* shim = reinterpret_cast<File*>(f);
            return shim->real()->pMethods->xDeviceCharacteristics(shim->real());
        };
        methods_.xShmBarrier = [](sqlite3_file* f) {
            auto* shim = reinterpret_cast<File*>(f);
            shim->real()->pMethods->xShmBarrier(shim->real());
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            auto* shim = reinterpret_cast<File*>(f);
            // The method receives only the file, so the counter is reached through the header that
            // open filled in. The sync is counted before it runs, and so also when it fails.
            ++shim->counter->syncs_;
            return shim->real()->pMethods->xSync(shim->real(), flags);
        };
    }

    // Borrowed from SQLite's list of registered file systems and not freed here.
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    // Must start zeroed, since open reads iVersion to learn whether the table has been filled.
    sqlite3_io_methods methods_{};
    int syncs_ = 0;
};

// A new store's schema is one commit, not one per table: a fresh data folder costs a few
// syncs, and an older file still gains the tables it lacks.
TEST(Schema, NewFileIsCreatedInOneCommit) {
    TempDir dir;
    int syncs = 0;
    {
        // The counter is declared before the store, so the store is destroyed first and its files
        // close while the shim still exists. The count is taken before that, which leaves out any
        // syncs made by closing.
        SyncCounter counter;
        Store store = testing::open_or_die(dir.path() / "fernhold.db");
        syncs = counter.syncs();
    }
    // An upper bound, not an exact number. The schema has fifteen tables and two indexes, so a
    // synced commit for each would go far beyond three.
    EXPECT_LE(syncs, 3);
    // This opening uses the real file system again and shows that the single commit put the log
    // mode and the late card_prompts table on disk.
    Store again = testing::open_or_die(dir.path() / "fernhold.db");
    EXPECT_EQ(scalar(again, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(again, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'card_prompts'"), 1);
}

// Only two foreign keys exist: folders point at projects, and undone prompts point at prompts.
// History and prompts merely store a project id, so deleting a project leaves them in place, and
// code that wants them gone has to delete them itself.
TEST(Connect, CascadesRunAndOtherTablesStay) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    exec(store, "INSERT INTO projects(id, value) VALUES ('p', '{}')");
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('p', 'folder-1', '/x')");
    exec(store, "INSERT INTO project_history(project_id, op_id, value, pending) VALUES ('p', 'o', '{}', 1)");
    exec(store, "INSERT INTO card_prompts(project_id, card_id, kind, text) VALUES ('p', 'a', 'question', 'q')");
    exec(store, "INSERT INTO undone_card_prompts(prompt_id) SELECT id FROM card_prompts");
    exec(store, "DELETE FROM projects");
    // The prompt outlived the project above, so it needs a delete of its own before the second
    // cascade can run.
    exec(store, "DELETE FROM card_prompts");
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_folders"), 0);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM undone_card_prompts"), 0);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);
}

TEST(Transaction, EveryEarlyReturnRollsBack) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    // TRY returns from the lambda on the first error, and in_transaction must then undo everything
    // done so far, including the insert that succeeded.
    auto failed = in_transaction(*connection, [](Transaction& tx) -> Result<void> {
        TRY(tx.connection().execute_script("INSERT INTO removed_projects(id) VALUES ('a')"));
        // The second insert breaks the primary key and ends the change.
        TRY(tx.connection().execute_script("INSERT INTO removed_projects(id) VALUES ('a')"));
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: removed_projects.id");
    // Autocommit is on only when no transaction is open, so this shows that the connection is
    // usable again and not stuck in the failed change.
    EXPECT_TRUE(connection->autocommit());
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM removed_projects"), 0);
}

TEST(Statement, CacheHandsTheSameStatementBackAndSurvivesManyTexts) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    // More distinct statements than the cache holds, each run twice, some while others are held.
    for (int round = 0; round < 2; ++round) {
        // Twice as many texts as the cache can hold means that statements must be dropped on the
        // way. The second round then asks again for texts that have been pushed out.
        for (int i = 0; i < Connection::kStatementCacheSize * 2; ++i) {
            auto outer = connection->prepare("SELECT ?1 + " + std::to_string(i));
            ASSERT_TRUE(outer);
            // The text is the same while outer is still in use, so the cache must not hand out the
            // same statement: binding 2 would otherwise disturb the row that outer is about to
            // read. With i = 3, outer gives 4 and inner gives 5.
            auto inner = connection->prepare("SELECT ?1 + " + std::to_string(i));
            ASSERT_TRUE(inner);
            outer->bind(1, std::int64_t{1});
            inner->bind(1, std::int64_t{2});
            ASSERT_TRUE(*outer->step());
            ASSERT_TRUE(*inner->step());
            EXPECT_EQ(outer->column_int(0), 1 + i);
            EXPECT_EQ(inner->column_int(0), 2 + i);
        }
    }
}

// A text inserted as zero bytes is written over in place, a part at a time, and stays a text of
// its size; a write past its end is refused and changes nothing.
TEST(Statement, ZeroBytesWrittenOverInPlace) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    // The size is counted in bytes: the Cyrillic letter takes two in UTF-8, so the text has 300000
    // + 2 + 5 = 300007 bytes.
    const std::string text = std::string(300000, 'x') + "ё" + std::string(5, 'y');
    auto written = in_transaction(*connection, [&](Transaction& tx) -> Result<void> {
        auto insert = TRY(tx.connection().prepare("INSERT INTO settings(id, value) VALUES (1, ?1)"));
        insert.bind_zeros(1, text.size());
        TRY(insert.execute());
        // settings.id is an INTEGER PRIMARY KEY and thus the rowid itself, so the last inserted
        // rowid is 1 and leads to the row just reserved.
        BlobWriter blob =
            TRY(BlobWriter::open(tx.connection(), "settings", "value", tx.connection().last_insert_rowid()));
        // The tail goes in before the head, which shows that each write stands on its own offset
        // and needs no order.
        TRY(blob.write(100000, std::string_view(text).substr(100000)));
        TRY(blob.write(0, std::string_view(text).substr(0, 100000)));
        // The offset is 300006 and two bytes would end at 300008, one beyond the value. The result
        // is checked without TRY, so the transaction still commits, and the comparison below would
        // reveal a stray z in the last byte.
        auto past = blob.write(text.size() - 1, "zz");
        EXPECT_FALSE(past);
        return {};
    });
    ASSERT_TRUE(written) << written.error().joined();
    EXPECT_EQ(scalar(store, "SELECT value FROM settings"), text);
    // SQLite's own zero-filled values are blobs, so the type has to be checked apart from the
    // content.
    EXPECT_EQ(scalar(store, "SELECT typeof(value) FROM settings"), "text");

    auto refused = in_transaction(*connection, [&](Transaction& tx) -> Result<void> {
        auto insert = TRY(tx.connection().prepare("INSERT INTO removed_projects(id) VALUES (?1)"));
        // Two billion bytes is above SQLite's default limit of one billion for a value. Nothing
        // checks the bind itself here, so the error has to surface from execute.
        insert.bind_zeros(1, std::size_t{2'000'000'000});
        TRY(insert.execute());
        return {};
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM removed_projects"), 0);
}

TEST(Change, GuardRestoresWhatWasThere) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    {
        // Beginning a change puts its context into the cell shared through the store, and the
        // guard takes it out again when the Change is destroyed. Changes therefore have to end in
        // the reverse order of their start, as these nested blocks do.
        Change outer = begin_change(store, OperationKind::assistant, Author{"u1", "Ann"});
        EXPECT_EQ(store.change_context->current(), outer.context);
        EXPECT_EQ(outer.context.kind, OperationKind::assistant);
        EXPECT_EQ(outer.context.operationId, outer.guard.operation_id());
        {
            Change inner = begin_change(store, OperationKind::manual, std::nullopt);
            EXPECT_EQ(store.change_context->current(), inner.context);
            // The caller's own change wins over whatever the shared cell holds now.
            EXPECT_EQ(write_identity(store, OperationKind::sync, &outer), outer.context);
        }
        // The end of the inner change brings back the outer context instead of clearing the cell.
        EXPECT_EQ(store.change_context->current(), outer.context);
        // With no change passed in, the one in the cell is used, and the requested kind is
        // ignored: the result is still the assistant's context, not a sync.
        EXPECT_EQ(write_identity(store, OperationKind::sync, nullptr), outer.context);
    }
    EXPECT_FALSE(store.change_context->current());
    // With neither a change nor a context in the cell, a new identity is made with the requested
    // kind and no author. Its id has 36 characters, the length of a UUID written with hyphens.
    ChangeContext fresh = write_identity(store, OperationKind::sync, nullptr);
    EXPECT_EQ(fresh.kind, OperationKind::sync);
    EXPECT_FALSE(fresh.author);
    EXPECT_EQ(fresh.operationId.size(), 36u);
}

}  // namespace
}  // namespace mirrowlane::store

namespace mirrowlane::store {
namespace {

// A folder's name is never read as URI syntax, whatever it holds; a NUL byte is refused
// instead of cutting the path short.
TEST(OpeningTheStore, TheFolderIsAPathNeverAUri) {
    TempDir dir;
    // Read as a URI, these names would lose their query part, have their percent codes decoded, or
    // open the database read-only or in memory. The insert and the check for a regular file below
    // rule that out for each name.
    for (const std::string name : {"file:data", "data?mode=ro", "data?vfs=memdb", "100%25 #1", "a%00b", "файлы"}) {
        const std::filesystem::path folder = dir.path() / name;
        auto opened = open_store(folder / "fernhold.db");
        ASSERT_TRUE(opened) << name << ": " << opened.error().joined();
        exec(*opened, "INSERT INTO settings(id, value) VALUES (1, '{}')");
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / "fernhold.db")) << name;
        EXPECT_EQ(count(*opened, "SELECT COUNT(*) FROM settings"), 1) << name;
    }
    // Relative to the working folder, as given.
    const auto here = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is restored right after the opening
    // and before an assertion can leave the test.
    std::filesystem::current_path(dir.path());
    auto relative = open_store("file:rel?mode=memory/fernhold.db");
    std::filesystem::current_path(here);
    ASSERT_TRUE(relative) << relative.error().joined();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "file:rel?mode=memory/fernhold.db"));

    // The explicit length 3 keeps the NUL byte, at which a plain C string would end.
    const std::string with_nul = (dir.path() / "cut").native() + std::string("\0/x", 3);
    auto refused = open_store(std::filesystem::path(with_nul) / "fernhold.db");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "Cannot open the store: Путь содержит нулевой байт");
    // A path cut at the NUL byte would have created this folder, so its absence shows that the
    // refusal came before anything was made on disk.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cut"));
}

TEST(OpeningTheStore, FilesArePrivateWhateverTheUmask) {
    TempDir dir;
    // With a umask of 0 the system removes no permission bits, so private modes can only come from
    // the store itself. The old mask returns straight after opening, as it applies to the whole
    // process.
    const mode_t before = ::umask(0);
    auto opened = open_store(dir.path() / "new" / "fernhold.db");
    ::umask(before);
    ASSERT_TRUE(opened) << opened.error().joined();
    // A write makes sure that the log and its shared-memory file exist before their modes are
    // read.
    exec(*opened, "INSERT INTO settings(id, value) VALUES (1, '{}')");
    const auto mode = [](const std::filesystem::path& path) {
        return static_cast<unsigned>(std::filesystem::status(path).permissions());
    };
    EXPECT_EQ(mode(dir.path() / "new"), 0700u);
    for (const char* file : {"fernhold.db", "fernhold.db-wal", "fernhold.db-shm"})
        EXPECT_EQ(mode(dir.path() / "new" / file), 0600u) << file;

    // An older store that others could read is made private when opened, and its logs with it.
    opened = Error("closed");
    // Putting an error into the result destroyed the store and closed its files, so the mode
    // changes while nothing has the database open. With 0644, group and others can read it until
    // the next opening.
    std::filesystem::permissions(dir.path() / "new" / "fernhold.db", std::filesystem::perms(0644));
    auto again = open_store(dir.path() / "new" / "fernhold.db");
    ASSERT_TRUE(again);
    // Writing the same value still counts as an update and goes through the log, so all three
    // files are there to be checked.
    exec(*again, "UPDATE settings SET value = '{}'");
    for (const char* file : {"fernhold.db", "fernhold.db-wal", "fernhold.db-shm"})
        EXPECT_EQ(mode(dir.path() / "new" / file), 0600u) << file;
}

TEST(OpeningTheStore, TheLockIsHeldOnceAndFailuresNameTheFile) {
    TempDir dir;
    const auto path = dir.path() / "fernhold.db";
    auto first = lock_store(path);
    ASSERT_TRUE(first) << first.error().joined();
    // The lock is refused even to the process that holds it, so the process number in the message
    // is this test's own.
    auto second = lock_store(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().joined(), "the store " + path.native() +
                                           " is in use by another running instance (process " +
                                           std::to_string(::getpid()) + ")");
    // The lock lives as long as the value in the result; replacing that with an error releases it,
    // and the next attempt succeeds.
    first = Error("released");
    EXPECT_TRUE(lock_store(path));

    std::filesystem::create_directories(dir.path() / "folder.db");
    auto not_a_file = open_store(dir.path() / "folder.db");
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error().joined(),
              "Cannot open the store " + (dir.path() / "folder.db").native() + ": is a directory");
    // Locking left fernhold.db.lock behind as a regular file, so no folder can be made beneath it.
    // The message names the folder that was wanted, not the file in the way.
    auto no_folder = open_store(dir.path() / "fernhold.db.lock" / "x" / "fernhold.db");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().joined(), "Cannot create the data folder " +
                                              (dir.path() / "fernhold.db.lock" / "x").native() + ": not a directory");
}

}  // namespace
}  // namespace mirrowlane::store
