/*
 * Reads and writes the rows behind linked projects, remote maps, project owners and sync
 * conflicts. Functions given a Connection work inside the caller's transaction, while those given
 * a Store open their own connection. Linking and resolving each put their writes in one
 * transaction, with TRY leaving it at the first error. Resolving runs from the open conflict
 * through the ownership check; the alternative then passes the access check, is saved over the
 * local map and recorded in the history, and the conflict is marked last.
 */
#include "core/store/links.hpp"

#include "core/model/json_forms.hpp"
#include "core/model/validation.hpp"
#include "core/store/history.hpp"
#include "core/sync/snapshot_json.hpp"

namespace mirrowlane::store {

// No row is a success holding nullopt; a row whose text can't be read is an error. Callers can
// tell "never received" from "damaged".
Result<std::optional<Project>> get_remote_map(Connection& connection, std::string_view scope,
                                              std::string_view project_id) {
    auto query = TRY(connection.prepare("SELECT value FROM remote_maps WHERE scope = ?1 AND id = ?2"));
    query.bind(1, scope).bind(2, project_id);
    if (!TRY(query.step())) return std::optional<Project>();
    return std::optional<Project>(TRY(model::read_project_text(query.column_text(0))));
}

// Looks for an owner row of a different scope and negates it, so a missing row and a row of this
// scope both give true. With owner account:a, asking for account:b gives 0 and for account:a gives
// 1.
Result<bool> is_own_project(Connection& connection, std::string_view scope, std::string_view project_id) {
    auto query =
        TRY(connection.prepare("SELECT NOT EXISTS(SELECT 1 FROM sync_project_owners WHERE id = ?1 AND scope <> ?2)"));
    query.bind(1, project_id).bind(2, scope);
    // A bare SELECT of an expression gives exactly one row, so only an error matters here, not
    // whether a row came.
    TRY(query.step());
    return query.column_int(0) != 0;
}

Result<bool> is_link_project(Connection& connection, std::string_view project_id) {
    auto query = TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM project_link_accounts WHERE id=?1)"));
    query.bind(1, project_id);
    TRY(query.step());
    return query.column_int(0) != 0;
}

Result<ProjectView> link_project(const Store& store, const Project& project, ProjectAccess access,
                                 std::string_view account_id) {
    // Checked before the database is opened, so an invalid map leaves no rows behind.
    TRY(model::validate_project(project));
    auto connection = TRY(connect(store));
    auto stored = in_transaction(connection, [&](Transaction&) -> Result<void> {
        TRY(save_project_value(connection, project));
        // A project removed here earlier may come back through a link; its removal mark has to go
        // along with the save.
        auto unremove = TRY(connection.prepare("DELETE FROM removed_projects WHERE id=?1"));
        unremove.bind(1, project.projectId);
        TRY(unremove.execute());
        // Ends the transaction's work with the map saved and the mark cleared, but with no access
        // or account row. A stored "view" therefore still applies after linking as owner.
        if (access == ProjectAccess::owner) return {};

        // Only edit gives "edit"; view and revoked both fall to "view".
        const std::string_view level = access == ProjectAccess::edit ? "edit" : "view";
        // A later link replaces the level, unlike the account below: "edit" becomes "view" when
        // the new link only allows viewing.
        auto write_access =
            TRY(connection.prepare("INSERT INTO project_access(id,value) VALUES(?1,?2)\n"
                                   "ON CONFLICT(id) DO UPDATE SET value=excluded.value"));
        write_access.bind(1, project.projectId).bind(2, level);
        TRY(write_access.execute());
        // On a repeated link the existing row wins: linked by acc-1 and then by acc-2, the project
        // stays with acc-1.
        auto write_account =
            TRY(connection.prepare("INSERT INTO project_link_accounts(id,account) VALUES(?1,?2)\n"
                                   "ON CONFLICT(id) DO NOTHING"));
        write_account.bind(1, project.projectId).bind(2, account_id);
        TRY(write_account.execute());
        return {};
    });
    if (!stored) return std::move(stored).error();
    // Read back after the transaction, so the answer carries the level in force and not the
    // `access` passed in.
    return load_project(store, project.projectId);
}

Result<bool> project_link_account(const Store& store, std::string_view project_id,
                                  std::optional<std::string_view> account_id) {
    auto connection = TRY(connect(store));
    auto query = TRY(connection.prepare("SELECT account FROM project_link_accounts WHERE id=?1"));
    query.bind(1, project_id);
    if (!TRY(query.step())) return true;
    // Tested for a value first: signed out has no id to compare and is refused for a linked
    // project.
    return account_id.has_value() && *account_id == query.column_text(0);
}

Result<std::vector<sync::Conflict>> open_conflicts(const Store& store, std::string_view scope,
                                                   std::string_view project_id) {
    auto connection = TRY(connect(store));
    auto query = TRY(connection.prepare(
        "SELECT value FROM conflicts WHERE scope = ?1 AND project_id = ?2 AND resolved = 0 ORDER BY id"));
    query.bind(1, scope).bind(2, project_id);
    std::vector<sync::Conflict> out;
    while (TRY(query.step())) out.push_back(TRY(sync::read_conflict(query.column_text(0))));
    return out;
}

Result<std::string> resolve_conflict_rows(const Store& store, std::string_view scope, std::string_view conflict_id,
                                          bool alternative) {
    auto connection = TRY(connect(store));
    return in_transaction(connection, [&](Transaction&) -> Result<std::string> {
        sync::Conflict conflict;
        {
            // The block finishes the read statement before the writes below, while `conflict`,
            // declared outside it, stays.
            auto query =
                TRY(connection.prepare("SELECT value FROM conflicts WHERE scope = ?1 AND id = ?2 AND resolved = 0"));
            query.bind(1, scope).bind(2, conflict_id);
            // An unknown id, a conflict of another scope and one already resolved all end here
            // with the same message.
            if (!TRY(query.step())) return Error(std::string(kVersionAlreadyChosen));
            conflict = TRY(sync::read_conflict(query.column_text(0)));
        }
        const bool own = TRY(is_own_project(connection, scope, conflict.projectId));
        if (!own) return Error(std::string(kOtherAccountProject));

        // Keeping the current version skips all of this and only marks the row, so it is possible
        // even for a view-only project.
        if (alternative) {
            const ProjectAccess access = TRY(get_project_access(connection, conflict.projectId));
            if (is_view_only(access)) return Error(std::string(kViewOnly));
            auto before = TRY(load_project_row(connection, conflict.projectId));
            // Points into `before`, which must stay alive and unchanged until record_operation has
            // compared against it. Null when the project isn't stored here.
            const Project* base = before ? &before->project : nullptr;
            Project chosen = TRY(sync::remote_to_project(conflict.alternative, conflict.projectId, base));
            // False when the chosen version equals the stored map; no operation is recorded then.
            const bool changed = TRY(save_project_value(connection, chosen));
            if (changed) {
                auto after = TRY(load_project_row(connection, conflict.projectId));
                if (!after) return Error(std::string(kProjectNotFound));
                // With a null `base` there is neither a stored nor a base map, so every card is
                // recorded as added.
                TRY(record_operation(store, connection, base, nullptr, after->project, OperationKind::manual));
            }
        }

        auto mark = TRY(connection.prepare("UPDATE conflicts SET resolved = 1 WHERE scope = ?1 AND id = ?2"));
        mark.bind(1, scope).bind(2, conflict_id);
        TRY(mark.execute());
        return std::move(conflict.projectId);
    });
}

}  // namespace mirrowlane::store
