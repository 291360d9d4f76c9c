#include "core/store/project_rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <filesystem>
#include <utility>

#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/base/utf8.hpp"
#include "core/base/worker_pool.hpp"
#include "core/json/decode.hpp"
#include "core/json/writer.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/study_links.hpp"
#include "core/model/validation.hpp"
#include "core/store/history.hpp"
#include "core/store/projects.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::store {
namespace {

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) json::append_string(out, *text);
    else out += "null";
}

// Replaces the text of an existing row, and its stale list when given. SQLite zeroes the pages a
// value frees (secure delete), and a new text written over the old one takes fresh pages before
// the old ones are freed: the log would carry both, twice the map per save. Emptying the value
// first frees its pages, and the new text then takes those same pages. A row that keeps its
// length (`stored_size` is the stored text's) is written over where it lies instead: SQLite then
// writes only the pages whose bytes change, one card's edit a page or two rather than the map.
Result<void> rewrite_project_text(Connection& connection, std::string_view project_id, std::string_view text,
                                  const std::string* stale, std::optional<std::size_t> stored_size = std::nullopt) {
    if (stored_size != text.size()) {
        auto clear = TRY(connection.prepare("UPDATE projects SET value = '' WHERE id = ?1"));
        clear.bind(1, project_id);
        TRY(clear.execute());
    }
    if (stale == nullptr) {
        auto update = TRY(connection.prepare("UPDATE projects SET value = ?2 WHERE id = ?1"));
        update.bind(1, project_id).bind_view(2, text);
        TRY(update.execute());
    } else {
        auto update = TRY(connection.prepare("UPDATE projects SET value = ?2, stale = ?3 WHERE id = ?1"));
        update.bind(1, project_id).bind_view(2, text).bind_view(3, *stale);
        TRY(update.execute());
    }
    return {};
}

}  // namespace

Result<bool> save_project_text(Connection& connection, std::string_view project_id, std::string_view text) {
    {
        auto same = TRY(connection.prepare("SELECT value = ?2 FROM projects WHERE id = ?1"));
        same.bind(1, project_id).bind_view(2, text);
        if (TRY(same.step())) {
            if (same.column_int(0) != 0) return false;
        } else {
            auto insert = TRY(connection.prepare("INSERT INTO projects(id, value) VALUES (?1, ?2)"));
            insert.bind(1, project_id).bind_view(2, text);
            TRY(insert.execute());
            return true;
        }
    }
    TRY(rewrite_project_text(connection, project_id, text, nullptr));
    return true;
}

namespace {

constexpr std::size_t kCardsPerCopy = 256;
// In KiB, room for the largest map's pages twice over.
constexpr const char* kEditCacheSize = "PRAGMA cache_size = -32768;";
// From this size of map on, what a read or a save freed goes back to the system once the program
// is idle.
constexpr std::size_t kReturnWhenIdleBytes = std::size_t{1} << 20;
// Up to this size of map, the connection card edits run on keeps the map's pages between edits.
constexpr std::size_t kCachedPagesBytes = std::size_t{4} << 20;

struct LastSavedMap {
    std::shared_ptr<const model::ValidatedBase> base;
    std::uint64_t generation = 0;
    std::optional<Sha256Digest> digest;
};

// What a read holds of the map saved last. It lets go of it under the cell's lock, so that the
// save that next finds the map held by nobody, and writes over it in place, comes after every
// read of it: the holders' count alone is read without ordering.
struct LastSavedLease {
    std::shared_ptr<Store::LastSaved> cell;
    std::shared_ptr<model::ValidatedBase> base;
    LastSavedLease(std::shared_ptr<Store::LastSaved> of, std::shared_ptr<model::ValidatedBase> held)
        : cell(std::move(of)), base(std::move(held)) {}
    LastSavedLease(const LastSavedLease&) = delete;
    LastSavedLease& operator=(const LastSavedLease&) = delete;
    ~LastSavedLease() {
        std::lock_guard lock(cell->mutex);
        base.reset();
    }
};

LastSavedMap last_saved(const Store& store) {
    if (!store.last_saved) return {};
    Store::LastSaved& cell = *store.last_saved;
    std::lock_guard lock(cell.mutex);
    if (!cell.base) return {nullptr, cell.generation, cell.digest};
    auto lease = std::make_shared<LastSavedLease>(store.last_saved, cell.base);
    const model::ValidatedBase* map = lease->base.get();
    return {std::shared_ptr<const model::ValidatedBase>(std::move(lease), map), cell.generation, cell.digest};
}

// Whether the stored row's text is exactly that of the map this store saved last (the usual
// case): its records and digest are then at hand, and a large map is not read or hashed again.
class StoredText {
public:
    StoredText(const LastSavedMap& last, std::string_view project_id, std::string_view text)
        : last_(last), project_id_(project_id), text_(text) {}

    bool is_last() {
        if (!is_last_)
            is_last_ = last_.base && last_.base->map.project.projectId == project_id_ && last_.base->map.text == text_;
        return *is_last_;
    }
    Sha256Digest digest() { return is_last() && last_.digest ? *last_.digest : sha256_digest(text_); }
    // The stored map as records: the one saved last, else read from the text.
    Result<std::shared_ptr<const Project>> project() {
        if (is_last()) return std::shared_ptr<const Project>(last_.base, &last_.base->map.project);
        return std::make_shared<const Project>(TRY(model::read_project_text(text_)));
    }

private:
    const LastSavedMap& last_;
    std::string_view project_id_;
    std::string_view text_;
    std::optional<bool> is_last_;
};

// Remembers the map just saved, validated as `saved` against the map remembered as `generation`
// (with `checked_against`; else against none). When that one is still the map remembered, no save reads it and the edit
// kept the number of cards, only the changed cards are written over it: the others and their index stay. Else the map
// is copied whole, the cards on several threads, as copies are mostly allocation.
std::uint64_t remember_saved(const Store& store, const Project& project, model::ValidatedText saved,
                             std::optional<Sha256Digest> digest, bool checked_against, std::uint64_t generation) {
    if (!store.last_saved) return 0;
    Store::LastSaved& last = *store.last_saved;
    std::lock_guard lock(last.mutex);
    auto& base = last.base;
    auto& cards = project.cards;
    const bool same_base = base && checked_against && generation == last.generation;
    ++last.generation;
    if (same_base && base.use_count() == 1 && base->map.project.cards.size() == cards.size()) {
        auto& copy = base->map.project.cards;
        const std::size_t end = cards.size() - saved.unchanged_tail;
        // The index's keys are views into the ids written over.
        for (std::size_t i = saved.unchanged_head; i < end; ++i) base->index.erase(copy[i].id);
        for (std::size_t i = saved.unchanged_head; i < end; ++i) copy[i] = cards[i];
        for (std::size_t i = saved.unchanged_head; i < end; ++i) base->index.emplace(copy[i].id, i);
    } else {
        if (!base || base.use_count() > 1) base = std::make_shared<model::ValidatedBase>();
        auto& copy = base->map.project.cards;
        copy.resize(cards.size());
        parallel_for(cards.size(), kCardsPerCopy, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) copy[i] = cards[i];
        });
        model::index_base(*base);
    }
    Project& copy = base->map.project;
    copy.schemaVersion = project.schemaVersion;
    copy.projectId = project.projectId;
    copy.title = project.title;
    copy.rootCardId = project.rootCardId;
    copy.topic = project.topic;
    base->map.text = std::move(saved.text);
    base->map.cards = std::move(saved.cards);
    last.digest = digest;
    last.links_current.reset();
    // A map read earlier of the same project is older than this one: its memory goes.
    if (store.kept_read) {
        std::lock_guard kept_lock(store.kept_read->mutex);
        if (store.kept_read->map && store.kept_read->map->summary.id == copy.projectId) store.kept_read->map.reset();
    }
    return last.generation;
}

// A deep copy, the cards on several threads, as copies are mostly allocation.
Project copy_project(const Project& from) {
    Project to;
    to.schemaVersion = from.schemaVersion;
    to.projectId = from.projectId;
    to.title = from.title;
    to.rootCardId = from.rootCardId;
    to.topic = from.topic;
    to.cards.resize(from.cards.size());
    parallel_for(from.cards.size(), kCardsPerCopy, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) to.cards[i] = from.cards[i];
    });
    return to;
}

// Whether link migration leaves the map saved last as it is: asked once per map remembered.
bool last_links_current(const Store& store, const LastSavedMap& last) {
    Store::LastSaved& cell = *store.last_saved;
    {
        std::lock_guard lock(cell.mutex);
        if (cell.generation == last.generation && cell.links_current) return *cell.links_current;
    }
    const bool current = !model::card_links_need_migration(last.base->map.project);
    std::lock_guard lock(cell.mutex);
    if (cell.generation == last.generation) cell.links_current = current;
    return current;
}

// The digest of the text of the map saved last, taken once per map remembered: an edit of one
// card leaves it to the first read that asks.
Sha256Digest last_digest(const Store& store, const LastSavedMap& last) {
    if (last.digest) return *last.digest;
    const Sha256Digest digest = sha256_digest(last.base->map.text);
    Store::LastSaved& cell = *store.last_saved;
    std::lock_guard lock(cell.mutex);
    if (cell.generation == last.generation && !cell.digest) cell.digest = digest;
    return digest;
}

// See drop_kept_records.
void drop_records(Store::LastSaved& cell, Store::KeptRead* kept_read) {
    std::shared_ptr<model::ValidatedBase> gone;
    std::lock_guard lock(cell.mutex);
    // A holder keeps its map alive, and reads it: nothing of it goes while it is held.
    if (!cell.base || cell.base.use_count() > 1) return;
    const model::ValidatedBase& base = *cell.base;
    const bool current = cell.links_current ? *cell.links_current : !model::card_links_need_migration(base.map.project);
    // The text the writer wrote of these records reads back as exactly them: a read answers it as
    // it is, as it does a text it read itself and wrote back the same.
    if (current && kept_read != nullptr) {
        auto kept = std::make_shared<Store::KeptMap>();
        kept->digest = cell.digest ? *cell.digest : sha256_digest(base.map.text);
        kept->summary = map_summary_entry(base.map.project);
        kept->text = std::move(cell.base->map.text);
        std::lock_guard kept_lock(kept_read->mutex);
        kept_read->map = std::move(kept);
    }
    // Freed once the lock is let go: nothing else can reach it by then.
    gone = std::move(cell.base);
    ++cell.generation;
    cell.digest.reset();
    cell.links_current.reset();
}

// Tells that a save of a large map freed much memory: once the program is idle, it goes back to
// the system with the records of the map saved last.
void note_large_save(const Store& store) {
    if (!store.last_saved) {
        return_freed_memory_when_idle();
        return;
    }
    release_when_idle(store.last_saved.get(), [cell = std::weak_ptr<Store::LastSaved>(store.last_saved),
                                               kept_read = std::weak_ptr<Store::KeptRead>(store.kept_read)] {
        auto held = cell.lock();
        if (!held) return;
        auto kept = kept_read.lock();
        drop_records(*held, kept.get());
    });
}

}  // namespace

void drop_kept_records(const Store& store) {
    if (store.last_saved) drop_records(*store.last_saved, store.kept_read.get());
}

std::optional<MapSummaries::Entry> known_summary(const Store& store, std::string_view project_id,
                                                 std::string_view text) {
    if (store.last_saved) {
        const LastSavedMap last = last_saved(store);
        if (last.base && last.base->map.project.projectId == project_id && last.base->map.text == text)
            return map_summary_entry(last.base->map.project);
    }
    if (store.kept_read) {
        std::shared_ptr<const Store::KeptMap> kept;
        {
            std::lock_guard lock(store.kept_read->mutex);
            kept = store.kept_read->map;
        }
        if (kept && kept->summary.id == project_id && kept->text == text) return kept->summary;
    }
    return std::nullopt;
}

namespace {

// From this size of map on, a read checks the map for the edit that may follow: the whole way of
// that edit would read and check it again, which costs more.
constexpr std::size_t kRememberReadBytes = std::size_t{1} << 20;

// A map of that size read afresh for an answer, while this store keeps no other project's map: checked as a
// save checks it and, when its records write back as exactly the stored text, remembered as the
// map this store saved last, its records taken over from the view. The first edit after the read
// is then done on it as on the map of a save. Answers that text; none when the check fails or the
// text differs (the view is then left as it was), or another project's map is kept.
std::shared_ptr<const std::string> remember_read(const Store& store, ProjectView& view, std::string_view text) {
    if (!store.last_saved || !view.loaded.digest || text.size() < kRememberReadBytes) return nullptr;
    if (const LastSavedMap last = last_saved(store);
        last.base && last.base->map.project.projectId != view.project.projectId)
        return nullptr;
    auto checked = model::validated_edit_text(view.project, nullptr);
    if (!checked || checked->text != text) return nullptr;
    auto base = std::make_shared<model::ValidatedBase>();
    base->map.text = std::move(checked->text);
    base->map.cards = std::move(checked->cards);
    base->map.project = std::move(view.project);
    model::index_base(*base);
    const std::string project_id = base->map.project.projectId;
    std::uint64_t generation = 0;
    {
        Store::LastSaved& cell = *store.last_saved;
        std::lock_guard lock(cell.mutex);
        cell.base = std::move(base);
        generation = ++cell.generation;
        cell.digest = view.loaded.digest;
        // The read found no link to migrate.
        cell.links_current = true;
    }
    if (store.kept_read) {
        std::lock_guard lock(store.kept_read->mutex);
        if (store.kept_read->map && store.kept_read->map->summary.id == project_id) store.kept_read->map.reset();
    }
    // Held through a lease, as every read of the map saved last is; when another map was
    // remembered meanwhile, the answer is the text itself.
    const LastSavedMap now = last_saved(store);
    if (now.base && now.generation == generation) return {now.base, &now.base->map.text};
    return std::make_shared<const std::string>(text);
}

// Reads the map of a row whose text is `text` into the view. The text of the map this store saved
// last is neither read nor hashed again: its records are that text's, as a fresh read would give
// them. With `answer` given, a text that is the answer's own (see Store::KeptMap) goes there
// instead of the records, and the view's project stays empty; such a text read afresh is kept for
// the next read.
Result<void> read_row_map(const Store* store, std::string_view project_id, std::string_view text, ProjectView& view,
                          std::shared_ptr<const std::string>* answer) {
    if (store != nullptr && store->last_saved) {
        const LastSavedMap last = last_saved(*store);
        if (last.base && last.base->map.project.projectId == project_id && last.base->map.text == text) {
            // The text saved last is what the writer wrote of those records. An answer needs no
            // digest.
            if (answer != nullptr && last_links_current(*store, last)) {
                *answer = std::shared_ptr<const std::string>(last.base, &last.base->map.text);
                return {};
            }
            view.loaded.digest = last_digest(*store, last);
            view.project = copy_project(last.base->map.project);
            return {};
        }
    }
    std::shared_ptr<const Store::KeptMap> kept;
    if (store != nullptr && store->kept_read) {
        std::lock_guard lock(store->kept_read->mutex);
        kept = store->kept_read->map;
    }
    if (kept && kept->summary.id == project_id && kept->text == text) {
        view.loaded.digest = kept->digest;
        if (answer != nullptr) {
            *answer = std::shared_ptr<const std::string>(kept, &kept->text);
            return {};
        }
        view.project = TRY(model::read_project_text(text));
        return {};
    }
    view.project = TRY(model::read_project_text(text));
    view.loaded.digest = sha256_digest(text);
    if (text.size() >= kReturnWhenIdleBytes) return_freed_memory_when_idle();
    if (answer == nullptr || store == nullptr || !store->kept_read) return {};
    // The answer would carry the map's text as the writer writes it, after link migration: when
    // that is the stored text itself, the text is kept and answers the next reads as it is.
    if (model::card_links_need_migration(view.project)) return {};
    if (auto remembered = remember_read(*store, view, text)) {
        // Kept as the map saved last: its records go once the program is idle, as a save's do.
        if (text.size() >= kReturnWhenIdleBytes) note_large_save(*store);
        *answer = std::move(remembered);
        return {};
    }
    auto own = std::make_shared<Store::KeptMap>();
    own->text = model::project_to_json(view.project);
    if (own->text != text) return {};
    own->digest = *view.loaded.digest;
    own->summary = map_summary_entry(view.project);
    *answer = std::shared_ptr<const std::string>(own, &own->text);
    std::lock_guard lock(store->kept_read->mutex);
    store->kept_read->map = std::move(own);
    return {};
}

void take_summaries_generation(const Store& store, std::uint64_t& generation) {
    if (!store.summaries) return;
    std::lock_guard lock(store.summaries->mutex);
    generation = store.summaries->generation;
}

}  // namespace

void remember_loaded(const Store& store, const ProjectView& view) {
    if (!store.last_saved || !view.loaded.digest) return;
    // Read after this store's own last save of it: that map is remembered already. Its cards
    // are not taken to be the view's: a save compares them before trusting any.
    const LastSavedMap last = last_saved(store);
    if (last.base && last.digest == view.loaded.digest && last.base->map.project.projectId == view.project.projectId)
        return;
    auto checked = model::validated_edit_text(view.project, nullptr);
    if (!checked) return;
    // The digest of the text remembered, not of the one read: the two differ when the read
    // migrated old links, and a stored row then matches the remembered text only once somebody
    // saved it, which the view's own digest must still tell apart.
    const Sha256Digest digest = sha256_digest(checked->text);
    remember_saved(store, view.project, std::move(*checked), digest, false, 0);
}

std::shared_ptr<const model::ValidatedBase> last_saved_map(const Store& store) { return last_saved(store).base; }

void migrate_loaded_links(Project& project) { model::migrate_card_links(project); }

std::string project_view_to_json(const ProjectView& view) {
    if (auto cell = view.loaded.saved_in.lock()) {
        // Held, the map is not written over in place by the next save.
        std::shared_ptr<const model::ValidatedBase> base;
        {
            std::lock_guard lock(cell->mutex);
            if (cell->generation == view.loaded.saved_as) base = cell->base;
        }
        if (base && base->map.project == view.project) return project_view_json_with(view, base->map.text);
    }
    return project_view_json_with(view, model::project_to_json(view.project));
}

namespace {

constexpr std::string_view kViewJsonHead = "{\"project\":";

// What project_view_json_with writes after the map's text.
void append_view_json_tail(std::string& out, const ProjectView& view) {
    out += ",\"importPath\":";
    write_optional_text(out, view.importPath);
    out += ",\"repository\":";
    write_optional_text(out, view.repository);
    out += ",\"folders\":[";
    for (std::size_t i = 0; i < view.folders.size(); ++i) {
        const ProjectFolder& folder = view.folders[i];
        if (i > 0) out += ',';
        out += "{\"id\":";
        json::append_string(out, folder.id);
        out += ",\"name\":";
        json::append_string(out, folder.name);
        out += ",\"path\":";
        json::append_string(out, path_text(folder.path));
        out += '}';
    }
    out += "],\"route\":";
    out += id_list_json(view.route);
    out += ",\"stale\":";
    out += id_set_json(view.stale);
    out += ",\"access\":";
    json::append_string(out, project_access_text(view.access));
    out += '}';
}

}  // namespace

std::string project_view_json_with(const ProjectView& view, std::string_view project_text) {
    std::string out;
    out.reserve(project_text.size() + 256);
    out += kViewJsonHead;
    out += project_text;
    append_view_json_tail(out, view);
    return out;
}

namespace {

Result<std::optional<ProjectView>> load_row(Connection& connection, std::string_view project_id, bool with_map,
                                            const Store* store = nullptr,
                                            std::shared_ptr<const std::string>* answer = nullptr) {
    auto row = TRY(connection.prepare(
        with_map ? "SELECT value, import_path, repository, route, stale FROM projects WHERE id = ?1"
                 : "SELECT NULL, import_path, repository, route, stale FROM projects WHERE id = ?1"));
    row.bind(1, project_id);
    if (!TRY(row.step())) return std::optional<ProjectView>();

    ProjectView view;
    view.importPath = row.column_optional_text(1);
    view.repository = row.column_optional_text(2);
    if (view.repository) view.folders = sources::primary_folder_record(std::filesystem::path(*view.repository));
    {
        auto folders = TRY(
            connection.prepare("SELECT id,path FROM project_folders WHERE project_id=?1 AND id<>?2 ORDER BY rowid"));
        folders.bind(1, project_id).bind(2, kPrimaryFolderId);
        while (TRY(folders.step())) {
            std::filesystem::path path{std::string(folders.column_text(1))};
            std::string name = sources::folder_display_name(path);
            view.folders.push_back({std::string(folders.column_text(0)), std::move(name), std::move(path)});
        }
    }
    if (with_map) TRY(read_row_map(store, project_id, row.column_text(0), view, answer));
    view.route = TRY(read_id_list(row.column_text(3)));
    view.stale = TRY(read_id_set(row.column_text(4)));
    view.access = TRY(get_project_access(connection, project_id));
    return std::optional<ProjectView>(std::move(view));
}

}  // namespace

Result<std::optional<ProjectView>> load_project_row(Connection& connection, std::string_view project_id) {
    return load_row(connection, project_id, true);
}

Result<std::optional<ProjectView>> load_project_row_without_map(Connection& connection, std::string_view project_id) {
    return load_row(connection, project_id, false);
}

Result<ProjectView> load_project(const Store& store, std::string_view project_id) {
    auto connection = TRY(connect(store));
    // One snapshot, so the map and its folders are never read from two different saves.
    auto view = TRY(in_transaction(connection, [&](Transaction& tx) {
        return load_row(tx.connection(), project_id, true, &store);
    }));
    if (!view) return Error(std::string(kProjectNotFound));
    migrate_loaded_links(view->project);
    return std::move(*view);
}

Result<std::string> load_project_json(const Store& store, std::string_view project_id) {
    auto connection = TRY(connect(store));
    std::shared_ptr<const std::string> text;
    auto view = TRY(in_transaction(connection, [&](Transaction& tx) {
        text.reset();
        return load_row(tx.connection(), project_id, true, &store, &text);
    }));
    if (!view) return Error(std::string(kProjectNotFound));
    if (text) return project_view_json_with(*view, *text);
    migrate_loaded_links(view->project);
    return project_view_to_json(*view);
}

Result<ProjectView> load_editable_project(const Store& store, std::string_view project_id) {
    auto view = TRY(load_project(store, project_id));
    if (is_view_only(view.access)) return Error(std::string(kViewOnly));
    return view;
}

Result<bool> save_project_value(Connection& connection, const Project& project) {
    const std::string text = model::project_to_json(project);
    return save_project_text(connection, project.projectId, text);
}

Result<void> commit_project(const Store& store, const ProjectView& view, const std::optional<CardPromptInput>& prompt,
                            const Project* base, const Change* change, std::optional<model::ValidatedText> checked) {
    const Project& project = view.project;
    // Checked against the map saved last, for the cards that differ from it, unless the caller
    // checked this very map already.
    LastSavedMap remembered = last_saved(store);
    std::shared_ptr<const model::ValidatedBase>& last = remembered.base;
    const std::uint64_t generation = remembered.generation;
    if (checked && checked->cards.size() != project.cards.size()) checked.reset();  // not this map's
    model::ValidatedText validated =
        checked ? std::move(*checked) : TRY(model::validated_edit_text(project, last.get()));
    const std::string& text = validated.text;
    const std::size_t text_size = text.size();
    if (prompt && model::find_card(project, prompt->cardId) == nullptr) return Error(std::string(kCardNotFound));
    const std::string stale = id_set_json(view.stale);

    // A view that is saved again needs the digest of the text written: it is taken on another
    // thread while the transaction runs, and is done before the text moves on (remember_saved).
    Beside<Sha256Digest> digest_ahead;
    if (view.loaded.digest && may_start_threads()) digest_ahead = run_beside([&text] { return sha256_digest(text); });
    auto connection = TRY(connect(store));
    std::optional<Sha256Digest> written;
    // The row written and the listing's generation just before the commit: the commit forgets the
    // row's summary, and when nothing else was forgotten meanwhile the map's own takes its place.
    std::optional<std::int64_t> written_row;
    std::uint64_t summaries_before = 0;
    std::optional<std::uint64_t> saved_as;
    auto saved = in_transaction(connection, [&](Transaction& tx) -> Result<void> {
        Connection& c = tx.connection();
        written_row.reset();
        saved_as.reset();
        if (is_view_only(TRY(get_project_access(c, project.projectId)))) return Error(std::string(kViewOnly));

        // The stored row is read once: its text decides what is written and, when the change is
        // recorded, which map the change starts from. With no row everything is new.
        bool exists = false, changed = true, stale_text_changed = true, stale_changed = true;
        std::size_t stored_size = 0;
        std::shared_ptr<const Project> before;
        {
            auto stored = TRY(c.prepare("SELECT value, stale FROM projects WHERE id = ?1"));
            stored.bind(1, project.projectId);
            if (TRY(stored.step())) {
                exists = true;
                StoredText stored_text(remembered, project.projectId, stored.column_text(0));
                const std::string_view stored_stale = stored.column_text(1);
                if (view.loaded.digest && stored_text.digest() != *view.loaded.digest)
                    return Error(std::string(kStaleSave));
                changed = stored.column_text(0) != text;
                stored_size = stored.column_text(0).size();
                stale_text_changed = stored_stale != stale;
                stale_changed = stale_text_changed && TRY(read_id_set(stored_stale)) != view.stale;
                // Read while the row is at hand; most saves that change nothing need no map.
                if (prompt || changed || stale_changed) before = TRY(stored_text.project());
            }
        }
        // Removed since it was read: saving would bring it back.
        if (!exists && view.loaded.digest) return Error(std::string(kProjectNotFound));
        if (!exists) {
            auto insert = TRY(c.prepare("INSERT INTO projects(id, value, stale) VALUES (?1, ?2, ?3)"));
            insert.bind(1, project.projectId).bind_view(2, text).bind_view(3, stale);
            TRY(insert.execute());
        } else if (changed) {
            TRY(rewrite_project_text(c, project.projectId, text, &stale, stored_size));
        } else if (stale_text_changed) {
            // The same list spelled otherwise is still written as this program spells it.
            auto update = TRY(c.prepare("UPDATE projects SET stale = ?1 WHERE id = ?2"));
            update.bind_view(1, stale).bind(2, project.projectId);
            TRY(update.execute());
        }

        if (prompt) {
            auto insert =
                TRY(c.prepare("INSERT INTO card_prompts(project_id, card_id, kind, text) VALUES (?1, ?2, ?3, ?4)"));
            insert.bind(1, project.projectId)
                .bind(2, prompt->cardId)
                .bind(3, card_prompt_kind_text(prompt->kind))
                .bind(4, prompt->text);
            TRY(insert.execute());
        }
        if (store.summaries && (!exists || changed || stale_text_changed)) {
            auto rowid = TRY(c.prepare("SELECT rowid FROM projects WHERE id = ?1"));
            rowid.bind(1, project.projectId);
            if (TRY(rowid.step())) written_row = rowid.column_int(0);
        }
        if (!prompt && !changed && !stale_changed) {
            take_summaries_generation(store, summaries_before);
            return {};
        }
        // Against the map saved last, the cards the validation found unchanged are not compared again.
        history::SameCards same;
        if (last && before.get() == &last->map.project) same = {validated.unchanged_head, validated.unchanged_tail};
        TRY(record_operation(store, c, before.get(), base, project, OperationKind::manual, change, same));
        // Let go first, so that the remembered map can be written over in place.
        before.reset();
        const bool checked_against = last != nullptr;
        last.reset();
        // The text goes to the remembered map: what the view moves on to is taken first.
        if (digest_ahead.valid()) written = digest_ahead.get();
        else if (view.loaded.digest) written = sha256_digest(text);
        saved_as = remember_saved(store, project, std::move(validated), written, checked_against, generation);
        take_summaries_generation(store, summaries_before);
        return {};
    });
    if (saved && written) view.loaded.digest = written;
    if (saved && text_size >= kReturnWhenIdleBytes) note_large_save(store);
    if (saved && saved_as && store.last_saved) {
        view.loaded.saved_in = store.last_saved;
        view.loaded.saved_as = *saved_as;
    }
    if (saved && written_row) {
        MapSummaries::Entry entry = map_summary_entry(project);
        std::lock_guard lock(store.summaries->mutex);
        if (store.summaries->generation == summaries_before + 1)
            store.summaries->by_rowid.insert_or_assign(*written_row, std::move(entry));
    }
    return saved;
}

namespace {

// A card of the map saved last replaced, with the map's new text.
struct ReplacedCard {
    std::size_t index = 0;
    model::Card card;
    // The card's compact text, and the map's whole new text with it (held by the answer).
    std::string_view card_text;
    std::string_view text;
    // Whether link migration leaves the new card as it is.
    bool links_current = false;
};

// What the project list shows of the map with a card replaced, and the generation it is
// remembered as.
struct RememberedReplacement {
    MapSummaries::Entry summary;
    std::uint64_t generation = 0;
};

// Puts a replaced card into the map saved last, remembered as `generation` when the edit read it:
// in place when nothing else holds that map (the card's text spliced into the map's where it
// lies), else into a copy of it. None when another map was remembered meanwhile, which is then
// forgotten, as nothing tells which of the two the row holds.
std::optional<RememberedReplacement> remember_replaced(const Store& store, std::uint64_t generation,
                                                       ReplacedCard replaced) {
    Store::LastSaved& last = *store.last_saved;
    std::lock_guard lock(last.mutex);
    auto& base = last.base;
    ++last.generation;
    if (!base || generation + 1 != last.generation) {
        base.reset();
        last.digest.reset();
        last.links_current.reset();
        return std::nullopt;
    }
    const bool in_place = base.use_count() == 1;
    if (!in_place) {
        auto copy = std::make_shared<model::ValidatedBase>();
        copy->map.project = copy_project(base->map.project);
        copy->map.cards = base->map.cards;
        model::index_base(*copy);
        base = std::move(copy);
    }
    Project& map = base->map.project;
    const std::size_t i = replaced.index;
    // The index's key is a view into the id written over.
    base->index.erase(map.cards[i].id);
    map.cards[i] = std::move(replaced.card);
    base->index.emplace(map.cards[i].id, i);
    std::vector<model::CardSpan>& spans = base->map.cards;
    const model::CardSpan was = spans[i];
    if (in_place) base->map.text.replace(was.offset, was.size, replaced.card_text);
    else base->map.text.assign(replaced.text);
    spans[i].size = replaced.card_text.size();
    for (std::size_t k = i + 1; k < spans.size(); ++k)
        spans[k].offset = spans[k].offset - was.size + replaced.card_text.size();
    last.digest.reset();
    if (last.links_current) last.links_current = *last.links_current && replaced.links_current;
    if (store.kept_read) {
        std::lock_guard kept_lock(store.kept_read->mutex);
        if (store.kept_read->map && store.kept_read->map->summary.id == map.projectId) store.kept_read->map.reset();
    }
    return RememberedReplacement{map_summary_entry(map), last.generation};
}

bool card_links_current(const model::Card& card) {
    auto folded = model::rewrite_links(card.body);
    return !folded || *folded == card.body;
}

// The store's card-edit connection for the length of one edit, or one of the edit's own while
// another edit holds that one. Handed back when done, unless the store holds one again by then.
class CardEditLease {
public:
    static Result<CardEditLease> take(const Store& store) {
        std::optional<Connection> kept;
        std::optional<std::uint64_t> generation;
        std::int64_t data_version = 0;
        if (store.card_edits) {
            std::lock_guard lock(store.card_edits->mutex);
            if (store.card_edits->connection && store.card_edits->process == ::getpid()) {
                kept = std::exchange(store.card_edits->connection, std::nullopt);
                generation = store.card_edits->generation;
                data_version = store.card_edits->data_version;
            }
        }
        if (!kept) {
            auto fresh = TRY(connect(store));
            // The map's pages stay in the connection's cache through the transaction: with the
            // default cache the new text, written over the emptied old one, spills to the log and
            // is read back.
            TRY(fresh.execute_script(kEditCacheSize));
            kept.emplace(std::move(fresh));
        }
        return CardEditLease(store.card_edits, std::move(*kept), generation, data_version);
    }
    CardEditLease(CardEditLease&& other) noexcept
        : cell_(std::move(other.cell_)),
          connection_(std::move(other.connection_)),
          generation_(other.generation_),
          data_version_(other.data_version_) {}
    CardEditLease& operator=(CardEditLease&&) = delete;
    CardEditLease(const CardEditLease&) = delete;
    CardEditLease& operator=(const CardEditLease&) = delete;
    ~CardEditLease() {
        if (!cell_) return;
        std::lock_guard lock(cell_->mutex);
        // Another edit's came back first, or the store's belongs to the process this one forked from.
        if (cell_->connection) return;
        cell_->connection.emplace(std::move(connection_));
        cell_->process = ::getpid();
        cell_->generation = generation_;
        cell_->data_version = data_version_;
    }

    Connection& connection() { return connection_; }
    // Whether the row holds the text of the map remembered as `generation`: this connection wrote
    // it last, and its data version, `data_version` now, tells that nothing else committed since.
    bool holds(std::uint64_t generation, std::int64_t data_version) const {
        return generation_ == generation && data_version_ == data_version;
    }
    // This connection committed the text of the map remembered as `generation`, at `data_version`.
    void wrote(std::optional<std::uint64_t> generation, std::int64_t data_version) {
        generation_ = generation;
        data_version_ = data_version;
    }

private:
    CardEditLease(std::shared_ptr<Store::CardEditConnection> cell, Connection connection,
                  std::optional<std::uint64_t> generation, std::int64_t data_version)
        : cell_(std::move(cell)),
          connection_(std::move(connection)),
          generation_(generation),
          data_version_(data_version) {}

    // Where the connection goes back; none once moved from.
    std::shared_ptr<Store::CardEditConnection> cell_;
    Connection connection_;
    std::optional<std::uint64_t> generation_;
    std::int64_t data_version_ = 0;
};

}  // namespace

Result<std::optional<std::string>> edit_kept_card(const Store& store, std::string_view project_id,
                                                  std::string_view card_id, const CardEdit& edit,
                                                  const Change* change) {
    using Answer = std::optional<std::string>;
    if (!store.last_saved) return Answer();
    auto lease = TRY(CardEditLease::take(store));
    std::optional<std::int64_t> written_row;
    std::optional<RememberedReplacement> remembered_now;
    std::uint64_t summaries_before = 0;
    std::size_t text_size = 0;
    std::int64_t data_version = 0;
    auto answer = in_transaction(lease.connection(), [&](Transaction& tx) -> Result<Answer> {
        Connection& c = tx.connection();
        written_row.reset();
        remembered_now.reset();
        LastSavedMap remembered = last_saved(store);
        std::shared_ptr<const model::ValidatedBase>& last = remembered.base;
        if (!last || last->map.project.projectId != project_id) return Answer();
        {
            // The transaction's first read: the version is that of the snapshot it reads and writes.
            auto version = TRY(c.prepare("PRAGMA data_version"));
            data_version = TRY(version.step()) ? version.column_int(0) : 0;
        }
        if (!lease.holds(remembered.generation, data_version)) {
            auto stored = TRY(c.prepare("SELECT value = ?2 FROM projects WHERE id = ?1"));
            stored.bind(1, project_id).bind_view(2, last->map.text);
            if (!TRY(stored.step())) return Error(std::string(kProjectNotFound));
            if (stored.column_int(0) == 0) return Answer();
        }
        // A read would fold old card links into the map first: the whole way does that.
        if (!last_links_current(store, remembered)) return Answer();
        auto row = TRY(load_row(c, project_id, false));
        if (!row) return Error(std::string(kProjectNotFound));
        ProjectView view = std::move(*row);

        const Project& map = last->map.project;
        const auto found = last->index.find(card_id);
        if (found == last->index.end()) return Error(std::string(kCardNotFound));
        const std::size_t index = found->second;
        model::Card card = map.cards[index];
        TRY(edit(map, card));
        if (card.id != map.cards[index].id) return Answer();
        std::string card_text;
        model::write_card_json(card, card_text);
        // The text unchanged, a save writes nothing and records nothing, which the whole way does.
        if (card_text == last->map.card_text(index)) return Answer();
        TRY(model::CardReplacements(*last).check(map, index, card));
        if (is_view_only(TRY(get_project_access(c, project_id)))) return Error(std::string(kViewOnly));

        // The answer carries the map's new text: the card is spliced in there, and the row is
        // written from it.
        const model::CardSpan span = last->map.cards[index];
        const std::string_view was = last->map.text;
        text_size = was.size() - span.size + card_text.size();
        std::string out;
        out.reserve(text_size + 256);
        out += kViewJsonHead;
        out += was.substr(0, span.offset);
        out += card_text;
        out += was.substr(span.offset + span.size);
        append_view_json_tail(out, view);
        const std::string_view text = std::string_view(out).substr(kViewJsonHead.size(), text_size);
        const std::string stale = id_set_json(view.stale);
        TRY(rewrite_project_text(c, project_id, text, &stale, was.size()));
        TRY(record_card_replacement(store, c, project_id, map.cards[index], card, OperationKind::manual, change));
        if (store.summaries) {
            auto rowid = TRY(c.prepare("SELECT rowid FROM projects WHERE id = ?1"));
            rowid.bind(1, project_id);
            if (TRY(rowid.step())) written_row = rowid.column_int(0);
        }
        ReplacedCard replaced{
            .index = index, .card = std::move(card), .card_text = card_text, .text = text, .links_current = false};
        replaced.links_current = card_links_current(replaced.card);
        // Let go first, so that the remembered map can be written over in place.
        last.reset();
        remembered_now = remember_replaced(store, remembered.generation, std::move(replaced));
        take_summaries_generation(store, summaries_before);
        return Answer(std::move(out));
    });
    if (!answer || !*answer) return answer;
    lease.wrote(remembered_now ? std::optional(remembered_now->generation) : std::nullopt, data_version);
    // The kept connection would hold a large map's pages for as long as the program runs; the next
    // edit reads them again, as a connection of its own would.
    if (text_size >= kCachedPagesBytes) (void)lease.connection().execute_script("PRAGMA shrink_memory;");
    if (text_size >= kReturnWhenIdleBytes) note_large_save(store);
    if (written_row && remembered_now) {
        std::lock_guard lock(store.summaries->mutex);
        if (store.summaries->generation == summaries_before + 1)
            store.summaries->by_rowid.insert_or_assign(*written_row, std::move(remembered_now->summary));
    }
    return answer;
}

Result<void> set_route(const Store& store, std::string_view project_id, const std::vector<std::string>& route) {
    auto connection = TRY(connect(store));
    const std::string text = id_list_json(route);
    auto update = TRY(connection.prepare("UPDATE projects SET route = ?1 WHERE id = ?2"));
    update.bind_view(1, text).bind(2, project_id);
    TRY(update.execute());
    return {};
}

Result<void> remove_project_rows(const Store& store, std::string_view project_id) {
    auto connection = TRY(connect(store));
    return in_transaction(connection, [&](Transaction& tx) -> Result<void> {
        Connection& c = tx.connection();
        auto run = [&](std::string_view sql) -> Result<std::int64_t> {
            auto statement = TRY(c.prepare(sql));
            statement.bind(1, project_id);
            return statement.execute();
        };
        // Its folders go with it by cascade.
        if (TRY(run("DELETE FROM projects WHERE id = ?1")) != 1) return Error(std::string(kProjectNotFound));
        // A project stored again after an earlier removal (sync, a save) is still listed as removed;
        // listing it twice is no failure.
        TRY(run("INSERT OR IGNORE INTO removed_projects(id) VALUES (?1)"));
        TRY(run("DELETE FROM local_project_edits WHERE project_id = ?1"));
        TRY(run("DELETE FROM conflicts WHERE project_id = ?1"));
        TRY(run("DELETE FROM card_prompts WHERE project_id = ?1"));
        TRY(run("DELETE FROM project_history WHERE project_id = ?1"));
        TRY(
            run("UPDATE settings SET value = json_set(value, '$.lastProject', NULL) "
                "WHERE id = 1 AND json_extract(value, '$.lastProject') = ?1"));
        return {};
    });
}

Result<bool> is_removed_project(Connection& connection, std::string_view project_id) {
    auto query = TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM removed_projects WHERE id = ?1)"));
    query.bind(1, project_id);
    return TRY(query.step()) && query.column_int(0) != 0;
}

}  // namespace mirrowlane::store
