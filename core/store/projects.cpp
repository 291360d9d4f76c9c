#include "core/store/projects.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/base/worker_pool.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/model/merge.hpp"
#include "core/model/validation.hpp"
#include "core/store/history.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::store {
namespace {

// From this size of map on, a new map's history operation is built on a thread of its own.
constexpr std::size_t kBuildOperationAhead = 1 << 20;
// From this size of map on, what the import freed goes back to the system before the row is written.
constexpr std::size_t kReturnMemoryAfterBytes = 1 << 20;

// A fresh map shows as holding no work: only its placeholder, or only an untouched empty root
// that was placed on the canvas.
std::uint64_t card_count(const Project& project) {
    if (model::is_empty_map(project)) return 0;
    if (project.cards.size() == 1) {
        const model::Card& card = project.cards.front();
        if (card.id == project.rootCardId && card.position && !card.edited && card.body.empty()) return 0;
    }
    return project.cards.size();
}

struct ListEntry {
    std::optional<std::int64_t> stamp;
    std::string lowered_title;
    ProjectSummary summary;
};

bool listed_before(const ListEntry& a, const ListEntry& b) {
    if (a.stamp.has_value() != b.stamp.has_value()) return a.stamp.has_value();
    if (a.stamp && *a.stamp != *b.stamp) return *a.stamp > *b.stamp;
    return a.lowered_title < b.lowered_title;
}

// A map's text around its cards, kept while the cards' texts lie elsewhere.
struct MapFrame {
    std::string head;
    std::string tail;
};

MapFrame frame_of(const model::ValidatedMap& map) {
    const model::CardSpan& last = map.cards.back();
    return MapFrame{map.text.substr(0, map.cards.front().offset), map.text.substr(last.offset + last.size)};
}

// The map's compact text again from its frame and its cards' texts, wherever those lie now.
void rejoin_map_text(model::ValidatedMap& map, const MapFrame& frame) {
    std::size_t size = frame.head.size() + frame.tail.size();
    for (const model::CardSpan& span : map.cards) size += span.size + 1;
    std::string text;
    text.reserve(size);
    text += frame.head;
    std::vector<model::CardSpan> spans(map.cards.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) text += ',';
        spans[i] = {text.size(), map.cards[i].size};
        text += map.card_text(i);
    }
    text += frame.tail;
    map.text = std::move(text);
    map.cards = std::move(spans);
}

}  // namespace

std::string project_summary_to_json(const ProjectSummary& summary) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(summary.id);
    w.key("title");
    w.string(summary.title);
    w.key("icon");
    if (summary.icon) w.string(*summary.icon);
    else w.null();
    w.key("cardCount");
    w.integer(summary.cardCount);
    w.key("hasRepository");
    w.boolean(summary.hasRepository);
    w.key("access");
    w.string(project_access_text(summary.access));
    w.end_object();
    return out;
}

std::string project_summaries_to_json(const std::vector<ProjectSummary>& summaries) {
    std::string out = "[";
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (i > 0) out += ',';
        out += project_summary_to_json(summaries[i]);
    }
    out += ']';
    return out;
}

Result<ProjectView> import_project(const Store& store, Project project,
                                   const std::optional<std::filesystem::path>& import_path,
                                   const std::optional<std::filesystem::path>& repository, const Project* base,
                                   const Change* change) {
    model::ValidatedMap map = TRY(model::validated_map(std::move(project)));
    return import_validated_project(store, std::move(map), import_path, repository, base, change);
}

namespace {

// A project taken out is back once it is imported again.
Result<void> forget_removal(Connection& c, std::string_view id) {
    auto revive = TRY(c.prepare("DELETE FROM removed_projects WHERE id = ?1"));
    revive.bind(1, id);
    TRY(revive.execute());
    return {};
}

// A new map whose text is yet to be written (a large map file read by its facts) goes in without
// that text and SQLite's copy of a row ever held at once: its row and its operation's are
// inserted holding zero bytes of their sizes, so that SQLite's copies of them are all there is,
// and only then is the map's text written, and written over them, the operation's a part at a
// time. `cards` gives the operation's cards; `identity` is the operation's, of which none is open.
Result<ProjectView> insert_in_place(Connection& c, const model::ValidatedMap& map, const model::MapFileText& unwritten,
                                    const NewMapOperationText& cards, const ChangeContext& identity,
                                    const std::optional<std::string>& import_text,
                                    const std::optional<std::string>& repository_text) {
    const std::string& id = map.project.projectId;
    auto insert = TRY(c.prepare("INSERT INTO projects(id, value, import_path, repository) VALUES (?1, ?2, ?3, ?4)"));
    insert.bind(1, id).bind_zeros(2, unwritten.size()).bind(3, import_text).bind(4, repository_text);
    TRY(insert.execute());
    const std::int64_t map_row = c.last_insert_rowid();
    TRY(forget_removal(c, id));
    TRY(stamp_local_edit(c, id));
    const bool has_cards = !map.cards.empty();
    std::int64_t operation_row = 0;
    if (has_cards) operation_row = TRY(insert_operation_room(c, id, identity.operationId, cards.size(identity)));
    const std::string text = TRY(unwritten.text(map.cards));
    BlobWriter row = TRY(BlobWriter::open(c, "projects", "value", map_row));
    TRY(row.write(0, text));
    if (has_cards) TRY(write_operation_in_place(c, operation_row, cards, identity, text));
    auto after = TRY(load_project_row_without_map(c, id));
    if (!after) return Error(std::string(kProjectNotFound));
    return std::move(*after);
}

// `checks`, when given, are the map's own: a map that failed them is not stored, and their
// failure is the answer. With the records dropped, they go before the map's row is written (see
// import_pending_map).
Result<ProjectView> import_map(const Store& store, model::ValidatedMap& map,
                               const std::optional<std::filesystem::path>& import_path,
                               const std::optional<std::filesystem::path>& repository, const Project* base,
                               const Change* change, const std::shared_future<Result<void>>* checks,
                               MapRecords records = MapRecords::kept, std::vector<std::string> given_ids = {},
                               const model::MapFileText* unwritten = nullptr) {
    // Changes nothing of a map file's map that passed its checks by their own path: that path
    // is taken only when every dependency hash is recorded.
    if (model::refresh_dependency_hashes(map.project)) model::rewrite_map_text(map);
    const Project& project = map.project;
    std::optional<std::string> import_text;
    std::optional<std::string> repository_text;
    if (import_path) import_text = path_text(*import_path);
    if (repository) repository_text = path_text(*repository);
    const std::string& id = project.projectId;

    const OperationKind kind = base != nullptr ? OperationKind::manual : OperationKind::import;
    // The checks' outcome, once they are done; passed when there are none.
    auto checked = [&]() -> Result<void> { return checks != nullptr ? checks->get() : Result<void>{}; };

    // A map file's checks are done by now (see pending_validated_map): one that failed them
    // answers with their failure, before the database is opened.
    TRY(checked());
    // Dropped records leave the cards' ids, for the history operation, and the header. Should
    // the records be needed after all (the map is stored already, or an operation of the same
    // change is open), they are read back from the map's text, which holds exactly them.
    const bool lean = records == MapRecords::dropped && base == nullptr;
    // The cards of a lean map's operation, built from their ids, which go then.
    std::optional<NewMapOperationText> lean_cards;
    if (lean) {
        std::vector<std::string> card_ids;
        if (!given_ids.empty()) {
            // A map read by its cards' facts comes with their ids and no record.
            card_ids = std::move(given_ids);
        } else {
            card_ids.reserve(map.project.cards.size());
            for (model::Card& card : map.project.cards) card_ids.push_back(std::move(card.id));
            std::vector<model::Card>().swap(map.project.cards);
        }
        const std::vector<std::string_view> id_views(card_ids.begin(), card_ids.end());
        lean_cards.emplace(id_views, map.cards);
    }
    // What reading the map left (the records' many small blocks stay resident on the heaps of
    // the threads that read them, whatever is freed) goes back before SQLite takes its copies of
    // the rows. A small map's is little, and would only be faulted in again.
    if (lean && std::max(map.text.size(), unwritten != nullptr ? unwritten->size() : 0) >= kReturnMemoryAfterBytes)
        return_freed_memory();
    std::optional<Project> read_back;
    auto full_map = [&]() -> Result<const Project*> {
        if (!lean) return &map.project;
        if (!read_back) read_back = TRY(model::read_project_text(map.text));
        return &*read_back;
    };
    // A map stored for the first time is logged with every card as added. Whether it is the first
    // time shows only inside the transaction; the operation's text is built on another thread
    // meanwhile, as the row goes in, for a map large enough to be worth it.
    // (Leaving early, the handle's end waits for that job.) Without the records, it
    // is built only once the row is in: meanwhile SQLite holds a copy of the map's text.
    Beside<NewMapOperation> ahead;
    if (base == nullptr && !lean && map.text.size() >= kBuildOperationAhead)
        ahead = run_beside([&] { return new_map_operation(store, map, kind, change); });

    // The map as stored when it differs from the imported one: merged over a stored map. The
    // body may run again, so it keeps the imported map intact and leaves its own result here.
    std::optional<Project> merged;
    auto connection = connect(store);
    if (!connection) {
        TRY(checked());
        return std::move(connection).error();
    }
    // Set while the map's text has given way to its history operation's (below).
    std::optional<MapFrame> frame;
    auto imported = in_transaction(*connection, [&](Transaction& tx) -> Result<ProjectView> {
        Connection& c = tx.connection();
        merged.reset();
        // A body run again writes the map's own text again.
        if (frame) rejoin_map_text(map, *frame), frame.reset();
        if (is_view_only(TRY(get_project_access(c, id)))) return Error(std::string(kViewOnly));
        auto stored = TRY(load_project_row(c, id));
        if (unwritten != nullptr && map.text.empty()) {
            if (!stored) {
                const ChangeContext identity = write_identity(store, kind, change);
                if (map.cards.empty() || !TRY(find_operation(c, id, identity.operationId)))
                    return insert_in_place(c, map, *unwritten, *lean_cards, identity, import_text, repository_text);
            }
            // Stored already, or an open operation takes the cards in: the records are needed
            // after all, and are read back from the map's text.
            map.text = TRY(unwritten->text(map.cards));
        }
        // The user's own edited and question cards survive a new version of the map.
        if (stored) {
            const Project* imported_map = TRY(full_map());
            merged = TRY(model::merge_imported(*imported_map, stored->project));
        }
        bool changed = false;
        if (merged) {
            changed = TRY(save_project_value(c, *merged));
        } else {
            // The paths go in with the text: set later, they would make SQLite write the whole
            // row, the map with them, a second time.
            auto insert =
                TRY(c.prepare("INSERT INTO projects(id, value, import_path, repository) VALUES (?1, ?2, ?3, ?4)"));
            insert.bind(1, id).bind_view(2, map.text).bind(3, import_text).bind(4, repository_text);
            TRY(insert.execute());
            changed = true;
        }

        TRY(forget_removal(c, id));
        if (stored && (import_text || repository_text)) {
            auto update = TRY(c.prepare(
                "UPDATE projects SET import_path = COALESCE(?1, import_path), repository = COALESCE(?2, repository) "
                "WHERE id = ?3 AND (import_path IS NOT COALESCE(?1, import_path) "
                "OR repository IS NOT COALESCE(?2, repository))"));
            update.bind(1, import_text).bind(2, repository_text).bind(3, id);
            if (TRY(update.execute()) > 0) changed = true;
        }
        // A folder is linked once: one that was a further folder and is now the primary one
        // leaves the further list, else the view would list it twice and unlinking the primary
        // folder could not keep its path aside.
        if (repository_text && stored) {
            const std::filesystem::path primary(*repository_text);
            for (const ProjectFolder& folder : stored->folders) {
                if (folder.id == kPrimaryFolderId || folder.path != primary) continue;
                auto unlink = TRY(c.prepare("DELETE FROM project_folders WHERE project_id=?1 AND id=?2"));
                unlink.bind(1, id).bind(2, folder.id);
                TRY(unlink.execute());
                changed = true;
            }
        }

        // The answer is read inside the transaction: once the import is committed, nothing
        // is left that could fail and report a stored import as failed. Its map is the one just
        // written, whose text reads back as exactly these records.
        auto after = TRY(load_project_row_without_map(c, id));
        if (!after) return Error(std::string(kProjectNotFound));
        const Project& stored_map = merged ? *merged : project;
        if (changed && !stored && base == nullptr) {
            std::optional<NewMapOperation> here;
            std::vector<model::CardSpan> spans;
            if (lean) here = new_map_operation(store, map, *lean_cards, kind, change, &spans);
            else if (!ahead.valid()) here = new_map_operation(store, map, kind, change);
            const NewMapOperation& operation = ahead.valid() ? ahead.get() : *here;
            std::string_view operation_text = operation.text;
            // The operation's text holds every card's compact text, and nothing more of the map's
            // own text is needed (its cards are remembered by them later): that text goes before
            // SQLite copies the operation's, and the cards point into the operation's text. Not
            // when an open operation takes the cards in: that one reads the records back from it.
            const bool has_cards = lean ? !map.cards.empty() : !project.cards.empty();
            if (lean && has_cards && !TRY(find_operation(c, id, operation.identity.operationId))) {
                frame = frame_of(map);
                // Freed first: a string moved over another may keep the other's buffer.
                std::string().swap(map.text);
                map.text = std::move(here->text);
                map.cards = std::move(spans);
                operation_text = map.text;
            }
            TRY(record_new_map_operation(store, c, id, has_cards, operation.identity.operationId, operation_text,
                                         full_map, kind, change));
        } else if (changed) {
            TRY(record_operation(store, c, stored ? &stored->project : nullptr, base, stored_map, kind, change));
        }
        TRY(checked());
        return std::move(*after);
    });
    // The other threads are done with the map before it is moved; failed checks answer first,
    // as they would have before the database was opened.
    if (ahead.valid()) ahead.wait();
    TRY(checked());
    if (!imported) return std::move(imported).error();
    imported->project = merged ? std::move(*merged) : std::move(map.project);
    migrate_loaded_links(imported->project);
    return imported;
}

}  // namespace

Result<ProjectView> import_validated_project(const Store& store, model::ValidatedMap map,
                                             const std::optional<std::filesystem::path>& import_path,
                                             const std::optional<std::filesystem::path>& repository,
                                             const Project* base, const Change* change) {
    return import_map(store, map, import_path, repository, base, change, nullptr);
}

Result<ProjectView> import_pending_map(const Store& store, model::PendingMap& pending,
                                       const std::optional<std::filesystem::path>& import_path,
                                       const std::optional<std::filesystem::path>& repository, MapRecords records) {
    return import_map(store, *pending.map, import_path, repository, nullptr, nullptr, &pending.checks, records,
                      std::move(pending.card_ids), pending.unwritten.get());
}

namespace {

// A row of the listing as the query gives it, with what it shows of its map.
struct ListedRow {
    std::int64_t rowid = 0;
    std::string id;
    bool has_repository = false;
    std::optional<std::int64_t> stamp;
    ProjectAccess access = ProjectAccess::owner;
    std::optional<MapSummaries::Entry> map;
    std::string text;         // the stored map, read only when `map` was not known
    bool summarised = false;  // `map` came from the summaries kept
};

}  // namespace

MapSummaries::Entry map_summary_entry(const Project& project) {
    MapSummaries::Entry entry;
    if (const model::Card* root = model::find_card(project, project.rootCardId)) entry.icon = root->layerIcon;
    entry.card_count = card_count(project);
    entry.lowered_title = to_lower_full(project.title);
    entry.id = project.projectId;
    entry.title = project.title;
    return entry;
}

namespace {

// The same from a map's summary, as it reads from the map's text.
MapSummaries::Entry summary_of_text(model::MapSummary map) {
    MapSummaries::Entry entry;
    if (map.root) entry.icon = map.root->layerIcon;
    entry.card_count = map.cards;
    // As card_count does on the whole map: the root alone is exempt from being a question.
    model::Project root_only{.rootCardId = map.rootCardId};
    if (map.root) root_only.cards.push_back(*map.root);
    if (map.others_are_questions && model::is_empty_map(root_only)) entry.card_count = 0;
    else if (map.cards == 1 && map.first && map.first->id == map.rootCardId && map.first->position &&
             !map.first->edited && map.first->body.empty())
        entry.card_count = 0;
    entry.lowered_title = to_lower_full(map.title);
    entry.id = std::move(map.projectId);
    entry.title = std::move(map.title);
    return entry;
}

}  // namespace

Result<std::vector<ProjectSummary>> list_project_rows(const Store& store, std::optional<std::string_view> account_id) {
    MapSummaries& known = *store.summaries;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(known.mutex);
        generation = known.generation;
    }

    auto connection = TRY(connect(store));
    // One snapshot for the rows and the maps read for them. typeof() tells a NULL repository
    // from the record's header alone, where reading the column would walk the map's pages.
    auto read_rows = [&](Transaction& tx) -> Result<std::vector<ListedRow>> {
        Connection& c = tx.connection();
        auto query = TRY(c.prepare(
            "SELECT projects.rowid, projects.id, "
            "typeof(projects.repository) <> 'null' OR EXISTS("
            "SELECT 1 FROM project_folders WHERE project_id=projects.id AND project_folders.id <> 'primary'), "
            "local_project_edits.edited_at "
            "FROM projects LEFT JOIN local_project_edits ON local_project_edits.project_id = projects.id "
            "WHERE NOT EXISTS (SELECT 1 FROM project_link_accounts WHERE id=projects.id AND account IS NOT ?1) "
            "ORDER BY projects.id"));
        if (account_id) query.bind(1, *account_id);
        else query.bind_null(1);
        std::vector<ListedRow> listed;
        while (TRY(query.step())) {
            ListedRow row;
            row.rowid = query.column_int(0);
            row.id = std::string(query.column_text(1));
            row.has_repository = query.column_int(2) != 0;
            if (!query.column_is_null(3)) row.stamp = query.column_int(3);
            listed.push_back(std::move(row));
        }
        {
            std::lock_guard lock(known.mutex);
            for (ListedRow& row : listed) {
                auto it = known.by_rowid.find(row.rowid);
                if (it != known.by_rowid.end() && it->second.id == row.id) row.map = it->second, row.summarised = true;
            }
        }
        for (ListedRow& row : listed) {
            row.access = TRY(get_project_access(c, row.id));
            if (row.map) continue;
            auto value = TRY(c.prepare("SELECT value FROM projects WHERE rowid = ?1"));
            value.bind(1, row.rowid);
            if (!TRY(value.step())) return Error(std::string(kProjectNotFound));
            // A map this store holds is not read again: often the one it just saved.
            if (auto held = known_summary(store, row.id, value.column_text(0))) row.map = std::move(held);
            else row.text = std::string(value.column_text(0));
        }
        return listed;
    };
    std::vector<ListedRow> rows = TRY(in_transaction(connection, read_rows));

    // Maps not known yet (after start, or changed since) are read side by side.
    std::vector<std::size_t> unread;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].map) unread.push_back(i);
    std::vector<std::optional<Error>> failures(unread.size());
    parallel_for(unread.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            ListedRow& row = rows[unread[k]];
            // Only what the list shows is kept of the map, though the whole text is read.
            auto summary = model::read_map_summary(row.text);
            if (!summary) failures[k] = std::move(summary).error();
            else row.map = summary_of_text(std::move(*summary));
            row.text = std::string();
        }
    });
    // The first unreadable map in listing order fails the whole listing.
    for (auto& failure : failures)
        if (failure) return std::move(*failure);
    {
        std::lock_guard lock(known.mutex);
        if (known.generation == generation)
            for (const ListedRow& row : rows)
                // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a row that is not summarised was read whole
                if (!row.summarised) known.by_rowid.insert_or_assign(row.rowid, *row.map);
    }

    std::vector<ListEntry> entries;
    entries.reserve(rows.size());
    for (ListedRow& row : rows) {
        ListEntry entry;
        entry.stamp = row.stamp;
        // NOLINTBEGIN(bugprone-unchecked-optional-access): every row has been read whole or summarised by now
        entry.lowered_title = std::move(row.map->lowered_title);
        entry.summary.id = std::move(row.map->id);
        entry.summary.title = std::move(row.map->title);
        entry.summary.icon = std::move(row.map->icon);
        entry.summary.cardCount = row.map->card_count;
        // NOLINTEND(bugprone-unchecked-optional-access)
        entry.summary.hasRepository = row.has_repository;
        entry.summary.access = row.access;
        entries.push_back(std::move(entry));
    }

    std::ranges::stable_sort(entries, listed_before);
    std::vector<ProjectSummary> summaries;
    summaries.reserve(entries.size());
    for (ListEntry& entry : entries) summaries.push_back(std::move(entry.summary));
    return summaries;
}

}  // namespace mirrowlane::store
