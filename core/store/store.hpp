#pragma once

// The store's handle, how the database is prepared once and how each operation gets its own
// connection and runs its change as one transaction.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/sha256.hpp"
#include "core/base/unique_fd.hpp"
#include "core/history/change_context.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"
#include "core/store/sqlite.hpp"

namespace mirrowlane::store {

using history::Author;
using history::ChangeContext;
using model::OperationKind;

inline constexpr int kBusyTimeoutMs = 5000;
// Pages of a new database file. Maps and their history are large texts: with SQLite's 4 KiB
// pages a 12 MiB map fills three thousand overflow pages, each written and logged apart.
inline constexpr int kPageSize = 64 * 1024;
inline constexpr int kCheckpointBytes = 32 * 1024 * 1024;

inline constexpr std::string_view kProjectNotFound = "Проект не найден";

// What the project list shows of each stored map, kept between listings so that a listing
// reads a map only when its row changed. Every connection of the store forgets the rows it
// changed once their change is committed or rolled back.
struct MapSummaries {
    struct Entry {
        std::string id;
        std::string title;
        std::string lowered_title;
        std::optional<std::string> icon;
        std::uint64_t card_count = 0;
    };
    std::mutex mutex;
    // Grows with every row forgotten: a listing keeps what it read only when nothing was
    // forgotten meanwhile, since a map it read may be older than a change committed since.
    std::uint64_t generation = 0;
    std::unordered_map<std::int64_t, Entry> by_rowid;

    void forget(const std::vector<std::int64_t>& rowids);
};

// Owns no connection: every operation opens its own on the calling thread.
struct Store {
    std::filesystem::path database_path;
    // The history change in progress, shared with every guard of this store.
    std::shared_ptr<history::ChangeCell> change_context;
    // Held open and idle for the store's life: when an operation's own connection is the last
    // to close, SQLite copies the whole write-ahead log into the database and syncs it, and the
    // next connection rebuilds the log's index; with this one open neither happens per save.
    std::shared_ptr<Connection> keeper;
    // Checkpoints come every 32 MiB of log: a map's row alone can span a thousand pages, SQLite's
    // default checkpoint size, so with that every large save would also copy the log into the
    // database.
    int checkpoint_pages = kCheckpointBytes / kPageSize;
    // The map this store saved last with its compact text: a save whose row still holds that text
    // takes the records from here instead of reading them back, and the next save's validation
    // checks only the cards that differ from it.
    struct LastSaved {
        std::mutex mutex;
        // Handed out only as const; written over only while nothing else holds it.
        std::shared_ptr<model::ValidatedBase> base;
        // Counts the maps remembered, so that a save knows whether the one it was checked against
        // is still the one here (written over in place, it keeps its address).
        std::uint64_t generation = 0;
        // The digest of base's text, when the save that wrote it took one: a save whose row
        // still holds that text need not hash it again to tell that it is the text its view read.
        std::optional<Sha256Digest> digest;
        // Whether link migration leaves base's map as it is, once a read asked; reset with each
        // map remembered.
        std::optional<bool> links_current;
    };
    std::shared_ptr<LastSaved> last_saved = std::make_shared<LastSaved>();
    std::shared_ptr<MapSummaries> summaries = std::make_shared<MapSummaries>();
    // The text of the map an answer read last, when it was not the one saved last and the
    // answer carried that text as it is stored (link migration leaves the map as it is, and the
    // writer writes its records back as exactly that text): the next read of the same text is
    // answered with it, neither parsed nor hashed again.
    struct KeptMap {
        std::string text;
        Sha256Digest digest;
        // What the project list shows of it.
        MapSummaries::Entry summary;
    };
    struct KeptRead {
        std::mutex mutex;
        std::shared_ptr<const KeptMap> map;
    };
    std::shared_ptr<KeptRead> kept_read = std::make_shared<KeptRead>();
    // The connection that card edits of the map saved last run on, kept between them with its
    // statements and its cache of the map's pages. One edit at a time takes it; another one opens
    // a connection of its own meanwhile.
    struct CardEditConnection {
        std::mutex mutex;
        std::optional<Connection> connection;
        // The process that opened it: a connection never crosses a fork.
        int process = 0;
        // The map remembered as `generation` is the text this connection committed last, as long
        // as its PRAGMA data_version still reads `data_version`: no other connection, of this
        // process or another, has committed anything since.
        std::optional<std::uint64_t> generation;
        std::int64_t data_version = 0;
    };
    std::shared_ptr<CardEditConnection> card_edits = std::make_shared<CardEditConnection>();
};

// Creates the folder and the schema when missing, and switches the file to write-ahead logging.
// A folder it creates is private to the user (0700), and so are the database and its logs
// (0600), whatever the umask; an existing database of ours that others could read is made
// private too. Failures name the file or folder and the system's reason.
Result<Store> open_store(const std::filesystem::path& path);

// The data folder, created private to the user (0700) when missing.
Result<void> create_data_folder(const std::filesystem::path& folder);

// Held while this process serves the database: the lock sits on a file beside it
// ("fernhold.db.lock"), so it is the same lock however the folder is spelled or linked.
struct StoreLock {
    UniqueFd fd;
};

// Takes the database's lock, or fails naming the file when another process holds it.
Result<StoreLock> lock_store(const std::filesystem::path& path);

// The path's text refused when it holds a NUL byte, which the system would cut it at.
Result<void> check_no_nul(const std::filesystem::path& path, std::string_view what);

// A new connection to the store's database with the store's settings.
Result<Connection> connect(const Store& store);

// An open change: the guard that keeps it current and the identity its writes take.
struct Change {
    history::ChangeGuard guard;
    ChangeContext context;
};

// Opens a change under a fresh operation id; ends when the returned value is dropped.
Change begin_change(const Store& store, OperationKind kind, std::optional<Author> author);

// The identity of a write: the caller's own change when it passes one that is still open,
// else the store's current change, else a fresh id of `kind` without author.
ChangeContext write_identity(const Store& store, OperationKind kind, const Change* change);

namespace detail {
// True when a failed attempt lost a race for the write lock and may be run again.
bool may_retry(Connection& connection, std::chrono::steady_clock::time_point deadline);
}  // namespace detail

// Runs `body(Transaction&)` in one deferred transaction and commits it. A transaction that read
// before writing cannot wait for the write lock (SQLite reports busy at once, as waiting could
// deadlock), so an attempt that lost that race is rolled back and run again, within the same
// five seconds that the busy timeout allows. Any other failure rolls back and is returned.
template <class F>
auto in_transaction(Connection& connection, F&& body) -> std::invoke_result_t<F&, Transaction&> {
    using R = std::invoke_result_t<F&, Transaction&>;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        connection.forget_last_failure();
        R result = [&]() -> R {
            auto tx = TRY(Transaction::begin(connection));
            if constexpr (std::is_same_v<R, Result<void>>) {
                TRY(body(tx));
                TRY(tx.commit());
                return {};
            } else {
                auto value = TRY(body(tx));
                TRY(tx.commit());
                return value;
            }
        }();
        if (result.has_value() || !detail::may_retry(connection, deadline)) return result;
    }
}

}  // namespace mirrowlane::store
