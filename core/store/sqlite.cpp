#include "core/store/sqlite.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <utility>

#include <sqlite3.h>
#include <sys/mman.h>

namespace mirrowlane::store {
namespace detail {

struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool borrowed = false;
    std::uint64_t last_use = 0;
};

struct TableWatch {
    std::string table;
    std::function<void(const std::vector<std::int64_t>&)> settled;
    std::vector<std::int64_t> pending;
};

struct ConnectionState {
    sqlite3* db = nullptr;
    // On the heap so that the update hook's pointer stays valid; set once.
    std::unique_ptr<TableWatch> watch;
    std::array<CachedStatement, Connection::kStatementCacheSize> cache{};
    std::size_t cached = 0;
    std::uint64_t clock = 0;
    int last_failure = SQLITE_OK;

    ~ConnectionState() {
        for (std::size_t i = 0; i < cached; ++i) sqlite3_finalize(cache[i].stmt);
        // Rows of a statement left unfinished are handed on too: forgetting a row that did not
        // change costs a read, keeping one that did would show it wrong.
        if (watch && !watch->pending.empty()) watch->settled(watch->pending);
        // A failure to close leaves nothing the caller could act on.
        sqlite3_close_v2(db);
    }

    Error failure(int code) {
        last_failure = code;
        return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    }

    // Hands the watched rows on once no transaction is open any more.
    void settle() {
        if (!watch || watch->pending.empty() || sqlite3_get_autocommit(db) == 0) return;
        std::vector<std::int64_t> rows;
        rows.swap(watch->pending);
        watch->settled(rows);
    }
};

}  // namespace detail

namespace {

// SQLite's own default limit on the length of one value.
constexpr std::size_t kMaxValueBytes = 1'000'000'000;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// "file:" and the absolute path with every byte but the unreserved ones and "/" percent-encoded,
// so that neither "?", "#" nor "%" in a folder's name can reach SQLite as URI syntax.
std::string file_uri(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    if (!absolute.is_absolute()) uri += "./";
    for (unsigned char c : absolute.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri;
}

extern "C" void on_row_update(void* context, int, const char*, const char* table, sqlite3_int64 rowid) {
    auto* watch = static_cast<detail::TableWatch*>(context);
    if (watch->table == table) watch->pending.push_back(rowid);
}

int length_of(std::string_view text) {
    // Longer texts than SQLite takes are refused by SQLite itself with its "too big" message.
    return text.size() > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(text.size());
}

}  // namespace

// Statement

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), slot_(other.slot_), stmt_(other.stmt_), bind_status_(other.bind_status_) {
    other.stmt_ = nullptr;
    other.slot_ = nullptr;
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (slot_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        slot_->borrowed = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Error Statement::failure(int code) const { return owner_->failure(code); }

Statement& Statement::bind(int index, std::string_view text) {
    int n = length_of(text);
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): SQLite takes the length beside it
    int rc = n < 0 ? SQLITE_TOOBIG : sqlite3_bind_text(stmt_, index, text.data(), n, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
    return *this;
}

Statement& Statement::bind_view(int index, std::string_view text) {
    int n = length_of(text);
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): SQLite takes the length beside it
    int rc = n < 0 ? SQLITE_TOOBIG : sqlite3_bind_text(stmt_, index, text.data(), n, SQLITE_STATIC);
    if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
    return *this;
}

namespace {

// As many zero bytes as SQLite takes in one value, in pages that are only read: each one read is
// the system's one page of zeros, and takes no memory of the process. Null when the pages could
// not be had.
const char* zero_bytes() {
    static const char* const zeros = [] {
        void* mapped = ::mmap(nullptr, kMaxValueBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return mapped == MAP_FAILED ? nullptr : static_cast<const char*>(mapped);
    }();
    return zeros;
}

}  // namespace

Statement& Statement::bind_zeros(int index, std::size_t size) {
    const char* zeros = zero_bytes();
    int rc = SQLITE_OK;
    if (size > kMaxValueBytes) rc = SQLITE_TOOBIG;
    else if (zeros == nullptr) rc = SQLITE_NOMEM;
    else rc = sqlite3_bind_text64(stmt_, index, zeros, size, SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
    int rc = sqlite3_bind_int64(stmt_, index, number);
    if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
    return *this;
}

Result<bool> Statement::step() {
    if (bind_status_ != SQLITE_OK) return failure(bind_status_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    owner_->settle();
    if (rc == SQLITE_DONE) return false;
    return failure(rc);
}

Result<std::int64_t> Statement::execute() {
    while (TRY(step())) {
    }
    return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string_view Statement::column_text(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return std::string(column_text(index));
}

// Connection

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms, int checkpoint_pages) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) return Error("Путь к базе данных содержит нулевой байт");

    auto state = std::make_unique<detail::ConnectionState>();
    const std::string uri = file_uri(path);
    int rc = sqlite3_open_v2(uri.c_str(), &state->db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) return state->failure(rc);
    Connection connection(std::move(state));
    rc = sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
    if (rc != SQLITE_OK) return connection.failure(rc);
    // Cascades and references are enforced only where this is on, so every connection sets it.
    TRY(connection.execute_script("PRAGMA foreign_keys = 1;"));
    TRY(connection.execute_script(("PRAGMA wal_autocheckpoint = " + std::to_string(checkpoint_pages) + ";").c_str()));
    return connection;
}

Error Connection::failure(int code) { return state_->failure(code); }

sqlite3* Connection::handle() const { return state_->db; }

void Connection::watch_table(std::string table, std::function<void(const std::vector<std::int64_t>&)> settled) {
    if (state_->watch) invariant_failed("connection table watch");
    state_->watch = std::make_unique<detail::TableWatch>(detail::TableWatch{std::move(table), std::move(settled), {}});
    sqlite3_update_hook(state_->db, on_row_update, state_->watch.get());
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(state_->db) != 0; }

bool Connection::last_failure_was_busy() const { return (state_->last_failure & 0xff) == SQLITE_BUSY; }

void Connection::forget_last_failure() { state_->last_failure = SQLITE_OK; }

Result<void> Connection::execute_script(const char* sql) {
    int rc = sqlite3_exec(state_->db, sql, nullptr, nullptr, nullptr);
    state_->settle();
    if (rc != SQLITE_OK) return failure(rc);
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    auto& s = *state_;
    for (std::size_t i = 0; i < s.cached; ++i) {
        auto& slot = s.cache[i];
        if (!slot.borrowed && slot.sql == sql) {
            slot.borrowed = true;
            slot.last_use = ++s.clock;
            return Statement(&s, &slot, slot.stmt);
        }
    }

    int n = length_of(sql);
    if (n < 0) return failure(SQLITE_TOOBIG);
    sqlite3_stmt* stmt = nullptr;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): SQLite takes the length beside it
    int rc = sqlite3_prepare_v3(s.db, sql.data(), n, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return failure(rc);
    if (stmt == nullptr) return failure(SQLITE_MISUSE);

    detail::CachedStatement* slot = nullptr;
    if (s.cached < s.cache.size()) {
        slot = &s.cache[s.cached++];
    } else {
        // Past the capacity the least recently used idle statement makes room.
        for (std::size_t i = 0; i < s.cached; ++i) {
            auto& candidate = s.cache[i];
            if (!candidate.borrowed && (slot == nullptr || candidate.last_use < slot->last_use)) slot = &candidate;
        }
        if (slot != nullptr) sqlite3_finalize(slot->stmt);
    }
    if (slot == nullptr) return Statement(&s, nullptr, stmt);
    slot->sql.assign(sql);
    slot->stmt = stmt;
    slot->borrowed = true;
    slot->last_use = ++s.clock;
    return Statement(&s, slot, stmt);
}

// BlobWriter

Result<BlobWriter> BlobWriter::open(Connection& connection, const char* table, const char* column, std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(connection.handle(), "main", table, column, rowid, 1, &blob);
    if (rc != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return connection.failure(rc);
    }
    return BlobWriter(connection, blob);
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : connection_(other.connection_), blob_(std::exchange(other.blob_, nullptr)) {}

BlobWriter::~BlobWriter() {
    // Writes fail on their own; closing only lets go of the handle.
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

Result<void> BlobWriter::write(std::size_t offset, std::string_view bytes) {
    if (offset > INT_MAX || bytes.size() > static_cast<std::size_t>(INT_MAX) - offset)
        return connection_->failure(SQLITE_TOOBIG);
    const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset));
    if (rc != SQLITE_OK) return connection_->failure(rc);
    return {};
}

// Transaction

Result<Transaction> Transaction::begin(Connection& connection) {
    TRY(connection.execute_script("BEGIN DEFERRED"));
    return Transaction(connection);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
    if (connection_ == nullptr) return;
    // Only an open transaction is rolled back; SQLite may already have ended it on an error.
    if (!connection_->autocommit()) sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    connection_->state_->settle();
    connection_ = nullptr;
}

Result<void> Transaction::commit() {
    if (auto done = connection_->execute_script("COMMIT"); !done) {
        rollback();
        return std::move(done).error();
    }
    connection_ = nullptr;
    return {};
}

}  // namespace mirrowlane::store
