#include "core/store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "core/base/text.hpp"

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

namespace {

namespace fs = std::filesystem;

std::string system_reason(int err) {
    std::string reason = std::generic_category().message(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

Error system_failure(int err, std::string what) { return Error(system_reason(err)).context(std::move(what)); }

// The data folder, created private to the user when missing; the folders above it as usual.
Result<void> prepare_folder(const fs::path& folder) {
    if (folder.empty()) return {};
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return system_failure(ENOTDIR, "Cannot create the data folder " + folder.string());
        return {};
    }
    if (fs::path above = folder.parent_path(); !above.empty() && above != folder) {
        std::error_code ec;
        fs::create_directories(above, ec);
        if (ec) return system_failure(ec.value(), "Cannot create the data folder " + folder.string());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return system_failure(errno, "Cannot create the data folder " + folder.string());
    // The umask may have taken bits away, never added any; 0700 is exact only after this.
    if (::chmod(folder.c_str(), 0700) != 0)
        return system_failure(errno, "Cannot create the data folder " + folder.string());
    return {};
}

// Makes a file of ours private when it exists; others' files and links are left alone.
void make_private(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    struct stat info{};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 0777) != 0600)
        (void)::fchmod(fd.get(), 0600);
}

// The database file exists before SQLite opens it, made private: SQLite gives its logs the
// database's own mode.
Result<void> prepare_database_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return system_failure(errno, "Cannot open the store " + path.string());
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return system_failure(errno, "Cannot open the store " + path.string());
    if (!S_ISREG(info.st_mode)) return Error("not a regular file").context("Cannot open the store " + path.string());
    if (info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0600) (void)::fchmod(fd.get(), 0600);
    make_private(path.native() + "-wal");
    make_private(path.native() + "-shm");
    return {};
}

Result<Store> prepare_schema(const fs::path& path);

}  // namespace

Result<void> check_no_nul(const fs::path& path, std::string_view what) {
    if (!holds_nul(path.native())) return {};
    return Error(std::string(kPathHoldsNul)).context(std::string(what));
}

Result<void> create_data_folder(const fs::path& folder) {
    TRY(check_no_nul(folder, "Cannot create the data folder"));
    return prepare_folder(folder);
}

Result<Store> open_store(const std::filesystem::path& path) {
    TRY(check_no_nul(path, "Cannot open the store"));
    TRY(prepare_folder(path.parent_path()));
    TRY(prepare_database_file(path));
    return prepare_schema(path).context("Cannot open the store " + path.string());
}

namespace {

Result<Store> prepare_schema(const fs::path& path) {
    Store store{path, std::make_shared<history::ChangeCell>()};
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
        store.checkpoint_pages =
            static_cast<int>(std::max<std::int64_t>(1, kCheckpointBytes / page_size.column_int(0)));
    TRY(connection.execute_script(
        ("PRAGMA wal_autocheckpoint = " + std::to_string(store.checkpoint_pages) + ";").c_str()));
    store.keeper = std::make_shared<Connection>(std::move(connection));
    return store;
}

}  // namespace

void MapSummaries::forget(const std::vector<std::int64_t>& rowids) {
    std::lock_guard lock(mutex);
    ++generation;
    for (std::int64_t rowid : rowids) by_rowid.erase(rowid);
}

Result<Connection> connect(const Store& store) {
    auto connection = TRY(Connection::open(store.database_path, kBusyTimeoutMs, store.checkpoint_pages));
    if (store.summaries)
        connection.watch_table("projects", [summaries = store.summaries](const std::vector<std::int64_t>& rowids) {
            summaries->forget(rowids);
        });
    return connection;
}

Result<StoreLock> lock_store(const fs::path& path) {
    TRY(check_no_nul(path, "Cannot open the store"));
    const fs::path lock_path = path.native() + ".lock";
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return system_failure(errno, "Cannot open the store " + path.string());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return system_failure(errno, "Cannot lock the store " + path.string());
        std::string holder;
        char text[32] = {};
        if (::pread(fd.get(), text, sizeof text - 1, 0) > 0) holder = std::string(text);
        std::string message = "the store " + path.string() + " is in use by another running instance";
        if (!holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos)
            message += " (process " + holder + ")";
        return Error(std::move(message));
    }
    (void)::fchmod(fd.get(), 0600);
    // Who holds it, for the message of the next one that tries.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) == 0) (void)::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return StoreLock{std::move(fd)};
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
