#include "core/store/store.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

namespace mirrowlane::store {
namespace {

// Every statement is IF NOT EXISTS: an older file keeps its tables and only gains missing ones.
// One transaction, so a new file costs one commit rather than one per statement.
constexpr const char* kSchema = R"sql(BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  import_path TEXT,
  repository TEXT,
  route TEXT NOT NULL DEFAULT '[]',
  stale TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS project_folders (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(project_id, id),
  UNIQUE(project_id, path)
);
CREATE TABLE IF NOT EXISTS local_project_edits (
  project_id TEXT PRIMARY KEY,
  edited_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_tool_access (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS removed_projects (
  id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS sync_cursor (
  scope TEXT PRIMARY KEY,
  revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_project_owners (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_access (
  id TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_link_accounts (
  id TEXT PRIMARY KEY,
  account TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_history (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  op_id TEXT NOT NULL,
  value TEXT NOT NULL,
  pending INTEGER NOT NULL,
  UNIQUE(project_id, op_id)
);
CREATE INDEX IF NOT EXISTS history_by_project ON project_history(project_id, seq);
CREATE TABLE IF NOT EXISTS remote_maps (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(scope, id)
);
CREATE TABLE IF NOT EXISTS conflicts (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  value TEXT NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(scope, id)
);
CREATE TABLE IF NOT EXISTS card_prompts (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  card_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS undone_card_prompts (
  prompt_id INTEGER PRIMARY KEY REFERENCES card_prompts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS card_prompts_by_card ON card_prompts(project_id, card_id, id);
COMMIT;
)sql";

}  // namespace

Result<Store> open_store(const std::filesystem::path& path) {
    Store store{path, std::make_shared<history::ChangeCell>()};
    if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return Error(ec.message());
    }
    auto connection = TRY(connect(store));
    // Takes effect only while the file is still empty: an older file keeps its own page size.
    TRY(connection.execute_script(("PRAGMA page_size = " + std::to_string(kPageSize) + ";").c_str()));
    // Switching to the log and creating the schema hold nothing a crash could lose (the next
    // start creates them again), so they skip the extra syncs of FULL; every later commit is
    // synced as before. Inside a transaction SQLite would leave the journal mode as it is.
    TRY(connection.execute_script("PRAGMA synchronous = NORMAL;"));
    TRY(connection.execute_script("PRAGMA journal_mode = WAL;"));
    auto created = connection.execute_script(kSchema);
    if (!created) (void)connection.execute_script("ROLLBACK;");
    TRY(connection.execute_script("PRAGMA synchronous = FULL;"));
    if (!created) return created.error();
    auto page_size = TRY(connection.prepare("PRAGMA page_size"));
    if (TRY(page_size.step()) && page_size.column_int(0) > 0)
        store.checkpoint_pages = static_cast<int>(std::max<std::int64_t>(1, kCheckpointBytes / page_size.column_int(0)));
    TRY(connection.execute_script(
        ("PRAGMA wal_autocheckpoint = " + std::to_string(store.checkpoint_pages) + ";").c_str()));
    store.keeper = std::make_shared<Connection>(std::move(connection));
    return store;
}

Result<Connection> connect(const Store& store) {
    return Connection::open(store.database_path, kBusyTimeoutMs, store.checkpoint_pages);
}

Change begin_change(const Store& store, OperationKind kind, std::optional<Author> author) {
    auto guard = history::begin_change_context(store.change_context, kind, author);
    ChangeContext context{guard.operation_id(), kind, std::move(author)};
    return Change{std::move(guard), std::move(context)};
}

ChangeContext write_identity(const Store& store, OperationKind kind, const Change* change) {
    if (change != nullptr && change->guard.active()) return change->context;
    return history::new_change_context(*store.change_context, kind);
}

namespace detail {

bool may_retry(Connection& connection, std::chrono::steady_clock::time_point deadline) {
    if (!connection.last_failure_was_busy() || std::chrono::steady_clock::now() >= deadline) return false;
    // A short random pause keeps two writers that lost to each other from colliding again.
    thread_local std::minstd_rand random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 1800));
    return true;
}

}  // namespace detail

}  // namespace mirrowlane::store
