/*
 * Carries out the database side of syncing projects for one scope: it collects what the scope has
 * to send, applies the server's reply and can forget the scope's sync state. owned_projects
 * compares local projects with the remote maps last stored for the scope and returns patches
 * together with the cursor they build on. The same Upload must come back to apply_sync_reply,
 * which takes the starting cursor, the recognition of echoes and the list of sent operations from
 * it. A reply first updates the remote maps event by event, and only when the cursor adds up are
 * the touched maps copied over the local projects. All of this happens in one transaction, so a
 * reply that fails halfway leaves no trace.
 */
#include "core/store/sync.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/history/json_forms.hpp"
#include "core/model/digests.hpp"
#include "core/model/json_forms.hpp"
#include "core/store/access.hpp"
#include "core/store/history.hpp"
#include "core/store/links.hpp"
#include "core/store/project_rows.hpp"
#include "core/sync/snapshot_json.hpp"
#include "core/sync/sync_wire.hpp"

namespace mirrowlane::store {
namespace {

using model::Card;
using model::Project;

// Only an account's scope claims projects; any other scope only reads and writes its own rows.
bool claims_projects(std::string_view scope) { return scope.starts_with(sync::kAccountScopePrefix); }

// A scope without a row has not stored a cursor yet and starts from 0. SQLite integers are signed,
// so a negative value is refused here; the cast would turn it into a huge revision.
Result<std::uint64_t> read_revision(Connection& connection, std::string_view scope) {
    auto query = TRY(connection.prepare("SELECT revision FROM sync_cursor WHERE scope = ?1"));
    query.bind(1, scope);
    if (!TRY(query.step())) return std::uint64_t{0};
    const std::int64_t stored = query.column_int(0);
    if (stored < 0) return Error(std::string(kRevisionOutOfRange));
    return static_cast<std::uint64_t>(stored);
}

// For statements with one or two text parameters whose row count does not matter. The arguments
// follow the numbers ?1 and ?2 in the SQL, so claim passes the project id before the scope.
Result<void> run(Connection& connection, std::string_view sql, std::string_view first,
                 std::optional<std::string_view> second = std::nullopt) {
    auto statement = TRY(connection.prepare(sql));
    statement.bind(1, first);
    if (second) statement.bind(2, *second);
    TRY(statement.execute());
    return {};
}

// OR IGNORE keeps an existing owner, so the first account to claim a project keeps it and a later
// claim by another changes nothing.
Result<void> claim(Connection& connection, std::string_view scope, std::string_view project_id) {
    if (!claims_projects(scope)) return {};
    return run(connection, "INSERT OR IGNORE INTO sync_project_owners(id, scope) VALUES(?1, ?2)", project_id, scope);
}

// Whether this scope's sync may change the local project: not another scope's, not a link's.
Result<bool> belongs_to_scope(Connection& connection, std::string_view scope, std::string_view project_id) {
    const bool own = TRY(is_own_project(connection, scope, project_id));
    if (!own) return false;
    const bool linked = TRY(is_link_project(connection, project_id));
    return !linked;
}

// A missing card gives no fingerprint, so a card that is new on both sides compares as equal.
std::optional<std::string> fingerprint(const std::optional<Card>& card) {
    if (!card) return std::nullopt;
    return model::card_fingerprint(*card);
}

// This device's own upload coming back from the server: not a change anybody else made.
bool is_echo(const std::vector<sync::Patch>& patches, std::string_view project_id, const std::string& card_id,
             const history::CardChange& change) {
    // One patch has to match in full: the same project, the card sent in the state that now
    // arrives, the same state before it, and a sent operation that touched the card. If this
    // device sent a card from X to Y and the event brings X to Y, that is an echo; if the stored
    // map had Z before, it is not. Without a sent operation the change counts as new, since no
    // history entry covers it.
    for (const auto& patch : patches) {
        if (patch.projectId != project_id) continue;
        auto sent = patch.delta.cards.find(card_id);
        if (sent == patch.delta.cards.end() || sent->second != change.after) continue;
        auto before = patch.beforeCards.find(card_id);
        if (before == patch.beforeCards.end() || before->second != fingerprint(change.before)) continue;
        if (std::ranges::any_of(patch.history, [&](const auto& op) { return op.cards.contains(card_id); })) return true;
    }
    return false;
}

Result<std::vector<std::string>> resolved_conflicts(Connection& connection, std::string_view scope,
                                                    std::string_view project_id) {
    // Sorting by id makes the list the same from one upload to the next while the rows are
    // unchanged.
    auto query = TRY(connection.prepare(
        "SELECT id FROM conflicts WHERE scope = ?1 AND project_id = ?2 AND resolved = 1 ORDER BY id"));
    query.bind(1, scope).bind(2, project_id);
    std::vector<std::string> ids;
    while (TRY(query.step())) ids.emplace_back(query.column_text(0));
    return ids;
}

struct ApplyState {
    // The last revision accepted, starting from the upload's base cursor and stored at the end.
    std::uint64_t cursor = 0;
    // Projects that were uploaded or named by an event; these are the candidates for the local
    // copy.
    std::set<std::string> touched;
    // Projects that gained at least one operation not recorded before, so they count as changed
    // even if their map stays the same.
    std::set<std::string> with_history;
    // The remote maps this reply wrote with their stored text, kept so that the local copies
    // need not read, parse and write them again.
    struct Remote {
        Project map;
        std::string text;
    };
    std::map<std::string, Remote, std::less<>> remotes;
    // Returned to the caller: one for each access row that changed, plus one for each project with
    // a new map or new history.
    std::uint64_t changes = 0;
};

Result<void> apply_event(Connection& connection, std::string_view scope, const sync::Upload& upload,
                         const sync::Event& event, ApplyState& state) {
    // Revisions must rise strictly but may skip numbers: after 7, an event with 8 or 10 is
    // accepted and another 7 is refused. The error rolls back the whole reply.
    if (event.revision <= state.cursor) return Error(std::string(kInvalidChangeOrder));
    state.cursor = event.revision;
    state.touched.insert(event.projectId);
    const std::string_view id = event.projectId;
    // Decided once, before this event deletes anything, and used for each step that touches data
    // outside the scope's own rows.
    const bool ours = TRY(belongs_to_scope(connection, scope, id));

    if (event.access && ours) {
        // The WHERE clause skips an update to an equal value, so repeating the same access reports
        // zero rows and does not raise the change count.
        auto write =
            TRY(connection.prepare("INSERT INTO project_access(id,value) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
                                   "value=excluded.value WHERE value<>excluded.value"));
        write.bind(1, id).bind(2, project_access_text(*event.access));
        state.changes += static_cast<std::uint64_t>(TRY(write.execute()));
    }
    if (event.access == ProjectAccess::revoked) {
        // The scope's own rows go in any case; the project itself only when it is this scope's.
        if (ours) TRY(run(connection, "DELETE FROM projects WHERE id=?1", id));
        TRY(run(connection, "DELETE FROM remote_maps WHERE scope=?1 AND id=?2", scope, id));
        // A map from an earlier event of this reply must go as well, or the copying at the end
        // would bring the revoked project back.
        state.remotes.erase(event.projectId);
        // History and prompts have no foreign key to projects, so deleting the project does not
        // remove them; its folders go by cascade.
        if (ours) TRY(run(connection, "DELETE FROM project_history WHERE project_id=?1", id));
        TRY(run(connection, "DELETE FROM conflicts WHERE scope=?1 AND project_id=?2", scope, id));
        if (ours) TRY(run(connection, "DELETE FROM card_prompts WHERE project_id=?1", id));
        return {};
    }

    if (event.delta.header || !event.delta.cards.empty()) {
        std::optional<Project> old_map;
        // An earlier event of this reply may already have built on the stored map, and its result
        // is at hand without another parse. It can be moved out because the new map takes its
        // place below.
        if (auto known = state.remotes.find(id); known != state.remotes.end()) old_map = std::move(known->second.map);
        else old_map = TRY(get_remote_map(connection, scope, id));
        const Project* old_ptr = old_map ? &*old_map : nullptr;
        Project new_map = TRY(sync::remote_to_project(event.delta, id, old_ptr));
        // Without history from the server, an operation is derived from the difference between the
        // old and new maps. Its id is hashed from scope, revision and project, so the same event
        // yields the same id each time. This has to use the old map, before it is replaced.
        if (!event.history && ours) {
            history::ChangeContext context{model::triple_hash(scope, event.revision, id), OperationKind::sync,
                                           std::nullopt};
            history::Operation operation = history::diff_cards(std::move(context), old_ptr, new_map);
            // The device's own operation already describes these cards, so keeping them would list
            // the same change twice.
            std::erase_if(operation.cards,
                          [&](const auto& entry) { return is_echo(upload.patches, id, entry.first, entry.second); });
            TRY(record_remote_operation(connection, id, operation));
        }
        std::string text = model::project_to_json(new_map);
        auto store_map =
            TRY(connection.prepare("INSERT INTO remote_maps(scope, id, value) VALUES (?1, ?2, ?3)\n"
                                   "ON CONFLICT(scope, id) DO UPDATE SET value = excluded.value"));
        store_map.bind(1, scope).bind(2, id).bind_view(3, text);
        TRY(store_map.execute());
        state.remotes.insert_or_assign(event.projectId, ApplyState::Remote{std::move(new_map), std::move(text)});
    }

    if (event.history && ours) {
        for (const auto& operation : *event.history) {
            const bool written = TRY(record_remote_operation(connection, id, operation));
            // An operation that was already recorded does not mark the project, so receiving known
            // history again is not reported as a change.
            if (written) state.with_history.insert(event.projectId);
        }
    }

    for (const auto& conflict : event.conflicts) {
        std::string text;
        sync::write_conflict(conflict, text);
        // Conflicts are stored even when the project is not this scope's, as these rows belong to
        // the scope. OR IGNORE leaves a known conflict alone, together with its resolved mark.
        auto insert = TRY(
            connection.prepare("INSERT OR IGNORE INTO conflicts(scope, id, project_id, value) VALUES(?1, ?2, ?3, ?4)"));
        insert.bind(1, scope).bind(2, conflict.id).bind(3, conflict.projectId).bind_view(4, text);
        TRY(insert.execute());
    }
    for (const auto& resolved : event.resolved)
        TRY(run(connection, "DELETE FROM conflicts WHERE scope = ?1 AND id = ?2", scope, resolved));
    return {};
}

}  // namespace

Result<std::uint64_t> get_sync_revision(const Store& store, std::string_view scope) {
    auto connection = TRY(connect(store));
    return read_revision(connection, scope);
}

Result<sync::Upload> owned_projects(const Store& store, std::string_view scope) {
    const std::uint64_t cursor = TRY(get_sync_revision(store, scope));
    auto connection = TRY(connect(store));
    auto patches = in_transaction(connection, [&](Transaction&) -> Result<std::vector<sync::Patch>> {
        std::vector<Project> candidates;
        {
            // Offers projects that this scope owns or that nobody has claimed yet, and leaves out
            // linked ones. A project claimed by one account is therefore not sent to another.
            auto query = TRY(connection.prepare(
                "SELECT value FROM projects WHERE NOT EXISTS (\n"
                "SELECT 1 FROM sync_project_owners WHERE id = projects.id AND scope <> ?1\n"
                ") AND NOT EXISTS (SELECT 1 FROM project_link_accounts WHERE id=projects.id) ORDER BY id"));
            query.bind(1, scope);
            while (TRY(query.step())) candidates.push_back(TRY(model::read_project_text(query.column_text(0))));
        }
        std::vector<sync::Patch> out;
        for (const auto& local : candidates) {
            auto remote = TRY(get_remote_map(connection, scope, local.projectId));
            auto resolved = TRY(resolved_conflicts(connection, scope, local.projectId));
            const ProjectAccess access = TRY(get_project_access(connection, local.projectId));
            // Local differences in a project that may only be viewed are not sent.
            if (is_view_only(access)) continue;
            // Without a stored remote map there is no base to compare with, and a null pointer
            // says so.
            sync::Patch patch = sync::project_delta(remote ? &*remote : nullptr, local, std::move(resolved), cursor);
            patch.history = TRY(pending_operations(connection, local.projectId));
            // Resolved conflicts or pending operations are reason enough to send a patch even when
            // the map itself is unchanged.
            if (!patch.delta.header && patch.delta.cards.empty() && patch.resolves.empty() && patch.history.empty())
                continue;
            // The claim commits with this transaction, before any reply arrives, so another
            // account's upload will already pass over the project. Projects with nothing to send
            // stay unclaimed.
            TRY(claim(connection, scope, local.projectId));
            out.push_back(std::move(patch));
        }
        return out;
    });
    if (!patches) return std::move(patches).error();
    return sync::Upload{std::move(*patches), cursor};
}

// Afterwards the cursor reads as 0 and the scope has no remote maps, so its next sync starts from
// the beginning. The projects themselves, their history and the unresolved conflicts stay.
Result<void> reset_sync_scope(const Store& store, std::string_view scope) {
    auto connection = TRY(connect(store));
    return in_transaction(connection, [&](Transaction&) -> Result<void> {
        TRY(run(connection, "DELETE FROM sync_cursor WHERE scope = ?1", scope));
        TRY(run(connection, "DELETE FROM remote_maps WHERE scope = ?1", scope));
        TRY(run(connection, "DELETE FROM sync_project_owners WHERE scope = ?1", scope));
        TRY(run(connection, "DELETE FROM conflicts WHERE scope = ?1 AND resolved = 1", scope));
        return {};
    });
}

Result<std::uint64_t> apply_sync_reply(const Store& store, std::string_view scope, const sync::Upload& upload,
                                       const sync::Reply& reply) {
    auto connection = TRY(connect(store));
    return in_transaction(connection, [&](Transaction&) -> Result<std::uint64_t> {
        ApplyState state;
        // Counts on from the cursor that was sent, because the reply's events follow that one.
        state.cursor = upload.baseCursor;
        for (const auto& patch : upload.patches) state.touched.insert(patch.projectId);

        for (const auto& event : reply.events) TRY(apply_event(connection, scope, upload, event, state));
        // The reply must end exactly at its last event: from base 5 with events 6 and 8 only
        // cursor 8 passes, and with no events only 5. Anything else would store a cursor that
        // skips events not received.
        if (reply.cursor != state.cursor) return Error(std::string(kIncompleteHistory));

        // Only operations that were in the upload are settled. One recorded while the request was
        // under way keeps its pending mark and goes out next time.
        for (const auto& patch : upload.patches)
            for (const auto& operation : patch.history)
                TRY(run(connection, "UPDATE project_history SET pending=0 WHERE project_id=?1 AND op_id=?2",
                        patch.projectId, operation.id));

        // std::set orders by bytes, the order the local copies are written in.
        for (const auto& id : state.touched) {
            // A project on the removed list is not created again by a late reply.
            if (TRY(is_removed_project(connection, id))) continue;
            const bool ours = TRY(belongs_to_scope(connection, scope, id));
            if (!ours) continue;
            bool changed = false;
            // This reply wrote the map, so its stored text is reused as it is.
            if (auto known = state.remotes.find(id); known != state.remotes.end()) {
                TRY(claim(connection, scope, id));
                changed = TRY(save_project_text(connection, id, known->second.text));
            } else {
                auto remote = TRY(get_remote_map(connection, scope, id));
                // No remote map is left after a revocation, or exists yet if the server sent none,
                // so the local project is not written here.
                if (!remote) continue;
                TRY(claim(connection, scope, id));
                changed = TRY(save_project_value(connection, *remote));
            }
            if (changed || state.with_history.contains(id)) ++state.changes;
        }

        // The column holds signed 64-bit integers, so a larger cursor would come back negative and
        // be refused by read_revision.
        if (state.cursor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error(std::string(kRevisionOutOfRange));
        // Written in the same transaction as the maps; if the cursor could be saved without them,
        // the next sync would not ask for those events again.
        auto store_cursor = TRY(connection.prepare(
            "INSERT INTO sync_cursor(scope, revision) VALUES(?1, ?2) ON CONFLICT(scope) DO UPDATE SET "
            "revision = excluded.revision"));
        store_cursor.bind(1, scope).bind(2, static_cast<std::int64_t>(state.cursor));
        TRY(store_cursor.execute());
        return state.changes;
    });
}

}  // namespace mirrowlane::store
