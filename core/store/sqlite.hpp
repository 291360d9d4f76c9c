#pragma once

// A thin RAII layer over libsqlite3: a connection with its own statement cache, statements
// that bind, step and read columns, and a transaction that rolls back unless committed.
// Failures carry SQLite's own message and nothing else.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace mirrowlane::store {

namespace detail {
struct ConnectionState;
struct CachedStatement;
}  // namespace detail

// A prepared statement borrowed from its connection's cache. Going out of scope resets it
// and hands it back. It must not outlive its connection.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as ?1..?N. A bind failure is reported by the next step.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t number);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind_null(int index);
    // Binds without copying: `text` must stay alive and unchanged until the statement is reset.
    Statement& bind_view(int index, std::string_view text);
    // Binds a text of `size` zero bytes, to be written over in place (BlobWriter): they lie in
    // pages the system never gives memory to, so that SQLite's copy of them is all there is.
    Statement& bind_zeros(int index, std::size_t size);

    // True when a row is ready to read, false when the statement has run to its end.
    Result<bool> step();
    // Runs to the end; the number of rows the statement changed.
    Result<std::int64_t> execute();

    // Columns of the current row, counting from 0. A text view lives until the next step.
    int column_count() const;
    bool column_is_null(int index) const;
    std::int64_t column_int(int index) const;
    std::string_view column_text(int index) const;
    std::optional<std::string> column_optional_text(int index) const;

private:
    friend class Connection;
    Statement(detail::ConnectionState* owner, detail::CachedStatement* slot, sqlite3_stmt* stmt)
        : owner_(owner), slot_(slot), stmt_(stmt) {}
    Error failure(int code) const;

    detail::ConnectionState* owner_;
    detail::CachedStatement* slot_;  // null for a statement prepared past the cache's capacity
    sqlite3_stmt* stmt_;
    int bind_status_ = 0;
};

// One open database handle. Never shared between threads.
class Connection {
public:
    static constexpr int kStatementCacheSize = 16;

    // Opens `path` read-write, creating it, with no per-connection mutex; then the statement
    // cache, the busy timeout and foreign keys. The path is always a file path: it reaches
    // SQLite as a URI built here, so a path that reads like one ("file:x?mode=memory") stays a
    // file name. A path holding a NUL byte is refused.
    // `checkpoint_pages`: the write-ahead log's length, in pages, at which a commit copies it
    // into the database.
    static Result<Connection> open(const std::filesystem::path& path, int busy_timeout_ms, int checkpoint_pages);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    ~Connection();

    // A statement prepared once per connection and reused from the cache afterwards.
    Result<Statement> prepare(std::string_view sql);
    // Runs a batch of statements that take no parameters.
    Result<void> execute_script(const char* sql);

    // The rowid of the row this connection inserted last.
    std::int64_t last_insert_rowid() const;

    // False while a transaction is open.
    bool autocommit() const;
    // Whether the last failure was SQLite's busy result: the lock could not be had.
    bool last_failure_was_busy() const;
    void forget_last_failure();

    sqlite3* handle() const;

    // Rows of `table` changed through this connection reach `settled` once the change is
    // committed or rolled back, with their rowids (a row may appear more than once). Called on
    // the connection's thread; one table per connection.
    void watch_table(std::string table, std::function<void(const std::vector<std::int64_t>&)> settled);

private:
    friend class Transaction;
    friend class BlobWriter;
    explicit Connection(std::unique_ptr<detail::ConnectionState> state);
    Error failure(int code);

    // On the heap, so statements keep their owner when the connection is moved.
    std::unique_ptr<detail::ConnectionState> state_;
};

// A stored text or blob opened for writing over its bytes in place, its size unchanged: a large
// value inserted as zero bytes (bind_zeros) is written a part at a time, with no whole copy of it
// held. It must not outlive its connection, and ends with the transaction it was opened in.
class BlobWriter {
public:
    static Result<BlobWriter> open(Connection& connection, const char* table, const char* column, std::int64_t rowid);

    BlobWriter(BlobWriter&& other) noexcept;
    BlobWriter& operator=(BlobWriter&&) = delete;
    BlobWriter(const BlobWriter&) = delete;
    ~BlobWriter();

    // Writes `bytes` from `offset` on; the value must already reach that far.
    Result<void> write(std::size_t offset, std::string_view bytes);

private:
    BlobWriter(Connection& connection, sqlite3_blob* blob) : connection_(&connection), blob_(blob) {}

    Connection* connection_;
    sqlite3_blob* blob_;
};

// A deferred transaction. Destroying it before commit() rolls it back, so every early return
// of a failed change leaves the database as it was.
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // A failed COMMIT leaves the transaction open, so it is rolled back here and its error returned.
    Result<void> commit();

    Connection& connection() const { return *connection_; }

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    void rollback();

    Connection* connection_;
};

}  // namespace mirrowlane::store
